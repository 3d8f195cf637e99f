// DES speed beside libcrypto's DES (a benchmark-only peer), on the same
// buffers: one block, a key schedule, PCBC over 8 KiB (the peer's nearest
// mode is CBC), and string-to-key alone. Each of ours has a "Peer" twin, so
// the two can be read as a ratio.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <cstring>
#include <vector>

#include "des.h"

namespace {

// Each byte has an odd number of one bits (0x13 has three), the parity form of a DES key. Both
// libraries get this same key.
const des_cblock kKey = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
const des_cblock kIv = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

void BM_EcbBlock(benchmark::State &state) {
  des_schedule ks;
  des_key_sched(kKey, ks);
  des_cblock b = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // The output is the next input, so each encryption must wait for the one before: this times a
    // block's latency, not overlapped blocks.
    des_ecb_encrypt(b, b, ks, 1);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * 8);
}

void BM_EcbBlockPeer(benchmark::State &state) {
  DES_key_schedule ks;
  DES_cblock k;
  std::memcpy(k, kKey, 8);
  DES_set_key_unchecked(&k, &ks);
  DES_cblock b = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    DES_ecb_encrypt(&b, &b, &ks, DES_ENCRYPT);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * 8);
}

void BM_KeySchedule(benchmark::State &state) {
  des_schedule ks;
  for (auto _ : state) {
    benchmark::DoNotOptimize(des_key_sched(kKey, ks));
    benchmark::ClobberMemory();
  }
}

void BM_KeySchedulePeer(benchmark::State &state) {
  DES_key_schedule ks;
  DES_cblock k;
  std::memcpy(k, kKey, 8);
  for (auto _ : state) {
    // Unchecked means no parity or weak-key test is counted in the peer's time.
    DES_set_key_unchecked(&k, &ks);
    benchmark::DoNotOptimize(ks);
    benchmark::ClobberMemory();
  }
}

void BM_Pcbc8K(benchmark::State &state) {
  des_schedule ks;
  des_key_sched(kKey, ks);
  std::vector<unsigned char> buf(8192, 0x5a);
  for (auto _ : state) {
    // Encrypts in place, so each pass works on the last one's ciphertext. 8192 bytes are 1024
    // whole blocks, with no padding.
    des_pcbc_encrypt(buf.data(), buf.data(), 8192, ks, kIv, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}

void BM_Pcbc8KPeer(benchmark::State &state) {
  DES_key_schedule ks;
  DES_cblock k, iv;
  std::memcpy(k, kKey, 8);
  DES_set_key_unchecked(&k, &ks);
  std::vector<unsigned char> buf(8192, 0x5a);
  for (auto _ : state) {
    // DES_ncbc_encrypt leaves the last ciphertext block in iv, so it is set again for every pass;
    // copying 8 bytes is little beside 8192.
    std::memcpy(iv, kIv, 8);
    DES_ncbc_encrypt(buf.data(), buf.data(), 8192, &ks, &iv, DES_ENCRYPT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}

void BM_StringToKey(benchmark::State &state) {
  des_cblock k;
  for (auto _ : state) {
    des_string_to_key("a password of some length", k);
    benchmark::DoNotOptimize(k);
  }
}

// Benchmarks run in the order registered, which puts each peer's result right below ours.
BENCHMARK(BM_EcbBlock);
BENCHMARK(BM_EcbBlockPeer);
BENCHMARK(BM_KeySchedule);
BENCHMARK(BM_KeySchedulePeer);
BENCHMARK(BM_Pcbc8K);
BENCHMARK(BM_Pcbc8KPeer);
BENCHMARK(BM_StringToKey);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace for the linker to find it.
BENCHMARK_MAIN();
