// The one password rule that every tool setting a password applies.
#include <gtest/gtest.h>

#include <string>

#include "password_policy.h"

namespace {

// Most rows sit in pairs on either side of a limit, so a changed comparison fails one of the two:
// 7 characters are refused and 8 accepted at a minimum of 8.
TEST(PasswordPolicy, RefusesWeakPasswords) {
  struct Case {
    // Name and instance match whole and without regard to case, but current matches exactly:
    // "The-old-one" may replace "the-old-one".
    const char *password, *name, *instance, *current;
    // For krbtgt the larger of this and 20 counts: 19 characters fail with min 8, and 20 fail with
    // min 21.
    std::size_t min;
    const char *refusal;  // a piece of the reason, or "" when accepted
  } cases[] = {
      {"", "alice", "", nullptr, 8, "empty"},
      {"", "alice", "", nullptr, 0, "empty"},  // a minimum of 0 is one
      {nullptr, "alice", "", nullptr, 8, "empty"},
      {"1234567", "alice", "", nullptr, 8, "shorter than 8"},
      {"12345678", "alice", "", nullptr, 8, ""},
      {"12345678901234567890", "krbtgt", "B.ORG", nullptr, 21,
       "shorter than 21"},
      {"1234567890123456789", "krbtgt", "B.ORG", nullptr, 8, "shorter than 20"},
      {"12345678901234567890", "krbtgt", "B.ORG", nullptr, 8, ""},
      {"1234567890123456789", "krbtgtx", "", nullptr, 8, ""},
      {"rumpelstiltskin", "rumpelstiltskin", "", nullptr, 8, "name"},
      {"RumpelStiltskin", "rumpelstiltskin", "", nullptr, 8, "name"},
      {"rumpelstiltski", "rumpelstiltskin", "", nullptr, 8, ""},
      {"workstation7", "host", "WorkStation7", nullptr, 8, "instance"},
      {"workstation", "host", "workstation7", nullptr, 8, ""},
      {"the-old-one", "alice", "", "the-old-one", 8, "current"},
      {"The-old-one", "alice", "", "the-old-one", 8, ""},
      {"a-new-one!", "alice", "", "the-old-one", 8, ""},
  };
  for (const Case &c : cases) {
    const std::string why = kdc::password_refusal(
        c.password, c.name, c.instance, c.current, {c.min});
    // Acceptance needs its own branch: find("") succeeds at 0 in every string, so the search below
    // would pass even for a refused password.
    if (*c.refusal == '\0')
      EXPECT_EQ(why, "") << (c.password ? c.password : "(null)");
    else
      EXPECT_NE(why.find(c.refusal), std::string::npos)
          << (c.password ? c.password : "(null)") << ": " << why;
  }
}

}  // namespace
