// A statistical timing check of the DES functions: each is timed on two
// classes of inputs, one fixed value against fresh random values (the key
// or the data), and Welch's t-statistic says whether the two classes' times
// differ. |t| above 4.5 means the function's time depends on the input.
//
// The check must not fail on a busy machine for code that is constant-time,
// and must show the table cipher's dependence. So:
//  - the class of each measurement is drawn at random, so that whatever
//    else the machine does falls on both classes alike;
//  - every input is copied into the same working buffer before it is
//    timed, so both classes read the same addresses;
//  - before each measurement a buffer larger than the first-level cache is
//    read, so that the table cipher's look-ups miss by the lines the input
//    selects (a warm cache hides them), and the constant-time functions
//    start from the same state in both classes;
//  - the slowest tenth of the measurements (interrupts, preemption) is
//    left out, and t is also given over all of them; the larger counts.
//
//   des_timing [--samples N] [--quick]
// Prints one line per check; exits 1 when a constant-time function's |t|
// passes 4.5. The table cipher's lines are a demonstration that the check
// can fail: they are reported, never judged. --quick takes fewer samples
// and measures a check that passes the threshold once more, on five times
// as many: a real dependence of the time on the input grows with the
// samples, a chance excursion does not, and only the second run counts.
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define HAVE_TSC 1
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "des.h"

namespace {

constexpr double kThreshold = 4.5;
constexpr std::size_t kMessage = 64;  // a ticket's size

inline std::uint64_t ticks() {
#ifdef HAVE_TSC
  unsigned aux;
  _mm_lfence();
  const std::uint64_t t = __rdtscp(&aux);
  _mm_lfence();
  return t;
#else
  return static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// What one measurement works on: a key and a message.
struct Input {
  des_cblock key;
  unsigned char data[kMessage];
};

struct Stats {
  double n = 0, mean = 0, m2 = 0;
  void add(double x) {
    n += 1;
    const double d = x - mean;
    mean += d / n;
    m2 += d * (x - mean);
  }
  double variance() const { return n > 1 ? m2 / (n - 1) : 0; }
};

double welch(const Stats &a, const Stats &b) {
  const double se = std::sqrt(a.variance() / a.n + b.variance() / b.n);
  return se > 0 ? (a.mean - b.mean) / se : 0;
}

struct Check {
  const char *name;
  bool constant_time;
  bool vary_key;  // the random class draws keys; else data
  std::function<void(Input &)> run;
};

// Reading this evicts the first-level data cache (48 KiB or less here).
std::vector<unsigned char> &evictor() {
  static std::vector<unsigned char> v(256 * 1024, 1);
  return v;
}

unsigned sink;

void evict() {
  const auto &v = evictor();
  unsigned acc = 0;
  for (std::size_t i = 0; i < v.size(); i += 64) acc += v[i];
  sink += acc;
}

// Returns the larger |t| of the cropped and the whole sets.
double measure(const Check &c, std::size_t samples, std::mt19937_64 &rng) {
  Input fixed{};
  for (auto &b : fixed.key) b = static_cast<unsigned char>(rng());
  des_fixup_key_parity(fixed.key);
  for (auto &b : fixed.data) b = static_cast<unsigned char>(rng());

  std::vector<Input> inputs(samples);
  std::vector<unsigned char> cls(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    Input &in = inputs[i];
    in = fixed;
    cls[i] = static_cast<unsigned char>(rng() & 1);
    if (cls[i] == 1) {
      if (c.vary_key) {
        for (auto &b : in.key) b = static_cast<unsigned char>(rng());
        des_fixup_key_parity(in.key);
      } else {
        for (auto &b : in.data) b = static_cast<unsigned char>(rng());
      }
    }
  }
  std::vector<double> times(samples);
  Input work;
  for (std::size_t i = 0; i < samples; ++i) {
    std::memcpy(&work, &inputs[i], sizeof work);
    evict();
    const std::uint64_t t0 = ticks();
    c.run(work);
    const std::uint64_t t1 = ticks();
    times[i] = static_cast<double>(t1 - t0);
  }
  std::vector<double> sorted(times);
  const std::size_t cut = samples * 9 / 10;
  std::nth_element(sorted.begin(), sorted.begin() + cut, sorted.end());
  const double limit = sorted[cut];
  Stats all[2], cropped[2];
  for (std::size_t i = 0; i < samples; ++i) {
    all[cls[i]].add(times[i]);
    if (times[i] < limit) cropped[cls[i]].add(times[i]);
  }
  const double t_all = welch(all[0], all[1]);
  const double t_cropped = welch(cropped[0], cropped[1]);
  return std::fabs(t_all) > std::fabs(t_cropped) ? t_all : t_cropped;
}

// The lanes as the KDC uses them: one message sealed or unsealed, and the
// key's check; the table cipher as its callers use it (a schedule, then
// PCBC).
std::vector<Check> checks() {
  auto lanes = [](bool encrypt) {
    return [encrypt](Input &in) {
      des_chain chain{in.data, in.data, kMessage, in.key, in.key};
      des_pcbc_encrypt_lanes(&chain, 1, encrypt ? 1 : 0);
    };
  };
  auto table = [](Input &in) {
    des_schedule ks;
    des_key_sched(in.key, ks);
    des_pcbc_encrypt(in.data, in.data, kMessage, ks, in.key, 1);
  };
  auto check_key = [](Input &in) { sink += des_key_check(in.key) != 0; };
  return {
      {"lanes PCBC encryption, key", true, true, lanes(true)},
      {"lanes PCBC encryption, data", true, false, lanes(true)},
      {"lanes PCBC decryption, key", true, true, lanes(false)},
      {"lanes PCBC decryption, data", true, false, lanes(false)},
      {"des_key_check, key", true, true, check_key},
      {"table des_key_sched + PCBC, key", false, true, table},
      {"table des_key_sched + PCBC, data", false, false, table},
  };
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t samples = 500000;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
      samples = 40000;
    } else if (a == "--samples" && i + 1 < argc) {
      samples = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: des_timing [--samples N] [--quick]\n");
      return 2;
    }
  }
  if (samples < 1000) samples = 1000;
  const std::uint64_t seed = std::random_device{}();
  std::printf("Welch's t, fixed against random input, %zu samples a check "
              "(seed %llu); |t| > %.1f: the time depends on the input\n",
              samples, static_cast<unsigned long long>(seed), kThreshold);
  std::mt19937_64 rng(seed);
  int failed = 0;
  for (const Check &c : checks()) {
    double t = measure(c, samples, rng);
    bool over = std::fabs(t) > kThreshold;
    if (quick && over && c.constant_time) {
      std::printf("  %-36s t = %8.2f  over; measured again on %zu samples\n",
                  c.name, t, 5 * samples);
      t = measure(c, 5 * samples, rng);
      over = std::fabs(t) > kThreshold;
    }
    const char *verdict = c.constant_time
                              ? (over ? "FAIL (depends on the input)" : "ok")
                              : (over ? "leaks, as expected of the table cipher"
                                      : "no leak seen this run");
    std::printf("  %-36s t = %8.2f  %s\n", c.name, t, verdict);
    if (c.constant_time && over) ++failed;
  }
  return failed ? 1 : 0;
}
