// bitslice_kernel.h - the bitsliced cipher over a word type W whose bits are
// lanes: 64-bit words, or vectors of them. Included by bitslice.cc (64-bit
// words), bitslice_avx2.cc and bitslice_avx512.cc (vectors, compiled for
// those instruction sets), each of which instantiates it for its own W.
//
// Everything here has internal linkage and calls nothing from the standard
// library: a file compiled for AVX2 or AVX-512 must not emit a copy of a
// shared inline function that the linker could then pick for code run on a
// machine without them.
//
// Constant time: each lane's block and key bits are only combined with AND,
// OR, XOR and NOT, and every address and branch depends on the lane count
// and the lengths alone, never on a key or data bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitslice.h"
#include "bitslice_circuits.h"

namespace des_internal::bitslice {
namespace {

template <class W>
constexpr std::size_t kLanesOf = 8 * sizeof(W);

// Writes zeros the compiler may not drop (see core.h's wipe).
inline void wipe_here(void *p, std::size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// 64-bit element g of w.
template <class W>
[[gnu::always_inline]] inline uint64_t element(const W &w, std::size_t g) {
  uint64_t v;
  __builtin_memcpy(&v, reinterpret_cast<const unsigned char *>(&w) + 8 * g, 8);
  return v;
}

template <class W>
[[gnu::always_inline]] inline void set_element(W &w, std::size_t g,
                                               uint64_t v) {
  __builtin_memcpy(reinterpret_cast<unsigned char *>(&w) + 8 * g, &v, 8);
}

template <class W>
[[gnu::always_inline]] inline W broadcast(uint64_t v) {
  W w;
  for (std::size_t g = 0; g < sizeof(W) / 8; ++g) set_element(w, g, v);
  return w;
}

// The bits that stay at each step of the transpositions below: at step k
// (exchanges between rows 32 >> k apart), the low half of each group of
// 2 * (32 >> k) bits.
constexpr uint64_t kLow[6] = {0x00000000FFFFFFFFull, 0x0000FFFF0000FFFFull,
                              0x00FF00FF00FF00FFull, 0x0F0F0F0F0F0F0F0Full,
                              0x3333333333333333ull, 0x5555555555555555ull};

// Transposes, in each 64-bit element position g separately, the 64x64 bit
// matrix whose row j is element g of rows[j]: afterwards bit j of element g
// of rows[c] is what bit c of element g of rows[j] was. Six rounds of block
// exchanges: at step s, bit s of the column changes places with bit s of
// the row.
template <class W>
inline void transpose(W (&rows)[64]) {
  int step = 0;
  for (int s = 32; s >= 1; s >>= 1, ++step) {
    const W mask = broadcast<W>(kLow[step]);
    for (int k = 0; k < 64; k += 2 * s) {
      for (int i = k; i < k + s; ++i) {
        const W t = ((rows[i] >> s) ^ rows[i + s]) & mask;
        rows[i + s] ^= t;
        rows[i] ^= t << s;
      }
    }
  }
}

// Rows to the bitsliced state: rows[j] holds the lanes' 64-bit values (the
// block's first bit most significant), lane 64g+j in element g. Afterwards
// word i holds bit i+1 of every lane.
template <class W>
inline void to_slices(W (&rows)[64], W (&slices)[64]) {
  transpose(rows);
  for (int i = 0; i < 64; ++i) slices[i] = rows[63 - i];
}

template <class W>
inline void from_slices(W (&slices)[64], W (&rows)[64]) {
  for (int i = 0; i < 64; ++i) rows[63 - i] = slices[i];
  transpose(rows);
}

// One round: l ^= f(r, K), the round key's bits read from the bitsliced key
// at fixed positions (kb = key_bit of the round).
template <class W>
[[gnu::always_inline]] inline void round(W *l, const W *r, const W *key,
                                         const uint8_t *kb) {
#define DES_IN(j) (r[e[j]] ^ key[kb[j]])
#define DES_OUT(m)                                                  \
  l[p_dest[4 * (m)]], l[p_dest[4 * (m) + 1]], l[p_dest[4 * (m) + 2]], \
      l[p_dest[4 * (m) + 3]]
  s1<W>(DES_IN(0), DES_IN(1), DES_IN(2), DES_IN(3), DES_IN(4), DES_IN(5),
        DES_OUT(0));
  s2<W>(DES_IN(6), DES_IN(7), DES_IN(8), DES_IN(9), DES_IN(10), DES_IN(11),
        DES_OUT(1));
  s3<W>(DES_IN(12), DES_IN(13), DES_IN(14), DES_IN(15), DES_IN(16),
        DES_IN(17), DES_OUT(2));
  s4<W>(DES_IN(18), DES_IN(19), DES_IN(20), DES_IN(21), DES_IN(22),
        DES_IN(23), DES_OUT(3));
  s5<W>(DES_IN(24), DES_IN(25), DES_IN(26), DES_IN(27), DES_IN(28),
        DES_IN(29), DES_OUT(4));
  s6<W>(DES_IN(30), DES_IN(31), DES_IN(32), DES_IN(33), DES_IN(34),
        DES_IN(35), DES_OUT(5));
  s7<W>(DES_IN(36), DES_IN(37), DES_IN(38), DES_IN(39), DES_IN(40),
        DES_IN(41), DES_OUT(6));
  s8<W>(DES_IN(42), DES_IN(43), DES_IN(44), DES_IN(45), DES_IN(46),
        DES_IN(47), DES_OUT(7));
#undef DES_IN
#undef DES_OUT
}

// The cipher on the bitsliced state, in place, under the bitsliced keys.
// The rounds alternate which half they change, so no half is copied.
template <class W>
[[gnu::noinline]] void crypt_slices(W (&b)[64], const W (&key)[64],
                                    bool encrypt) {
  W l[32], r[32];
  for (int i = 0; i < 32; ++i) {
    l[i] = b[ip[i]];
    r[i] = b[ip[32 + i]];
  }
  for (int i = 0; i < 16; i += 2) {
    round(l, r, key, key_bit[encrypt ? i : 15 - i]);
    round(r, l, key, key_bit[encrypt ? i + 1 : 14 - i]);
  }
  // l holds L16 and r R16; the output is the final permutation of R16 L16.
  for (int i = 0; i < 32; ++i) {
    b[ip[i]] = r[i];
    b[ip[32 + i]] = l[i];
  }
  wipe_here(l, sizeof l);
  wipe_here(r, sizeof r);
}

inline uint64_t load_be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void store_be64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Up to kLanesOf<W> lanes: out[j] = DES(blocks[j]) under the key at
// keys + j * key_stride (8 bytes; a stride of 0 gives every lane one key).
template <class W>
void ecb_job(const uint64_t *blocks, const unsigned char *keys,
             std::size_t key_stride, std::size_t n, uint64_t *out,
             bool encrypt) {
  W rows[64], state[64], key[64];
  for (int j = 0; j < 64; ++j) {
    for (std::size_t g = 0; g < sizeof(W) / 8; ++g) {
      const std::size_t lane = 64 * g + j;
      set_element(rows[j], g,
                  lane < n ? load_be64(keys + lane * key_stride) : 0);
    }
  }
  to_slices(rows, key);
  for (int j = 0; j < 64; ++j) {
    for (std::size_t g = 0; g < sizeof(W) / 8; ++g) {
      const std::size_t lane = 64 * g + j;
      set_element(rows[j], g, lane < n ? blocks[lane] : 0);
    }
  }
  to_slices(rows, state);
  crypt_slices(state, key, encrypt);
  from_slices(state, rows);
  for (int j = 0; j < 64; ++j) {
    for (std::size_t g = 0; g < sizeof(W) / 8; ++g) {
      const std::size_t lane = 64 * g + j;
      if (lane < n) out[lane] = element(rows[j], g);
    }
  }
  wipe_here(rows, sizeof rows);
  wipe_here(state, sizeof state);
  wipe_here(key, sizeof key);
}

// Reads the block at `in` with `remaining` bytes left (at least 1); bytes
// past the end count as zero and are not read.
inline uint64_t load_padded(const unsigned char *in, std::size_t remaining) {
  if (remaining >= 8) return load_be64(in);
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | (i < remaining ? in[i] : 0);
  return v;
}

#if defined(PARLEY_DES_VECTOR_TRANSPOSE)
// The 64x64 transposition of plain words in vector registers, for the files
// compiled for wider instructions: the rows as eight vectors of eight, so
// that the exchanges between rows 8 or more apart are whole-vector
// operations, and those between closer rows exchange elements within each
// vector through a shuffle.
inline void transpose64(uint64_t (&rows)[64]) {
  using V = uint64_t __attribute__((vector_size(64)));
  V v[8];
  __builtin_memcpy(v, rows, sizeof v);
  int step = 0;
  for (int s = 32; s >= 8; s >>= 1, ++step) {
    const int d = s / 8;  // vectors apart
    for (int k = 0; k < 8; k += 2 * d) {
      for (int i = k; i < k + d; ++i) {
        const V t = ((v[i] >> s) ^ v[i + d]) & kLow[step];
        v[i + d] ^= t;
        v[i] ^= t << s;
      }
    }
  }
  // Within a vector: element e (bit s of e clear) with element e + s.
  const V lower[3] = {{~0ull, ~0ull, ~0ull, ~0ull, 0, 0, 0, 0},
                      {~0ull, ~0ull, 0, 0, ~0ull, ~0ull, 0, 0},
                      {~0ull, 0, ~0ull, 0, ~0ull, 0, ~0ull, 0}};
  auto partner = [](const V &a, int j) -> V {
    if (j == 0) return __builtin_shufflevector(a, a, 4, 5, 6, 7, 0, 1, 2, 3);
    if (j == 1) return __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5);
    return __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6);
  };
  for (int s = 4, j = 0; s >= 1; s >>= 1, ++j, ++step) {
    for (int i = 0; i < 8; ++i) {
      const V a = v[i];
      const V p = partner(a, j);
      const V t_low = ((a >> s) ^ p) & kLow[step];  // right for lower e
      const V t_up = ((p >> s) ^ a) & kLow[step];   // right for upper e
      v[i] = a ^ (((t_low << s) & lower[j]) | (t_up & ~lower[j]));
    }
  }
  __builtin_memcpy(rows, v, sizeof v);
}
#else
// The 64x64 transposition on plain words: transpose's, on one matrix.
inline void transpose64(uint64_t (&rows)[64]) { transpose(rows); }
#endif

inline std::size_t length_of(const des_chain &c) {
  return c.length > 0 ? static_cast<std::size_t>(c.length) : 0;
}

// PCBC encryption of up to kLanesOf<W> chains in lock step: step s
// encrypts block s of every chain that has one (Y = E(P ^ X), X' = P ^ Y).
// The keys and the chaining values stay in slices for all the steps; each
// step puts only its plaintext blocks into slices and its cipher blocks
// back, one 64-lane element at a time and only for the elements in use, so
// a group smaller than the width pays for no idle element's transposition.
template <class W>
void pcbc_encrypt_job(const des_chain *chains, std::size_t n) {
  constexpr std::size_t kGroups = sizeof(W) / 8;
  const std::size_t used = (n + 63) / 64;  // elements with a lane in use
  W key[64], x[64], p[64], state[64];
  uint64_t rows[64];
  std::size_t steps = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t blocks = (length_of(chains[j]) + 7) / 8;
    if (blocks > steps) steps = blocks;
  }
  // Puts, for each element in use, what fill(lane) gives into slices.
  auto slice = [&](W(&out)[64], auto &&fill) {
    for (int i = 0; i < 64; ++i) out[i] = W{};
    for (std::size_t g = 0; g < used && g < kGroups; ++g) {
      for (int j = 0; j < 64; ++j) {
        const std::size_t lane = 64 * g + j;
        rows[j] = lane < n ? fill(lane) : 0;
      }
      transpose64(rows);
      for (int i = 0; i < 64; ++i) set_element(out[i], g, rows[63 - i]);
    }
  };
  slice(key, [&](std::size_t lane) { return load_be64(chains[lane].key); });
  slice(x, [&](std::size_t lane) { return load_be64(chains[lane].iv); });
  for (std::size_t s = 0; s < steps; ++s) {
    slice(p, [&](std::size_t lane) -> uint64_t {
      const std::size_t len = length_of(chains[lane]);
      return 8 * s < len ? load_padded(chains[lane].in + 8 * s, len - 8 * s)
                         : 0;
    });
    for (int i = 0; i < 64; ++i) state[i] = p[i] ^ x[i];
    crypt_slices(state, key, true);
    for (int i = 0; i < 64; ++i) x[i] = p[i] ^ state[i];
    for (std::size_t g = 0; g < used && g < kGroups; ++g) {
      for (int i = 0; i < 64; ++i) rows[63 - i] = element(state[i], g);
      transpose64(rows);
      for (int j = 0; j < 64; ++j) {
        const std::size_t lane = 64 * g + j;
        if (lane < n && 8 * s < length_of(chains[lane]))
          store_be64(chains[lane].out + 8 * s, rows[j]);
      }
    }
  }
  wipe_here(rows, sizeof rows);
  wipe_here(state, sizeof state);
  wipe_here(key, sizeof key);
  wipe_here(x, sizeof x);
  wipe_here(p, sizeof p);
}

}  // namespace
}  // namespace des_internal::bitslice
