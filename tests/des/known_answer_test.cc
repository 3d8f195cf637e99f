// Published DES known-answer vectors, encrypting and decrypting.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex;
using des_test::hex_block;

struct Vector {
  const char *key;
  const char *plain;
  const char *cipher;
};

// Sources: the worked example of the cipher that textbooks reproduce (key
// 133457799bbcdff1); the mode-of-operation example of the DES modes
// standard ("Now is t" under 0123456789abcdef); the variable-plaintext,
// variable-key, permutation and substitution tables of the DES modes
// validation system (Special Publication 800-17, appendix A).
constexpr Vector kVectors[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    // Variable plaintext under the all-zero (parity-adjusted) key.
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    // Variable key, zero plaintext.
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    // Permutation operation.
    {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"1007103489988020", "0000000000000000", "0c0cc00c83ea48fd"},
    // Substitution boxes.
    {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
    {"07a1133e4a0b2686", "0248d43806f67172", "868ebb51cab4599a"},
    {"fedcba9876543210", "0123456789abcdef", "ed39d950fa74bcc4"},
};

TEST(DesKnownAnswer, EncryptsAndDecryptsPublishedVectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.key);
    const Block key = hex_block(v.key);
    des_schedule ks;  // the vectors include the weak key 0101010101010101
    des_test::schedule_any(key.data(), ks);
    Block out{};
    des_ecb_encrypt(hex_block(v.plain).data(), out.data(), ks, 1);
    EXPECT_EQ(hex(out), v.cipher);
    des_ecb_encrypt(hex_block(v.cipher).data(), out.data(), ks, 0);
    EXPECT_EQ(hex(out), v.plain);
  }
}

// The same vectors as lanes of one call, each under its own key.
TEST(DesKnownAnswer, LanesGiveThePublishedAnswers) {
  constexpr std::size_t n = std::size(kVectors);
  des_cblock keys[n], plain[n], cipher[n], out[n];
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(keys[i], hex_block(kVectors[i].key).data(), 8);
    std::memcpy(plain[i], hex_block(kVectors[i].plain).data(), 8);
    std::memcpy(cipher[i], hex_block(kVectors[i].cipher).data(), 8);
  }
  des_ecb_encrypt_lanes(plain, out, keys, n, 1);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(hex(out[i], 8), kVectors[i].cipher) << kVectors[i].key;
  des_ecb_encrypt_lanes(cipher, out, keys, n, 0);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(hex(out[i], 8), kVectors[i].plain) << kVectors[i].key;
}

}  // namespace
