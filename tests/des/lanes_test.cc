// The bitsliced lanes against the table cipher: every width, batch edges,
// chains of every length up to the largest ticket, in place, and the
// constant-time key check against des_key_sched's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitslice.h"
#include "des.h"
#include "test_util.h"

namespace {

using des_test::Block;
using des_test::hex;

struct Random {
  explicit Random(uint32_t seed) : rng(seed) {
    std::printf("random seed: 0x%08x\n", seed);
  }
  void fill(unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
  }
  // A usable key: odd parity, not weak.
  void key(unsigned char k[8]) {
    do {
      fill(k, 8);
      des_fixup_key_parity(k);
    } while (des_is_weak_key(k));
  }
  std::mt19937 rng;
};

des_cblock *blocks_of(std::vector<unsigned char> &v) {
  return reinterpret_cast<des_cblock *>(v.data());
}

uint64_t be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// PCBC by the table cipher one block at a time: the reference.
std::vector<unsigned char> pcbc_reference(const std::vector<unsigned char> &in,
                                          const unsigned char key[8],
                                          const unsigned char iv[8],
                                          bool encrypt) {
  des_schedule ks;
  des_test::schedule_any(key, ks);
  std::vector<unsigned char> out(in.size());
  unsigned char x[8];
  std::memcpy(x, iv, 8);
  for (std::size_t at = 0; at < in.size(); at += 8) {
    unsigned char t[8], o[8];
    if (encrypt) {
      for (int i = 0; i < 8; ++i) t[i] = in[at + i] ^ x[i];
      des_ecb_encrypt(t, o, ks, 1);
      for (int i = 0; i < 8; ++i) x[i] = in[at + i] ^ o[i];
    } else {
      des_ecb_encrypt(&in[at], t, ks, 0);
      for (int i = 0; i < 8; ++i) o[i] = t[i] ^ x[i];
      for (int i = 0; i < 8; ++i) x[i] = o[i] ^ in[at + i];
    }
    std::memcpy(&out[at], o, 8);
  }
  return out;
}

// Every job this processor can run, on its own (the dispatcher would only
// ever pick some of them), at the lane counts where a fault would show:
// one lane, a lane in every 64-bit element, all lanes; ECB both ways and
// PCBC encryption in lock step over chains of different lengths.
TEST(DesLanes, EveryJobMatchesTheTableCipher) {
  Random r(0x1a7e5001);
  const auto jobs = des_internal::bitslice::jobs_here();
  for (std::size_t k = 0; k < jobs.count; ++k) {
    const auto &job = jobs.job[k];
    std::printf("job: %s, %zu lanes\n", job.name, job.lanes);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, job.lanes / 2 + 1,
                          job.lanes - 1, job.lanes}) {
      SCOPED_TRACE(testing::Message() << job.name << ", n=" << n);
      std::vector<unsigned char> keys(8 * n), plain(8 * n);
      for (std::size_t j = 0; j < n; ++j) r.key(&keys[8 * j]);
      r.fill(plain.data(), plain.size());
      std::vector<uint64_t> blocks(n), out(n);
      for (std::size_t j = 0; j < n; ++j) blocks[j] = be64(&plain[8 * j]);
      for (bool encrypt : {true, false}) {
        job.ecb(blocks.data(), keys.data(), 8, n, out.data(), encrypt);
        for (std::size_t j = 0; j < n; ++j) {
          des_schedule ks;
          ASSERT_EQ(des_key_sched(&keys[8 * j], ks), 0);
          unsigned char expect[8];
          des_ecb_encrypt(&plain[8 * j], expect, ks, encrypt ? 1 : 0);
          ASSERT_EQ(out[j], be64(expect)) << "lane " << j;
        }
      }
      // One key for all lanes (stride 0), as a long message uses it.
      job.ecb(blocks.data(), keys.data(), 0, n, out.data(), true);
      des_schedule ks;
      ASSERT_EQ(des_key_sched(keys.data(), ks), 0);
      unsigned char expect[8];
      des_ecb_encrypt(&plain[8 * (n - 1)], expect, ks, 1);
      ASSERT_EQ(out[n - 1], be64(expect));

      // Chains of 0 to 40 bytes, each under its own key and IV.
      std::vector<std::vector<unsigned char>> msg(n), sealed(n);
      std::vector<des_chain> chains(n);
      std::vector<unsigned char> ivs(8 * n);
      r.fill(ivs.data(), ivs.size());
      for (std::size_t j = 0; j < n; ++j) {
        const auto len = static_cast<int32_t>(j % 41);
        msg[j].resize((len + 7) / 8 * 8);
        r.fill(msg[j].data(), msg[j].size());
        sealed[j].assign(msg[j].size(), 0);
        chains[j] = {msg[j].data(), sealed[j].data(), len, &keys[8 * j],
                     &ivs[8 * j]};
      }
      job.pcbc(chains.data(), n);
      for (std::size_t j = 0; j < n; ++j) {
        std::vector<unsigned char> padded(msg[j]);
        for (std::size_t i = static_cast<std::size_t>(chains[j].length);
             i < padded.size(); ++i)
          padded[i] = 0;
        const auto want = pcbc_reference(padded, &keys[8 * j], &ivs[8 * j],
                                         true);
        ASSERT_EQ(hex(sealed[j].data(), sealed[j].size()),
                  hex(want.data(), want.size()))
            << "chain " << j;
      }
    }
  }
}

