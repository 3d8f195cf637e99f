// des_ecb_encrypt's contract beyond the vectors: the flag, a null input and
// operation in place.
#include <gtest/gtest.h>

#include <cstring>

#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex;
using des_test::hex_block;

class DesBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(des_key_sched(hex_block("133457799bbcdff1").data(), ks_), 0);
  }
  des_schedule ks_;
};

TEST_F(DesBlock, AnyNonzeroFlagEncryptsAndZeroDecrypts) {
  const Block plain = hex_block("0123456789abcdef");
  for (int16_t flag : {1, 2, -1, -32768, 32767}) {
    Block out{};
    EXPECT_EQ(des_ecb_encrypt(plain.data(), out.data(), ks_, flag), 0);
    EXPECT_EQ(hex(out), "85e813540f0ab405") << flag;
  }
  Block out{};
  des_ecb_encrypt(hex_block("85e813540f0ab405").data(), out.data(), ks_, 0);
  EXPECT_EQ(hex(out), "0123456789abcdef");
}

TEST_F(DesBlock, NullClearIsTheZeroBlock) {
  Block zero{}, expected{}, out{};
  des_ecb_encrypt(zero.data(), expected.data(), ks_, 1);
  des_ecb_encrypt(nullptr, out.data(), ks_, 1);
  EXPECT_EQ(hex(out), hex(expected));
  des_ecb_encrypt(nullptr, out.data(), ks_, 0);
  des_ecb_encrypt(out.data(), out.data(), ks_, 1);
  EXPECT_EQ(hex(out), hex(zero));
}

TEST_F(DesBlock, InPlaceReplacesTheBlock) {
  Block b = hex_block("0123456789abcdef");
  des_ecb_encrypt(b.data(), b.data(), ks_, 1);
  EXPECT_EQ(hex(b), "85e813540f0ab405");
  des_ecb_encrypt(b.data(), b.data(), ks_, 0);
  EXPECT_EQ(hex(b), "0123456789abcdef");
}

}  // namespace
