// The realm through its real processes on loopback: parley_admin makes it,
// parley_kdc serves it, parley_login writes the ticket file, and the library
// in the test uses that file against the same KDC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e_realm.h"
#include "kdc_messages.h"
#include "platform.h"
#include "support/env_fixture.h"
#include "support/text.h"

namespace parley::test {
namespace {

using namespace std::string_literals;

constexpr char kRealm[] = "LAB.REALM";
constexpr char kPassword[] = "correct horse";

class RealmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    files_ = RealmFiles::write(env_, kRealm, {"kdc-a"});
    realm_.create({{"alice", kPassword}}, {"parley.host"});
    ASSERT_TRUE(realm_.start_kdc(files_.port())) << realm_.kdc()->err();
  }

  // The service's key as parley_admin writes it into a key table.
  std::string write_srvtab() {
    std::string path = env_.path("srvtab");
    RunResult r = realm_.admin({"srvtab", "parley.host", "--file", path});
    // EXPECT_EQ, because ASSERT_EQ works only in a function returning void; the path is returned
    // even after a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  // The declaration order matters: realm_ builds its paths from env_, and members are destroyed in
  // reverse, so the KDC is stopped while env_ still exists.
  EnvFixture env_;
  RealmFiles files_{};
  LiveRealm realm_{env_, kRealm, kKdcA};
};

TEST_F(RealmTest, LoginTicketServesTheWholeRoad) {
  // Read before the login, so that the ticket's issue date has to fall between this reading and
  // the one taken after it.
  const std::int64_t before = plat_time();
  RunResult r = login("alice", kPassword);
  ASSERT_EQ(r.status, 0) << r.err;

  struct stat st;
  // lstat looks at the name itself, so a symbolic link could not pass with the mode of its target.
  ASSERT_EQ(::lstat(env_.ticket_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  credentials tgt{};
  ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &tgt), KRB_OK);
  EXPECT_STREQ(tgt.pname, "alice");
  EXPECT_STREQ(tgt.pinst, "");
  // Lifetimes count units of five minutes: 96 * 5 = 480 minutes, or eight hours.
  EXPECT_EQ(tgt.lifetime, 96);
  EXPECT_GE(tgt.issue_date, before);
  EXPECT_LE(tgt.issue_date, plat_time());

  // The ticket-granting ticket buys a service ticket from parley_kdc, and the
  // service accepts a request made with it, using the extracted key table.
  ASSERT_EQ(get_ad_tkt("parley", "host", kRealm, 96), KRB_OK);
  ktext authent{};
  ASSERT_EQ(krb_mk_req(&authent, "parley", "host", kRealm, 42), KRB_OK);
  std::string srvtab = write_srvtab();
  // The wildcard leaves the instance open, and krb_rd_req writes the ticket's own instance back;
  // hence a writable buffer of NAME_SZ, compared with "host" below.
  char instance[NAME_SZ] = "*";
  auth_dat ad{};
  ASSERT_EQ(krb_rd_req(&authent, "parley", instance, 0, &ad, srvtab.c_str()),
            KRB_OK);
  EXPECT_STREQ(ad.pname, "alice");
  EXPECT_STREQ(ad.prealm, kRealm);
  EXPECT_EQ(ad.checksum, 42u);
  EXPECT_STREQ(instance, "host");

  RunResult t = run(bin("parley_tickets"), {});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("alice@LAB.REALM"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("krbtgt.LAB.REALM@LAB.REALM"), std::string::npos);
  EXPECT_NE(t.out.find("parley.host@LAB.REALM"), std::string::npos);
  EXPECT_EQ(t.out.find("expired"), std::string::npos);
}

TEST_F(RealmTest, FailedLoginsSayWhyAndKeepTheOldTickets) {
  ASSERT_EQ(login("alice", kPassword).status, 0);
  // Each refused login below must leave exactly these bytes, so that a mistyped password does not
  // cost the user a working ticket.
  const std::string before = file_text(env_.ticket_file());

  // SetUp's krb.cnf lists LAB.REALM alone, so NO.SUCH.REALM has no KDC to ask. The empty password
  // reaches parley_login as a bare newline.
  struct Case {
    const char *principal, *password, *message;
  } cases[] = {
      {"alice", "wrong", "wrong password"},
      {"bob", kPassword, "unknown principal"},
      {"alice@NO.SUCH.REALM", kPassword,
       "no KDC known for realm NO.SUCH.REALM"},
      {"alice", "", "empty password"},
  };
  for (const Case &c : cases) {
    RunResult r = login(c.principal, c.password);
    EXPECT_EQ(r.status, 1) << c.principal;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << c.principal << ": " << r.err;
    EXPECT_EQ(file_text(env_.ticket_file()), before) << c.principal;
  }
  // Exit status 2 sets a malformed principal apart from the 1 of a failed login; no password is
  // supplied on stdin here.
  RunResult misuse =
      run(bin("parley_login"), {"--password-stdin", "a.b.c.d@"}, {});
  EXPECT_EQ(misuse.status, 2) << misuse.err;
}

// A service logs in with its key table: no password, the newest of the
// principal's keys (an older one stays in the table after a key change).
TEST_F(RealmTest, LoginFromAKeyTableTakesTheNewestKey) {
  const std::string table = write_srvtab();  // key version 1
  ASSERT_EQ(realm_.admin({"change", "parley.host", "--random-key"}).status, 0);
  // The table as it stood: its only key is no longer the KDC's.
  RunResult r = run(bin("parley_login"), {"--srvtab", table, "parley.host"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("extract it again"), std::string::npos) << r.err;
  EXPECT_NE(::access(env_.ticket_file().c_str(), F_OK), 0);

  write_srvtab();  // version 2 appended behind version 1
  r = run(bin("parley_login"), {"--srvtab", table, "-l", "90m",
                                "parley.host@" + std::string(kRealm)});
  ASSERT_EQ(r.status, 0) << r.err;
  credentials tgt{};
  ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &tgt), KRB_OK);
  EXPECT_STREQ(tgt.pname, "parley");
  EXPECT_STREQ(tgt.pinst, "host");
  EXPECT_EQ(tgt.lifetime, 18);
  const std::string tickets = file_text(env_.ticket_file());

