// parley_admin as a process: the realm's principals, the key table it
// writes, and the files it must not write through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "database.h"
#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/text.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "LAB.REALM";

TEST(Admin, KeepsPrincipalsAndNeverShowsKeys) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({{"alice", "first-pass-1"}}, {"parley.host"});

  RunResult r =
      realm.admin({"add", "--password-stdin", "alice"}, "second-pass-2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;

  des_cblock before, after;
  ASSERT_TRUE(realm.key_of("alice", "", before));
  // A line ending from another system is not part of the password.
  r = realm.admin({"change", "--password-stdin", "alice"}, "second-pass-2\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(realm.key_of("alice", "", after));
  EXPECT_NE(std::memcmp(before, after, 8), 0);
  des_cblock expect;
  des_string_to_key("second-pass-2", expect);
  EXPECT_EQ(std::memcmp(after, expect, 8), 0);

  r = realm.admin({"change", "--max-life", "12", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = realm.admin({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // alice: key version 2 after the new password, 12 units = 1 hour.
  EXPECT_NE(r.out.find("alice"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2     1h00m"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("krbtgt.LAB.REALM"), std::string::npos);
  EXPECT_NE(r.out.find("parley.host"), std::string::npos);
  // No key in any form: neither raw bytes nor hexadecimal.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", after[i]);
  EXPECT_EQ(r.out.find(std::string(reinterpret_cast<char *>(after), 8)),
            std::string::npos);
  EXPECT_EQ(r.out.find(hex), std::string::npos);

  EXPECT_EQ(realm.admin({"delete", "-f", "alice"}).status, 0);
  r = realm.admin({"delete", "-f", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown principal"), std::string::npos) << r.err;
  EXPECT_EQ(
      realm.admin({"delete", "-f", std::string("krbtgt.") + kRealm}).status, 1);
}

// create-realm --admin makes the first administrator in the same step: its
// principal with the password given, and the ACL line with every right.
// What would fail it (a weak password, an ACL file others may write) is
// found before the realm exists.
TEST(Admin, CreateRealmMakesItsFirstAdministrator) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  const std::string acl = env.path("admind.acl");
  auto create = [&](const std::string &password) {
    return realm.admin({"create-realm", kRealm, "--admin", "root", "--acl", acl,
                        "--password-stdin"},
                       password + "\n");
  };

  RunResult r = create("short");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("root.admin@LAB.REALM: password shorter"),
            std::string::npos)
      << r.err;
  env.write_file("admind.acl", "# rights");  // its last line unended
  ASSERT_EQ(::chmod(acl.c_str(), 0666), 0);
  r = create("a long enough password");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(acl), std::string::npos) << r.err;
  EXPECT_NE(::access(realm.database().c_str(), F_OK), 0) << "realm made";

  ASSERT_EQ(::chmod(acl.c_str(), 0644), 0);
  r = create("a long enough password");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Principal root.admin@LAB.REALM added"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(file_text(acl), "# rights\nroot.admin all\n");
  des_cblock key, want;
  ASSERT_TRUE(realm.key_of("root", "admin", key));
  des_string_to_key("a long enough password", want);
  EXPECT_EQ(std::memcmp(key, want, 8), 0);

  // A new ACL file is made readable by the server's user, writable by no
  // one else.
  LiveRealm other(env, "OTHER.REALM", kKdcB);
  const std::string fresh = env.path("fresh.acl");
  r = other.admin({"create-realm", "OTHER.REALM", "--admin", "ops", "--acl",
                   fresh, "--password-stdin"},
                  "another long password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(fresh), "ops.admin all\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Admin, MisuseAndBadInputExitTwoOrOne) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({});
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int status;
  } cases[] = {
      {{}, "", 2},                                           // no command
      {{"frobnicate"}, "", 2},                               // unknown command
      {{"add"}, "", 2},                                      // no principal
      {{"add", "--max-life", "300", "bob"}, "", 2},          // out of range
      {{"add", "--max-life", "1d", "bob"}, "", 2},           // above 21h15m
      {{"add", "--password-stdin", "bob@OTHER"}, "x\n", 1},  // other realm
      {{"add", "--password-stdin", ".x"}, "x\n", 1},         // empty name
      {{"add", "--password-stdin", "bob"}, "\n", 1},         // empty password
      {{"add", "--password-stdin", "bob"}, std::string(256, 'p') + "\n", 1},
      {{"add", "--password-stdin", "bob", "--expires", "tomorrow"}, "x\n", 2},
      {{"create-realm", kRealm}, "", 1},  // already there
  };
  for (const Case &c : cases) {
    RunResult r = realm.admin(c.args, c.stdin_text);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(run(bin("parley_admin"), {"--version"}).status, 0);

  // A duration is rounded up to whole 5-minute units.
  RunResult r =
      realm.admin({"add", "--random-key", "--max-life", "89m", "svc.l"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = realm.admin({"show", "svc.l"});
  EXPECT_NE(r.out.find("1h30m"), std::string::npos) << r.out;
  // A dump that is not there is named as such, not as a realm to create.
  r = run(bin("parley_admin"), {"-d", env.path("new.db"), "-s", realm.stash(),
                                "load", env.path("no-such.dump")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no-such.dump: no such dump file"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("create-realm"), std::string::npos) << r.err;
}

// The password rules hold at add and change; --min-password-length moves
// the minimum, which the quality check never lets go below 6 characters.
TEST(Admin, RefusesPasswordsThePolicyRefuses) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({{"alice", "first-pass-1"}});
  struct Case {
    std::vector<std::string> args;
    std::string password;
    int status;
    const char *says;
  } cases[] = {
      {{"add", "bob"}, "seven77", 1, "shorter than 8"},
      {{"add", "bob.Admin"}, "admin", 1, "shorter than 8"},
      {{"add", "bob.Admin", "--min-password-length", "4"},
       "admin",
       1,
       "instance"},
      {{"add", "bobbybobby"}, "BobbyBobby", 1, "name"},
      // A ticket-granting key from a password, by any command: 20 at least.
      {{"add", "krbtgt.FAR.REALM"},
       "nineteen-characters",
       1,
       "shorter than 20"},
      {{"change", "krbtgt.LAB.REALM"},
       "nineteen-characters",
       1,
       "shorter than 20"},
      {{"change", "alice"}, "short", 1, "shorter than 8"},
      {{"change", "alice", "--min-password-length", "12"},
       "eleven-char",
       1,
       "shorter than 12"},
      {{"add", "carol", "--min-password-length", "0"}, "", 2, ""},
      {{"add", "bob", "--min-password-length", "5"},
       "five5",
       1,
       "shorter than 6"},
      {{"add", "bob", "--min-password-length", "6"}, "Vek2lu", 0, ""},
      // The quality check's verdicts, with its reasons.
      {{"change", "alice"}, "12345678", 1, "weak password: "},
      {{"change", "alice"}, "password1", 1, "dictionary"},
      {{"change", "alice"}, "        ", 1, "weak password: "},
      {{"add", "bob.x"}, "bobbobbob", 1, "weak password: "},
      {{"change", "alice"}, "Vek2lumo", 1, "control character"},
      {{"change", "alice"}, "Vek2lumo", 0, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--password-stdin");
    RunResult r = realm.admin(args, c.password + "\n");
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  des_cblock key, expect;
  ASSERT_TRUE(realm.key_of("alice", "", key));
  des_string_to_key("Vek2lumo", expect);
  EXPECT_EQ(std::memcmp(key, expect, 8), 0);
  EXPECT_FALSE(realm.key_of("bobbybobby", "", key));
}

// Whether a principal may be a service follows how its key is made, unless
// the administrator says otherwise; krbtgt.* always may.
TEST(Admin, ServiceFlagFollowsTheKeyUnlessSaid) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({{"alice", "first-pass-1"}}, {"parley.host"});
  auto may_serve = [&](const char *name, const char *instance) {
    kdc::Principal p;
    EXPECT_TRUE(realm.get(name, instance, p)) << name;
    return (p.attributes & kdc::kAttrNotService) == 0;
  };
  EXPECT_FALSE(may_serve("alice", ""));
  EXPECT_TRUE(may_serve("parley", "host"));
  EXPECT_TRUE(may_serve("krbtgt", kRealm));

  const std::string pw = "service-password\n";
  ASSERT_EQ(realm.admin({"add", "--password-stdin", "--service", "rcmd.h"}, pw)
                .status,
            0);
  EXPECT_TRUE(may_serve("rcmd", "h"));
  struct Step {
    std::vector<std::string> args;
    bool may_serve;
  } steps[] = {
      {{"change", "alice", "--service"}, true},  // attributes only
      {{"change", "alice", "--max-life", "10"}, true},
      {{"change", "alice", "--password-stdin"}, false},  // a password again
      {{"change", "alice", "--random-key"}, true},
      {{"change", "alice", "--no-service"}, false},
      {{"change", "alice", "--password-stdin", "--service"}, true},
  };
  for (const Step &s : steps) {
    RunResult r = realm.admin(s.args, pw);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(s.args) << r.err;
    EXPECT_EQ(may_serve("alice", ""), s.may_serve)
        << ::testing::PrintToString(s.args);
  }
  kdc::Principal alice;
  ASSERT_TRUE(realm.get("alice", "", alice));
  EXPECT_EQ(alice.max_life, 10);
  EXPECT_EQ(
      realm.admin({"change", std::string("krbtgt.") + kRealm, "--no-service"})
          .status,
      1);
  EXPECT_EQ(
      realm.admin({"change", "alice", "--service", "--no-service"}).status, 2);
}

// A trust: a random key handed over in a 0600 file that only the realm it
// names imports; a key from a password only when the password is long.
TEST(Admin, TrustKeyIsRandomAndTravelsInAPrivateFile) {
  EnvFixture env;
  LiveRealm a(env, "A.REALM", kKdcA), b(env, "B.REALM", kKdcB),
      c(env, "C.REALM", kKdcB);
  a.create({});
  b.create({});
  c.create({});
  const std::string file = env.path("a-b.key");
  RunResult r = a.admin({"trust", "B.REALM", "--output", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--key-file"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  des_cblock made;
  ASSERT_TRUE(a.key_of("krbtgt", "B.REALM", made));
  EXPECT_EQ(file_text(file),
            std::string("krbtgt\0B.REALM\0A.REALM\0\x01", 24) +
                std::string(reinterpret_cast<char *>(made), 8));
  // Never over an existing file, and then the database is left as it was.
  r = a.admin({"trust", "B.REALM", "--output", file});
  EXPECT_EQ(r.status, 1);
  des_cblock still;
  ASSERT_TRUE(a.key_of("krbtgt", "B.REALM", still));
  EXPECT_EQ(std::memcmp(made, still, 8), 0);

  // Only B imports a key A made for B.
  r = c.admin({"trust", "A.REALM", "--key-file", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not of A.REALM for C.REALM"), std::string::npos)
      << r.err;
  r = b.admin({"trust", "OTHER.REALM", "--key-file", file});
  EXPECT_EQ(r.status, 1);
  // Files that are not a private trust key file are refused.
  // Any one bit of the group's or others' is enough.
  std::vector<std::string> loose;
  for (const mode_t mode : {0640, 0620, 0610, 0604, 0602, 0601}) {
    std::string name = "loose";
    name += std::to_string(mode);
    name += ".key";
    loose.push_back(env.write_file(name, file_text(file)));
    ASSERT_EQ(::chmod(loose.back().c_str(), mode), 0);
  }
  const std::string link = env.path("link.key");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string cut =
      env.write_file("cut.key", file_text(file).substr(0, 30));
  ASSERT_EQ(::chmod(cut.c_str(), 0600), 0);
  // A key table's record of another service, naming the same realms.
  const std::string other = env.write_file(
      "rcmd.key", std::string("rcmd\0B.REALM\0A.REALM\0\x01", 22) +
                      std::string(reinterpret_cast<char *>(made), 8));
  const struct {
    std::string path;
    const char *why;
  } bad_files[] = {
      {loose[0], "key file open to group or others"},
      {loose[1], "key file open to group or others"},
      {loose[2], "key file open to group or others"},
      {loose[3], "key file open to group or others"},
      {loose[4], "key file open to group or others"},
      {loose[5], "key file open to group or others"},
      {link, "not a regular file"},
      {cut, "not a trust key file"},
      {other, "not a trust key file"},
      {env.path("missing.key"), "No such file or directory"},
  };
  for (const auto &bad : bad_files) {
    r = b.admin({"trust", "A.REALM", "--key-file", bad.path});
    EXPECT_EQ(r.status, 1) << bad.path;
    EXPECT_NE(r.err.find(bad.path + ": " + bad.why), std::string::npos)
        << r.err;
    EXPECT_FALSE(b.key_of("krbtgt", "A.REALM", still)) << bad.path;
  }
  r = b.admin({"trust", "A.REALM", "--key-file", file});
  ASSERT_EQ(r.status, 0) << r.err;
  kdc::Principal imported;
  ASSERT_TRUE(b.get("krbtgt", "A.REALM", imported));
  EXPECT_EQ(std::memcmp(imported.key, made, 8), 0);
  EXPECT_EQ(imported.kvno, 1);
  EXPECT_EQ(imported.attributes & kdc::kAttrNotService, 0u);
  EXPECT_EQ(
      b.admin({"trust", "A.REALM", "--key-file", file, "--password"}).status,
      2);

  // From a password: 20 characters at least; both sides then agree.
  const std::string nineteen = "nineteen-characters";
  ASSERT_EQ(nineteen.size(), 19u);
  r = a.admin({"trust", "C.REALM", "--password-stdin"}, nineteen + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("shorter than 20"), std::string::npos) << r.err;
  EXPECT_FALSE(a.key_of("krbtgt", "C.REALM", still));
  ASSERT_EQ(a.admin({"trust", "C.REALM", "--password-stdin"}, nineteen + "!\n")
                .status,
            0);
  ASSERT_EQ(c.admin({"trust", "A.REALM", "--password-stdin"}, nineteen + "!\n")
                .status,
            0);
  des_cblock ka, kc;
  ASSERT_TRUE(a.key_of("krbtgt", "C.REALM", ka));
  ASSERT_TRUE(c.key_of("krbtgt", "A.REALM", kc));
  EXPECT_EQ(std::memcmp(ka, kc, 8), 0);
}

TEST(Admin, SrvtabRecordsAreTheKeyTableLayout) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"parley.host", "rcmd.host"});
  const std::string path = env.path("srvtab");

  ASSERT_EQ(realm.admin({"srvtab", "parley.host", "--file", path}).status, 0);
  ASSERT_EQ(realm.admin({"srvtab", "rcmd.host", "--file", path}).status, 0);
  des_cblock k1, k2;
  ASSERT_TRUE(realm.key_of("parley", "host", k1));
  ASSERT_TRUE(realm.key_of("rcmd", "host", k2));
  const std::string expect = std::string("parley\0host\0LAB.REALM\0\x01", 23) +
                             std::string(reinterpret_cast<char *>(k1), 8) +
                             std::string("rcmd\0host\0LAB.REALM\0\x01", 21) +
                             std::string(reinterpret_cast<char *>(k2), 8);
  EXPECT_EQ(file_text(path), expect);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The library's reader finds both keys; the default path is $ETC/srvtab.
  char inst[NAME_SZ] = "*";
  char key[8];
  ASSERT_EQ(read_service_key("rcmd", inst, kRealm, 0, path.c_str(), key), 0);
  EXPECT_EQ(std::memcmp(key, k2, 8), 0);
  RunResult r = realm.admin({"srvtab", "parley.host"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(env.path("srvtab")).size(), expect.size() + 31);
}

TEST(Admin, SrvtabWritesThroughNoLinkAndNoForeignFile) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"parley.host"});
  const std::string link = env.path("srvtab.link");
  const std::string target = env.path("target");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  RunResult r = realm.admin({"srvtab", "parley.host", "--file", link});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "followed the link";

  r = realm.admin({"srvtab", "nobody", "--file", env.path("t2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown principal"), std::string::npos) << r.err;
  EXPECT_NE(::access(env.path("t2").c_str(), F_OK), 0);

  // A key is not written into a table that anyone but its owner can read
  // or write: its group as much as everyone.
  for (const mode_t mode : {0644, 0640, 0620, 0610, 0604, 0602, 0601}) {
    SCOPED_TRACE(mode);
    const std::string loose = env.write_file("loose", "");
    ASSERT_EQ(::chmod(loose.c_str(), mode), 0);
    r = realm.admin({"srvtab", "parley.host", "--file", loose});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
    EXPECT_EQ(file_text(loose), "");
  }

  if (::geteuid() == 0) {
    const std::string foreign = env.write_file("foreign", "");
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    r = realm.admin({"srvtab", "parley.host", "--file", foreign});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not yours"), std::string::npos) << r.err;
    EXPECT_EQ(file_text(foreign), "");
  }
}

}  // namespace
}  // namespace parley::test
