// Speed of the DES library against OpenSSL's libcrypto DES, in one run and
// on the same buffers: PCBC over 8 KiB (against CBC, OpenSSL's nearest
// chained mode), single blocks, key scheduling and string-to-key. Ends
// with a table of ratios ours/OpenSSL (throughput; above 1 is faster).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define HAVE_TSC 1
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "des.h"

namespace {

constexpr std::size_t kBufferBytes = 8192;
constexpr int kKeys = 256;

struct Fixture {
  Fixture() : plain(kBufferBytes), out(kBufferBytes) {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    uint32_t x = 0x12345678;
    for (auto &k : keys) {
      do {
        for (auto &b : k) {
          x = x * 1664525 + 1013904223;
          b = static_cast<unsigned char>(x >> 24);
        }
        des_fixup_key_parity(k);
      } while (des_is_weak_key(k));
    }
    std::memcpy(key, keys[0], 8);
    des_key_sched(key, ours);
    DES_set_key_unchecked(&key, &theirs);
  }
  std::vector<unsigned char> plain, out;
  des_cblock keys[kKeys];
  des_cblock key;
  des_cblock iv = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
  des_schedule ours;
  DES_key_schedule theirs;
};

Fixture &fx() {
  static Fixture f;
  return f;
}

void pcbc_ours(benchmark::State &state) {
  auto &f = fx();
  for (auto _ : state) {
    des_pcbc_encrypt(f.plain.data(), f.out.data(), kBufferBytes, f.ours, f.iv,
                     1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBufferBytes);
}

void pcbc_openssl(benchmark::State &state) {
  auto &f = fx();
  for (auto _ : state) {
    DES_cblock ivec;
    std::memcpy(ivec, f.iv, 8);  // ncbc updates its IV; ours is only read
    DES_ncbc_encrypt(f.plain.data(), f.out.data(), kBufferBytes, &f.theirs,
                     &ivec, DES_ENCRYPT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBufferBytes);
}

// Decryption, over 8 KiB and over 64 bytes (a ticket's size). Ours
// decrypts long messages three blocks at a time and a ticket in groups of
// four; OpenSSL's CBC decryption is its nearest mode, one block after
// another.
template <std::size_t Bytes>
void pcbc_decrypt_ours(benchmark::State &state) {
  auto &f = fx();
  for (auto _ : state) {
    des_pcbc_encrypt(f.plain.data(), f.out.data(), Bytes, f.ours, f.iv, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Bytes);
}

template <std::size_t Bytes>
void pcbc_decrypt_openssl(benchmark::State &state) {
  auto &f = fx();
  for (auto _ : state) {
    DES_cblock ivec;
    std::memcpy(ivec, f.iv, 8);
    DES_ncbc_encrypt(f.plain.data(), f.out.data(), Bytes, &f.theirs, &ivec,
                     DES_DECRYPT);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Bytes);
}

// The CBC checksum over 8 KiB: chained like encryption, so it is reported
// in cycles per block beside encryption and the chain's own estimate.
void cbc_cksum_ours(benchmark::State &state) {
  auto &f = fx();
  des_cblock out;
  for (auto _ : state) {
    des_cbc_cksum(f.plain.data(), out, kBufferBytes, f.ours, f.iv);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBufferBytes);
}

void cbc_cksum_openssl(benchmark::State &state) {
  auto &f = fx();
  DES_cblock out;
  for (auto _ : state) {
    DES_cbc_cksum(f.plain.data(), &out, kBufferBytes, &f.theirs, &f.iv);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBufferBytes);
}

void ecb_ours(benchmark::State &state) {
  auto &f = fx();
  des_cblock block;
  std::memcpy(block, f.plain.data(), 8);
  for (auto _ : state) {
    des_ecb_encrypt(block, block, f.ours, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void ecb_openssl(benchmark::State &state) {
  auto &f = fx();
  DES_cblock block;
  std::memcpy(block, f.plain.data(), 8);
  for (auto _ : state) {
    DES_ecb_encrypt(&block, &block, &f.theirs, DES_ENCRYPT);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void key_sched_ours(benchmark::State &state) {
  auto &f = fx();
  des_schedule ks;
  int i = 0;
  for (auto _ : state) {
    des_key_sched(f.keys[i], ks);
    i = (i + 1) % kKeys;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void key_sched_openssl(benchmark::State &state) {
  auto &f = fx();
  DES_key_schedule ks;
  int i = 0;
  for (auto _ : state) {
    DES_set_key_unchecked(&f.keys[i], &ks);
    i = (i + 1) % kKeys;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// A KDC group's work, as the KDC hands it over: Chains messages of Bytes
// each under keys of their own, sealed (or opened) in one call of the
// lanes; the peer schedules each key and runs PCBC over each message.
template <int Chains, std::size_t Bytes, int Encrypt>
void group_ours(benchmark::State &state) {
  auto &f = fx();
  des_chain chains[Chains];
  for (int i = 0; i < Chains; ++i) {
    chains[i] = {f.plain.data() + i * Bytes, f.out.data() + i * Bytes,
                 static_cast<int32_t>(Bytes), f.keys[i], f.keys[i]};
  }
  for (auto _ : state) {
    des_pcbc_encrypt_lanes(chains, Chains, Encrypt);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Chains * Bytes);
}

template <int Chains, std::size_t Bytes, int Encrypt>
void group_openssl(benchmark::State &state) {
  auto &f = fx();
  for (auto _ : state) {
    for (int i = 0; i < Chains; ++i) {
      DES_key_schedule ks;
      DES_set_key_unchecked(&f.keys[i], &ks);
      DES_cblock ivec;
      std::memcpy(ivec, f.keys[i], 8);
      DES_pcbc_encrypt(f.plain.data() + i * Bytes, f.out.data() + i * Bytes,
                       static_cast<long>(Bytes), &ks, &ivec,
                       Encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * Chains * Bytes);
}

void string_to_key_ours(benchmark::State &state) {
  des_cblock key;
  for (auto _ : state) {
    des_string_to_key("correct horse battery", key);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The fastest repetition is the one least disturbed by whatever else the
// machine runs; the summary compares those.
double fastest(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end());
}

#define DES_BENCH(fn, name) \
  BENCHMARK(fn)->Name(name)->ComputeStatistics("min", fastest)

DES_BENCH(pcbc_ours, "ours/pcbc_8KiB");
DES_BENCH(pcbc_openssl, "openssl/pcbc_8KiB");
DES_BENCH(pcbc_decrypt_ours<kBufferBytes>, "ours/pcbc_dec_8KiB");
DES_BENCH(pcbc_decrypt_openssl<kBufferBytes>, "openssl/pcbc_dec_8KiB");
DES_BENCH(pcbc_decrypt_ours<64>, "ours/pcbc_dec_64B");
DES_BENCH(pcbc_decrypt_openssl<64>, "openssl/pcbc_dec_64B");
DES_BENCH(cbc_cksum_ours, "ours/cbc_cksum_8KiB");
DES_BENCH(cbc_cksum_openssl, "openssl/cbc_cksum_8KiB");
DES_BENCH(ecb_ours, "ours/ecb_block");
DES_BENCH(ecb_openssl, "openssl/ecb_block");
DES_BENCH(key_sched_ours, "ours/key_sched");
DES_BENCH(key_sched_openssl, "openssl/key_sched");
DES_BENCH(string_to_key_ours, "ours/string_to_key");
// 32 tickets and 32 reply parts of a ticket-granting group sealed in one
// lock step; 64 tickets and authenticators of 64 bytes opened as lanes.
DES_BENCH((group_ours<64, 104, 1>), "ours/group_seal_64x104B");
DES_BENCH((group_openssl<64, 104, 1>), "openssl/group_seal_64x104B");
DES_BENCH((group_ours<64, 64, 0>), "ours/group_open_64x64B");
DES_BENCH((group_openssl<64, 64, 0>), "openssl/group_open_64x64B");

// Prints as usual and keeps each benchmark's time per iteration (the
// fastest repetition when there are several) for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      const bool min =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      const std::string name = run.run_name.function_name;
      if (min) {
        seconds_[name] = run.GetAdjustedCPUTime();
        has_min_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !has_min_[name]) {
        seconds_[name] = run.GetAdjustedCPUTime();
      }
    }
  }
  void Summary() const {
    std::printf("\nratio ours/openssl (throughput, >1 is faster):\n");
    for (const auto &[name, ours] : seconds_) {
      if (name.rfind("ours/", 0) != 0) continue;
      const std::string what = name.substr(5);
      auto peer = seconds_.find("openssl/" + what);
      if (peer == seconds_.end()) {
        std::printf("  %-16s %12.0f per second (no peer)\n", what.c_str(),
                    1e9 / ours);
        continue;
      }
      std::printf("  %-16s %6.2f\n", what.c_str(), peer->second / ours);
    }
    // The chained modes wait for each block's sixteen rounds: a round's
    // chain is a byte cut (1 cycle), a table load (4 to 5), two XORs after
    // the last load and one with the next key, so about 8 cycles, 128 a
    // block. Cycles are counted in time-stamp-counter ticks, the nominal
    // clock.
    const double ticks = ticks_per_ns();
    if (ticks <= 0) return;
    std::printf("\ncycles per block (TSC ticks; chained estimate ~128):\n");
    for (const char *name :
         {"ours/pcbc_8KiB", "ours/cbc_cksum_8KiB", "ours/pcbc_dec_8KiB",
          "openssl/pcbc_8KiB", "openssl/pcbc_dec_8KiB"}) {
      auto it = seconds_.find(name);
      if (it == seconds_.end()) continue;
      std::printf("  %-22s %6.0f\n", name,
                  it->second * ticks / (kBufferBytes / 8));
    }
  }

  static double ticks_per_ns() {
#ifndef HAVE_TSC
    return 0;
#else
    const auto t0 = std::chrono::steady_clock::now();
    const auto c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto c1 = __rdtsc();
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    return static_cast<double>(c1 - c0) / ns;
#endif
  }

 private:
  std::map<std::string, double> seconds_;  // in the reporter's time unit (ns)
  std::map<std::string, bool> has_min_;
};

}  // namespace

int main(int argc, char **argv) {
  // Unless told otherwise: repetitions in random order, so that ours and
  // OpenSSL's see the same load on a shared machine, and only the
  // aggregates printed.
  std::vector<char *> args(argv, argv + argc);
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=15", "--benchmark_min_time=0.05",
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true"};
  for (auto &d : defaults) {
    const std::string flag = d.substr(0, d.find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]).rfind(flag, 0) == 0) given = true;
    }
    if (!given) args.push_back(d.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
