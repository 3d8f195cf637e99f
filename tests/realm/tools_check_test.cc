// parley_admin check on a realm that works and on the same realm with the
// mistakes people make: each is one "problem:" line that says what to do,
// and any of them makes the exit status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/text.h"

namespace parley::test {
namespace {

// Runs parley_admin check against realms built in a test environment and searches its output for
// the expected "ok:" and "problem:" lines. The first two tests set up a live realm in a fixed
// order: configuration files, database, extracted keys, then a running KDC, since check compares
// the key table with the database and probes the KDCs. The last two run the bare tool with no
// realm created, so they look at single messages. Each test, and each table case, has its own
// environment.
constexpr char kRealm[] = "CHECK.REALM";

// The services file has no parley-admin entry here, and the status must still be 0: falling back
// to the default port counts as "ok:".
TEST(AdminCheck, AWorkingRealmHasNoProblem) {
  EnvFixture env;
  RealmFiles files = RealmFiles::write(env, kRealm, {"kdc-a"});
  // Written after RealmFiles::write because the KDC's port is known only from its result.
  env.write_services("kerberos " + std::to_string(files.port()) +
                     "/udp\nparley 7001/tcp\n");
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"parley.host"});
  ASSERT_EQ(realm.admin({"srvtab", "parley.host"}).status, 0);
  ASSERT_TRUE(realm.start_kdc(files.port())) << realm.kdc()->err();
  RunResult r = realm.admin({"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("problem:"), std::string::npos) << r.out;
  // The loop's braced list needs one element type, so the plain literals are wrapped in
  // std::string to match the concatenated entries.
  for (const std::string &ok :
       {"ok: krb.cnf is " + env.path("krb.cnf"),
        std::string("ok: the local realm is CHECK.REALM"),
        std::string("KDC kdc-a of realm CHECK.REALM (krb.cnf line 2) at "
                    "127.0.0.1 answers"),
        std::string("ok: service parley/tcp is port 7001"),
        "ok: parley.host@CHECK.REALM version 1 in " + env.path("srvtab") +
            " matches the database"})
    EXPECT_NE(r.out.find(ok), std::string::npos) << ok << "\n" << r.out;
  // The probe of the KDC is an ordinary answered request, no error line in
  // the KDC's log.
  ASSERT_TRUE(realm.kdc()->wait_for_output(
      "AS parley_admin.kerberos@CHECK.REALM krbtgt.CHECK.REALM OK", 5s, true))
      << realm.kdc()->err();
  // Searched only after the wait above has seen the probe's own log line; an earlier look could
  // pass on a log that is still empty.
  EXPECT_EQ(realm.kdc()->err().find("ERROR"), std::string::npos)
      << realm.kdc()->err();
}

TEST(AdminCheck, EachMistakeIsOneProblemWithWhatToDo) {
  EnvFixture env;
  RealmFiles files =
      RealmFiles::write(env, kRealm, {"kdc-a", "kdc-dead", "kdc-nowhere"},
                        "# the KDCs of the realm above\n");
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"parley.a", "parley.b"});
  const std::string old_table = env.path("old.srvtab");
  ASSERT_EQ(realm.admin({"srvtab", "parley.a", "-f", old_table}).status, 0);
  // Goes into the same table as parley.a, which gives the "several instances (a, b)" problem.
  ASSERT_EQ(realm.admin({"srvtab", "parley.b", "-f", old_table}).status, 0);
  // Must follow the extraction: the database moves to version 2 while the table keeps version 1.
  // parley.b is not changed, so its record still matches.
  ASSERT_EQ(realm.admin({"change", "--random-key", "parley.a"}).status, 0);
  ASSERT_EQ(::chmod(old_table.c_str(), 0640), 0);
  // The database opens like this (only writers are refused), so check says.
  ASSERT_EQ(::chmod(realm.database().c_str(), 0644), 0);
  ASSERT_TRUE(realm.start_kdc(files.port())) << realm.kdc()->err();

