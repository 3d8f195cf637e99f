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

namespace {

// A schedule that des_key_sched refused to fill is used as it stands, with
// whatever its 128 bytes hold (bytes 6 and 7 included, which no round key
// has): nothing may be read outside the tables, and the block operation and
// the modes must agree on it.
TEST(DesBlockJunkSchedule, IsUsedAsItStandsByEveryOperation) {
  des_schedule junk;
  std::memset(junk, 0xFF, sizeof junk);
  for (int i = 0; i < 16; ++i) junk[i]._[i % 8] = static_cast<unsigned char>(i);
  const des_cblock zero_iv = {};
  const Block plain = hex_block("0123456789abcdef");
  Block ecb{}, pcbc{}, cksum{}, back{};
  des_ecb_encrypt(plain.data(), ecb.data(), junk, 1);
  des_pcbc_encrypt(plain.data(), pcbc.data(), 8, junk, zero_iv, 1);
  des_cbc_cksum(plain.data(), cksum.data(), 8, junk, zero_iv);
  EXPECT_EQ(hex(pcbc), hex(ecb));
  EXPECT_EQ(hex(cksum), hex(ecb));
  des_ecb_encrypt(ecb.data(), back.data(), junk, 0);
  EXPECT_EQ(hex(back), hex(plain));
  des_pcbc_encrypt(pcbc.data(), back.data(), 8, junk, zero_iv, 0);
  EXPECT_EQ(hex(back), hex(plain));
}

}  // namespace
