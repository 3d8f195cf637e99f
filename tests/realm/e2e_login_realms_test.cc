// parley_login for a principal of another realm files the ticket under that
// realm, and at a terminal it says so when it moves on from a KDC that does
// not answer; a missing krb.cnf is named in its failure.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/terminal.h"

namespace parley::test {
namespace {

constexpr char kHome[] = "HOME.REALM";
constexpr char kAway[] = "AWAY.REALM";

TEST(LoginRealms, ATicketOfAnotherRealmIsFiledUnderIt) {
  krb_debug = 0;
  EnvFixture env;
  RealmFiles files =
      RealmFiles::write(env, kHome, {"kdc-a"}, std::string(kAway) + " kdc-b\n");
  LiveRealm away(env, kAway, kKdcB);
  away.create({{"bob", "bob-password-1"}});
  ASSERT_TRUE(away.start_kdc(files.port)) << away.kdc()->err();

  RunResult r = login("bob@AWAY.REALM", "bob-password-1");
  ASSERT_EQ(r.status, 0) << r.err;
  credentials c{};
  EXPECT_EQ(krb_get_cred("krbtgt", kAway, kAway, &c), KRB_OK);
  EXPECT_STREQ(c.pname, "bob");
  r = run(bin("parley_tickets"), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Principal:   bob@AWAY.REALM\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("krbtgt.AWAY.REALM@AWAY.REALM"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("HOME.REALM"), std::string::npos) << r.out;
  EXPECT_EQ(run(bin("parley_tickets"), {"--check"}).status, 0);
}

// While it lives, the programs run wait 300 ms for a KDC's reply instead of
// 4 s (kdc_wait_cap.c preloaded, after the sanitizer runtime when this
// program has one, which must come first).
class ShortKdcWait {
 public:
  ShortKdcWait() {
    std::string preload;
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *out) {
          if (info->dlpi_name && std::strstr(info->dlpi_name, "/libasan.so"))
            *static_cast<std::string *>(out) = info->dlpi_name;
          return 0;
        },
        &preload);
    if (!preload.empty()) preload += ":";
    ::setenv("LD_PRELOAD", (preload + PARLEY_KDC_WAIT_CAP).c_str(), 1);
    ::setenv("PARLEY_TEST_KDC_WAIT_MS", "300", 1);
  }
  ~ShortKdcWait() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("PARLEY_TEST_KDC_WAIT_MS");
  }
  ShortKdcWait(const ShortKdcWait &) = delete;
  ShortKdcWait &operator=(const ShortKdcWait &) = delete;
};

TEST(LoginRealms, AtATerminalTheNextKdcIsAnnounced) {
  EnvFixture env;
  RealmFiles files = RealmFiles::write(env, kHome, {"kdc-dead", "kdc-a"});
  LiveRealm home(env, kHome, kKdcA);
  home.create({{"alice", "amber-lantern-1"}});
  ASSERT_TRUE(home.start_kdc(files.port)) << home.kdc()->err();
  // The dead KDC costs one full wait before the next is asked.
  const ShortKdcWait short_wait;
  TerminalRun t = run_on_terminal(bin("parley_login"), {"alice"},
                                  {{"Password for", "amber-lantern-1\n"}});
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_NE(t.screen.find("no answer from the KDC kdc-dead; trying kdc-a"),
            std::string::npos)
      << t.screen;
  EXPECT_NE(t.screen.find("Logged in as alice@HOME.REALM"), std::string::npos)
      << t.screen;
  // Not at a terminal: the notice is left out, as scripts want.
  RunResult r = login("alice", "amber-lantern-1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("trying"), std::string::npos) << r.err;
}

TEST(LoginRealms, AMissingKrbCnfIsNamed) {
  EnvFixture env;  // ETC names a directory without krb.cnf
  RunResult r = login("alice", "amber-lantern-1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no krb.cnf at " + env.path("krb.cnf")),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace parley::test
