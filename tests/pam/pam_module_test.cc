// pam_parley.so through the real libpam: service files in a throw-away
// directory (pam_start_confdir), a real parley_kdc on loopback, and the
// account this test runs as for the user, with a principal of that name.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_realm.h"
#include "pam_harness.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "LAB.REALM";
constexpr char kPassword[] = "correct horse";
constexpr char kImpostorPassword[] = "the impostor's own";

class PamTest : public PamFixture {
 protected:
  void SetUp() override {
    PamFixture::SetUp();
    if (IsSkipped()) return;
    files_ = RealmFiles::write(env_, kRealm, {"kdc-a"});
    realm_.create({{user_, kPassword}}, {host_});
    RunResult r =
        realm_.admin({"srvtab", host_, "--file", env_.path("srvtab")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(realm_.start_kdc(files_.port())) << realm_.kdc()->err();
  }

  void service(const std::string &name, const std::string &lines) const {
    services_.write(name, lines);
  }
  void plain_service(const std::string &options = "debug") const {
    services_.write_plain("parley", options);
  }

  // One authentication through the plain service with `options`.
  int authenticate_with(const std::string &options,
                        const std::string &password) {
    plain_service(options);
    Conversation conv{{password}};
    Transaction t(confdir_, "parley", user_, conv);
    return t.authenticate();
  }

  bool ticket_file_exists() const {
    struct stat st;
    return ::lstat(env_.ticket_file().c_str(), &st) == 0;
  }

  EnvFixture env_;
  RealmFiles files_{};
  LiveRealm realm_{env_, kRealm, kKdcA};
  ServiceDir services_{env_.path("pam.d")};
  const std::string &confdir_ = services_.dir();
};

TEST_F(PamTest, GoodPasswordGivesTheUserTicketsUntilTheSessionCloses) {
  plain_service();
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  ASSERT_TRUE(t.started());
  ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
  EXPECT_EQ(conv.prompts, 1);
  EXPECT_EQ(t.acct_mgmt(), PAM_SUCCESS) << pam_log_text();
  ASSERT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_SUCCESS) << pam_log_text();
  ASSERT_EQ(t.open_session(), PAM_SUCCESS) << pam_log_text();

  struct stat st;
  ASSERT_EQ(::lstat(env_.ticket_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file holds a real ticket-granting ticket: the KDC honours it.
  credentials tgt{};
  ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &tgt), KRB_OK);
  EXPECT_EQ(user_, tgt.pname);
  EXPECT_STREQ(tgt.pinst, "");
  const std::string inst = host_.substr(5);
  EXPECT_EQ(get_ad_tkt("host", inst.c_str(), kRealm, 96), KRB_OK);

  ASSERT_EQ(t.close_session(), PAM_SUCCESS) << pam_log_text();
  EXPECT_FALSE(ticket_file_exists());
  EXPECT_TRUE(pam_reports().empty()) << pam_log_text();
}

// Establishing the credentials (a login) and reinitialising them (a screen
// locker's unlock) both replace the user's ticket file, a stale one included,
// with the new tickets; deleting them removes it.
TEST_F(PamTest, SetcredWritesTheTicketFileAndDeleteRemovesIt) {
  plain_service();
  struct Case {
    const char *what;
    int flag;
  };
  const Case cases[] = {
      {"establish", PAM_ESTABLISH_CRED},
      {"reinitialize", PAM_REINITIALIZE_CRED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = env_.ticket_file();
    ::unlink(path.c_str());
    std::ofstream(path) << "stale";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
    ASSERT_EQ(t.setcred(c.flag), PAM_SUCCESS) << pam_log_text();
    credentials tgt{};
    ASSERT_EQ(krb_get_cred("krbtgt", kRealm, kRealm, &tgt), KRB_OK);
    EXPECT_EQ(user_, tgt.pname);
    ASSERT_EQ(t.setcred(PAM_DELETE_CRED), PAM_SUCCESS) << pam_log_text();
    EXPECT_FALSE(ticket_file_exists());
  }
}

// A link or another user's file at the ticket file's name is left alone:
// the tickets are not written through it, nor over it.
TEST_F(PamTest, NeverWritesThroughALinkOrIntoAnothersFile) {
  plain_service();
  const std::string victim = env_.write_file("victim", "precious");
  struct Planted {
    const char *what;
    bool (*plant)(const std::string &path, const std::string &victim);
    const char *left;  // what reading the name must still give
  };
  const Planted cases[] = {
      {"symbolic link",
       [](const std::string &path, const std::string &target) {
         return ::symlink(target.c_str(), path.c_str()) == 0;
       },
       "precious"},
      {"another user's file",
       [](const std::string &path, const std::string &) {
         if (::getuid() != 0) return false;  // only root can give one away
         std::ofstream(path) << "theirs";
         return ::chown(path.c_str(), 65534, 65534) == 0;
       },
       "theirs"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = env_.ticket_file();
    ::unlink(path.c_str());
    if (!c.plant(path, victim)) continue;
    clear_pam_log();
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
    EXPECT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_CRED_ERR);
    ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
    EXPECT_NE(pam_reports()[0].text.find("not yours"), std::string::npos)
        << pam_log_text();
    // The person logging in reads it too, not only the log.
    ASSERT_EQ(conv.told.size(), 1u);
    EXPECT_EQ(
        conv.told[0].rfind("cannot write the ticket file in " + path + ": ", 0),
        0u)
        << conv.told[0];
    EXPECT_NE(conv.told[0].find("not yours"), std::string::npos)
        << conv.told[0];
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.left);
    ::unlink(path.c_str());
  }
}

// Each failure: its code, one line with its reason, and never the password,
// also with debug on. The line carries only its level: libpam adds the
// facility (authpriv) to whatever it is given.
TEST_F(PamTest, FailuresGiveTheirCodeAndOneLogLine) {
  // An account of this machine with no principal in the realm.
  const std::string other = user_ == "root" ? "nobody" : "root";
  plain_service();
  struct Case {
    const char *what;
    std::string user;
    std::string password;
    int code;
    const char *reason;
  };
  const Case cases[] = {
      {"wrong password", user_, "not the password", PAM_AUTH_ERR,
       "wrong password"},
      {"empty password", user_, "", PAM_AUTH_ERR, "empty password"},
      {"no principal for the account", other, kPassword, PAM_USER_UNKNOWN,
       "unknown principal"},
      {"no such account", "parley-no-such-account", kPassword, PAM_USER_UNKNOWN,
       "no such account"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user == other && !::getpwnam(other.c_str())) continue;
    clear_pam_log();
    Conversation conv{{c.password}};
    Transaction t(confdir_, "parley", c.user, conv);
    ASSERT_TRUE(t.started());
    EXPECT_EQ(t.authenticate(), c.code) << pam_log_text();
    const auto lines = pam_reports();
    ASSERT_EQ(lines.size(), 1u) << pam_log_text();
    EXPECT_EQ(lines[0].priority & LOG_FACMASK, 0);
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos)
        << pam_log_text();
    if (!c.password.empty()) {
      EXPECT_EQ(pam_log_text().find(c.password), std::string::npos)
          << pam_log_text();
    }
    // A name that is no account may be a password typed as a name.
    if (!::getpwnam(c.user.c_str())) {
      EXPECT_EQ(pam_log_text().find(c.user), std::string::npos)
          << pam_log_text();
    }
  }
}

