// core.h - what the block operation and the modes share: byte order,
// the initial and final permutations, the expansion, and wiping.
//
// Halves are 32-bit words in the reversed numbering: the standard's bit b of a
// half sits at word bit b-1, as in the schedule entries (round-key bit n at
// bit n-1). Two round forms read the same schedule: block.cc keeps the halves
// expanded, so that a lone block XORs schedule entries as stored; modes.cc
// converts the schedule once per call into a form whose rounds are shorter,
// which is what counts when every block waits for the one before.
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

// Hides a value from the optimiser, so that an XOR tree keeps the shape it
// is written in: left alone, the compiler folds a round's eight look-ups into
// one chain of eight XORs, which makes every round several cycles longer.
template <class T>
inline T keep(T v) {
  __asm__("" : "+r"(v));
  return v;
}

// Swaps the bits of b selected by mask with the bits of a n places higher.
// W is a 32-bit word, or a vector of them (several blocks' halves at once).
template <class W>
constexpr void swap_bits(W &a, W &b, int n, uint32_t mask) {
  const W t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// The initial permutation as five bit-matrix exchanges. In: l and r are bytes
// 0..3 and 4..7 of the block read little-endian. Out: r holds the permuted
// left half and l the permuted right half, both in the reversed numbering.
template <class W>
constexpr void initial_permutation(W &l, W &r) {
  swap_bits(r, l, 4, 0x0F0F0F0F);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 1, 0x55555555);
}

// The inverse: the same exchanges in the opposite order.
template <class W>
constexpr void final_permutation(W &l, W &r) {
  swap_bits(r, l, 1, 0x55555555);
  swap_bits(l, r, 8, 0x00FF00FF);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 16, 0x0000FFFF);
  swap_bits(r, l, 4, 0x0F0F0F0F);
}

// Overwrites n bytes with zeros in a way the compiler may not drop: the
// empty asm claims to read the memory, so the stores must happen.
inline void wipe(void *p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace des_internal
