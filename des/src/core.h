// core.h - the block cipher's inner forms, shared by the block operation
// and the modes.
//
// Halves are 32-bit words in the reversed numbering: the standard's bit b of a
// half sits at word bit b-1, as in the schedule entries. Two round forms read
// the same schedule:
//  - expanded (single blocks): each half is kept expanded by E into 48 bits
//    laid out as a schedule entry is, and the combined S-box/P tables give
//    their results expanded too (E is linear, so XORing expansions is
//    expanding XORs). A schedule entry is XORed in as it stands, so a single
//    block pays for no conversion of the schedule.
//  - bytewise (the modes): the schedule is converted once per call into two
//    words per round with one 6-bit group per byte, matching two rotations
//    of the half. Each round is then shorter, which is what counts when
//    every block waits for the one before.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "des.h"
#include "tables.h"

namespace des_internal {

inline uint32_t load_le32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(unsigned char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint64_t load_le64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

inline void store_le64(unsigned char *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The expansion E of a half into 48 bits in the schedule's layout: group k
// (1..8) at bits 6(k-1)..6k-1, first bit lowest. Group k is bits 4k-5 ..
// 4k of the half (wrapping), that is bits 4(k-1)..4(k-1)+5 of q below, which
// extends the half by one bit at each end. Odd and even groups overlap in q,
// so each set is cut out alone and its bytes are spread to 12-bit spacing.
constexpr uint64_t expand(uint32_t y) {
  const uint64_t q = (uint64_t{y} << 1) | (y >> 31) | (uint64_t{y & 1} << 33);
  auto spread = [](uint64_t v) {  // bytes at 0, 8, 16, 24 -> 0, 12, 24, 36
    v = (v & 0xFFFF) | ((v & 0xFFFF0000) << 8);
    return (v & 0x00000000FF0000FF) | ((v & 0x000000FF0000FF00) << 4);
  };
  return spread(q & 0x3F3F3F3F) | (spread((q >> 4) & 0x3F3F3F3F) << 6);
}

// spe_table[k][v]: the expansion of sp_table[k][v], so that halves stay
// expanded through all sixteen rounds and a schedule entry, read as a
// little-endian word, is XORed in as it stands. Computed by the compiler.
struct ExpandedSp {
  uint64_t v[8][64];
};
inline constexpr ExpandedSp spe_table = [] {
  ExpandedSp t{};
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 64; ++v) t.v[k][v] = expand(sp_table[k][v]);
  }
  return t;
}();

// Hides a value from the optimiser, so that the XOR tree below keeps its
// shape: left alone, the compiler folds it into one chain of eight XORs,
// which makes every round several cycles longer.
template <class T>
inline T keep(T v) {
  __asm__("" : "+r"(v));
  return v;
}

// XOR of v[0..n) as a balanced tree of depth log2(n).
template <std::size_t N>
inline uint64_t xor_tree(const uint64_t *v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    return keep(xor_tree<N / 2>(v) ^ xor_tree<N - N / 2>(v + N / 2));
  }
}

// f on an expanded, key-mixed half, E(P(S(x))), XORed with `extra`. The
// first group is cut one step sooner than the others, so `extra` joins it
// without lengthening the tree.
inline uint64_t f_expanded(uint64_t x, uint64_t extra) {
  const auto &sp = spe_table.v;
  // The mask on the last group matters: a schedule that des_key_sched
  // refused to fill may hold anything in bytes 6 and 7.
  const uint64_t s0 = sp[0][x & 63], s1 = sp[1][(x >> 6) & 63],
                 s2 = sp[2][(x >> 12) & 63], s3 = sp[3][(x >> 18) & 63],
                 s4 = sp[4][(x >> 24) & 63], s5 = sp[5][(x >> 30) & 63],
                 s6 = sp[6][(x >> 36) & 63], s7 = sp[7][(x >> 42) & 63];
  return keep(keep(keep(s0 ^ extra) ^ s1) ^ keep(s2 ^ s3)) ^
         keep(keep(s4 ^ s5) ^ keep(s6 ^ s7));
}

// Swaps the bits of b selected by mask with the bits of a n places higher.
constexpr void swap_bits(uint32_t &a, uint32_t &b, int n, uint32_t mask) {
  const uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// The initial permutation as five bit-matrix exchanges. In: l and r are bytes
// 0..3 and 4..7 of the block read little-endian. Out: r holds the permuted
// left half and l the permuted right half, both in the reversed numbering.
constexpr void initial_permutation(uint32_t &l, uint32_t &r) {
  swap_bits(r, l, 4, 0x0F0F0F0F);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 1, 0x55555555);
}