  RunResult r = realm.admin({"check", "--srvtab", old_table});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string problems[] = {
      "problem: krb.cnf line 5 (\"# the KDCs of the realm above\") is read "
      "as a KDC \"the\" of a realm \"#\"; krb.cnf has no comments: remove "
      "the line",
      "problem: KDC kdc-dead of realm CHECK.REALM (krb.cnf line 3) at "
      "127.0.0.3 does not answer; start parley_kdc there",
      "problem: KDC kdc-nowhere of realm CHECK.REALM (krb.cnf line 4) does "
      "not resolve; add it to",
      "problem: no service parley/tcp",
      "problem: " + realm.database() +
          " has mode 0644, so others can read the sealed keys; chmod 600 " +
          realm.database(),
      "problem: " + old_table +
          " has mode 0640, so others can read the "
          "service keys; chmod 600 " +
          old_table,
      "problem: key table " + old_table +
          " holds keys of several instances of parley (a, b)",
      "problem: parley.a@CHECK.REALM version 1 in " + old_table +
          ", but the database has version 2; extract the key again: "
          "parley_admin srvtab parley.a --file " +
          old_table,
  };
  for (const std::string &p : problems)
    EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
  // The searches above would miss a surplus complaint; the equal count catches it. Eight entries
  // mean exactly eight "problem:" texts, so the running kdc-a adds none.
  EXPECT_EQ(count_of(r.out, "problem:"), std::size(problems)) << r.out;
  EXPECT_NE(r.out.find("ok: parley.b@CHECK.REALM version 1 in " + old_table +
                       " matches the database"),
            std::string::npos)
      << r.out;
}

// The admin server's port: a missing entry is the default port, an entry
// for the wrong protocol is not read.
TEST(AdminCheck, TheAdminServersServiceEntry) {
  const struct {
    const char *services, *says;
  } cases[] = {
      {"",
       "ok: no service parley-admin/tcp: parley_admind and parley_admin "
       "--remote use port 7551\n"},
      {"parley-admin 7600/tcp\n",
       "ok: service parley-admin/tcp is port 7600\n"},
      {"parley-admin 7600/udp\n",
       "problem: service parley-admin is port 7600 for udp only, so "
       "parley_admind and parley_admin --remote use port 7551; make it "
       "\"parley-admin 7600/tcp\"\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.services);
    EnvFixture env;
    env.write_services(std::string("parley 7001/tcp\n") + c.services);
    // Neither KDC nor database exists here, so other checks may fail; the exit status is therefore
    // not tested.
    RunResult r = run(bin("parley_admin"), {"check"});
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // One report per case, whether "ok:" or "problem:". The advice '"parley-admin 7600/tcp"' is
    // not counted, as no "service " stands before it.
    EXPECT_EQ(count_of(r.out, "service parley-admin"), 1u) << r.out;
  }
}

// Without krb.cnf the built-in realm stands in; whatever then fails names
// the path that was looked for.
TEST(AdminCheck, NoKrbCnfNamesThePath) {
  EnvFixture env;
  // Shared by both halves: check prints it on standard output after "problem: ", the other runs on
  // standard error.
  const std::string says = "no krb.cnf at " + env.path("krb.cnf");
  RunResult r = run(bin("parley_admin"), {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("problem: " + says), std::string::npos) << r.out;
  for (const char *tool : {"parley_admin", "parley_kdc"}) {
    // Converted to std::string because == on two char pointers would compare addresses, not text.
    r = run(bin(tool), std::string(tool) == "parley_admin"
                           ? std::vector<std::string>{"list"}
                           : std::vector<std::string>{"--address", "127.0.0.1",
                                                      "--port", "0"});
    EXPECT_EQ(r.status, 1) << tool;
    EXPECT_NE(r.err.find(says), std::string::npos) << tool << ": " << r.err;
  }
}

}  // namespace
}  // namespace parley::test
