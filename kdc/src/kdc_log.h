// kdc_log.h - what parley_kdc's log needs besides the line of each request:
// the checked opening of the log file, and the summary of junk datagrams.
//
// Junk: a datagram dropped without an answer (not a request, too short or
// too long) or refused as malformed (a request that does not parse, or a
// wrong version byte). Anybody can send junk by the thousand, so it gets no
// line each: it is counted per source address and summed up in one line
// per source and minute. Requests that parse keep their own line, whatever
// their outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "handler.h"

namespace kdc {

// Opens `path` for appending as the KDC's log: created 0640 when missing,
// never through a symbolic link, without blocking (a FIFO put there cannot
// hang the start), and only a regular file of the effective user that
// others cannot write. The descriptor, or -1 with the reason in `error`.
int open_log_file(const std::string &path, std::string &error);

// Whether a datagram with this outcome is junk (see above).
bool is_junk(const RequestLog &log, bool replied);

// Counts junk and writes the summary lines. A fixed table, no allocation:
// the first kSources sources of a minute have a line each, the rest share
// one line.
class JunkSummary {
 public:
  static constexpr std::size_t kSources = 32;

  // Counts one junk datagram from `addr` (network order) at `now`; first
  // writes the lines of an earlier minute to `out`.
  void count(std::FILE *out, std::uint32_t addr, std::uint32_t now,
             bool replied, int status);
  // Writes the lines of every minute ended by `now`; with `all`, of the
  // current one too (when stopping).
  void flush(std::FILE *out, std::uint32_t now, bool all = false);
  // Milliseconds until the lines of the counted minute are due, -1 when
  // nothing is counted: how long the loop may wait for a datagram.
  int wait_ms(std::uint32_t now) const;

 private:
  struct Source {
    std::uint32_t addr = 0;
    std::uint32_t dropped = 0;
    std::uint32_t malformed = 0;
    int last_status = 0;
  };
  void add(Source &s, bool replied, int status);
  void write_line(std::FILE *out, const Source &s, const char *who) const;

  std::uint32_t minute_ = 0;  // start of the minute counted, seconds
  std::size_t used_ = 0;
  Source sources_[kSources];
  Source rest_;                     // the sources past the table
  std::uint32_t rest_sources_ = 0;  // datagrams counted in rest_
};

}  // namespace kdc
