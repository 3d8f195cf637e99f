#!/usr/bin/env python3
"""Writes des/src/tables.h: the constant tables of the DES library.

Run once when the library is written (python3 des/tools/gen_tables.py > des/src/tables.h);
the library itself never computes a table. The inputs below are the published
DES permutations, S-boxes and rotation schedule, and the weak and semi-weak keys.
"""

# Key schedule: permuted choice 1, left rotations per round, permuted choice 2.
PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
       10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
       63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
       14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
ROTATIONS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
       23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
# The permutation P applied to the S-box outputs.
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
     2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
SBOX = [
    [[14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7],
     [0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8],
     [4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0],
     [15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13]],
    [[15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10],
     [3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5],
     [0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15],
     [13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9]],
    [[10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8],
     [13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1],
     [13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7],
     [1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12]],
    [[7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15],
     [13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9],
     [10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4],
     [3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14]],
    [[2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9],
     [14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6],
     [4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14],
     [11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3]],
    [[12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11],
     [10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8],
     [9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6],
     [4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13]],
    [[4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1],
     [13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6],
     [1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2],
     [6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12]],
    [[13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7],
     [1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2],
     [7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8],
     [2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11]],
]
# The four weak keys, then the six semi-weak pairs, odd parity in every byte.
WEAK = ["0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e",
        "e0e0e0e0f1f1f1f1",
        "01fe01fe01fe01fe", "fe01fe01fe01fe01",
        "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
        "01e001e001f101f1", "e001e001f101f101",
        "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
        "011f011f010e010e", "1f011f010e010e01",
        "e0fee0fef1fef1fe", "fee0fee0fef1fef1"]

assert sorted(PC1 + [8, 16, 24, 32, 40, 48, 56, 64]) == list(range(1, 65))
assert sorted(P) == list(range(1, 33)) and len(set(PC2)) == 48
assert sum(ROTATIONS) == 28
for box in SBOX:
    for row in box:
        assert sorted(row) == list(range(16))


