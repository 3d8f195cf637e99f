// PCBC and the CBC checksum: lengths, padding, in-place use, propagation,
// and a randomised cross-check of PCBC against OpenSSL's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex;
using des_test::hex_block;

// Buffers of exactly n bytes on the heap, so that AddressSanitizer reports
// any read or write past what the caller handed over.
std::unique_ptr<unsigned char[]> exact(std::size_t n, unsigned char fill) {
  auto p = std::make_unique<unsigned char[]>(n);
  std::memset(p.get(), fill, n);
  return p;
}

// Every test starts with a freshly built schedule for one accepted key. SetUp asserts a zero
// result because des_key_sched leaves the schedule unwritten when it refuses a key, and the tests
// would then run on indeterminate bytes.
class DesModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(des_key_sched(hex_block("0123456789abcdef").data(), ks_), 0);
  }
  des_schedule ks_;
  const Block iv_ = hex_block("1234567890abcdef");
};

TEST_F(DesModes, OneByteEncryptsToOneBlock) {
  auto in = exact(1, 0x4e);
  auto out = exact(8, 0);
  EXPECT_EQ(des_pcbc_encrypt(in.get(), out.get(), 1, ks_, iv_.data(), 1), 0);
  // The other seven bytes are value-initialised to zero, which is the padding the mode must
  // supply. The first PCBC block is chained with the IV alone, so one XOR and one ECB call
  // reproduce it: byte 0 is 0x4e ^ 0x12 = 0x5c, and the rest equal the IV's own bytes.
  Block first{0x4e};
  for (int i = 0; i < 8; ++i) first[i] ^= iv_[i];
  Block expected{};
  des_ecb_encrypt(first.data(), expected.data(), ks_, 1);
  EXPECT_EQ(hex(out.get(), 8), hex(expected));

  // The 0xEE fill shows that the seven zeros expected below were written by the decryption and not
  // left over from the allocation.
  auto back = exact(8, 0xEE);
  des_pcbc_encrypt(out.get(), back.get(), 8, ks_, iv_.data(), 0);
  EXPECT_EQ(hex(back.get(), 8), "4e00000000000000");
}

TEST_F(DesModes, PartialBlockReadsOnlyLengthAndWritesWholeBlocks) {
  // Nine bytes of input in a nine-byte buffer; sixteen bytes of output.
  auto in = exact(9, 0x33);
  auto out = exact(16, 0);
  des_pcbc_encrypt(in.get(), out.get(), 9, ks_, iv_.data(), 1);
  // The same nine bytes followed by other junk give the same ciphertext.
  std::vector<unsigned char> longer(16, 0xC7), out2(16);
  // Bytes 9 to 15 stay 0xC7. If they were taken into the second block in place of zeros, its
  // ciphertext would differ from that of the exact buffer.
  std::memcpy(longer.data(), in.get(), 9);
  des_pcbc_encrypt(longer.data(), out2.data(), 9, ks_, iv_.data(), 1);
  EXPECT_EQ(hex(out.get(), 16), hex(out2.data(), 16));

  // Decrypting 12 bytes works on two whole blocks and writes all 16.
  std::vector<unsigned char> dec(24, 0xEE);
  // Length 12 rounds up to two blocks, and the last is written whole, not cut at byte 12: nine
  // bytes of 0x33 come back, then the seven padding zeros. Byte 16 still holding 0xEE shows that
  // no third block was written.
  des_pcbc_encrypt(out.get(), dec.data(), 12, ks_, iv_.data(), 0);
  EXPECT_EQ(hex(dec.data(), 16), "33333333333333333300000000000000");
  EXPECT_EQ(dec[16], 0xEE);
}

TEST_F(DesModes, NoBlockForLengthZeroOrLess) {
  // INT32_MIN is the extreme case: subtracting a block size from it before testing the sign would
  // overflow.
  for (int32_t length : {0, -1, -8, INT32_MIN}) {
    // Null buffers: nothing may be touched.
    EXPECT_EQ(des_pcbc_encrypt(nullptr, nullptr, length, ks_, iv_.data(), 1),
              0);
    EXPECT_EQ(des_pcbc_encrypt(nullptr, nullptr, length, ks_, iv_.data(), 0),
              0);
    // With no block to process, the chaining value is still the IV, so the checksum writes the IV
    // out and returns its last four bytes.
    Block out{};
    const uint32_t r =
        des_cbc_cksum(nullptr, out.data(), length, ks_, iv_.data());
    EXPECT_EQ(hex(out), hex(iv_));
    uint32_t expected;
    // memcpy reads bytes 4 to 7 in the machine's own byte order, so the comparison fixes the
    // result as those bytes in memory order and not as a particular number.
    std::memcpy(&expected, iv_.data() + 4, 4);
    EXPECT_EQ(r, expected);
  }
}

TEST_F(DesModes, InPlaceRoundTripsPadToTheBlock) {
  std::mt19937 rng(11);
  for (int32_t length = 1; length <= 40; ++length) {
    // Rounds up to whole blocks, so 8 stays 8 and 9 becomes 16. The buffer needs this size because
    // both directions write whole blocks, and its zero tail is what decryption gives back, which
    // lets whole vectors be compared.
    const std::size_t padded = (static_cast<std::size_t>(length) + 7) / 8 * 8;
    std::vector<unsigned char> data(padded, 0), original;
    for (int32_t i = 0; i < length; ++i)
      data[i] = static_cast<unsigned char>(rng());
    original = data;
    std::vector<unsigned char> separate(padded);
    // The separate-buffer run must come first, since the in-place call destroys the plaintext it
    // reads.
    des_pcbc_encrypt(data.data(), separate.data(), length, ks_, iv_.data(), 1);
    des_pcbc_encrypt(data.data(), data.data(), length, ks_, iv_.data(), 1);
    ASSERT_EQ(data, separate) << length;
    des_pcbc_encrypt(data.data(), data.data(), length, ks_, iv_.data(), 0);
    ASSERT_EQ(data, original) << length;
  }
}

