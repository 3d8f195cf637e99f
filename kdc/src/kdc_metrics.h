// kdc_metrics.h - what parley_kdc counts for its --metrics file: requests by
// type, outcome and status, the time to answer them, and the principal
// cache and database connection of the KDC on PostgreSQL. One Counts block
// per process (parley::daemon::metrics::SharedBlocks), written only by that
// process; the first process sums them all into the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "database.h"
#include "metrics.h"

namespace kdc {

struct RequestLog;

class KdcMetrics {
 public:
  // Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 13> kLatencyBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
      0.025,  0.05,    0.1,    0.25,  0.5,    1.0};

  struct Counts {
    // [type: initial, ticket-granting, other][answered][status]
    std::uint64_t requests[3][2][256];
    parley::daemon::metrics::Buckets<kLatencyBounds.size()> latency;
    std::uint64_t cache_hits, cache_misses, cache_evictions, database_queries,
        database_reconnects;
    std::uint64_t cache_rows, cache_bytes;  // gauges
  };

  // Blocks for `processes` processes; false (errno kept) when the memory
  // cannot be had.
  bool map(std::size_t processes) { return blocks_.map(processes); }
  bool mapped() const { return blocks_.count() > 0; }
  // The block the calling process writes: 0 for the first, i for worker i.
  void use_block(std::size_t i) { mine_ = i; }

  // One request of a group: how it ended, and the nanoseconds from its
  // group's arrival to its answer.
  void request(const RequestLog &log, bool answered, std::uint64_t ns);
  // What the database's cache did since the last call (take_counters).
  void cache(const CacheCounters &c);

  // Every process's counts in the text exposition format.
  std::string text() const;

 private:
  Counts &own() const { return blocks_[mine_]; }
  parley::daemon::metrics::SharedBlocks<Counts> blocks_;
  std::size_t mine_ = 0;
};

}  // namespace kdc
