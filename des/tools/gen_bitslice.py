#!/usr/bin/env python3
"""Writes des/src/bitslice_circuits.h: the eight S-boxes as boolean circuits,
and the bit positions the bitsliced rounds read, for des/src/bitslice.cc.

Run as python3 des/tools/gen_bitslice.py > des/src/bitslice_circuits.h; scripts/test
checks that the file is what this writes. The S-boxes, permutations and key
schedule are the ones gen_tables.py holds.

Each circuit is found by decomposing the truth tables on one input at a time:
f = f0 ^ (x & (f0 ^ f1)), f1 ^ (~x & (f0 ^ f1)) or a multiplexer of f0 and f1,
or a cheaper special case when a cofactor is constant, equal to the other or
its complement, with every function already built reused (the four outputs
share their sub-functions). At each step the input to split on is the one
whose halves look cheapest given what is built; every order of the six inputs
(which breaks ties) and two orders of the outputs are tried, and the smallest
circuit kept. Operations: AND, OR, XOR, AND-NOT, NOT.
"""
import itertools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_tables import PC1, PC2, P, ROTATIONS, SBOX  # noqa: E402

FULL = (1 << 64) - 1
# Input i (0 = the S-box's first input bit) as a truth table over x = 0..63,
# where bit i of x (counted from the most significant of six) is input i.
VAR = [sum(1 << x for x in range(64) if (x >> (5 - i)) & 1) for i in range(6)]


def truth(box, out_bit):
    t = 0
    for x in range(64):
        row = ((x >> 4) & 2) | (x & 1)
        col = (x >> 1) & 15
        if (SBOX[box][row][col] >> (3 - out_bit)) & 1:
            t |= 1 << x
    return t


def cofactor(f, var, value):
    """f with input `var` fixed to `value`, as a table that ignores it."""
    m = VAR[var]
    if value:
        hi = f & m
        return hi | (hi >> (1 << (5 - var)))
    lo = f & ~m & FULL
    return lo | (lo << (1 << (5 - var)))


class Circuit:
    def __init__(self):
        self.nodes = {}  # truth table -> name
        self.ops = []    # (name, text)
        for i in range(6):
            self.nodes[VAR[i]] = "x%d" % i

    def emit(self, table, text):
        name = "t%d" % len(self.ops)
        self.ops.append((name, text))
        self.nodes[table] = name
        return name

    def known(self, g):
        return g in self.nodes or (g ^ FULL) in self.nodes

    def estimate(self, g):
        """What building g would cost, roughly: nothing when it is built,
        else the number of inputs it depends on."""
        if self.known(g) or g == 0 or g == FULL:
            return 0
        return sum(1 for v in range(6) if cofactor(g, v, 0) != cofactor(g, v, 1))

    def build(self, f, order):
        if f in self.nodes:
            return self.nodes[f]
        nf = f ^ FULL
        if nf in self.nodes:
            return self.emit(f, "~%s" % self.nodes[nf])
        if f == 0 or f == FULL:
            raise ValueError("constant output")
        # The input to split on: of those f depends on, the one whose two
        # halves are cheapest to build (ties go to the earlier in `order`).
        best = None
        for v in order:
            f0, f1 = cofactor(f, v, 0), cofactor(f, v, 1)
            if f0 == f1:
                continue
            d = f0 ^ f1
            if f0 in (0, FULL) or f1 in (0, FULL) or d == FULL:
                cost = self.estimate(f1 if f0 in (0, FULL) else f0) - 2
            else:
                cost = min(self.estimate(f0), self.estimate(f1)) + \
                    min(self.estimate(d), max(self.estimate(f0), self.estimate(f1)))
            if best is None or cost < best[0]:
                best = (cost, v, f0, f1)
        _, v, f0, f1 = best
        rest = [u for u in order if u != v]
        x = self.nodes[VAR[v]]
        if f0 == 0:
            return self.emit(f, "%s & %s" % (self.build(f1, rest), x))
        if f1 == 0:
            return self.emit(f, "andnot(%s, %s)" % (self.build(f0, rest), x))
        if f1 == FULL:
            return self.emit(f, "%s | %s" % (self.build(f0, rest), x))
        if f0 == FULL:
            return self.emit(f, "%s | ~%s" % (self.build(f1, rest), x))
        if f1 == f0 ^ FULL:
            return self.emit(f, "%s ^ %s" % (self.build(f0, rest), x))
        d = f0 ^ f1
        # f = f0 ^ (x & d), or f1 ^ (~x & d), or a multiplexer of f0 and f1:
        # whichever reuses more of what is built.
        e0, e1, ed = self.estimate(f0), self.estimate(f1), self.estimate(d)
        if ed <= max(e0, e1):
            if e1 < e0:
                b = self.build(f1, rest)
                t = self.build(d, rest)
                u = self.emit(d & ~VAR[v] & FULL, "andnot(%s, %s)" % (t, x))
                return self.emit(f, "%s ^ %s" % (b, u))
            a = self.build(f0, rest)
            t = self.build(d, rest)
            u = self.emit(d & VAR[v], "%s & %s" % (t, x))
            return self.emit(f, "%s ^ %s" % (a, u))
        a = self.build(f0, rest)
        b = self.build(f1, rest)
        lo = self.emit(f0 & ~VAR[v] & FULL, "andnot(%s, %s)" % (a, x))
        hi = self.emit(f1 & VAR[v], "%s & %s" % (b, x))
        return self.emit(f, "%s | %s" % (lo, hi))


