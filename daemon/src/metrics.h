// metrics.h - a daemon's counters as a file a monitoring system reads: the
// text exposition format of Prometheus (what its node exporter's textfile
// collector takes), the file replaced whole so that a reader never sees half
// of it, counters that several processes of one daemon add to and one of
// them sums, and when the file is due. parley_kdc and parley_admind use it
// (target daemon_metrics).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace parley::daemon::metrics {

enum class Kind { counter, gauge, histogram };

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::initializer_list<Label>;

// The text of one exposition: families in the order given, each with its
// HELP and TYPE lines before its samples. Names are the caller's own
// constants ([a-zA-Z_:][a-zA-Z0-9_:]*); label values may be any text and
// are escaped.
class Text {
 public:
  // Begins a family. Every sample until the next family belongs to it.
  void family(std::string_view name, Kind kind, std::string_view help);
  // One sample: `name` is the family's (or, for a histogram, with _bucket,
  // _sum or _count).
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // A family of one sample without labels.
  void one(std::string_view name, Kind kind, std::string_view help,
           std::uint64_t value) {
    family(name, kind, help);
    sample(name, {}, value);
  }
  // Every sample of a histogram series under the family begun last:
  // `bounds` are the buckets' upper bounds, ascending; `counts` holds the
  // observations per bucket (not cumulative), one more than `bounds` (the
  // last is above every bound); `sum` their total.
  void histogram(std::string_view name, Labels labels,
                 std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string &str() const { return out_; }

 private:
  void begin_sample(std::string_view name, std::string_view suffix,
                    Labels labels, const Label *extra);
  std::string out_;
};

// Replaces the file at `path` with `text`, whole: written to a new file
// beside it (mode 0644: the counts are no secret, and a collector running
// as another user reads them), then renamed over it. A symbolic link at
// `path` is replaced, never followed. False, with the reason in `error`,
// when it cannot be done; the old file then stays as it was.
bool replace_file(const std::string &path, std::string_view text,
                  std::string &error);

// A daemon's --metrics file: replaced whole at each write; a write that
// fails is logged once ("<program>: metrics: <reason>") until one succeeds
// again, and the daemon goes on.
class File {
 public:
  File(std::string path, const char *program, std::FILE *log)
      : path_(std::move(path)), program_(program), log_(log) {}
  bool on() const { return !path_.empty(); }
  void write(std::string_view text);

 private:
  std::string path_;
  const char *program_;
  std::FILE *log_;
  bool failing_ = false;
};

// Adds to a counter that only the calling process writes while others may
// read it at any time (counters in shared memory): a plain load and store,
// each whole.
inline void add(std::uint64_t &counter, std::uint64_t n = 1) {
  std::atomic_ref<std::uint64_t> a(counter);
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void set(std::uint64_t &gauge, std::uint64_t v) {
  std::atomic_ref<std::uint64_t>(gauge).store(v, std::memory_order_relaxed);
}
inline std::uint64_t read(std::uint64_t &counter) {
  return std::atomic_ref<std::uint64_t>(counter).load(
      std::memory_order_relaxed);
}

// One block of counters for each process of a daemon, in memory shared by
// all of them: made before the workers fork, each process writes only its
// own block, and the one that writes the file sums them all. A block is a
// plain record of std::uint64_t counters, all zero at the start.
class SharedArea {
 public:
  SharedArea() = default;
  SharedArea(const SharedArea &) = delete;
  SharedArea &operator=(const SharedArea &) = delete;
  ~SharedArea();

  // Maps `count` blocks of `size` bytes; false (errno kept) when it fails.
  bool map(std::size_t size, std::size_t count);
  std::size_t count() const { return count_; }
  void *block(std::size_t i) const;

 private:
  void *base_ = nullptr;
  std::size_t size_ = 0, count_ = 0, bytes_ = 0;
};

template <class Block>
class SharedBlocks {
  static_assert(std::is_trivially_copyable_v<Block> &&
                sizeof(Block) % sizeof(std::uint64_t) == 0);

 public:
  bool map(std::size_t processes) {
    return area_.map(sizeof(Block), processes);
  }
  std::size_t count() const { return area_.count(); }
  Block &operator[](std::size_t i) const {
    return *static_cast<Block *>(area_.block(i));
  }
  // Every block's counters summed, each read whole.
  Block sum() const {
    Block total{};
    auto *t = reinterpret_cast<std::uint64_t *>(&total);
    for (std::size_t b = 0; b < count(); ++b) {
      auto *c = reinterpret_cast<std::uint64_t *>(&(*this)[b]);
      for (std::size_t i = 0; i < sizeof(Block) / sizeof(std::uint64_t); ++i)
        t[i] += read(c[i]);
    }
    return total;
  }

 private:
  SharedArea area_;
};

// When the file is next due: every kPeriod, and once more at exit.
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{10};

  explicit Schedule(Clock::time_point now) : due_(now + kPeriod) {}
  bool due(Clock::time_point now) const { return now >= due_; }
  void written(Clock::time_point now) { due_ = now + kPeriod; }
  // Milliseconds until it is due (0 when it is), for a poll's timeout.
  int wait_ms(Clock::time_point now) const;

 private:
  Clock::time_point due_;
};

// Observations sorted into fixed buckets, for a latency histogram: the
// buckets' upper bounds in seconds (as Text::histogram takes them), each
// observation in nanoseconds.
template <std::size_t Bounds>
struct Buckets {
  std::uint64_t counts[Bounds + 1];
  std::uint64_t sum_ns;

  void observe(std::span<const double, Bounds> bounds, std::uint64_t ns,
               std::uint64_t n = 1) {
    const double seconds = static_cast<double>(ns) * 1e-9;
    std::size_t i = 0;
    while (i < Bounds && seconds > bounds[i]) ++i;
    add(counts[i], n);
    add(sum_ns, ns * n);
  }
  double sum_seconds() const { return static_cast<double>(sum_ns) * 1e-9; }
};

}  // namespace parley::daemon::metrics
