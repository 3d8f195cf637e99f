// The one password rule that every tool setting a password applies, with
// the real libpwquality and its dictionary behind it.
#include <gtest/gtest.h>

#include <string>

#include "password_policy.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

// A phrase no dictionary holds, for the cases that must pass.
constexpr char kStrong[] = "qz7-Vek2-lumo-Fraw";

struct Case {
  const char *password, *name, *instance, *current;
  std::size_t min;
  const char *refusal;  // a piece of the reason, or "" when accepted
};

void expect_cases(const Case *begin, const Case *end) {
  for (const Case *c = begin; c != end; ++c) {
    const std::string why = kdc::password_refusal(
        c->password, c->name, c->instance, c->current, {c->min});
    const char *shown = c->password ? c->password : "(null)";
    if (*c->refusal == '\0')
      EXPECT_EQ(why, "") << shown;
    else
      EXPECT_NE(why.find(c->refusal), std::string::npos)
          << shown << ": " << why;
  }
}

// ETC points at a directory of the test's own, so the site's
// pwquality.conf plays no part unless a test writes one there.
class PasswordPolicy : public ::testing::Test {
 protected:
  EnvFixture env_;
};

TEST_F(PasswordPolicy, RefusesWeakPasswords) {
  const Case cases[] = {
      {"", "alice", "", nullptr, 8, "empty"},
      {"", "alice", "", nullptr, 0, "empty"},  // a minimum of 0 is one
      {nullptr, "alice", "", nullptr, 8, "empty"},
      {"qz7-Vek", "alice", "", nullptr, 8, "shorter than 8"},
      {kStrong, "alice", "", nullptr, 8, ""},
      {"qz7-Vek2-lumo-Fraw-xx", "krbtgt", "B.ORG", nullptr, 22,
       "shorter than 22"},
      {"qz7-Vek2-lumo-Fraw-x", "krbtgt", "B.ORG", nullptr, 8,
       ""},  // 20: enough for a trust key
      {"qz7-Vek2-lumo-Fraw", "krbtgt", "B.ORG", nullptr, 8, "shorter than 20"},
      {kStrong, "krbtgtx", "", nullptr, 8, ""},
      {"rumpelstiltskin", "rumpelstiltskin", "", nullptr, 8, "name"},
      {"RumpelStiltskin", "rumpelstiltskin", "", nullptr, 8, "name"},
      {"Workstation7", "host", "WorkStation7", nullptr, 8, "instance"},
      {"the-old-0ne-Qx", "alice", "", "the-old-0ne-Qx", 8, "current"},
      {"a-new-1ne-Zv!k", "alice", "", "the-old-0ne-Qx", 8, ""},
      // What the quality check finds: each with the library's reason.
      {"12345678", "alice", "", nullptr, 8, "weak password: "},
      {"bobbobbob", "bob", "", nullptr, 8, "weak password: "},
      {"password1", "alice", "", nullptr, 8, "dictionary"},
      {"        ", "alice", "", nullptr, 8, "weak password: "},
      {"Xalice-Vek2-lumo", "alice", "", nullptr, 8, "user name"},
      {kStrong, "alice", "", "QZ7-vEK2-LUMO-fRAW", 8,
       "weak password: "},  // the current one in other letter case
      // Control bytes, whatever else the password is.
      {"qz7-Vek2\n-lumo-Fraw", "alice", "", nullptr, 8, "control character"},
      {"qz7-Vek2\x01-lumo-Fraw", "alice", "", nullptr, 8, "control character"},
      {"\x1b[31mqz7-Vek2-lumo", "alice", "", nullptr, 8, "control character"},
      {"qz7-Vek2-lumo-Fraw\x7f", "alice", "", nullptr, 8, "control character"},
      // A long phrase of random words passes; bytes above ASCII are no
      // control characters.
      {"trellis mongoose ochre vapid 41", "alice", "", nullptr, 8, ""},
      {"\xc3\xa9t\xc3\xa9-Vek2-lumo-Fraw", "alice", "", nullptr, 8, ""},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// The site's settings count, read where ETC says; a file that does not
// parse leaves the rest of the rule in force.
TEST_F(PasswordPolicy, HonoursTheSitesQualitySettings) {
  env_.write_file("pwquality.conf", "minlen = 24\n", 0644);
  const Case longer[] = {
      {kStrong, "alice", "", nullptr, 8, "weak password: "},
      {"qz7-Vek2-lumo-Fraw-Tesk-Ob", "alice", "", nullptr, 8, ""},
  };
  expect_cases(std::begin(longer), std::end(longer));

  env_.write_file("pwquality.conf", "dictcheck = 0\nusercheck = 0\n", 0644);
  const Case looser[] = {
      {"Xalice-Vek2-lumo", "alice", "", nullptr, 8, ""},
      {"password1", "alice", "", nullptr, 8, ""},
      // Ours are not the library's to switch off.
      {"pw", "alice", "", nullptr, 3, "shorter than 3"},
      {"Bobbybob", "bobbybob", "", nullptr, 8, "name"},
      {"qz7-Vek2\t-lumo-Fraw", "alice", "", nullptr, 8, "control character"},
  };
  expect_cases(std::begin(looser), std::end(looser));

  env_.write_file("pwquality.conf", "no such setting here\n", 0644);
  const Case malformed[] = {
      {kStrong, "alice", "", nullptr, 8, ""},
      {"password1", "alice", "", nullptr, 8, "dictionary"},
  };
  expect_cases(std::begin(malformed), std::end(malformed));
}

}  // namespace
}  // namespace parley::test
