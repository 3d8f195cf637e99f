// Helpers shared by the DES tests: hexadecimal blocks and a scheduled key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "des.h"

namespace des_test {

using Block = std::array<unsigned char, 8>;

// "0123456789abcdef" -> the 8 bytes in that order.
inline Block hex_block(std::string_view hex) {
  Block b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(
        std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return b;
}

inline std::string hex(const unsigned char *p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string hex(const Block &b) {
  return hex(b.data(), b.size());
}

// Schedules any key, weak or of bad parity too, through the bit-copy worker.
inline void schedule_any(const unsigned char key[8], des_schedule ks) {
  unsigned char unpacked[64];
  for (int i = 0; i < 64; ++i) unpacked[i] = (key[i / 8] >> (i % 8)) & 1;
  make_key_sched(unpacked, ks);
}

}  // namespace des_test
