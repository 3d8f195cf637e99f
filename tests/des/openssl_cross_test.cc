// Randomised cross-check against OpenSSL's libcrypto DES (a test-only peer):
// single blocks both ways, the CBC checksum against the last block of its
// CBC encryption, and our two schedule builders against each other.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <vector>

#include "des.h"
#include "test_util.h"

namespace {

constexpr uint32_t kSeed = 0x5eed1977;
constexpr int kKeys = 2000;

// Reseeding in SetUp gives each test the same sequence whichever tests ran before it, so a failure
// can be repeated by running that test alone.
class OpensslCross : public ::testing::Test {
 protected:
  void SetUp() override {
    std::printf("random seed: 0x%08x\n", kSeed);
    rng_.seed(kSeed);
  }
  // A random key with odd parity that des_key_sched accepts.
  void random_key(des_cblock key) {
    do {
      for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(rng_());
      des_fixup_key_parity(key);
    } while (des_is_weak_key(key));
  }
  void random_bytes(unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      p[i] = static_cast<unsigned char>(rng_());
  }
  std::mt19937 rng_;
};

TEST_F(OpensslCross, EcbMatchesBothWays) {
  for (int n = 0; n < kKeys; ++n) {
    des_cblock key, block, ours, theirs, back;
    random_key(key);
    random_bytes(block, 8);
    des_schedule ks;
    ASSERT_EQ(des_key_sched(key, ks), 0);
    DES_key_schedule oks;
    DES_set_key_unchecked(&key, &oks);
    // Setting the low bit rules out zero, the one value that means decrypt: a draw of 0 becomes 1
    // and 0x4000 becomes 0x4001.
    const int16_t encrypt = static_cast<int16_t>(rng_()) | 1;  // any nonzero
    des_ecb_encrypt(block, ours, ks, encrypt);
    DES_ecb_encrypt(&block, &theirs, &oks, DES_ENCRYPT);
    ASSERT_EQ(des_test::hex(ours, 8), des_test::hex(theirs, 8))
        << "key " << des_test::hex(key, 8) << " block "
        << des_test::hex(block, 8);
    // Decrypts the random block itself, not the ciphertext just made. Any eight bytes are a valid
    // DES input, so this tests decryption on fresh data, and encrypting the result must give the
    // block back.
    des_ecb_encrypt(block, ours, ks, 0);
    DES_ecb_encrypt(&block, &theirs, &oks, DES_DECRYPT);
    ASSERT_EQ(des_test::hex(ours, 8), des_test::hex(theirs, 8));
    des_ecb_encrypt(ours, back, ks, 1);
    ASSERT_EQ(std::memcmp(back, block, 8), 0);
  }
}

TEST_F(OpensslCross, FastScheduleMatchesBitCopyWorker) {
  for (int n = 0; n < kKeys; ++n) {
    des_cblock key;
    random_key(key);
    des_schedule fast, reference;
    ASSERT_EQ(des_key_sched(key, fast), 0);
    des_test::schedule_any(key, reference);
    // The comparison covers the whole array, including bytes 6 and 7 of each entry, so both
    // builders must agree on the unused bytes as well.
    ASSERT_EQ(std::memcmp(fast, reference, sizeof fast), 0)
        << "key " << des_test::hex(key, 8);
  }
}

TEST_F(OpensslCross, CbcChecksumIsLastCbcBlock) {
  // Lengths run from 1 to 200, and 200 is already a multiple of 8, so 208 bytes hold any padded
  // message.
  std::vector<unsigned char> data(200), padded(208), cbc(208);
  for (int n = 0; n < kKeys / 4; ++n) {
    des_cblock key, iv, ivec, out;
    random_key(key);
    random_bytes(iv, 8);
    const auto length = static_cast<int32_t>(1 + rng_() % data.size());
    random_bytes(data.data(), data.size());
    des_schedule ks;
    ASSERT_EQ(des_key_sched(key, ks), 0);
    const uint32_t result = des_cbc_cksum(data.data(), out, length, ks, iv);

    const std::size_t blocks = (static_cast<std::size_t>(length) + 7) / 8;
    // The buffer is reused for every key. Without clearing, bytes of an earlier, longer message
    // would stand where the zero padding belongs.
    std::fill(padded.begin(), padded.end(), 0);
    std::memcpy(padded.data(), data.data(), static_cast<std::size_t>(length));
    DES_key_schedule oks;
    DES_set_key_unchecked(&key, &oks);
    // DES_ncbc_encrypt writes the last cipher block back into its IV argument, so it is given a
    // copy.
    std::memcpy(ivec, iv, 8);
    DES_ncbc_encrypt(padded.data(), cbc.data(), static_cast<long>(blocks * 8),
                     &oks, &ivec, DES_ENCRYPT);
    // For length 13 there are two blocks, and the last starts at offset 8.
    const unsigned char *last = cbc.data() + (blocks - 1) * 8;
    ASSERT_EQ(des_test::hex(out, 8), des_test::hex(last, 8))
        << "length " << length;
    uint32_t expected;
    std::memcpy(&expected, last + 4, 4);
    ASSERT_EQ(result, expected);
  }
}

}  // namespace
