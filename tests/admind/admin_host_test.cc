// Where the clients look for the admin server: krb.cnf's line whose third
// word is "admin", else the realm's first KDC; a HOST[:PORT] override; the
// port of parley-admin/tcp, else 7551. A missing krb.cnf is named.
#include <gtest/gtest.h>

#include "admin_client.h"
#include "admin_realm.h"
#include "support/env_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

TEST(AdminHost, KrbCnfRule) {
  struct Case {
    const char *cnf, *want;  // want null: no admin server known
  } cases[] = {
      {"R\nR kdc1\nR kdc2 admin\n", "kdc2"},
      {"R\nR kdc1\nR kdc2\n", "kdc1"},
      {"R\nR kdc1 admin\nR kdc2 admin\n", "kdc1"},
      {"R\nOTHER kdcx admin\nR kdc1\n", "kdc1"},
      {"R\nR kdc0\nR kdc1 administrator\n", "kdc0"},
      {"R\n  R\tkdc3   admin  extra\n", "kdc3"},
      {"R\nOTHER kdcx admin\n", nullptr},
  };
  for (const Case &c : cases) {
    EnvFixture env;
    env.write_krb_cnf(c.cnf);
    env.write_services("");
    admind::ServerAddress where;
    const admind::ClientResult r = admind::find_admin_server("R", {}, where);
    if (!c.want) {
      EXPECT_EQ(r.error, admind::ClientError::server_unreachable) << c.cnf;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.cnf << r.reason;
    EXPECT_EQ(where.host, c.want) << c.cnf;
    EXPECT_EQ(where.port, admind::kDefaultPort) << c.cnf;
  }
}

TEST(AdminHost, OverrideAndPort) {
  EnvFixture env;
  env.write_krb_cnf("R\nR kdc1 admin\n");
  env.write_services("parley-admin 7600/tcp\n");
  admind::ServerAddress where;
  ASSERT_TRUE(admind::find_admin_server("R", {}, where).ok());
  EXPECT_EQ(where.host, "kdc1");
  EXPECT_EQ(where.port, 7600);
  ASSERT_TRUE(admind::find_admin_server("R", "other", where).ok());
  EXPECT_EQ(where.host, "other");
  EXPECT_EQ(where.port, 7600);
  ASSERT_TRUE(admind::find_admin_server("R", "other:99", where).ok());
  EXPECT_EQ(where.host, "other");
  EXPECT_EQ(where.port, 99);
  for (const char *bad : {":99", "other:", "other:0", "other:70000", "other:x"})
    EXPECT_FALSE(admind::find_admin_server("R", bad, where).ok()) << bad;
}

// Without krb.cnf the clients fall back on the built-in realm and KDC, which
// do not answer; the failure says where krb.cnf was looked for.
TEST(AdminHost, AMissingKrbCnfIsNamed) {
  EnvFixture env;  // ETC names a directory without krb.cnf
  const std::string says = "no krb.cnf at " + env.path("krb.cnf");
  RunResult r = passwd("alice", "old amber lantern", "new amber lantern");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  r = run(bin("parley_admin"),
          {"--principal", "root.admin", "--admin-password-stdin", "--remote",
           "list"},
          {.stdin_text = "steady chief lantern\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

}  // namespace
}  // namespace parley::test
