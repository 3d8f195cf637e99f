// core.h - the block cipher's inner form, shared by the block operation and
// the modes.
//
// Halves are 32-bit words in the reversed numbering: the standard's bit b of a
// half sits at word bit b-1. In that numbering each 6-bit group of the
// expansion E is a run of adjacent bits of the right half (wrapping at the
// ends), so rotating the half brings four groups at once to the low six bits of
// the four bytes of a word. A round key is therefore held as two words with one
// 6-bit group per byte: groups 1, 3, 5, 7 and groups 2, 4, 6, 8.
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

struct RoundKey {
  uint32_t odd;   // groups 1, 3, 5, 7 in bytes 0..3
  uint32_t even;  // groups 2, 4, 6, 8 in bytes 0..3
};

// A schedule entry holds group k at bits 6(k-1)..6k-1, first bit lowest.
inline RoundKey convert_entry(const des_ks_struct &entry) {
  const uint64_t e = load_le64(entry._);
  const auto odd =
      static_cast<uint32_t>((e & 0x3F) | ((e >> 4) & 0x3F00) |
                            ((e >> 8) & 0x3F0000) | ((e >> 12) & 0x3F000000));
  const auto even =
      static_cast<uint32_t>(((e >> 6) & 0x3F) | ((e >> 10) & 0x3F00) |
                            ((e >> 14) & 0x3F0000) | ((e >> 18) & 0x3F000000));
  return {odd, even};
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

// Hides a value from the optimiser, so that the XOR tree below keeps its
// shape: left alone, the compiler folds it into one chain of eight XORs,
// which makes every round several cycles longer.
inline uint32_t keep(uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// One round: left ^= f(right, k), with expansion, key, S-boxes and P in one.
inline void round(uint32_t &left, uint32_t right, RoundKey k) {
  // Group 1 is bits 31, 0..4 of right: rotating left by one puts it at bits
  // 0..5 and groups 3, 5, 7 at the bytes above. Groups 2, 4, 6, 8 start at
  // bit 3.
  const uint32_t a = std::rotl(right, 1) ^ k.odd;
  const uint32_t b = std::rotr(right, 3) ^ k.even;
  const auto &sp = sp_wide.v;
  // A balanced XOR tree, with the bytes that take longest to cut (bits
  // 16..23) joined last, two XORs after their loads: in a chained mode the
  // round's latency is the whole cost.
  const uint32_t t0 = keep(sp[0][a & 0xFF] ^ sp[1][b & 0xFF]);
  const uint32_t t1 = keep(sp[2][(a >> 8) & 0xFF] ^ sp[3][(b >> 8) & 0xFF]);
  const uint32_t t3 = keep(sp[6][a >> 24] ^ sp[7][b >> 24]);
  const uint32_t t2 = keep(sp[4][(a >> 16) & 0xFF] ^ sp[5][(b >> 16) & 0xFF]);
  left = keep(keep(left ^ t0) ^ keep(t1 ^ t3)) ^ t2;
}

// Swaps the bits of b selected by mask with the bits of a n places higher.
inline void swap_bits(uint32_t &a, uint32_t &b, int n, uint32_t mask) {
  const uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// The initial permutation as five bit-matrix exchanges. In: l and r are bytes
// 0..3 and 4..7 of the block read little-endian. Out: r holds the permuted
// left half and l the permuted right half, both in the reversed numbering.
inline void initial_permutation(uint32_t &l, uint32_t &r) {
  swap_bits(r, l, 4, 0x0F0F0F0F);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 1, 0x55555555);
}

// The inverse: the same exchanges in the opposite order.
inline void final_permutation(uint32_t &l, uint32_t &r) {
  swap_bits(r, l, 1, 0x55555555);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 4, 0x0F0F0F0F);
}

// One block. `key(i)` gives the round key for round i (0..15); l and r are
// bytes 0..3 and 4..7 read little-endian, in and out.
template <class KeyAt>
inline void crypt_block(uint32_t &l, uint32_t &r, KeyAt key) {
  initial_permutation(l, r);
  uint32_t left = r, right = l;
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    round(left, right, key(i));
    round(right, left, key(i + 1));
  }
  // The output takes R16 as its left half: the last exchange is undone.
  l = left;
  r = right;
  final_permutation(l, r);
}

// The schedule in inner form, in the order of use. Lives on a caller's stack
// for one call and is wiped there.
struct InnerSchedule {
  RoundKey k[16];
};

inline void make_inner(const des_schedule s, bool encrypt, InnerSchedule &out) {
  for (int i = 0; i < 16; ++i)
    out.k[i] = convert_entry(s[encrypt ? i : 15 - i]);
}

// Overwrites n bytes with zeros in a way the compiler may not drop: the
// empty asm claims to read the memory, so the stores must happen.
inline void wipe(void *p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace des_internal
