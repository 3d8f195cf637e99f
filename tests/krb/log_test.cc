// The log file, its time stamps and the request printer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "krb.h"
#include "platform.h"
#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;

// A file that can't be opened gives an empty string, so a log that was never written shows up as a
// failed comparison in the caller.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// 09:05:03 on 7 March 1989, in the local time zone (UTC for these tests).
time_t march_1989() {
  // timegm reads the fields as UTC whatever TZ says; TZ is set for code that turns a time into
  // local time. tm_year counts from 1900 and tm_mon from 0, so 89 and 2 mean March 1989.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 89;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  return timegm(&tm);
}

TEST(MonthNames, OneToTwelveOnly) {
  EXPECT_STREQ(month_sname(1), "Jan");
  EXPECT_STREQ(month_sname(6), "Jun");
  EXPECT_STREQ(month_sname(12), "Dec");
  EXPECT_EQ(month_sname(0), nullptr);
  EXPECT_EQ(month_sname(13), nullptr);
  EXPECT_EQ(month_sname(-1), nullptr);
}

TEST(KrbLog, OneStampedLinePerCall) {
  EnvFixture env;
  set_logfile("/var/log/kerberos.log");  // moved into the directory
  // The offset is the wanted time less the real one. It outlives the test unless it is reset, so
  // that happens before the ASSERT below, which can leave the function early.
  plat_set_clock_offset(march_1989() - std::time(nullptr));
  krb_log("Done.");
  krb_log("%s has %d tickets", "alice", 3);
  plat_set_clock_offset(0);
  const std::string log = slurp(env.path("kerberos.log"));
  // The clock may tick between setting it and reading it.
  const std::string a = " 7-Mar-89 09:05:03 ", b = " 7-Mar-89 09:05:04 ";
  // Each stamp takes 19 characters and the two texts 26, 64 in all. The size is asserted first
  // because substr throws when its start lies past the end.
  ASSERT_EQ(log.size(),
            2 * a.size() + std::strlen("Done.\nalice has 3 tickets\n"))
      << log;
  EXPECT_TRUE(log.substr(0, a.size()) == a || log.substr(0, a.size()) == b)
      << log;
  EXPECT_EQ(log.substr(a.size(), 6), "Done.\n");
  EXPECT_EQ(log.substr(2 * a.size() + 6), "alice has 3 tickets\n");
}

// Without set_logfile the default log is moved by KERBEROS too, like every
// other file of the library.
TEST(KrbLog, KerberosMovesTheDefaultLog) {
  EnvFixture env;  // KERBEROS names env.dir()
  krb_log("moved");
  EXPECT_EQ(new_log(0, "too"), 0);
  const std::string log = slurp(env.path("kerberos.log"));
  EXPECT_NE(log.find("moved\n"), std::string::npos) << log;
  EXPECT_NE(log.find("too"), std::string::npos) << log;
}

TEST(NewLog, StampInFrontAndTheStreamKeptOpen) {
  EnvFixture env;
  set_logfile("/var/log/kerberos.log");
  const time_t t = march_1989();
  EXPECT_EQ(new_log(static_cast<int32_t>(t), "first"), 0);
  EXPECT_EQ(new_log(0, "second"), 0);
  // Years after 1999 print three digits.
  EXPECT_EQ(new_log(static_cast<int32_t>(t + 37 * 365 * 86400L), "later"), 0);
  // Each entry starts with a newline and ends without one. A time of 0 puts 20 blanks where the
  // stamp would be. Adding 37 years of 365 days skips the 9 leap days from 1992 to 2024, so 7
  // March becomes 26 February 2026, printed as 126.
  EXPECT_EQ(slurp(env.path("kerberos.log")),
            "\n 7-Mar-89 09:05:03  first\n" + std::string(20, ' ') +
                "second\n26-Feb-126 09:05:03  later");
}

TEST(NewLog, UnopenableFileGivesOneAndIsTriedAgain) {
  EnvFixture env;
  unsetenv("KERBEROS");
  const std::string missing = env.path("no-such-dir/k.log");
  set_logfile(missing.c_str());
  EXPECT_EQ(new_log(0, "lost"), 1);
  krb_log("also lost");  // dropped silently
  const std::string here = env.path("k.log");
  set_logfile(here.c_str());  // KERBEROS unset: the name itself
  EXPECT_EQ(new_log(0, "kept"), 0);
  // The exact match also shows that neither lost message was kept back and written later.
  EXPECT_EQ(slurp(here), "\n" + std::string(20, ' ') + "kept");
}

TEST(SetLogfile, NameTooLongIsRefusedNotCut) {
  EnvFixture env;
  setenv("KERBEROS", (env.dir() + "/" + std::string(80, 'd')).c_str(), 1);
  set_logfile("/var/log/kerberos.log");
  EXPECT_EQ(new_log(0, "x"), 1);
}

TEST(AdPrint, PublicFieldsOnly) {
  auth_dat ad{};
  std::strcpy(ad.pname, "alice");
  std::strcpy(ad.pinst, "admin");
  std::strcpy(ad.prealm, "LAB.REALM");
  ad.address = htonl(0x7f000001);
  ad.k_flags = 1;
  ad.checksum = 0xDEADBEEF;
  ad.time_sec = 0x12345678;
  // The session key gets a visible pattern ('Z' eight times), so printing it would break the exact
  // comparison below.
  std::memset(ad.session, 0x5A, 8);
  testing::internal::CaptureStdout();
  ad_print(&ad);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nalice admin LAB.REALM 127.0.0.1 flags 1 cksum 0xDEADBEEF\n"
            "\ttkt_tm 0x12345678");
}

}  // namespace
