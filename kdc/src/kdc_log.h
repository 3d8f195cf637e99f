// kdc_log.h - what parley_kdc's log needs besides the line of each request:
// the summaries of junk and of refused requests, per source and minute
// (parley::daemon::MinuteSummary, which parley_admind shares).
//
// Junk: a datagram dropped without an answer (not a request, too short or
// too long) or refused as malformed (a request that does not parse, or a
// wrong version byte). Anybody can send junk by the thousand, so it gets no
// line each: it is counted per source address and summed up in one JUNK
// line per source and minute.
//
// Refused: a request that parsed and was answered with an error (an unknown
// principal above all, which needs no credentials to ask for). The first
// kErrorsInFull of a source in a minute keep their own line; the rest are
// summed up in one ERRORS line. Answered requests keep their line, always.
#pragma once

#include <cstdint>

#include "handler.h"
#include "log_file.h"
#include "log_summary.h"

namespace kdc {

inline constexpr std::uint32_t kErrorsInFull = 5;

// Whether a datagram with this outcome is junk (see above).
bool is_junk(const RequestLog &log, bool replied);

// The junk summary: count_only(..., kind 1 when it was answered as
// malformed, 0 when dropped, the status).
parley::daemon::MinuteSummary junk_summary();
// The summary of refused requests: count(..., 0, the status).
parley::daemon::MinuteSummary error_summary();

}  // namespace kdc