TEST_F(PamTest, ExpiredPrincipalIsRefusedAndItsAccountExpired) {
  plain_service();
  {
    // Without an auth of its own, account asks the KDC.
    Conversation conv;
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.acct_mgmt(), PAM_SUCCESS) << pam_log_text();
  }
  RunResult r = realm_.admin({"change", user_, "--expires", "2000-01-01"});
  ASSERT_EQ(r.status, 0) << r.err;

  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_AUTH_ERR);
  EXPECT_NE(pam_log_text().find("principal expired"), std::string::npos)
      << pam_log_text();
  clear_pam_log();
  EXPECT_EQ(t.acct_mgmt(), PAM_ACCT_EXPIRED);
  EXPECT_EQ(pam_reports().size(), 1u) << pam_log_text();
}

// A stopped KDC: the network refuses its port, so no attempt waits.
TEST_F(PamTest, StoppedKdcMakesTheRealmUnavailable) {
  plain_service();
  realm_.kdc()->stop();
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_AUTHINFO_UNAVAIL);
  ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
  EXPECT_NE(pam_reports()[0].text.find("no KDC answers for realm LAB.REALM"),
            std::string::npos)
      << pam_log_text();
}

// A KDC that reads and never answers: timeout= bounds the whole exchange,
// which its four-second waits would stretch to 24 s.
TEST_F(PamTest, SilentKdcIsBoundedByTheTimeout) {
  realm_.kdc()->stop();
  SilentKdc silent(kKdcA, files_.port());
  ASSERT_TRUE(silent.bound());
  plain_service("debug timeout=1");
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_AUTHINFO_UNAVAIL);
  ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
  EXPECT_NE(pam_reports()[0].text.find(
                "no KDC answered for realm LAB.REALM within timeout=1 s"),
            std::string::npos)
      << pam_log_text();
  // One attempt, cut short; no second one after the bound.
  EXPECT_EQ(silent.datagrams(), 1);
}

