// Events counted per source and minute; see log_summary.h.
#include "log_summary.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

namespace parley::daemon {
namespace {

constexpr std::uint32_t kMinute = 60;

void utc_text(std::uint32_t t, char (&out)[32]) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  if (!std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm))
    std::strcpy(out, "?");
}

}  // namespace

bool MinuteSummary::add_to(SourceCount &s, unsigned kind, int code, int detail,
                           bool may_show) {
  // Any nonzero kind goes to slot 1, so the index stays inside the two-element array.
  ++s.events[kind > 0 ? 1 : 0];
  s.last_code = code;
  s.last_detail = detail;
  if (!may_show || s.shown >= in_full_) return false;
  ++s.shown;
  return true;
}

bool MinuteSummary::add(std::FILE *out, std::uint32_t addr, std::uint32_t now,
                        unsigned kind, int code, int detail, bool may_show) {
  // Must come before the lookup: it empties the table once `now` has left the counted minute, so
  // the rows searched below belong to the current one. An empty table then takes its minute from
  // this event: 125 gives 120.
  flush(out, now);
  if (empty()) minute_ = now - now % kMinute;
  for (std::size_t i = 0; i < used_; ++i)
    if (sources_[i].addr == addr)
      return add_to(sources_[i], kind, code, detail, may_show);
  if (used_ < kSources) {
    sources_[used_] = SourceCount{};
    sources_[used_].addr = addr;
    return add_to(sources_[used_++], kind, code, detail, may_show);
  }
  return add_to(rest_, kind, code, detail, may_show);
}

void MinuteSummary::write(std::FILE *out, const SourceCount &s,
                          const char *who) const {
  if (s.total() <= s.shown) return;  // every event has its own line
  char when[32];
  utc_text(minute_, when);
  writer_(out, when, who, s);
}

void MinuteSummary::flush(std::FILE *out, std::uint32_t now, bool all) {
  if (empty()) return;
  // A clock set back below minute_ ends the minute too. That test comes first because the unsigned
  // subtraction would wrap.
  if (!all && now >= minute_ && now - minute_ < kMinute) return;
  for (std::size_t i = 0; i < used_; ++i) {
    char addr[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = sources_[i].addr;
    inet_ntop(AF_INET, &a, addr, sizeof addr);
    write(out, sources_[i], addr);
  }
  // With no event in rest_, total and shown are both 0 and write() prints nothing.
  write(out, rest_, "other-sources");
  std::fflush(out);
  used_ = 0;
  rest_ = SourceCount{};
}

int MinuteSummary::wait_ms(std::uint32_t now) const {
  if (empty()) return -1;
  // Zero exactly when flush() would write without `all`. Otherwise, with minute_ 120 and now 125,
  // 55 seconds remain and the result is 55000.
  if (now < minute_ || now - minute_ >= kMinute) return 0;
  return static_cast<int>(minute_ + kMinute - now) * 1000;
}

}  // namespace parley::daemon
