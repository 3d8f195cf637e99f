// The summaries of the KDC's log: one line per source and minute, a bounded
// number of lines however many sources there are; refusals logged in full
// up to a few per source and minute.
#include "kdc_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the summary writes, caught in memory.
struct Caught {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *f = open_memstream(&text, &size);
  ~Caught() {
    if (f) std::fclose(f);
    std::free(text);
  }
  std::string str() {
    std::fflush(f);
    return std::string(text, size);
  }
  int lines() {
    int n = 0;
    for (char c : str()) n += c == '\n';
    return n;
  }
};

TEST(JunkSummary, OneLinePerSourceAndMinuteAndNoMore) {
  Caught out;
  ASSERT_NE(out.f, nullptr);
  parley::daemon::MinuteSummary junk = kdc::junk_summary();
  const std::uint32_t minute = 1700000040;  // a whole minute
  EXPECT_EQ(junk.wait_ms(minute), -1);      // nothing counted: no deadline

  // 40 sources, three datagrams each; the first one also sends malformed.
  for (int round = 0; round < 3; ++round)
    for (std::uint32_t src = 1; src <= 40; ++src)
      junk.count_only(out.f, htonl(0x0a000000 + src), minute + 10, 0,
                      INTKT_PROTOCOL);
  junk.count_only(out.f, htonl(0x0a000001), minute + 20, 1, INTKT_PROTOCOL);
  EXPECT_EQ(junk.wait_ms(minute + 20), 40 * 1000);
  junk.flush(out.f, minute + 59);
  EXPECT_EQ(out.lines(), 0);  // the minute is not over

  // The next minute's first datagram writes the last minute's lines first.
  junk.count_only(out.f, htonl(0x0a000001), minute + 60, 0, INTKT_PROTOCOL);
  const std::string text = out.str();
  EXPECT_EQ(out.lines(),
            static_cast<int>(parley::daemon::MinuteSummary::kSources) + 1);
  EXPECT_NE(text.find("2023-11-14T22:14:00Z 10.0.0.1 JUNK 3 dropped, 1 "
                      "malformed in this minute; last 63 Protocol error"),
            std::string::npos)
      << text;
  // Sources past the table share one line: 8 sources, 24 datagrams.
  EXPECT_NE(text.find("other-sources JUNK 24 dropped, 0 malformed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("10.0.0.33 "), std::string::npos) << text;

  // Stopping writes what is counted so far; then nothing is left.
  junk.flush(out.f, minute + 61, true);
  EXPECT_EQ(out.lines(),
            static_cast<int>(parley::daemon::MinuteSummary::kSources) + 2);
  EXPECT_EQ(junk.wait_ms(minute + 61), -1);
  // A clock set back does not hold lines for ever.
  junk.count_only(out.f, htonl(0x0a000001), minute + 200, 0, INTKT_PROTOCOL);
  EXPECT_EQ(junk.wait_ms(minute + 100), 0);
}

// Refusals: the first few of a source in a minute are logged in full, the
// rest summed up; a source all of whose refusals were logged has no line.
// Sources past the table share their few.
TEST(ErrorSummary, FirstFewInFullThenOneCountLine) {
  Caught out;
  ASSERT_NE(out.f, nullptr);
  parley::daemon::MinuteSummary errors = kdc::error_summary();
  const std::uint32_t minute = 1700000040;
  const std::uint32_t flooder = htonl(0x0a000001), quiet = htonl(0x0a000002);
  int in_full = 0;
  for (int i = 0; i < 20000; ++i)
    in_full +=
        errors.count(out.f, flooder, minute + 5, 0, KDC_PRINCIPAL_UNKNOWN);
  EXPECT_EQ(in_full, static_cast<int>(kdc::kErrorsInFull));
  for (std::uint32_t i = 0; i < kdc::kErrorsInFull; ++i)
    EXPECT_TRUE(
        errors.count(out.f, quiet, minute + 6, 0, KDC_PRINCIPAL_UNKNOWN));
  // 72 sources more: 30 fill the table, and the 42 past it share one row
  // and its few lines in full.
  int shared = 0;
  for (std::uint32_t src = 0;
       src < 40 + parley::daemon::MinuteSummary::kSources; ++src)
    shared += errors.count(out.f, htonl(0x0b000000 + src), minute + 7, 0,
                           KDC_PRINCIPAL_UNKNOWN);
  EXPECT_EQ(shared, static_cast<int>(parley::daemon::MinuteSummary::kSources -
                                     2 + kdc::kErrorsInFull));
  errors.flush(out.f, minute + 60);
  const std::string text = out.str();
  EXPECT_NE(text.find("2023-11-14T22:14:00Z 10.0.0.1 ERRORS 20000 refused in "
                      "this minute, 5 of them logged; last 8 Principal "
                      "unknown"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("10.0.0.2 "), std::string::npos) << text;
  EXPECT_NE(text.find("other-sources ERRORS 42 refused in this minute, 5 of "
                      "them logged"),
            std::string::npos)
      << text;
  EXPECT_EQ(out.lines(), 2) << text;
  // A new minute: the few in full again.
  EXPECT_TRUE(
      errors.count(out.f, flooder, minute + 61, 0, KDC_PRINCIPAL_UNKNOWN));
}

TEST(JunkSummary, JunkIsWhatNoRequestLineWouldSayMore) {
  struct Case {
    int status;
    bool replied, junk;
  } cases[] = {
      {INTKT_PROTOCOL, false, true},           // dropped
      {INTKT_PROTOCOL, true, true},            // refused as malformed
      {KDC_BAD_PROTOCOL_VERSION, true, true},  // wrong version byte
      {KDC_PRINCIPAL_UNKNOWN, true, false},    // a request that parsed
      {KRB_GENERIC_FAILURE, true, false},      // the KDC's own failure
      {KRB_OK, true, false},
  };
  for (const Case &c : cases) {
    kdc::RequestLog log;
    log.status = c.status;
    EXPECT_EQ(kdc::is_junk(log, c.replied), c.junk) << c.status;
  }
}

}  // namespace