// The inverse: the same exchanges in the opposite order.
constexpr void final_permutation(uint32_t &l, uint32_t &r) {
  swap_bits(r, l, 1, 0x55555555);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 4, 0x0F0F0F0F);
}

// A schedule entry as the rounds use it.
inline uint64_t entry(const des_schedule s, int i) {
  return load_le64(s[i]._);
}

// For single blocks the initial permutation and the expansion are one table
// step, and so are the compression and the final permutation: each nibble
// of the input block, or of a half, looks up its share of the result. That
// costs more operations than the bit exchanges but far less latency, which
// is what a lone block pays. Both tables are computed by the compiler from
// the exchanges above.
struct EntryTables {
  uint64_t left[16][16];   // [nibble of the block][value] -> expanded L0
  uint64_t right[16][16];  // ... -> expanded R0
};
inline constexpr EntryTables ip_expand = [] {
  EntryTables t{};
  for (int i = 0; i < 16; ++i) {
    for (int v = 0; v < 16; ++v) {
      const uint64_t block = uint64_t(v) << (4 * i);
      auto l = static_cast<uint32_t>(block),
           r = static_cast<uint32_t>(block >> 32);
      initial_permutation(l, r);
      t.left[i][v] = expand(r);
      t.right[i][v] = expand(l);
    }
  }
  return t;
}();

struct ExitTables {
  uint64_t v[2][8][16];  // [R16, L16][nibble j][value] -> output block
};
inline constexpr ExitTables compress_fp = [] {
  ExitTables t{};
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 8; ++j) {
      for (int v = 0; v < 16; ++v) {
        uint32_t l = h == 0 ? uint32_t(v) << (4 * j) : 0;
        uint32_t r = h == 1 ? uint32_t(v) << (4 * j) : 0;
        final_permutation(l, r);
        t.v[h][j][v] = l | (uint64_t{r} << 32);
      }
    }
  }
  return t;
}();

// The sixteen rounds on expanded halves (L0, R0 in; L16, R16 out); round i
// uses schedule entry i when encrypting and 15 - i otherwise.
template <bool Encrypt>
inline void expanded_rounds(uint64_t &left, uint64_t &right,
                            const des_schedule ks) {
  auto key = [ks](int i) { return entry(ks, Encrypt ? i : 15 - i); };
  // x is the key-mixed right half. The next one, (left ^ t) ^ k, is one
  // tree with left ^ k as a leaf, so t needs no XOR of its own; the new
  // half itself is then x ^ k, off the chain.
  uint64_t x = right ^ key(0);
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) {
    const uint64_t k = key(i + 1);
    x = f_expanded(x, keep(left ^ k));
    left = right;
    right = x ^ k;
  }
  const uint64_t last = f_expanded(x, left);
  left = right;
  right = last;
}

// One block given as bytes 0..7 read little-endian; round i uses schedule
// entry i when encrypting and 15 - i otherwise.
inline uint64_t crypt_block_expanded(uint64_t block, const des_schedule ks,
                                     bool encrypt) {
  uint64_t lparts[16], rparts[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const auto v = (block >> (4 * i)) & 15;
    lparts[i] = ip_expand.left[i][v];
    rparts[i] = ip_expand.right[i][v];
  }
  uint64_t left = xor_tree<16>(lparts), right = xor_tree<16>(rparts);
  if (encrypt) {
    expanded_rounds<true>(left, right, ks);
  } else {
    expanded_rounds<false>(left, right, ks);
  }
  // The output takes R16 as its left half: the last exchange is undone.
  // Nibble j of a half is bits 1..4 of its expanded group j + 1.
  uint64_t parts[16];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    parts[2 * j] = compress_fp.v[0][j][(left >> (6 * j + 1)) & 15];
    parts[2 * j + 1] = compress_fp.v[1][j][(right >> (6 * j + 1)) & 15];
  }
  const uint64_t out = xor_tree<16>(parts);
  return out;
}

// ---- The bytewise form.

struct RoundKey {
  uint32_t odd;   // groups 1, 3, 5, 7 in bytes 0..3
  uint32_t even;  // groups 2, 4, 6, 8 in bytes 0..3
};