  // Refused without touching the tickets: a table others can read, a
  // principal the table has no key for, a command line that names no one.
  const std::string open_table = env_.path("open.srvtab");
  std::filesystem::copy_file(table, open_table);
  ASSERT_EQ(::chmod(open_table.c_str(), 0644), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char *says;
  } refusals[] = {
      {{"--srvtab", open_table, "parley.host"}, 1, "chmod 600"},
      {{"--srvtab", table, "alice"}, 1, "no key for alice@LAB.REALM"},
      {{"--srvtab", env_.path("none"), "parley.host"}, 1, "no such key table"},
      {{"--srvtab", table}, 2, "needs the principal"},
      {{"--srvtab", table, "--password-stdin", "parley.host"}, 2, "excludes"},
  };
  for (const auto &c : refusals) {
    SCOPED_TRACE(c.args.back());
    r = run(bin("parley_login"), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(file_text(env_.ticket_file()), tickets);
  }
}

// -l takes a duration, rounded up to 5-minute units, or the units
// themselves; beyond the one byte of units it says what the longest is.
TEST_F(RealmTest, LifetimeIsADurationOrUnits) {
  const struct {
    const char *given;
    int units;  // 0: refused as a usage error
  } cases[] = {
      {"90m", 18}, {"10h", 120}, {"1h1m", 13},  {"21h15m", 255},
      {"12", 12},  {"1s", 1},    {"21h16m", 0}, {"1d", 0},
      {"256", 0},  {"0m", 0},    {"10x", 0},    {"m", 0},
      {"1m1h", 0}, {"0", 0},     {"255", 255},  {"1", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    RunResult r = login("alice", kPassword, {"-l", c.given});
    if (c.units == 0) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind("parley_login: --lifetime: lifetime ", 0), 0u)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    credentials tgt{};
    ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &tgt), KRB_OK);
    EXPECT_EQ(tgt.lifetime, c.units);
  }
  // Too long is said so, however many digits it takes.
  for (const char *given : {"1d", "99999999999999999999m"})
    EXPECT_NE(login("alice", kPassword, {"-l", given}).err.find("21h15m"),
              std::string::npos)
        << given;
}