TEST_F(PamTest, TimeoutOutsideItsRangeIsRejected) {
  EXPECT_EQ(
      authenticate_with("debug timeout=0 timeout=601 timeout=2s", kPassword),
      PAM_SUCCESS)
      << pam_log_text();
  const std::string log = pam_log_text();
  for (const char *word : {"timeout=0", "timeout=601", "timeout=2s"})
    EXPECT_NE(log.find(std::string("option \"") + word +
                       "\" not understood; ignored"),
              std::string::npos)
        << word << "\n"
        << log;
}

// A silent KDC listed first costs one (shortened) wait, then the next
// KDC serves the login.
TEST_F(PamTest, SilentFirstKdcIsPassedForTheNext) {
  env_.write_krb_cnf(std::string(kRealm) + "\n" + kRealm + " kdc-dead\n" +
                     kRealm + " kdc-a\n");
  SilentKdc silent(kDeadKdc, files_.port());
  ASSERT_TRUE(silent.bound());
  const ShortKdcWait short_wait;
  EXPECT_EQ(authenticate_with("debug", kPassword), PAM_SUCCESS)
      << pam_log_text();
  // Once for the ticket-granting ticket, once for the host check's ticket.
  EXPECT_EQ(silent.datagrams(), 2);
}

// Without krb.cnf the built-in realm and KDC host stand in; the log line
// names the krb.cnf that was looked for.
TEST_F(PamTest, AMissingKrbCnfIsNamed) {
  ASSERT_EQ(::unlink(env_.path("krb.cnf").c_str()), 0);
  EXPECT_EQ(authenticate_with("no_host_check", kPassword),
            PAM_AUTHINFO_UNAVAIL);
  ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
  EXPECT_NE(pam_reports()[0].text.find("no krb.cnf at " + env_.path("krb.cnf")),
            std::string::npos)
      << pam_log_text();
}

// The realm is part of the ticket file's names: one of 18 characters goes
// on (to find no KDC here), one of 19 is refused for its length.
TEST_F(PamTest, ALocalRealmTooLongForATicketFileIsNamed) {
  const std::string why =
      " is too long for a ticket file (18 characters at most)";
  for (const size_t n : {size_t{18}, size_t{19}}) {
    SCOPED_TRACE(n);
    const std::string realm(n, 'R');
    env_.write_krb_cnf(realm + "\n" + realm + " localhost\n");
    clear_pam_log();
    const int rc = authenticate_with("no_host_check", kPassword);
    const bool named = pam_log_text().find("the local realm " + realm + why) !=
                       std::string::npos;
    EXPECT_EQ(named, n == 19) << pam_log_text();
    if (n == 19) {
      EXPECT_EQ(rc, PAM_SYSTEM_ERR);
    } else {
      EXPECT_NE(rc, PAM_SUCCESS);
    }
  }
}