// The public call over counts that split into jobs in different ways, in
// place, and with weak keys and bad parity (used as given).
TEST(DesLanes, EcbOverAnyCountMatchesTheTableCipher) {
  Random r(0x1a7e5002);
  for (std::size_t n : {0, 1, 63, 64, 65, 128, 129, 256, 257, 513, 1100}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> key_bytes(8 * n + 8), in_bytes(8 * n + 8),
        out_bytes(8 * n + 8);
    r.fill(key_bytes.data(), key_bytes.size());  // any bytes: parity ignored
    r.fill(in_bytes.data(), in_bytes.size());
    if (n > 3) std::memset(&key_bytes[24], 0x01, 8);  // a weak key
    des_cblock *keys = blocks_of(key_bytes), *in = blocks_of(in_bytes),
               *out = blocks_of(out_bytes);
    for (int16_t encrypt : {1, 0}) {
      des_ecb_encrypt_lanes(in, out, keys, n, encrypt);
      std::vector<unsigned char> again_bytes(in_bytes);
      des_cblock *again = blocks_of(again_bytes);
      des_ecb_encrypt_lanes(again, again, keys, n, encrypt);
      for (std::size_t j = 0; j < n; ++j) {
        des_schedule ks;
        des_test::schedule_any(keys[j], ks);
        unsigned char expect[8];
        des_ecb_encrypt(in[j], expect, ks, encrypt);
        ASSERT_EQ(hex(out[j], 8), hex(expect, 8)) << "block " << j;
        ASSERT_EQ(hex(again[j], 8), hex(expect, 8)) << "in place, " << j;
      }
    }
  }
}

