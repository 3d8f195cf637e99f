// log_summary.h - events that anybody can cause by the thousand (junk
// datagrams, refused requests, failed handshakes) counted per source address
// and minute, so that a flood adds a few lines to a log, not one a event.
//
// The caller logs the first `in_full` events of a source in a minute in full
// (count() says which) and the rest are only counted; when the minute is
// over, one line per source sums up what was not logged. A fixed table, no
// allocation: the first kSources sources of a minute have a row each, the
// rest share one row (and its `in_full`), so even a flood from forged
// source addresses writes a bounded number of lines a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace parley::daemon {

// What one row counted in its minute.
struct SourceCount {
  std::uint32_t addr = 0;        // network order
  std::uint32_t events[2] = {};  // of the two kinds the caller names
  std::uint32_t shown = 0;       // of them logged in full by the caller
  int last_code = 0;             // the caller's code of the last event
  int last_detail = 0;           // and what else it keeps of it

  std::uint32_t total() const { return events[0] + events[1]; }
};

class MinuteSummary {
 public:
  static constexpr std::size_t kSources = 32;

  // Writes the summary line of one row (with its newline). `minute` is the
  // UTC text of the minute's start, `who` the dotted address, or
  // "other-sources" for the shared row.
  using LineWriter = void (*)(std::FILE *out, const char *minute,
                              const char *who, const SourceCount &c);

  MinuteSummary(std::uint32_t in_full, LineWriter writer)
      : in_full_(in_full), writer_(writer) {}

  // Counts one event of `kind` (0 or 1) from `addr` (network order) at `now`
  // (seconds), first writing the lines of an earlier minute to `out`. True
  // when the caller is to log this event in full.
  bool count(std::FILE *out, std::uint32_t addr, std::uint32_t now,
             unsigned kind, int code, int detail = 0) {
    return add(out, addr, now, kind, code, detail, true);
  }
  // The same for an event that never has a line of its own.
  void count_only(std::FILE *out, std::uint32_t addr, std::uint32_t now,
                  unsigned kind, int code, int detail = 0) {
    add(out, addr, now, kind, code, detail, false);
  }
  // Writes the lines of a minute ended by `now`; with `all`, of the current
  // one too (when stopping). A row whose every event was logged in full
  // has no line.
  void flush(std::FILE *out, std::uint32_t now, bool all = false);
  // Milliseconds until the lines of the counted minute are due, -1 when
  // nothing is counted: how long the caller's loop may wait.
  int wait_ms(std::uint32_t now) const;

 private:
  bool empty() const { return used_ == 0 && rest_.total() == 0; }
  bool add(std::FILE *out, std::uint32_t addr, std::uint32_t now, unsigned kind,
           int code, int detail, bool may_show);
  bool add_to(SourceCount &s, unsigned kind, int code, int detail,
              bool may_show);
  void write(std::FILE *out, const SourceCount &s, const char *who) const;

  std::uint32_t in_full_;
  LineWriter writer_;
  std::uint32_t minute_ = 0;  // start of the minute counted, seconds
  std::size_t used_ = 0;
  SourceCount sources_[kSources];
  SourceCount rest_;  // the sources past the table
};

}  // namespace parley::daemon
