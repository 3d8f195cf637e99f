// Where the programs find their database: never a password on the command
// line (every local user reads it in ps and /proc), a location read from a
// private file instead, and the reasons the programs give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "database.h"
#include "e2e_realm.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

TEST(DatabaseLocation, PasswordsAreFoundWhereverLibpqTakesThem) {
  const struct {
    const char *location;
    bool has;
  } cases[] = {
      {"host=db dbname=parley password=secret", true},
      {"password=secret", true},
      {"host=db  password = 'se cret' dbname=x", true},
      {"host=db\tpassword\t=secret", true},
      {"dbname='password=x' host=db", false},  // a value, not a keyword
      {"dbname=pass\\ word host=db", false},
      {"host=db dbname=parley passfile=/etc/parley.pgpass", false},
      {"host=db user=parley service=parley", false},
      {"postgresql://parley:secret@db/parley", true},
      {"postgres://parley:@db/parley", true},
      {"postgresql://db/parley?user=parley&password=secret", true},
      {"postgresql://parley@db/parley?sslmode=require", false},
      {"postgresql://db/parley?passfile=/x", false},
      {"/var/lib/parley/password=1.db", false},  // a file, not a server
      {"./password=x", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kdc::location_has_password(c.location), c.has) << c.location;
}

// Each program refuses a password on its command line, naming the safe
// ways, before it does anything else.
TEST(DatabaseLocation, ProgramsRefuseAPasswordOnTheCommandLine) {
  EnvFixture env;
  const std::string with_password = "host=/nowhere dbname=x password=secret";
  const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
      {"parley_kdc", {"--realm", "R", "--database", with_password}},
      {"parley_admind", {"--realm", "R", "-d", with_password}},
      {"parley_admin", {"-d", with_password, "list"}},
      {"parley_admin",
       {"list", "--database", "postgresql://parley:secret@nowhere/x"}},
  };
  for (const auto &[program, args] : runs) {
    RunResult r = run(bin(program), args);
    EXPECT_EQ(r.status, 2) << program << ": " << r.err;
    for (const char *says :
         {": --database: a password in a connection string on the command "
          "line",
          "~/.pgpass", "service=NAME", "--database-file FILE"})
      EXPECT_NE(r.err.find(says), std::string::npos)
          << program << ": " << r.err;
    EXPECT_EQ(r.err.find(std::string(program) + ": --database"), 0u) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
}

TEST(DatabaseLocation, ReadFromAPrivateFile) {
  EnvFixture env;
  LiveRealm realm(env, "FILE.REALM", kKdcA);
  realm.create({{"alice", "amber-lantern-7"}});
  const std::string file = env.path("location");
  std::ofstream(file) << realm.database() << "\n";
  auto admin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--stash", realm.stash()});
    return run(bin("parley_admin"), args);
  };

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  RunResult r = admin({"--database-file", file, "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.err.find(file +
                 ": file of the database's location open to group or others"),
      std::string::npos)
      << r.err;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  r = admin({"--database-file", file, "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("alice"), std::string::npos) << r.out;
  r = admin({"--database-file", file, "-d", realm.database(), "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("exclude each other"), std::string::npos) << r.err;
  r = admin({"--database-file", env.path("missing"), "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--database-file: " + env.path("missing")),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace parley::test