// The dispatch never hands a processor a job it cannot run: without AVX2
// only the 64-bit job (compiled for the base instruction set) is run, with
// AVX2 nothing of AVX-512, and each choice is among the jobs of its set
// (EveryJobMatchesTheTableCipher runs each of those this processor has).
TEST(DesLanes, DispatchPicksOnlyJobsTheProcessorHas) {
  using des_internal::bitslice::Isa;
  using des_internal::bitslice::Job;
  for (Isa isa : {Isa::plain, Isa::avx2, Isa::avx512}) {
    SCOPED_TRACE(static_cast<int>(isa));
    const auto jobs = des_internal::bitslice::jobs_for(isa);
    const auto choice = des_internal::bitslice::choice_for(isa);
    auto listed = [&](const Job *j) {
      for (std::size_t i = 0; i < jobs.count; ++i)
        if (&jobs.job[i] == j) return true;
      return false;
    };
    EXPECT_TRUE(listed(choice.small));
    EXPECT_TRUE(listed(choice.large));
    EXPECT_LE(choice.small->lanes, choice.large->lanes);
    for (std::size_t i = 0; i < jobs.count; ++i) {
      const std::string name = jobs.job[i].name;
      if (isa != Isa::avx512) {
        EXPECT_EQ(name.find("AVX-512"), std::string::npos) << name;
      }
      if (isa == Isa::plain) {
        EXPECT_EQ(name.find("AVX"), std::string::npos) << name;
      }
    }
  }
  const auto plain = des_internal::bitslice::jobs_for(Isa::plain);
  ASSERT_EQ(plain.count, 1u);
  EXPECT_EQ(des_internal::bitslice::choice_for(Isa::plain).small, &plain.job[0]);
  EXPECT_EQ(des_internal::bitslice::choice_for(Isa::plain).large, &plain.job[0]);
  // And what this processor was found to have is what it says it has.
#if defined(__x86_64__)
  __builtin_cpu_init();
  const Isa here = des_internal::bitslice::isa_here();
  if (here != Isa::plain) {
    EXPECT_NE(__builtin_cpu_supports("avx2"), 0);
    EXPECT_NE(__builtin_cpu_supports("bmi"), 0);
  }
  if (here == Isa::avx512) {
    EXPECT_NE(__builtin_cpu_supports("avx512f"), 0);
    EXPECT_NE(__builtin_cpu_supports("avx512vl"), 0);
  }
#endif
}

// One call over chains of every length from 0 to the largest ticket (255)
// and a little past, each under its own key and IV, against
// des_pcbc_encrypt; then back, in place.
TEST(DesLanes, PcbcChainsOfEveryLengthMatchTheTableCipher) {
  Random r(0x1a7e5003);
  constexpr int kLongest = 264;
  struct Message {
    des_cblock key, iv;
    std::vector<unsigned char> plain, sealed, expect;
  };
  std::vector<Message> m(kLongest + 1);
  std::vector<des_chain> chains;
  for (int len = 0; len <= kLongest; ++len) {
    Message &x = m[len];
    r.key(x.key);
    r.fill(x.iv, 8);
    const std::size_t padded = (len + 7) / 8 * 8;
    // Bytes past the length must count as zero and not be read: fill them
    // with junk in the input, which the table cipher ignores too.
    x.plain.assign(padded, 0xA5);
    r.fill(x.plain.data(), len);
    x.sealed.assign(padded, 0);
    x.expect.assign(padded, 0);
    des_schedule ks;
    ASSERT_EQ(des_key_sched(x.key, ks), 0);
    des_pcbc_encrypt(x.plain.data(), x.expect.data(), len, ks, x.iv, 1);
    chains.push_back({x.plain.data(), x.sealed.data(), len, x.key, x.iv});
  }
  des_pcbc_encrypt_lanes(chains.data(), chains.size(), 1);
  for (int len = 0; len <= kLongest; ++len) {
    ASSERT_EQ(hex(m[len].sealed.data(), m[len].sealed.size()),
              hex(m[len].expect.data(), m[len].expect.size()))
        << "length " << len;
    // Decrypt in place: the chain's in is its out.
    chains[len] = {m[len].sealed.data(), m[len].sealed.data(), len, m[len].key,
                   m[len].iv};
  }
  des_pcbc_encrypt_lanes(chains.data(), chains.size(), 0);
  for (int len = 0; len <= kLongest; ++len) {
    std::vector<unsigned char> plain(m[len].plain);
    for (std::size_t i = len; i < plain.size(); ++i) plain[i] = 0;
    ASSERT_EQ(hex(m[len].sealed.data(), m[len].sealed.size()),
              hex(plain.data(), plain.size()))
        << "length " << len;
  }
}

