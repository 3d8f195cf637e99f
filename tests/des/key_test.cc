// Key tests, schedule results and the schedule layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "../../des/src/tables.h"
#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex_block;

// The four weak and twelve semi-weak keys as published (odd parity).
constexpr const char *kWeak[] = {
    "0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e",
    "e0e0e0e0f1f1f1f1", "01fe01fe01fe01fe", "fe01fe01fe01fe01",
    "1fe01fe00ef10ef1", "e01fe01ff10ef10e", "01e001e001f101f1",
    "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
    "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe",
    "fee0fee0fef1fef1"};

// Runs des_key_sched on a schedule full of a marker and reports whether
// the marker survived.
int16_t sched_keeps_marker(const Block &key, bool &untouched) {
  des_schedule ks;
  std::memset(ks, 0xA5, sizeof ks);
  const int16_t rc = des_key_sched(key.data(), ks);
  untouched = true;
  for (std::size_t i = 0; i < sizeof ks; ++i) {
    if (reinterpret_cast<unsigned char *>(ks)[i] != 0xA5) untouched = false;
  }
  return rc;
}

TEST(DesKeySched, RefusesBadParityAndWeakKeysWithoutWriting) {
  struct Case {
    const char *key;
    int16_t result;
  };
  const Case cases[] = {
      {"133457799bbcdff1", 0},  {"133457799bbcdff0", -1},  // last byte even
      {"123457799bbcdff1", -1},                            // first byte even
      {"0000000000000000", -1},                            // every byte even
      {"0101010101010100", -1},  // a weak key with a parity fault: parity first
      {"fe01fe01fe01fe00", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    bool untouched;
    EXPECT_EQ(sched_keeps_marker(hex_block(c.key), untouched), c.result);
    EXPECT_EQ(untouched, c.result != 0);
  }
  for (const char *w : kWeak) {
    SCOPED_TRACE(w);
    const Block key = hex_block(w);
    EXPECT_EQ(des_is_weak_key(key.data()), 1);
    bool untouched;
    EXPECT_EQ(sched_keeps_marker(key, untouched), -2);
    EXPECT_TRUE(untouched);
    // Flipping a parity bit makes it a parity fault, and no longer "weak"
    // by the byte-for-byte test.
    Block flipped = key;
    flipped[3] ^= 1;
    EXPECT_EQ(des_key_sched(flipped.data(), nullptr), -1);
    EXPECT_EQ(des_is_weak_key(flipped.data()), 0);
  }
}

TEST(DesKeySched, AllZeroKeyFixedUpIsTheFirstWeakKey) {
  Block key{};
  EXPECT_EQ(des_check_key_parity(key.data()), 0);
  des_fixup_key_parity(key.data());
  EXPECT_EQ(des_test::hex(key), "0101010101010101");
  EXPECT_EQ(des_key_sched(key.data(), nullptr), -2);
}

TEST(DesKeyParity, FixupKeepsTheUpperSevenBits) {
  for (int v = 0; v < 256; ++v) {
    Block key;
    key.fill(static_cast<unsigned char>(v));
    des_fixup_key_parity(key.data());
    EXPECT_EQ(key[0] & 0xFE, v & 0xFE);
    EXPECT_EQ(__builtin_popcount(key[0]) % 2, 1);
    EXPECT_EQ(des_check_key_parity(key.data()), 1);
    // A byte that was already odd is left alone.
    if (__builtin_popcount(static_cast<unsigned>(v)) % 2 == 1) {
      EXPECT_EQ(key[0], v);
    }
  }
}

TEST(DesKeyParity, StopsAtTheFirstFailingByte) {
  // One byte of storage: reading byte 1 would be caught by AddressSanitizer.
  auto one = std::make_unique<unsigned char[]>(1);
  one[0] = 0x03;  // even parity
  EXPECT_EQ(des_check_key_parity(one.get()), 0);
}

TEST(DesSchedule, LayoutOfRoundKeys) {
  // Round key K1 takes its bits 1..6 from the standard's key bits 10, 51,
  // 34, 60, 49, 17: a key holding only one of them (parity bits aside) sets
  // exactly that bit of entry 0, at bit value 1 << (n - 1).
  const int first_bits[] = {10, 51, 34, 60, 49, 17};
  for (int n = 1; n <= 6; ++n) {
    const int b = first_bits[n - 1];
    Block key;
    key.fill(0);
    key[(b - 1) / 8] = static_cast<unsigned char>(0x80 >> ((b - 1) % 8));
    des_fixup_key_parity(key.data());
    des_schedule ks;
    ASSERT_EQ(des_key_sched(key.data(), ks), 0) << b;
    EXPECT_EQ(ks[0]._[0] & 0x3F, 1 << (n - 1)) << "key bit " << b;
  }
  // Bytes 6 and 7 of every entry are zero for any accepted key.
  std::mt19937 rng(7);
  for (int n = 0; n < 500; ++n) {
    Block key;
    for (auto &b : key) b = static_cast<unsigned char>(rng());
    des_fixup_key_parity(key.data());
    des_schedule ks;
    if (des_key_sched(key.data(), ks) != 0) continue;
    for (const auto &e : ks) {
      ASSERT_EQ(e._[6], 0);
      ASSERT_EQ(e._[7], 0);
    }
  }
}

TEST(DesTables, AgreeWithTheirDefinitions) {
  using namespace des_internal;
  const int16_t row0[] = {14, 53, 38, 60, 55, 23};
  EXPECT_TRUE(std::equal(std::begin(row0), std::end(row0), key_perm[0]));
  for (const auto &row : key_perm) {
    for (int16_t p : row) EXPECT_NE(p % 8, 0);  // parity bits are never used
  }
  const uint8_t s_row0[] = {7, 2, 12, 15};
  EXPECT_TRUE(std::equal(std::begin(s_row0), std::end(s_row0), S_adj[0]));
  EXPECT_EQ(odd_parity[0], 0x01);
  EXPECT_EQ(odd_parity[1], 0x01);
  EXPECT_EQ(odd_parity[2], 0x02);
  EXPECT_EQ(odd_parity[3], 0x02);
  EXPECT_EQ(odd_parity[6], 0x07);
  EXPECT_EQ(odd_parity[7], 0x07);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(des_test::hex(weak[i], 8), kWeak[i]);
  }
}

}  // namespace