OUT_ORDERS = ((0, 1, 2, 3), (3, 2, 1, 0))


def best_circuit(box):
    outs = [truth(box, b) for b in range(4)]
    best = None
    for order in itertools.permutations(range(6)):
        for out_order in OUT_ORDERS:
            c = Circuit()
            names = [None] * 4
            for b in out_order:
                names[b] = c.build(outs[b], list(order))
            if best is None or len(c.ops) < len(best[0].ops):
                best = (c, names)
    return best


def check(c, names, box):
    env = {}
    for i in range(6):
        env["x%d" % i] = VAR[i]
    for name, text in c.ops:
        e = text.replace("~", "FULL ^ ")
        if e.startswith("andnot("):
            a, b = e[7:-1].split(", ")
            v = env[a] & (env[b] ^ FULL)
        else:
            v = eval(e, {"FULL": FULL}, env) & FULL
        env[name] = v
    for b in range(4):
        assert env[names[b]] == truth(box, b), (box, b)


def key_bits():
    """Round r, bit n: the standard's key bit (1..64) that supplies it."""
    cd = PC1[:]
    rows = []
    for shift in ROTATIONS:
        c, d = cd[:28], cd[28:]
        cd = c[shift:] + c[:shift] + d[shift:] + d[:shift]
        rows.append([cd[PC2[n] - 1] for n in range(48)])
    return rows


IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15,
     16, 17, 16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27,
     28, 29, 28, 29, 30, 31, 32, 1]


def fmt(values, per_line, indent):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join("%d" % v for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def main():
    assert sorted(IP) == list(range(1, 65))
    out = []
    w = out.append
    w("// bitslice_circuits.h - written by des/tools/gen_bitslice.py; do not edit.")
    w("//")
    w("// s1..s8: the S-boxes as circuits of AND, OR, XOR, AND-NOT and NOT over")
    w("// words whose bits are independent blocks. x0..x5 are the box's six input")
    w("// bits, first bit first; the four output bits, first bit first, are XORed")
    w("// into y0..y3. Found by decomposing the truth tables one input at a time")
    w("// (see the generator), checked against the tables when written.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace des_internal::bitslice {")
    w("")
    w("// Where the rounds read and write, in the numbering of the bitsliced state:")
    w("// word i holds bit i+1 (counted from the first, most significant, bit) of")
    w("// every lane's block or key.")
    w("//")
    w("// ip[i]: the block bit that the initial permutation puts at position i+1")
    w("// (left half 0..31, right half 32..63); the final permutation is its inverse.")
    w("inline constexpr uint8_t ip[64] = {")
    w(fmt([v - 1 for v in IP], 16, "    "))
    w("};")
    w("// e[j]: the half's bit that the expansion puts at position j+1.")
    w("inline constexpr uint8_t e[48] = {")
    w(fmt([v - 1 for v in E], 16, "    "))
    w("};")
    pinv = [0] * 32
    for i, m in enumerate(P):
        pinv[m - 1] = i
    w("// p_dest[m]: where P sends S-box output bit m+1 (box m/4, bit m%4).")
    w("inline constexpr uint8_t p_dest[32] = {")
    w(fmt(pinv, 16, "    "))
    w("};")
    w("// key_bit[r][n]: the key bit that supplies bit n+1 of round key r+1.")
    w("inline constexpr uint8_t key_bit[16][48] = {")
    for row in key_bits():
        w("    {")
        w(fmt([v - 1 for v in row], 16, "        "))
        w("    },")
    w("};")
    w("")
    w("// The circuits have internal linkage: each file that instantiates them")
    w("// (one per word width, one of them compiled for AVX2) keeps its own.")
    w("namespace {")
    w("")
    w("template <class W>")
    w("[[gnu::always_inline]] inline W andnot(W a, W b) {")
    w("  return a & ~b;")
    w("}")
    w("")
    total = 0
    for box in range(8):
        c, names = best_circuit(box)
        check(c, names, box)
        total += len(c.ops)
        w("// %d operations." % len(c.ops))
        w("template <class W>")
        w("[[gnu::always_inline]] inline void s%d(W x0, W x1, W x2, W x3, W x4, W x5," % (box + 1))
        w("                                    W &y0, W &y1, W &y2, W &y3) {")
        for name, text in c.ops:
            w("  const W %s = %s;" % (name, text))
        for b in range(4):
            w("  y%d ^= %s;" % (b, names[b]))
        w("}")
        w("")
    w("// %d operations in all." % total)
    w("")
    w("}  // namespace")
    w("")
    w("}  // namespace des_internal::bitslice")
    print("\n".join(out))


if __name__ == "__main__":
    main()