// One call seals a message and, into it, another under a different key
// (as the KDC seals a ticket into its reply): the same as sealing the inner
// one first, at every offset from 8 bytes on.
TEST(DesLanes, PcbcSealsAMessageCarryingAnotherInOneCall) {
  Random r(0x1a7e5006);
  for (std::size_t at : {8, 9, 15, 16, 40}) {
    for (int inner_len : {8, 56, 120}) {
      SCOPED_TRACE(testing::Message() << "at " << at << " inner " << inner_len);
      des_cblock outer_key, inner_key;
      r.key(outer_key);
      r.key(inner_key);
      std::vector<unsigned char> inner(inner_len);
      r.fill(inner.data(), inner.size());
      const std::size_t outer_len = (at + inner.size() + 4 + 7) / 8 * 8;
      std::vector<unsigned char> outer(outer_len, 0);
      r.fill(outer.data(), at);  // what comes before the inner message

      // One after the other, with the table cipher.
      std::vector<unsigned char> expect(outer);
      des_schedule ks;
      ASSERT_EQ(des_key_sched(inner_key, ks), 0);
      des_pcbc_encrypt(inner.data(), &expect[at], inner_len, ks, inner_key, 1);
      ASSERT_EQ(des_key_sched(outer_key, ks), 0);
      des_pcbc_encrypt(expect.data(), expect.data(),
                       static_cast<int32_t>(outer_len), ks, outer_key, 1);

      const des_chain chains[] = {
          {inner.data(), &outer[at], inner_len, inner_key, inner_key},
          {outer.data(), outer.data(), static_cast<int32_t>(outer_len),
           outer_key, outer_key}};
      des_pcbc_encrypt_lanes(chains, 2, 1);
      ASSERT_EQ(hex(outer.data(), outer.size()),
                hex(expect.data(), expect.size()));
    }
  }
}

// des_pcbc_encrypt decrypts long messages bitsliced: around the lengths
// where it changes path and where batches split, against a reference
// built from single blocks, in place too.
TEST(DesLanes, LongPcbcDecryptionMatchesBlockByBlock) {
  Random r(0x1a7e5004);
  for (std::size_t blocks : {63, 64, 65, 255, 256, 257, 513, 1024, 1100}) {
    SCOPED_TRACE(blocks);
    des_cblock key, iv;
    r.key(key);
    r.fill(iv, 8);
    std::vector<unsigned char> cipher(8 * blocks);
    r.fill(cipher.data(), cipher.size());
    const auto expect = pcbc_reference(cipher, key, iv, false);
    des_schedule ks;
    ASSERT_EQ(des_key_sched(key, ks), 0);
    std::vector<unsigned char> out(cipher.size());
    des_pcbc_encrypt(cipher.data(), out.data(),
                     static_cast<int32_t>(cipher.size()), ks, iv, 0);
    ASSERT_EQ(hex(out.data(), out.size()), hex(expect.data(), expect.size()));
    des_pcbc_encrypt(cipher.data(), cipher.data(),
                     static_cast<int32_t>(cipher.size()), ks, iv, 0);
    ASSERT_EQ(hex(cipher.data(), cipher.size()),
              hex(expect.data(), expect.size()));
  }
}

TEST(DesKeyCheck, AgreesWithTheSchedulesChecks) {
  struct Case {
    const char *key;
    int16_t want;
  };
  const Case cases[] = {
      {"0123456789abcdef", 0},  {"0123456789abcdee", -1},
      {"0023456789abcdef", -1}, {"0101010101010101", -2},
      {"fefefefefefefefe", -2}, {"1fe01fe00ef10ef1", -2},
      {"fee0fee0fef1fef1", -2}, {"0001010101010101", -1},
  };
  for (const Case &c : cases) {
    const Block k = des_test::hex_block(c.key);
    EXPECT_EQ(des_key_check(k.data()), c.want) << c.key;
  }
  Random r(0x1a7e5005);
  for (int i = 0; i < 2000; ++i) {
    des_cblock k;
    r.fill(k, 8);
    if (i % 2) des_fixup_key_parity(k);
    des_schedule ks;
    ASSERT_EQ(des_key_check(k), des_key_sched(k, ks)) << hex(k, 8);
  }
}

}  // namespace
