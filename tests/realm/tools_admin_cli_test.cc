// parley_admin's command line as people type it: options on either side of
// the subcommand, an unknown subcommand named, one length rule for names
// with the ticket file, a warning for an expiry already past, JSON for
// scripts, and a question before a delete at a terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/terminal.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "CLI.REALM";

RunResult admin_raw(const std::vector<std::string> &args) {
  return run(bin("parley_admin"), args);
}

TEST(AdminCommandLine, OptionsAnywhereAndCommandsNamed) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({});
  const std::string db = realm.database(), stash = realm.stash();
  const std::string name18(18, 'n'), name19(19, 'n');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // in standard output or error
  } cases[] = {
      {{"list", "--database", db, "--stash", stash}, 0, "krbtgt.CLI.REALM"},
      {{"-d", db, "list", "-s", stash}, 0, "krbtgt.CLI.REALM"},
      {{"--database", db, "frobnicate"},
       2,
       "unknown command frobnicate (the commands: create-realm, add,"},
      {{"frobnicate", "--database", db}, 2, "unknown command frobnicate"},
      // --remote's host is optional: an option after it is not its host,
      // and the word after that is that option's value, not a command.
      {{"--remote", "--principal", "root.admin", "list", "-d", db},
       2,
       "no --database or --stash"},
      {{"-d", db, "-s", stash, "add", "--random-key", name18}, 0, "added"},
      {{"-d", db, "-s", stash, "add", "--random-key", name19},
       1,
       "at most 18 characters"},
      {{"-d", db, "-s", stash, "add", "--random-key", "svc." + name19},
       1,
       "at most 18 characters"},
      {{"-d", db, "-s", stash, "add", "--random-key", "--expires", "2001-02-03",
        "gone"},
       0,
       "warning: 2001-02-03 is in the past"},
      {{"-d", db, "-s", stash, "change", "--expires", "2001-02-03", "gone"},
       0,
       "warning: 2001-02-03 is in the past"},
      {{"-d", db, "-s", stash, "change", "--expires", "2037-01-01", "gone"},
       0,
       "changed"},
      {{"-d", env.path("x.db"), "-s", env.path("x.stash"), "create-realm",
        name19},
       1,
       "at most 18 characters"},
      {{"-d", db, "-s", stash, "trust", name19, "--output",
        env.path("t19.key")},
       1,
       "at most 18 characters"},
      {{"-d", db, "-s", stash, "trust", name18, "--output",
        env.path("t18.key")},
       0,
       "trusts realm " + name18},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = admin_raw(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
        << r.out << r.err;
  }
  kdc::Principal p;
  EXPECT_FALSE(realm.get("krbtgt", name19.c_str(), p));
  // The later change's expiry is in the future: no warning then.
  RunResult r = realm.admin({"change", "--expires", "2037-01-02", "gone"});
  EXPECT_EQ(r.err, "");

  // A database of a realm too long for the ticket file (made before the
  // rule) trusts no other realm: its own name is in the trust's tickets.
  std::unique_ptr<kdc::Database> long_db;
  ASSERT_EQ(kdc::Database::create(env.path("long.db"), env.path("long.stash"),
                                  name19.c_str(), long_db),
            kdc::DbStatus::ok);
  long_db.reset();
  r = admin_raw({"-d", env.path("long.db"), "-s", env.path("long.stash"),
                 "trust", kRealm, "--output", env.path("long.key")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(name19 + ": a realm name has at most 18 characters"),
            std::string::npos)
      << r.err;
}

TEST(AdminCommandLine, ListAsJson) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({{"alice", "amber-lantern-1"}});
  ASSERT_EQ(
      realm.admin({"change", "--max-life", "12", "--expires", "never", "alice"})
          .status,
      0);
  RunResult r = realm.admin({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"realm\": \"CLI.REALM\", \"principals\": [\n"
            "  {\"name\": \"alice\", \"instance\": \"\", \"kvno\": 1, "
            "\"max_life\": 12, \"expires\": null, \"service\": false},\n"
            "  {\"name\": \"krbtgt\", \"instance\": \"CLI.REALM\", \"kvno\": "
            "1, \"max_life\": 255, \"expires\": null, \"service\": true},\n"
            "  {\"name\": \"parley_admin\", \"instance\": \"kerberos\", "
            "\"kvno\": 1, \"max_life\": 255, \"expires\": null, \"service\": "
            "true}\n]}\n");
}

TerminalRun on_terminal(const std::vector<std::string> &args,
                        const std::string &answer) {
  return run_on_terminal(bin("parley_admin"), args, {{"[y/N]", answer}});
}

TEST(AdminCommandLine, DeleteAsksAtATerminal) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"svc.a", "svc.b"});
  const std::vector<std::string> db = {"-d", realm.database(), "-s",
                                       realm.stash()};
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), db.begin(), db.end());
    return more;
  };
  auto exists = [&](const char *instance) {
    kdc::Principal p;
    return realm.get("svc", instance, p);
  };

  TerminalRun t = on_terminal(args({"delete", "svc.a"}), "n\n");
  EXPECT_EQ(t.status, 1) << t.screen;
  EXPECT_NE(t.screen.find("Delete svc.a@CLI.REALM"), std::string::npos)
      << t.screen;
  EXPECT_TRUE(exists("a"));
  t = on_terminal(args({"delete", "svc.a"}), "y\n");
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_FALSE(exists("a"));
  t = on_terminal(args({"delete", "--force", "svc.b"}), "n\n");
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_EQ(t.screen.find("[y/N]"), std::string::npos) << t.screen;
  EXPECT_FALSE(exists("b"));
  // Not at a terminal (a script): no question.
  ASSERT_EQ(realm.admin({"add", "--random-key", "svc.c"}).status, 0);
  RunResult r = realm.admin({"delete", "svc.c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("c"));
}

}  // namespace
}  // namespace parley::test
