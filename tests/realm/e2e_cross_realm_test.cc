// Two realms that trust each other, each with its own parley_kdc, and a
// realm whose first listed KDC is down.
#include <gtest/gtest.h>

#include <string>

#include "e2e_realm.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

constexpr char kHome[] = "HOME.REALM";
constexpr char kAway[] = "AWAY.REALM";

TEST(CrossRealm, HomeUserReachesServiceOfTrustingRealm) {
  krb_debug = 0;
  EnvFixture env;
  RealmFiles files =
      RealmFiles::write(env, kHome, {"kdc-a"}, std::string(kAway) + " kdc-b\n");
  LiveRealm home(env, kHome, kKdcA), away(env, kAway, kKdcB);
  home.create({{"alice", "amber-pw-7"}});
  away.create({}, {"parley.host"});
  // Home makes a random key and hands it over in a file; away imports it.
  const std::string key_file = env.path("trust.key");
  RunResult t = home.admin({"trust", kAway, "--output", key_file});
  ASSERT_EQ(t.status, 0) << t.err;
  t = away.admin({"trust", kHome, "--key-file", key_file});
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_TRUE(home.start_kdc(files.port())) << home.kdc()->err();
  ASSERT_TRUE(away.start_kdc(files.port())) << away.kdc()->err();

  RunResult r = login("alice", "amber-pw-7");
  ASSERT_EQ(r.status, 0) << r.err;
  // Home's KDC gives the cross-realm ticket, away's KDC the service ticket:
  // asked for on the command line, and then there for the library.
  r = run(bin("parley_tickets"),
          {"--get", "parley.host@" + std::string(kAway)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Ticket for parley.host@AWAY.REALM, expires ", 0), 0u)
      << r.out;
  credentials cross{}, service{};
  EXPECT_EQ(krb_get_cred("krbtgt", kAway, kHome, &cross), KRB_OK);
  EXPECT_EQ(krb_get_cred("parley", "host", kAway, &service), KRB_OK);

  ktext authent{};
  ASSERT_EQ(krb_mk_req(&authent, "parley", "host", kAway, 7), KRB_OK);
  std::string srvtab = env.path("away.srvtab");
  ASSERT_EQ(away.admin({"srvtab", "parley.host", "--file", srvtab}).status, 0);
  char instance[NAME_SZ] = "host";
  auth_dat ad{};
  ASSERT_EQ(krb_rd_req(&authent, "parley", instance, 0, &ad, srvtab.c_str()),
            KRB_OK);
  EXPECT_STREQ(ad.pname, "alice");
  EXPECT_STREQ(ad.prealm, kHome);
}

TEST(CrossRealm, WithoutTrustTheCrossRealmTicketIsRefused) {
  krb_debug = 0;
  EnvFixture env;
  RealmFiles files =
      RealmFiles::write(env, kHome, {"kdc-a"}, std::string(kAway) + " kdc-b\n");
  LiveRealm home(env, kHome, kKdcA);
  home.create({{"alice", "amber-pw-7"}});
  ASSERT_TRUE(home.start_kdc(files.port())) << home.kdc()->err();
  ASSERT_EQ(login("alice", "amber-pw-7").status, 0);
  EXPECT_EQ(get_ad_tkt("parley", "host", kAway, 96), KDC_PRINCIPAL_UNKNOWN);
}

}  // namespace
}  // namespace parley::test