// A schedule entry holds group k at bits 6(k-1)..6k-1, first bit lowest.
inline RoundKey convert_entry(const des_ks_struct &e) {
  const uint64_t v = load_le64(e._);
  const auto odd =
      static_cast<uint32_t>((v & 0x3F) | ((v >> 4) & 0x3F00) |
                            ((v >> 8) & 0x3F0000) | ((v >> 12) & 0x3F000000));
  const auto even =
      static_cast<uint32_t>(((v >> 6) & 0x3F) | ((v >> 10) & 0x3F00) |
                            ((v >> 14) & 0x3F0000) | ((v >> 18) & 0x3F000000));
  return {odd, even};
}

// The schedule converted, in the order of use. Lives on a mode's stack for
// one call and is wiped there.
struct ByteSchedule {
  RoundKey k[16];
};

inline void make_byte_schedule(const des_schedule s, bool encrypt,
                               ByteSchedule &out) {
  for (int i = 0; i < 16; ++i) {
    out.k[i] = convert_entry(s[encrypt ? i : 15 - i]);
  }
}

// In the rounds of this form each half h is held as rotl(h, 1): then the
// odd groups are its bytes as they stand and the even groups those of a
// rotation right by 4. The table values are rotated to match (rotation is
// linear, so XORing rotated values is rotating XORs).
inline void to_round_form(uint32_t &l, uint32_t &r) {
  initial_permutation(l, r);
  l = std::rotl(l, 1);
  r = std::rotl(r, 1);
}

inline void from_round_form(uint32_t &l, uint32_t &r) {
  l = std::rotr(l, 1);
  r = std::rotr(r, 1);
  final_permutation(l, r);
}

// sp_table widened to 256 entries per S-box and rotated left by one, so that
// a byte cut from the key-mixed half indexes it directly: its top two bits
// (neighbouring bits of the half) select copies of the same value. Computed
// by the compiler.
struct WideSp {
  uint32_t v[8][256];
};
inline constexpr WideSp sp_wide = [] {
  WideSp w{};
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 256; ++x) {
      w.v[k][x] = std::rotl(sp_table[k][x & 0x3F], 1);
    }
  }
  return w;
}();

// f of the round whose key-mixed groups are a (1, 3, 5, 7) and b (2, 4, 6,
// 8), in round form. The look-ups are joined in the order their indices
// become ready (b's come one step after a's, and a byte from bits 16..23 one
// step after the others), two XORs after the last load.
inline uint32_t f_bytes(uint32_t a, uint32_t b) {
  const auto &sp = sp_wide.v;
  const uint32_t a0 = sp[0][a & 0xFF], a1 = sp[2][(a >> 8) & 0xFF],
                 a2 = sp[4][(a >> 16) & 0xFF], a3 = sp[6][a >> 24];
  const uint32_t b0 = sp[1][b & 0xFF], b1 = sp[3][(b >> 8) & 0xFF],
                 b2 = sp[5][(b >> 16) & 0xFF], b3 = sp[7][b >> 24];
  return keep(keep(b3 ^ keep(a0 ^ a1)) ^ keep(a3 ^ a2)) ^
         keep(keep(b0 ^ b1) ^ b2);
}

// The sixteen rounds under a converted schedule, in round form (l and r as
// to_round_form leaves them, and ready for from_round_form). The modes chain
// in this form: the permutations and rotations are linear, so XORing before
// or after them is the same, and keeping them off the chain shortens what
// each block waits for.
inline void rounds_bytes(uint32_t &l, uint32_t &r, const ByteSchedule &ks) {
  uint32_t left = r, right = l;  // L0, R0
  uint32_t a = right ^ ks.k[0].odd, b = std::rotr(right, 4) ^ ks.k[0].even;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = f_bytes(a, b);
    if (i < 15) {
      // The next round's half is left ^ t: mix the key into `left` while t
      // is still being looked up, so that t meets it with one XOR.
      a = t ^ keep(left ^ ks.k[i + 1].odd);
      b = std::rotr(t, 4) ^ keep(std::rotr(left, 4) ^ ks.k[i + 1].even);
    }
    const uint32_t next = left ^ t;
    left = right;
    right = next;
  }
  // The output takes R16 as its left half: the last exchange is undone.
  l = left;
  r = right;
}

// Overwrites n bytes with zeros in a way the compiler may not drop: the
// empty asm claims to read the memory, so the stores must happen.
inline void wipe(void *p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace des_internal