// PCBC chains each block with the previous plaintext XOR the previous ciphertext, so a wrong
// plaintext block spoils the next in turn. In plain CBC the damage would end after block k + 1.
TEST_F(DesModes, ChangedCipherBlockGarblesItAndEveryLaterBlock) {
  constexpr int kBlocks = 6;
  std::vector<unsigned char> plain(8 * kBlocks), cipher(8 * kBlocks);
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<unsigned char>(i);
  des_pcbc_encrypt(plain.data(), cipher.data(), 8 * kBlocks, ks_, iv_.data(),
                   1);
  for (int k = 0; k < kBlocks; ++k) {
    std::vector<unsigned char> tampered = cipher, out(plain.size());
    // Flips one bit in block k. With k = 2, blocks 0 and 1 must still match and blocks 2 to 5 must
    // all differ.
    tampered[8 * k + 5] ^= 0x10;
    des_pcbc_encrypt(tampered.data(), out.data(), 8 * kBlocks, ks_, iv_.data(),
                     0);
    for (int j = 0; j < kBlocks; ++j) {
      const bool same = std::memcmp(&out[8 * j], &plain[8 * j], 8) == 0;
      EXPECT_EQ(same, j < k) << "changed block " << k << ", block " << j;
    }
  }
}

TEST_F(DesModes, AnyNonzeroFlagEncrypts) {
  std::vector<unsigned char> data(20, 0x6b), expected(24), out(24);
  des_pcbc_encrypt(data.data(), expected.data(), 20, ks_, iv_.data(), 1);
  // -32768 is 0x8000, whose low byte is zero, so looking at only that byte of the flag would
  // wrongly decrypt.
  for (int16_t flag : {2, -1, -32768}) {
    des_pcbc_encrypt(data.data(), out.data(), 20, ks_, iv_.data(), flag);
    EXPECT_EQ(out, expected) << flag;
  }
}

TEST_F(DesModes, IvIsOnlyRead) {
  // The calls get a copy, so iv_ stays as an independent reference for the comparison.
  const Block iv = iv_;
  std::vector<unsigned char> data(24, 1), out(24);
  des_pcbc_encrypt(data.data(), out.data(), 24, ks_, iv.data(), 1);
  des_pcbc_encrypt(out.data(), data.data(), 24, ks_, iv.data(), 0);
  EXPECT_EQ(hex(iv), hex(iv_));
}

TEST_F(DesModes, ChecksumReadsOnlyLengthAndMayWriteOverIv) {
  auto in = exact(13, 0x5a);
  Block iv = iv_, out{};
  const uint32_t r1 = des_cbc_cksum(in.get(), out.data(), 13, ks_, iv.data());
  // Here the IV is also the output, which works only if it has been read before the result is
  // stored. The first call used a separate output and supplies the expected value.
  const uint32_t r2 = des_cbc_cksum(in.get(), iv.data(), 13, ks_, iv.data());
  EXPECT_EQ(hex(iv), hex(out));
  EXPECT_EQ(r1, r2);
  uint32_t tail;
  std::memcpy(&tail, out.data() + 4, 4);
  EXPECT_EQ(r1, tail);
}

TEST(DesModesCross, PcbcMatchesOpenssl) {
  constexpr uint32_t kSeed = 0x0bcb0001;
  std::printf("random seed: 0x%08x\n", kSeed);
  std::mt19937 rng(kSeed);
  for (int n = 0; n < 500; ++n) {
    des_cblock key, iv;
    // Draws again on a weak key, because des_key_sched would refuse it with -2 and fail the
    // assertion below.
    do {
      for (auto &b : key) b = static_cast<unsigned char>(rng());
      des_fixup_key_parity(key);
    } while (des_is_weak_key(key));
    for (auto &b : iv) b = static_cast<unsigned char>(rng());
    // Up to 38 blocks: long messages decrypt in groups of three, the last
    // eight or so in groups of four, two and one.
    const auto length = static_cast<int32_t>(1 + rng() % 300);
    const std::size_t padded = (static_cast<std::size_t>(length) + 7) / 8 * 8;
    std::vector<unsigned char> plain(padded, 0), ours(padded), theirs(padded);
    for (int32_t i = 0; i < length; ++i)
      plain[i] = static_cast<unsigned char>(rng());
    des_schedule ks;
    ASSERT_EQ(des_key_sched(key, ks), 0);
    DES_key_schedule oks;
    DES_set_key_unchecked(&key, &oks);
    des_pcbc_encrypt(plain.data(), ours.data(), length, ks, iv, 1);
    // OpenSSL gets the zero-filled buffer with its padded length while ours gets the true length,
    // so our own padding is compared too. The same iv serves the decryption below, which relies on
    // this call leaving it unchanged.
    DES_pcbc_encrypt(plain.data(), theirs.data(), static_cast<long>(padded),
                     &oks, &iv, DES_ENCRYPT);
    ASSERT_EQ(hex(ours.data(), padded), hex(theirs.data(), padded));
    // Decrypting the peer's ciphertext checks this direction independently of our own encryption.
    des_pcbc_encrypt(theirs.data(), ours.data(), static_cast<int32_t>(padded),
                     ks, iv, 0);
    ASSERT_EQ(hex(ours.data(), padded), hex(plain.data(), padded));
  }
}

}  // namespace
