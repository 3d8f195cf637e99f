// parley_admind on the PostgreSQL backend: the database module serves it as
// it serves parley_admin and parley_kdc. The KDC on PostgreSQL answers from
// its cache for up to kCacheFreshSeconds, so the new key is seen within
// that, not at the very next request as on SQLite.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "admin_realm.h"
#include "support/postgres.h"

namespace parley::test {
namespace {

TEST(AdmindPostgres, PasswordChangeOnPostgres) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  krb_debug = 0;
  PgDatabase pg(pg_env("PARLEY_PG_PRIMARY"));
  ASSERT_TRUE(pg.ok());
  EnvFixture env;
  // The realm's files as AdminRealm writes them, with no database made.
  AdminRealm files(env, {}, {}, "", false);
  const std::vector<std::string> db = {"--database", pg.conninfo(), "--stash",
                                       env.path("pg.stash")};
  auto admin = [&](std::vector<std::string> args, const std::string &in = {}) {
    args.insert(args.begin(), db.begin(), db.end());
    return run(bin("parley_admin"), args, {.stdin_text = in});
  };
  ASSERT_EQ(admin({"create-realm", kAdminRealm}).status, 0);
  ASSERT_EQ(
      admin({"add", "--password-stdin", "alice"}, "old password 1\n").status,
      0);

  std::vector<std::string> kdc_args = db;
  kdc_args.insert(kdc_args.end(), {"--address", kKdcA, "--port", "0"});
  Process kdc(bin("parley_kdc"), kdc_args);
  const std::uint16_t kdc_port = wait_for_start_port(kdc);
  ASSERT_NE(kdc_port, 0) << kdc.err();
  env.set_service_port("kerberos", "udp", kdc_port);
  std::vector<std::string> admind_args = db;
  admind_args.insert(admind_args.end(), {"--address", kKdcA});
  Process admind(bin("parley_admind"), admind_args);
  ASSERT_NE(admind_started(admind), 0) << admind.err();

  RunResult r = passwd("alice", "old password 1", "new password 2");
  ASSERT_EQ(r.status, 0) << r.err << admind.err();
  // The change is there at once for every reader but the KDC's cache.
  r = admin({"show", "alice"});
  EXPECT_NE(r.out.find("Key version: 2"), std::string::npos) << r.out;
  bool new_works = false;
  for (int i = 0; i < 50 && !new_works; ++i) {
    new_works = login("alice", "new password 2").status == 0;
    if (!new_works) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(new_works) << kdc.err();
  EXPECT_EQ(login("alice", "old password 1").status, 1) << kdc.err();
}

}  // namespace
}  // namespace parley::test