// A KDC stand-in that answers for the same names with keys of its own (the
// user's password of its choosing, its own host key) gets nobody in: the
// ticket for this host does not open with the srvtab's key. Without the
// host check it would.
TEST_F(PamTest, HostCheckRefusesAStandInKdc) {
  realm_.kdc()->stop();
  LiveRealm impostor(env_, kRealm, kKdcA, "impostor");
  impostor.create({{user_, kImpostorPassword}}, {host_});
  ASSERT_TRUE(impostor.start_kdc(files_.port())) << impostor.kdc()->err();

  plain_service();
  {
    Conversation conv{{kImpostorPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.authenticate(), PAM_AUTH_ERR);
    ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
    EXPECT_NE(pam_reports()[0].text.find("host check failed"),
              std::string::npos)
        << pam_log_text();
  }
  EXPECT_EQ(authenticate_with("no_host_check", kImpostorPassword), PAM_SUCCESS)
      << pam_log_text();
}

// Without a key for this host's service principal nothing can be proved:
// refused before a password is asked for, unless no_host_check.
TEST_F(PamTest, NoUsableSrvtabKeyRefusesUnlessNoHostCheck) {
  struct Case {
    const char *what;
    const char *options;
    bool remove_srvtab;
  };
  const Case cases[] = {
      {"no srvtab", "", true},
      {"no key for the service named", "service=ftp", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove_srvtab) ::unlink(env_.path("srvtab").c_str());
    plain_service(c.options);
    clear_pam_log();
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.authenticate(), PAM_AUTHINFO_UNAVAIL);
    EXPECT_EQ(conv.prompts, 0);
    ASSERT_EQ(pam_reports().size(), 1u) << pam_log_text();
    EXPECT_NE(pam_reports()[0].text.find("no key for"), std::string::npos)
        << pam_log_text();
  }
  EXPECT_EQ(authenticate_with("no_host_check", kPassword), PAM_SUCCESS)
      << pam_log_text();
}

