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

// One round on expanded halves: left ^= E(P(S(E(right) ^ k))).
inline void expanded_round(uint64_t &left, uint64_t right, uint64_t k) {
  const uint64_t x = right ^ k;
  const auto &sp = spe_table.v;
  // The mask on the last group matters: a schedule that des_key_sched
  // refused to fill may hold anything in bytes 6 and 7.
  const uint64_t s0 = sp[0][x & 63], s1 = sp[1][(x >> 6) & 63],
                 s2 = sp[2][(x >> 12) & 63], s3 = sp[3][(x >> 18) & 63],
                 s4 = sp[4][(x >> 24) & 63], s5 = sp[5][(x >> 30) & 63],
                 s6 = sp[6][(x >> 36) & 63], s7 = sp[7][(x >> 42) & 63];
  // A balanced XOR tree (the first group is cut one step sooner and meets
  // `left` first): in a chained mode the round's latency is the whole cost.
  left = keep(keep(keep(left ^ s0) ^ s7) ^ keep(s1 ^ s2)) ^
         keep(keep(s3 ^ s4) ^ keep(s5 ^ s6));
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
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
      expanded_round(left, right, entry(ks, i));
      expanded_round(right, left, entry(ks, i + 1));
    }
  } else {
#pragma GCC unroll 8
    for (int i = 15; i > 0; i -= 2) {
      expanded_round(left, right, entry(ks, i));
      expanded_round(right, left, entry(ks, i - 1));
    }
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

// sp_table widened to 256 entries per S-box, so that a byte cut from the
// key-mixed half indexes it directly: its top two bits (neighbouring bits of
// the half) select copies of the same value. Computed by the compiler.
struct WideSp {
  uint32_t v[8][256];
};
inline constexpr WideSp sp_wide = [] {
  WideSp w{};
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 256; ++x) w.v[k][x] = sp_table[k][x & 0x3F];
  }
  return w;
}();

inline void byte_round(uint32_t &left, uint32_t right, RoundKey k) {
  // Group 1 is bits 31, 0..4 of right: rotating left by one puts it at bits
  // 0..5 and groups 3, 5, 7 at the bytes above. Groups 2, 4, 6, 8 start at
  // bit 3.
  const uint32_t a = std::rotl(right, 1) ^ k.odd;
  const uint32_t b = std::rotr(right, 3) ^ k.even;
  const auto &sp = sp_wide.v;
  // The bytes that take longest to cut (bits 16..23) are joined last, two
  // XORs after their loads.
  const uint32_t t0 = keep(sp[0][a & 0xFF] ^ sp[1][b & 0xFF]);
  const uint32_t t1 = keep(sp[2][(a >> 8) & 0xFF] ^ sp[3][(b >> 8) & 0xFF]);
  const uint32_t t3 = keep(sp[6][a >> 24] ^ sp[7][b >> 24]);
  const uint32_t t2 = keep(sp[4][(a >> 16) & 0xFF] ^ sp[5][(b >> 16) & 0xFF]);
  left = keep(keep(left ^ t0) ^ keep(t1 ^ t3)) ^ t2;
}

// The sixteen rounds under a converted schedule, on a block already through
// the initial permutation (l and r as initial_permutation leaves them) and
// left ready for the final one. The modes chain in this permuted form: the
// permutations are linear, so XORing before or after them is the same, and
// keeping them off the chain shortens what each block waits for.
inline void rounds_bytes(uint32_t &l, uint32_t &r, const ByteSchedule &ks) {
  uint32_t left = r, right = l;
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    byte_round(left, right, ks.k[i]);
    byte_round(right, left, ks.k[i + 1]);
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
