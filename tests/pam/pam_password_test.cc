// The module's password change through the real libpam, against a real
// parley_kdc and parley_admind on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admind/admin_realm.h"
#include "pam_harness.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

// Runs password changes through libpam with scripted answers and judges each by the PAM code
// returned, by what was logged or told to the user, and by the principal's key version read back
// from the realm. The fixture starts the servers, puts this host's key in the srvtab and writes
// the service file before each test body runs. Key version 1 means the password was left alone; 2
// means exactly one change went through.
constexpr char kPassword[] = "correct horse";
constexpr char kNewPassword[] = "battery staple";

class PamPasswordTest : public PamFixture {
 protected:
  void SetUp() override {
    PamFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before servers are started.
    if (IsSkipped()) return;
    ASSERT_TRUE(admin_.start()) << admin_.admind()->err();
    // authenticate() depends on this key: without one for this host, the module refuses before it
    // asks for a password.
    RunResult r =
        admin_.realm().admin({"srvtab", host_, "--file", env_.path("srvtab")});
    ASSERT_EQ(r.status, 0) << r.err;
    services_.write_plain("parley", "debug");
  }

  int authenticate(const std::string &password) {
    Conversation conv{{password}};
    Transaction t(services_.dir(), "parley", user_, conv);
    return t.authenticate();
  }

  // Members are built in this order, and both later ones use env_, so it has to stay first.
  EnvFixture env_;
  AdminRealm admin_{env_, {{user_, kPassword}}, {host_}, ""};
  ServiceDir services_{env_.path("pam.d")};
};

TEST_F(PamPasswordTest, ChangesThePasswordThroughTheAdminServer) {
  Conversation conv{{kPassword, kNewPassword, kNewPassword}};
  {
    Transaction t(services_.dir(), "parley", user_, conv);
    ASSERT_EQ(t.chauthtok(), PAM_SUCCESS) << pam_log_text();
  }
  // Current password, new password, retyped password. libpam calls the module twice for one
  // change, a preliminary check and then the update, and neither pass may ask for anything again.
  EXPECT_EQ(conv.prompts, 3);
  EXPECT_EQ(admin_.kvno(user_.c_str(), ""), 2);
  EXPECT_TRUE(pam_reports().empty()) << pam_log_text();
  // The service file sets debug, so this covers the debug lines as well.
  for (const char *pw : {kPassword, kNewPassword})
    EXPECT_EQ(pam_log_text().find(pw), std::string::npos) << pam_log_text();

  EXPECT_EQ(authenticate(kNewPassword), PAM_SUCCESS) << pam_log_text();
  // Accepting the new password is not enough; the old one must have stopped working.
  EXPECT_EQ(authenticate(kPassword), PAM_AUTH_ERR);
}

// Each failure: its code, one log line with the reason, the key unchanged.
TEST_F(PamPasswordTest, FailuresLeaveThePasswordAlone) {
  struct Case {
    const char *what;
    std::vector<std::string> answers;
    int code;
    const char *reason;
  };
  // Each case gets one step further than the one before. In the last, both new entries match, so
  // the refusal comes from the policy and not from the comparison.
  const Case cases[] = {
      {"wrong current password",
       {"not the password", kNewPassword, kNewPassword},
       PAM_AUTH_ERR,
       "wrong password"},
      {"retyped differently",
       {kPassword, kNewPassword, "battery stapler"},
       PAM_AUTHTOK_ERR,
       "differ"},
      {"new password against the policy",
       {kPassword, "short", "short"},
       PAM_AUTHTOK_ERR,
       "password not changed"},
  };
  // The cases share one realm. A change that slipped through would raise the key version and also
  // make kPassword wrong for the cases after it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_pam_log();
    Conversation conv{c.answers};
    {
      Transaction t(services_.dir(), "parley", user_, conv);
      EXPECT_EQ(t.chauthtok(), c.code) << pam_log_text();
    }
    const auto lines = pam_reports();
    ASSERT_EQ(lines.size(), 1u) << pam_log_text();
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos)
        << pam_log_text();
    EXPECT_EQ(admin_.kvno(user_.c_str(), ""), 1);
  }
}

// Weak new passwords: refused by the admin server's password rule, the
// reason shown to the user, the key unchanged.
TEST_F(PamPasswordTest, WeakPasswordsAreRefusedWithTheirReason) {
  // The escape \x01 ends at the s of staple, which is no hex digit; a letter from a to f there
  // would become part of the escape.
  const struct {
    const char *password;
    const char *reason;
  } cases[] = {
      {"12345678", "weak password: "},
      {"password1", "dictionary"},
      {"        ", "weak password: "},
      {"battery\x01staple", "control character"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.password);
    clear_pam_log();
    Conversation conv{{kPassword, c.password, c.password}};
    {
      Transaction t(services_.dir(), "parley", user_, conv);
      EXPECT_EQ(t.chauthtok(), PAM_AUTHTOK_ERR) << pam_log_text();
    }
    ASSERT_EQ(conv.told.size(), 1u) << pam_log_text();
    EXPECT_NE(conv.told[0].find(c.reason), std::string::npos) << conv.told[0];
    EXPECT_EQ(admin_.kvno(user_.c_str(), ""), 1);
  }
  // A long phrase of random words passes.
  Conversation conv{{kPassword, "trellis mongoose ochre vapid 41",
                     "trellis mongoose ochre vapid 41"}};
  // The four refusals left kPassword current, so it still opens this change, the first to move the
  // version from 1 to 2.
  Transaction t(services_.dir(), "parley", user_, conv);
  EXPECT_EQ(t.chauthtok(), PAM_SUCCESS) << pam_log_text();
  EXPECT_EQ(admin_.kvno(user_.c_str(), ""), 2);
}

// The preliminary check finds the admin server gone before anything is
// asked.
TEST_F(PamPasswordTest, SilentAdminServerIsFoundBeforeAsking) {
  admin_.admind()->stop();
  Conversation conv{{kPassword, kNewPassword, kNewPassword}};
  Transaction t(services_.dir(), "parley", user_, conv);
  EXPECT_EQ(t.chauthtok(), PAM_TRY_AGAIN);
  // Three answers are ready, so a count of zero shows that the module never asked.
  EXPECT_EQ(conv.prompts, 0);
  ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
  EXPECT_NE(pam_reports()[0].text.find("does not answer"), std::string::npos)
      << pam_log_text();
}

}  // namespace
}  // namespace parley::test