// Two stacked instances: the first asks and stores the password, the second
// takes it per its option.
TEST_F(PamTest, StoredPasswordWithUseAndTryFirstPass) {
  struct Case {
    const char *option;
    std::vector<std::string> answers;
    int code;
    int prompts;
  };
  const Case cases[] = {
      {"use_first_pass", {kPassword}, PAM_SUCCESS, 1},
      {"use_first_pass", {"wrong", kPassword}, PAM_AUTH_ERR, 1},
      {"try_first_pass", {kPassword}, PAM_SUCCESS, 1},
      {"try_first_pass", {"wrong", kPassword}, PAM_SUCCESS, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " after " + c.answers[0]);
    service("stacked", std::string("auth optional pam_parley.so\n") +
                           "auth required pam_parley.so " + c.option + "\n");
    Conversation conv{c.answers};
    Transaction t(confdir_, "stacked", user_, conv);
    EXPECT_EQ(t.authenticate(), c.code) << pam_log_text();
    EXPECT_EQ(conv.prompts, c.prompts);
  }
  // With debug, the stored password that failed is never in the log, from
  // either instance.
  constexpr char kStoredWrong[] = "stored-but-Wrong-77";
  service("stacked",
          "auth optional pam_parley.so debug\n"
          "auth required pam_parley.so debug try_first_pass\n");
  clear_pam_log();
  Conversation conv{{kStoredWrong, kPassword}};
  Transaction t(confdir_, "stacked", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
  EXPECT_EQ(conv.prompts, 2);
  EXPECT_NE(pam_log_text().find("the stored password failed"),
            std::string::npos)
      << pam_log_text();
  EXPECT_EQ(pam_log_text().find(kStoredWrong), std::string::npos)
      << pam_log_text();
  EXPECT_EQ(pam_log_text().find(kPassword), std::string::npos)
      << pam_log_text();
}

TEST_F(PamTest, MinimumUidLeavesTheAccountToOtherModules) {
  // An account just below the bound is left to the next module without a
  // prompt; one at the bound is the module's own.
  const struct {
    uid_t minimum;
    bool left;
  } cases[] = {{::getuid() + 1, true}, {::getuid(), false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.minimum);
    clear_pam_log();
    service("parley",
            "auth [success=done ignore=ignore default=die] pam_parley.so debug "
            "minimum_uid=" +
                std::to_string(c.minimum) + "\nauth required pam_permit.so\n");
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
    EXPECT_EQ(conv.prompts, c.left ? 0 : 1);
    EXPECT_EQ(pam_log_text().find(" is below minimum_uid; left to other "
                                  "modules") != std::string::npos,
              c.left)
        << pam_log_text();
    if (c.left) {
      EXPECT_TRUE(pam_reports().empty()) << pam_log_text();
    }
  }
}

// Run as root, the stack writes the ticket file of another account as that
// account: the file is the user's, not root's.
TEST_F(PamTest, AsRootTheTicketFileBelongsToTheUser) {
  const passwd *pw = ::getpwnam("nobody");
  if (::getuid() != 0 || !pw) GTEST_SKIP() << "needs root and user nobody";
  const uid_t uid = pw->pw_uid;
  ASSERT_EQ(realm_
                .admin({"add", "--password-stdin", "nobody"},
                       std::string(kPassword) + "\n")
                .status,
            0);
  // The user writes into TMP, as into /tmp.
  ASSERT_EQ(::chmod(env_.dir().c_str(), 01777), 0);
  plain_service();
  const std::string path = env_.path("tkt" + std::to_string(uid));
  {
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", "nobody", conv);
    ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << pam_log_text();
    ASSERT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_SUCCESS) << pam_log_text();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(t.close_session(), PAM_SUCCESS) << pam_log_text();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
  }
  ::chmod(env_.dir().c_str(), 0700);
}

}  // namespace
}  // namespace parley::test

namespace parley::test {
namespace {

// The indented lines after the service-file marker in README.md.
std::string readme_service_file() {
  std::ifstream in(std::string(PARLEY_SOURCE_DIR) + "/README.md");
  std::string line, out;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.find("<!-- service file:") != std::string::npos) {
      in_block = true;
    } else if (in_block && line.rfind("    ", 0) == 0) {
      out += line.substr(4) + "\n";
    } else if (in_block && !out.empty()) {
      break;
    }
  }
  return out;
}

// pamtester drives the README's service file, as an administrator would.
TEST_F(PamTest, PamtesterRunsTheReadmeServiceFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (run("unshare", {"--mount", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespace here";
  std::string lines = readme_service_file();
  ASSERT_NE(lines.find("pam_parley.so"), std::string::npos);
  // The test's account may be root.
  for (std::size_t at;
       (at = lines.find("minimum_uid=1000")) != std::string::npos;)
    lines.replace(at, 16, "minimum_uid=0");
  service("parley-login", lines);

  RunResult r =
      run(std::string(PARLEY_SOURCE_DIR) + "/tests/pam/run_pamtester.sh",
          {confdir_, PARLEY_PAM_MODULE, "parley-login", user_, "authenticate",
           "acct_mgmt", "setcred", "open_session", "close_session"},
          {.stdin_text = std::string(kPassword) + "\n"}, 30s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char *done : {"successfully authenticated",
                           "credential info has successfully been set",
                           "session has successfully been closed"})
    EXPECT_NE(r.out.find(done), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(ticket_file_exists());
}

}  // namespace
}  // namespace parley::test
