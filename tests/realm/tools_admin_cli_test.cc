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
#include "support/text.h"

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

TEST(AdminCommandLine, DeleteAsksAtATerminalAndScriptsMustForce) {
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
  // Not at a terminal (a script): no one to ask, so only --force deletes.
  ASSERT_EQ(realm.admin({"add", "--random-key", "svc.c"}).status, 0);
  RunResult r = realm.admin({"delete", "svc.c"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give --force"), std::string::npos) << r.err;
  EXPECT_TRUE(exists("c"));
  r = realm.admin({"delete", "--force", "svc.c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("c"));
}

// A script of subcommands: each line runs in turn on one open database;
// each failure is one line naming its line, and the exit status is the
// first failure's. The line after --password-stdin is a password, whether
// or not its subcommand comes to read it.
TEST(AdminCommandLine, ShellRunsOneSubcommandPerLine) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({});
  const std::string script =
      "add --random-key svc.a\n"                   // 1
      "# a comment, then a blank line\n"           // 2
      "\n"                                         // 3
      "add --random-key svc.a\n"                   // 4: exists
      "add --password-stdin --expires soon bob\n"  // 5: bad date
      "first secret pw\n"                          // 6
      "add --password-stdin bob\n"                 // 7
      "second secret pw\n"                         // 8
      "frobnicate\n"                               // 9
      "delete svc.a\n"                             // 10: no --force
      "add --random-key 'svc.b\n"                  // 11: unended quote
      "show bob\n"                                 // 12
      "exit\n"                                     // 13
      "delete --force svc.a\n";                    // never read
  RunResult r = realm.admin({"shell"}, script);
  EXPECT_EQ(r.status, 1) << r.err;  // line 4's
  EXPECT_EQ(r.out.rfind("Principal svc.a@CLI.REALM added\n"
                        "Principal bob@CLI.REALM added\n"
                        "Principal: bob@CLI.REALM\n",
                        0),
            0u)
      << r.out;
  const std::vector<std::string> lines = {
      "line 4: ", "line 5: ", "line 9: ", "line 10: ", "line 11: "};
  std::size_t at = 0;
  for (const std::string &l : lines) {
    at = r.err.find("parley_admin: " + l, at);
    EXPECT_NE(at, std::string::npos) << l << " in\n" << r.err;
  }
  EXPECT_EQ(count_of(r.err, "\n"), lines.size()) << r.err;
  for (const char *secret : {"first secret pw", "second secret pw"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  kdc::Principal p;
  EXPECT_TRUE(realm.get("svc", "a", p));  // neither line deleted it
  EXPECT_FALSE(realm.get("'svc", "b", p));
  EXPECT_FALSE(realm.get("svc", "b", p));
  des_cblock key, want;
  ASSERT_TRUE(realm.key_of("bob", "", key));
  des_string_to_key("second secret pw", want);
  EXPECT_EQ(std::memcmp(key, want, 8), 0);
}

// At a terminal the shell prompts for each line and a deletion is asked.
TEST(AdminCommandLine, ShellPromptsAtATerminal) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"svc.t"});
  TerminalRun t =
      run_on_terminal(bin("parley_admin"),
                      {"-d", realm.database(), "-s", realm.stash(), "shell"},
                      {{"parley_admin> ", "show svc.t\n"},
                       {"parley_admin> ", "delete svc.t\n"},
                       {"[y/N]", "y\n"},
                       {"parley_admin> ", "exit\n"}});
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_NE(t.screen.find("Principal: svc.t@CLI.REALM"), std::string::npos)
      << t.screen;
  EXPECT_NE(t.screen.find("Principal svc.t@CLI.REALM deleted"),
            std::string::npos)
      << t.screen;
  kdc::Principal p;
  EXPECT_FALSE(realm.get("svc", "t", p));
}

}  // namespace
}  // namespace parley::test
