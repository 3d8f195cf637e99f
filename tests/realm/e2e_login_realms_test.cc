// parley_login for a principal of another realm files the ticket under that
// realm, and at a terminal it says so when it moves on from a KDC that does
// not answer; a refused KDC costs no wait; a missing krb.cnf is named in its
// failure.
#include <gtest/gtest.h>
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
  ASSERT_TRUE(away.start_kdc(files.port())) << away.kdc()->err();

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

TEST(LoginRealms, AtATerminalTheNextKdcIsAnnounced) {
  EnvFixture env;
  RealmFiles files = RealmFiles::write(env, kHome, {"kdc-dead", "kdc-a"});
  LiveRealm home(env, kHome, kKdcA);
  home.create({{"alice", "amber-lantern-1"}});
  ASSERT_TRUE(home.start_kdc(files.port())) << home.kdc()->err();
  // A KDC that says nothing costs one (shortened) wait before the next is
  // asked.
  SilentKdc silent(kDeadKdc, files.port());
  ASSERT_TRUE(silent.bound());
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

// A stopped KDC listed first: the network refuses its port, and the login
// is served by the next KDC without waiting for the first (the transport's
// debug lines say which way each attempt ended).
TEST(LoginRealms, ARefusedKdcCostsNoWait) {
  EnvFixture env;
  RealmFiles files = RealmFiles::write(env, kHome, {"kdc-dead", "kdc-a"});
  LiveRealm home(env, kHome, kKdcA);
  home.create({{"alice", "amber-lantern-1"}});
  ASSERT_TRUE(home.start_kdc(files.port())) << home.kdc()->err();
  RunResult r = login("alice", "amber-lantern-1", {"--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("send_to_kdc: " + std::string(kDeadKdc) +
                       " unreachable, not waiting"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("select failed"), std::string::npos) << r.err;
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