def key_perm():
    """Row r, column n-1: unpacked-key position that supplies bit n of K(r+1)."""
    cd = PC1[:]  # cd[i] = key bit in C/D position i+1
    rows = []
    for shift in ROTATIONS:
        c, d = cd[:28], cd[28:]
        cd = c[shift:] + c[:shift] + d[shift:] + d[:shift]
        row = []
        for n in range(48):
            b = cd[PC2[n] - 1]  # the standard's key bit, 1..64
            row.append(8 * ((b - 1) // 8) + 7 - ((b - 1) % 8))
        rows.append(row)
    return rows


def rev(v, width):
    return int(format(v, "0%db" % width)[::-1], 2)


def s_adj():
    rows = []
    for box in SBOX:
        row = []
        for x in range(64):
            v = rev(x, 6)  # the S-box's first input bit is bit 0 of x
            out = box[((v >> 4) & 2) | (v & 1)][(v >> 1) & 15]
            row.append(rev(out, 4))
        rows.append(row)
    return rows


def odd_parity():
    return [(v & 0xFE) | (1 - bin(v & 0xFE).count("1") % 2) for v in range(256)]


def sp_table(sadj):
    """S_adj row k followed by P, as a 32-bit word in reversed numbering.

    The standard's bit b of a half is word bit b-1; S-box k's result occupies
    pre-P bits 4k..4k+3 (first output bit lowest); P's output bit i is its input
    bit P[i]."""
    table = []
    for k in range(8):
        row = []
        for x in range(64):
            pre = sadj[k][x] << (4 * k)
            word = 0
            for i in range(32):
                if pre >> (P[i] - 1) & 1:
                    word |= 1 << i
            row.append(word)
        table.append(row)
    return table


def ks_tables(kp):
    """For key byte i and the value of some of its bits, the OR of their
    contributions to all 16 round keys (entry r as a little-endian 64-bit word)."""
    def contribution(i, bits):
        entries = []
        for r in range(16):
            e = 0
            for n in range(48):
                p = kp[r][n]
                if p // 8 == i and (p % 8) in bits:
                    e |= 1 << n
            entries.append(e)
        return entries
    high = [[contribution(i, [j for j in range(4, 8) if (v >> (j - 4)) & 1])
             for v in range(16)] for i in range(8)]
    low = [[contribution(i, [j for j in range(1, 4) if (v >> (j - 1)) & 1])
            for v in range(8)] for i in range(8)]
    return high, low


def fmt(values, per_line, width, indent="    "):
    items = [width % v for v in values]
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(lines)


def main():
    kp = key_perm()
    assert kp[0][:6] == [14, 53, 38, 60, 55, 23]
    assert all(p % 8 for row in kp for p in row)
    sa = s_adj()
    assert sa[0][:4] == [7, 2, 12, 15]
    op = odd_parity()
    assert op[0] == op[1] == 1 and op[2] == op[3] == 2 and op[6] == op[7] == 7
    weak = [bytes.fromhex(w) for w in WEAK]
    assert all(op[b] == b for w in weak for b in w)
    sp = sp_table(sa)
    high, low = ks_tables(kp)

    out = []
    w = out.append
    w("// tables.h - the constant tables of the DES library.")
    w("// Generated once by des/tools/gen_tables.py from the published DES")
    w("// permutations, S-boxes and rotation schedule; edit the generator, not this.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace des_internal {")
    w("")
    w("// key_perm[r][n-1]: the unpacked-key position (8 * byte + bit, least")
    w("// significant bit 0) that supplies bit n of round key K(r+1). PC-1, the")
    w("// cumulative left rotations and PC-2 composed, with the standard's key bit b")
    w("// at position 8*((b-1)/8) + 7 - (b-1)%8.")
    w("inline constexpr int16_t key_perm[16][48] = {")
    for row in kp:
        w("    {")
        w(fmt(row, 12, "%2d", "        "))
        w("    },")
    w("};")
    w("")
    w("// S_adj[k][x]: S-box k+1 for the input whose first bit is bit 0 of x, with")
    w("// the output reversed too (its first bit at bit 0).")
    w("inline constexpr uint8_t S_adj[8][64] = {")
    for row in sa:
        w("    {")
        w(fmt(row, 16, "%2d", "        "))
        w("    },")
    w("};")
    w("")
    w("// odd_parity[v]: v with bit 0 set so that the byte has an odd number of ones.")
    w("inline constexpr uint8_t odd_parity[256] = {")
    w(fmt(op, 12, "0x%02x"))
    w("};")
    w("")
    w("// The four weak keys, then the six semi-weak pairs, each beside its partner.")
    w("inline constexpr uint8_t weak[16][8] = {")
    for k in weak:
        w("    {" + ", ".join("0x%02x" % b for b in k) + "},")
    w("};")
    w("")
    w("// sp_table[k][x]: S_adj[k][x] placed at bits 4k..4k+3 and sent through P;")
    w("// halves in the reversed numbering (the standard's bit b of a half at bit b-1).")
    w("inline constexpr uint32_t sp_table[8][64] = {")
    for row in sp:
        w("    {")
        w(fmt(row, 6, "0x%08x", "        "))
        w("    },")
    w("};")
    w("")
    w("// ks_high[i][v][r] / ks_low[i][v][r]: the bits that key byte i contributes")
    w("// to round key K(r+1) (a schedule entry read as a little-endian 64-bit word)")
    w("// when its bits 7..4 (ks_high) or 3..1 (ks_low) hold v. Bit 0 is parity and")
    w("// contributes nothing.")
    for name, tab in (("ks_high", high), ("ks_low", low)):
        w("alignas(64) inline constexpr uint64_t %s[8][%d][16] = {" % (name, len(tab[0])))
        for per_byte in tab:
            w("    {")
            for entries in per_byte:
                w("        {")
                w(fmt(entries, 4, "0x%012xULL", "            "))
                w("        },")
            w("    },")
        w("};")
        w("")
    w("}  // namespace des_internal")
    print("\n".join(out))


if __name__ == "__main__":
    main()
