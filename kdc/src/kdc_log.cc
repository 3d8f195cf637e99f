// The KDC's log summaries; see kdc_log.h.
#include "kdc_log.h"

#include "status_text.h"

namespace kdc {
namespace {

// The two counts are indexed by the kind given to count_only: events[0] for datagrams dropped,
// events[1] for those answered as malformed.
void write_junk_line(std::FILE *out, const char *minute, const char *who,
                     const parley::daemon::SourceCount &c) {
  std::fprintf(out,
               "%s %s JUNK %u dropped, %u malformed in this minute; last %d "
               "%s\n",
               minute, who, static_cast<unsigned>(c.events[0]),
               static_cast<unsigned>(c.events[1]), c.last_code,
               krb::status_text(c.last_code).c_str());
}

void write_error_line(std::FILE *out, const char *minute, const char *who,
                      const parley::daemon::SourceCount &c) {
  std::fprintf(out,
               "%s %s ERRORS %u refused in this minute, %u of them logged; "
               "last %d %s\n",
               minute, who, static_cast<unsigned>(c.total()),
               static_cast<unsigned>(c.shown), c.last_code,
               krb::status_text(c.last_code).c_str());
}

}  // namespace

// Without an answer, any status but KRB_OK is junk. With one, only the two codes for malformed
// requests are, so an error reply for an unknown principal goes to the error summary instead.
bool is_junk(const RequestLog &log, bool replied) {
  if (!replied) return log.status != KRB_OK;
  return log.status == INTKT_PROTOCOL || log.status == KDC_BAD_PROTOCOL_VERSION;
}

parley::daemon::MinuteSummary junk_summary() {
  return parley::daemon::MinuteSummary(0, write_junk_line);
}

// With kErrorsInFull at 5, a source's sixth refusal in a minute is only counted.
parley::daemon::MinuteSummary error_summary() {
  return parley::daemon::MinuteSummary(kErrorsInFull, write_error_line);
}

}  // namespace kdc
