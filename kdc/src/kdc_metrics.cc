/*
 * Counts requests and database cache activity in the calling process's own block, and turns the
 * sum of all blocks into metrics text. After each group the UDP loop calls request() for every
 * IPv4 datagram, then cache() once; both do nothing until map() has succeeded. A worker has to
 * choose its block with use_block() before it serves, or its counts would land in block 0, which
 * belongs to the first process.
 */
#include "kdc_metrics.h"

#include <string>

#include "handler.h"
#include "krb.h"

namespace kdc {
namespace {

namespace m = parley::daemon::metrics;

// In the order of type_index(), which is also the first index of Counts::requests; a new type
// needs all three changed, and the loop in text().
constexpr const char *kTypes[] = {"AS", "TGS", "other"};

int type_index(int type) {
  return type == AUTH_MSG_KDC_REQUEST    ? 0
         : type == AUTH_MSG_APPL_REQUEST ? 1
                                         : 2;
}

}  // namespace

void KdcMetrics::request(const RequestLog &log, bool answered,
                         std::uint64_t ns) {
  if (!mapped()) return;
  Counts &c = own();
  // The mask keeps the index within the 256 status slots.
  m::add(c.requests[type_index(log.type)][answered ? 1 : 0][log.status & 0xff]);
  c.latency.observe(kLatencyBounds, ns);
}

void KdcMetrics::cache(const CacheCounters &d) {
  if (!mapped()) return;
  Counts &c = own();
  m::add(c.cache_hits, d.hits);
  m::add(c.cache_misses, d.misses);
  m::add(c.cache_evictions, d.evictions);
  m::add(c.database_queries, d.queries);
  m::add(c.database_reconnects, d.reconnects);
  // Rows and bytes are levels, not increases: adding them after each group would count the same
  // rows again.
  m::set(c.cache_rows, d.entries);
  m::set(c.cache_bytes, d.bytes);
}

std::string KdcMetrics::text() const {
  const Counts sum = blocks_.sum();
  m::Text t;
  t.family(
      "parley_kdc_requests_total", m::Kind::counter,
      "Requests taken, by type (AS initial, TGS ticket-granting, other), "
      "outcome (ok, error: an error reply, dropped: no answer) and status");
  for (int type = 0; type < 3; ++type)
    for (int answered = 0; answered < 2; ++answered)
      for (int status = 0; status < 256; ++status) {
        const std::uint64_t n = sum.requests[type][answered][status];
        // Only combinations seen are written, out of 3 * 2 * 256 = 1536 possible ones.
        if (n == 0) continue;
        // The missing answer is tested first, so a dropped request is "dropped" whatever its
        // status.
        const char *outcome = !answered     ? "dropped"
                              : status == 0 ? "ok"
                                            : "error";
        const std::string code = std::to_string(status);
        t.sample(
            "parley_kdc_requests_total",
            {{"type", kTypes[type]}, {"outcome", outcome}, {"status", code}},
            n);
      }
  t.family("parley_kdc_request_duration_seconds", m::Kind::histogram,
           "Time from a request's arrival (its group taken from the socket) to "
           "its answer");
  t.histogram("parley_kdc_request_duration_seconds", {}, kLatencyBounds,
              sum.latency.counts, sum.latency.sum_seconds());
  t.one("parley_kdc_database_reconnects_total", m::Kind::counter,
        "Connections to the database server made again after one was lost",
        sum.database_reconnects);
  t.one("parley_kdc_database_queries_total", m::Kind::counter,
        "Questions sent to the database server (a group's look-ups once)",
        sum.database_queries);
  t.one("parley_kdc_cache_hits_total", m::Kind::counter,
        "Principal look-ups answered from the row cache", sum.cache_hits);
  t.one("parley_kdc_cache_misses_total", m::Kind::counter,
        "Principal look-ups the database server was asked for",
        sum.cache_misses);
  t.one("parley_kdc_cache_evictions_total", m::Kind::counter,
        "Rows dropped from the row cache for room", sum.cache_evictions);
  t.one("parley_kdc_cache_rows", m::Kind::gauge,
        "Rows held in the row caches of all processes", sum.cache_rows);
  t.one("parley_kdc_cache_bytes", m::Kind::gauge,
        "Memory the row caches of all processes hold", sum.cache_bytes);
  // The number of blocks mapped, one per configured process.
  t.one("parley_kdc_processes", m::Kind::gauge,
        "Processes serving the port (--workers)",
        static_cast<std::uint64_t>(blocks_.count()));
  return t.str();
}

}  // namespace kdc
