// Password to key: the empty string, the fold with its bit 7 and direction
// changes, a folded key that is weak, and repeatability. Expected keys are
// worked out here independently: the fold by position arithmetic, the
// checksum with OpenSSL's DES-CBC.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex;

// Bit j of character c (both from 0) lands at position 7*(c%8)+j of the 56
// when c/8 is even and at 55 minus that when it is odd.
Block fold(const std::string &s) {
  int bits[56] = {};
  for (std::size_t c = 0; c < s.size(); ++c) {
    for (int j = 0; j < 7; ++j) {
      const int offset = static_cast<int>(7 * (c % 8)) + j;
      const int pos = (c / 8) % 2 == 0 ? offset : 55 - offset;
      bits[pos] ^= (static_cast<unsigned char>(s[c]) >> j) & 1;
    }
  }
  Block key{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 7; ++j)
      key[i] |= static_cast<unsigned char>(bits[7 * i + j] << (j + 1));
  }
  des_fixup_key_parity(key.data());
  return key;
}

// The last block of DES-CBC over s completed with zeros, under `key`, with
// `iv`; parity fixed.
Block checksum(const std::string &s, Block key, Block iv) {
  const std::size_t padded = (s.size() + 7) / 8 * 8;
  std::vector<unsigned char> in(padded, 0), out(padded);
  std::memcpy(in.data(), s.data(), s.size());
  DES_key_schedule ks;
  DES_set_key_unchecked(reinterpret_cast<DES_cblock *>(key.data()), &ks);
  DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(padded), &ks,
                   reinterpret_cast<DES_cblock *>(iv.data()), DES_ENCRYPT);
  Block result;
  std::memcpy(result.data(), out.data() + padded - 8, 8);
  des_fixup_key_parity(result.data());
  return result;
}

Block string_to_key(const std::string &s) {
  Block key{};
  EXPECT_EQ(des_string_to_key(s.c_str(), key.data()), 0);
  return key;
}

TEST(DesStringToKey, EmptyStringIsTheFoldedKeyAllOnes) {
  EXPECT_EQ(hex(string_to_key("")), "0101010101010101");
}

TEST(DesStringToKey, MatchesFoldThenChecksumUnderTheFoldedKey) {
  // Lengths around the fold's turns at 8, 16 and 24 characters.
  const std::string cases[] = {"a",
                               "password",
                               "password1",
                               "EXAMPLE.REALMpassword",
                               "0123456789abcdef",
                               "0123456789abcdefg",
                               std::string(25, 'z'),
                               std::string(100, '\x55')};
  for (const auto &s : cases) {
    SCOPED_TRACE(s);
    const Block folded = fold(s);
    ASSERT_EQ(des_is_weak_key(folded.data()), 0);
    EXPECT_EQ(hex(string_to_key(s)), hex(checksum(s, folded, folded)));
  }
}

TEST(DesStringToKey, Bit7FoldsAwayButReachesTheChecksum) {
  const std::string plain = "secret!", high =
                                           "s\xe5"
                                           "cret\xa1";
  ASSERT_EQ(hex(fold(plain)), hex(fold(high)));
  EXPECT_NE(hex(string_to_key(plain)), hex(string_to_key(high)));
  EXPECT_EQ(hex(string_to_key(high)),
            hex(checksum(high, fold(high), fold(high))));
}

TEST(DesStringToKey, WeakFoldedKeyIsChecksummedUnderTheZeroSchedule) {
  // Eight DEL characters fold to fefefefefefefefe, and these to
  // 1f1f1f1f0e0e0e0e: both weak. The schedule stays all zero, which is the
  // schedule of the key 0101010101010101; the folded key is still the IV.
  const std::string cases[] = {std::string(8, '\x7f'),
                               "\x0f\x0f\x0f\x0f\x07\x07\x07\x07"};
  const Block zero_key = des_test::hex_block("0101010101010101");
  for (const auto &s : cases) {
    SCOPED_TRACE(
        hex(reinterpret_cast<const unsigned char *>(s.data()), s.size()));
    const Block folded = fold(s);
    ASSERT_EQ(des_is_weak_key(folded.data()), 1);
    EXPECT_EQ(hex(string_to_key(s)), hex(checksum(s, zero_key, folded)));
  }
}

TEST(DesStringToKey, SameStringSameKeyWhateverCameBefore) {
  const Block first = string_to_key("repeat me");
  string_to_key(std::string(8, '\x7f'));  // a weak fold in between
  string_to_key("something else entirely, longer than sixteen");
  EXPECT_EQ(hex(string_to_key("repeat me")), hex(first));
}

}  // namespace