// --get fetches a service ticket on demand, stores it and says when it
// expires; without tickets, or for a service the KDC does not know, it says
// what to do and stores nothing.
TEST_F(RealmTest, TicketsGetFetchesAServiceTicket) {
  RunResult r = run(bin("parley_tickets"), {"--get", "parley.host"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run parley_login"), std::string::npos) << r.err;

  ASSERT_EQ(login("alice", kPassword, {"-l", "2h"}).status, 0);
  r = run(bin("parley_tickets"), {"--get", "parley.host"});
  ASSERT_EQ(r.status, 0) << r.err;
  credentials c{};
  ASSERT_EQ(krb_get_cred("parley", "host", kRealm, &c), KRB_OK);
  EXPECT_LE(c.lifetime, 24) << "longer than the ticket-granting ticket";
  std::time_t expires = c.issue_date + c.lifetime * 300;
  char shown[32];
  std::tm tm{};
  ASSERT_TRUE(localtime_r(&expires, &tm));
  std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(r.out, "Ticket for parley.host@LAB.REALM, expires " +
                       std::string(shown) + "\n");

  const std::string before = file_text(env_.ticket_file());
  r = run(bin("parley_tickets"), {"--get", "nosuch.svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nosuch.svc@LAB.REALM: unknown to the KDC"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file_text(env_.ticket_file()), before);
  EXPECT_EQ(run(bin("parley_tickets"), {"--get", "a@"}).status, 2);
  // An empty name is refused, not taken for a plain listing.
  r = run(bin("parley_tickets"), {"--get", ""});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST_F(RealmTest, LoginReplacesOnlyTheUsersOwnRegularFile) {
  const std::string tf = env_.ticket_file();
  const std::string target = env_.path("elsewhere");
  // The target does not exist yet: a login that wrote through the link would create it, and the
  // access check below would find it.
  ASSERT_EQ(::symlink(target.c_str(), tf.c_str()), 0);
  RunResult r = login("alice", kPassword);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not yours"), std::string::npos) << r.err;
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "followed the link";
  EXPECT_EQ(run(bin("parley_tickets"), {"--destroy"}).status, 1);
  ASSERT_EQ(::unlink(tf.c_str()), 0);

  if (::getuid() == 0) {  // only root can hand a file to another user
    // The s suffix keeps both NULs, giving 9 bytes; a plain literal would be cut after "mallory".
    // The chown then gives the file an owner other than the root user running the test.
    env_.write_ticket_file("mallory\0\0"s);
    ASSERT_EQ(::chown(tf.c_str(), 4242, 4242), 0);
    r = login("alice", kPassword);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ticket file not yours"), std::string::npos) << r.err;
    RunResult t = run(bin("parley_tickets"), {});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.err.find("ticket file not yours"), std::string::npos) << t.err;
    ASSERT_EQ(::unlink(tf.c_str()), 0);
  }

  // An old file of the user's own is replaced by a fresh 0600 one.
  env_.write_file(tf.substr(tf.rfind('/') + 1), "old\0\0"s, 0644);
  ASSERT_EQ(login("alice", kPassword).status, 0);
  struct stat st;
  ASSERT_EQ(::lstat(tf.c_str(), &st), 0);
  // The old file was written with 0644, so 0600 here shows that its mode was not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  credentials c{};
  ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &c), KRB_OK);
  EXPECT_STREQ(c.pname, "alice");
}

TEST_F(RealmTest, DestroyWipesAndRemoves) {
  ASSERT_EQ(login("alice", kPassword).status, 0);
  // A descriptor opened before still reaches the file's bytes once its name
  // is gone: they must be zeros by then, not the session key.
  const int before = ::open(env_.ticket_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(before, &st), 0);
  ASSERT_GT(st.st_size, 0);
  RunResult d = run(bin("parley_tickets"), {"--destroy"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(::access(env_.ticket_file().c_str(), F_OK), 0);
  // One byte more than the file held, filled with 'x'. For a 100-byte file pread gets room for 101
  // and must return 100, which shows that the file neither grew nor was truncated; the zeros
  // compared below can then only have come from the file.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, 'x');
  EXPECT_EQ(::pread(before, bytes.data(), bytes.size(), 0), st.st_size);
  bytes.resize(static_cast<std::size_t>(st.st_size));
  EXPECT_EQ(bytes, std::string(bytes.size(), '\0')) << "not overwritten";
  ::close(before);
  RunResult again = run(bin("parley_tickets"), {});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no ticket file"), std::string::npos) << again.err;
}

// A ticket-granting ticket the KDC issued ten hours ago for eight hours,
// sealed here with the realm's key from the database.
TEST_F(RealmTest, ExpiredTicketGrantingTicketIsRefusedAndMarked) {
  // The KDC opens a ticket-granting ticket with this key, so a ticket sealed with it here is taken
  // as the realm's own and is refused for its age, not for a bad seal.
  des_cblock tgs_key;
  ASSERT_TRUE(realm_.key_of("krbtgt", kRealm, tgs_key));
  const des_cblock session = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  krb::TicketContents t;
  std::strcpy(t.pname, "alice");
  std::strcpy(t.prealm, kRealm);
  std::memcpy(t.session, session, 8);
  t.life = 96;
  // 36000 seconds are ten hours, and a life of 96 is 28800 seconds, so the ticket ended 7200
  // seconds ago. The ticket file below repeats the same session key, life and issue time.
  const std::uint32_t issued = static_cast<std::uint32_t>(plat_time()) - 36000;
  t.time_sec = issued;
  std::strcpy(t.sname, "krbtgt");
  std::strcpy(t.sinst, kRealm);
  ktext ticket{};
  ASSERT_EQ(krb::seal_ticket(t, tgs_key, &ticket), KRB_OK);
  env_.write_ticket_file(
      TicketFileBytes()
          .header("alice", "")
          .record("krbtgt", kRealm, kRealm, session, 96, 1,
                  std::string(reinterpret_cast<char *>(ticket.dat),
                              static_cast<std::size_t>(ticket.length)),
                  static_cast<std::int32_t>(issued))
          .str());

  EXPECT_EQ(get_ad_tkt("parley", "host", kRealm, 96), RDREQ_EXPIRED);
  RunResult listing = run(bin("parley_tickets"), {});
  // An expired ticket is still listed, and the listing counts as a success.
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("(expired)"), std::string::npos) << listing.out;
}

// Five minutes are 300 seconds, so 400 lies outside the limit in both directions. The offset is
// set in the test's process, while the KDC runs in another. The checks are EXPECT_EQ so that a
// failure still reaches the reset to 0; the last request shows that the same ticket works once the
// clocks agree.
TEST_F(RealmTest, ClockOutsideFiveMinutesIsRefused) {
  ASSERT_EQ(login("alice", kPassword).status, 0);
  plat_set_clock_offset(400);
  EXPECT_EQ(get_ad_tkt("parley", "host", kRealm, 96), RDREQ_TIME_SKEW);
  plat_set_clock_offset(-400);
  EXPECT_EQ(get_ad_tkt("parley", "host", kRealm, 96), RDREQ_TIME_SKEW);
  plat_set_clock_offset(0);
  EXPECT_EQ(get_ad_tkt("parley", "host", kRealm, 96), KRB_OK);
}

}  // namespace
}  // namespace parley::test
