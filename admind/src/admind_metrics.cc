/*
 * Turns the server's counts into one text for the metrics file: the connection and authentication
 * counts come first as single samples, then one family with a sample for each operation and
 * outcome that has occurred. It keeps no state between calls, so the text depends on the counts
 * passed in alone.
 */
#include "admind_metrics.h"

#include "metrics.h"
#include "protocol.h"

namespace admind {
namespace {

const char *status_name(std::size_t s) {
  // Indexed by outcome number, so the order must be that of the second index of
  // ServerCounts::operations.
  static constexpr const char *kNames[ServerCounts::kStatuses] = {
      "ok", "denied", "policy", "not_found", "exists", "bad_request", "failed"};
  return kNames[s];
}

}  // namespace

std::string metrics_text(const ServerCounts &c) {
  namespace m = parley::daemon::metrics;
  m::Text t;
  t.one("parley_admind_connections", m::Kind::gauge, "Connections held now",
        c.open);
  t.one("parley_admind_connections_accepted_total", m::Kind::counter,
        "Connections taken in", c.accepted);
  t.one("parley_admind_connections_evicted_total", m::Kind::counter,
        "Connections closed to make room for a newer one", c.evicted);
  t.one("parley_admind_authentications_failed_total", m::Kind::counter,
        "Handshakes that did not authenticate a principal",
        c.failed_authentications);
  t.family("parley_admind_operations_total", m::Kind::counter,
           "Requests answered, by operation (unreadable: a request that could "
           "not be read) and outcome");
  for (std::size_t op = 0; op < ServerCounts::kOps; ++op)
    for (std::size_t s = 0; s < ServerCounts::kStatuses; ++s) {
      // A pair not counted yet gets no sample; its series begins with its first request.
      if (c.operations[op][s] == 0) continue;
      // Row 0 belongs to no operation, so it is named here and not by op_name.
      t.sample(
          "parley_admind_operations_total",
          {{"operation", op == 0 ? "unreadable" : op_name(static_cast<Op>(op))},
           {"outcome", status_name(s)}},
          c.operations[op][s]);
    }
  return t.str();
}

}  // namespace admind
