// pam_parley.so through the real libpam: service files in a throw-away
// directory (pam_start_confdir), a real parley_kdc on loopback, and the
// account this test runs as for the user, with a principal of that name.
#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_realm.h"
#include "support/env_fixture.h"

// ---- The log, caught on its way to syslog ----------------------------------
// The module logs through pam_syslog. This program defines pam_syslog and
// pam_vsyslog itself and exports them, so the module's calls land here.

namespace {

struct LogLine {
  int priority;
  std::string text;
};
std::vector<LogLine> g_log;

}  // namespace

extern "C" void pam_vsyslog(const pam_handle_t *, int priority, const char *fmt,
                            va_list args) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  g_log.push_back({priority, buf});
}

extern "C" void pam_syslog(const pam_handle_t *pamh, int priority,
                           const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  pam_vsyslog(pamh, priority, fmt, args);
  va_end(args);
}

namespace parley::test {
namespace {

constexpr char kRealm[] = "LAB.REALM";
constexpr char kPassword[] = "correct horse";
constexpr char kImpostorPassword[] = "the impostor's own";

// The lines that report something (not debug lines).
std::vector<LogLine> reports() {
  std::vector<LogLine> out;
  for (const auto &l : g_log)
    if (LOG_PRI(l.priority) != LOG_DEBUG) out.push_back(l);
  return out;
}

std::string log_text() {
  std::string s;
  for (const auto &l : g_log) s += l.text + "\n";
  return s;
}

// ---- The application's side of the conversation ----------------------------

struct Conversation {
  std::vector<std::string> answers;  // for the prompts, in order
  int prompts = 0;

  static int converse(int n, const pam_message **msg, pam_response **resp,
                      void *data) {
    auto *self = static_cast<Conversation *>(data);
    auto *out =
        static_cast<pam_response *>(std::calloc(n, sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i) {
      const int style = msg[i]->msg_style;
      if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
      if (static_cast<std::size_t>(self->prompts) >= self->answers.size()) {
        for (int j = 0; j < i; ++j) std::free(out[j].resp);
        std::free(out);
        return PAM_CONV_ERR;
      }
      out[i].resp = ::strdup(self->answers[self->prompts++].c_str());
    }
    *resp = out;
    return PAM_SUCCESS;
  }
};

// One PAM transaction.
class Transaction {
 public:
  Transaction(const std::string &confdir, const std::string &service,
              const std::string &user, Conversation &conv)
      : conv_{&Conversation::converse, &conv} {
    start_ = pam_start_confdir(service.c_str(), user.c_str(), &conv_,
                               confdir.c_str(), &h_);
  }
  ~Transaction() {
    if (h_) pam_end(h_, last_);
  }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  bool started() const { return start_ == PAM_SUCCESS && h_; }
  int authenticate() { return last_ = pam_authenticate(h_, 0); }
  int setcred(int flags) { return last_ = pam_setcred(h_, flags); }
  int acct_mgmt() { return last_ = pam_acct_mgmt(h_, 0); }
  int open_session() { return last_ = pam_open_session(h_, 0); }
  int close_session() { return last_ = pam_close_session(h_, 0); }

 private:
  pam_conv conv_;
  pam_handle_t *h_ = nullptr;
  int start_ = PAM_ABORT;
  int last_ = PAM_SUCCESS;
};

std::string this_user() {
  const passwd *pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

// The instance the module will use: the library's rule on this host's name.
std::string this_host_instance() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return krb_get_phost(name);
}

class PamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    g_log.clear();
    user_ = this_user();
    host_ = "host." + this_host_instance();
    if (user_.empty() || user_.size() > 18 ||
        user_.find_first_of(".@") != std::string::npos)
      GTEST_SKIP() << "this account's name (" << user_
                   << ") cannot be a principal name";
    if (host_.size() > 24)
      GTEST_SKIP() << "this host's instance is too long: " << host_;
    files_ = RealmFiles::write(env_, kRealm, {"kdc-a"});
    realm_.create({{user_, kPassword}}, {host_});
    RunResult r =
        realm_.admin({"srvtab", host_, "--file", env_.path("srvtab")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(realm_.start_kdc(files_.port)) << realm_.kdc()->err();
    confdir_ = env_.path("pam.d");
    ASSERT_EQ(::mkdir(confdir_.c_str(), 0700), 0);
    // libpam wants the fallback service file; without it, it logs so.
    service("other",
            "auth required pam_deny.so\naccount required pam_deny.so\n"
            "password required pam_deny.so\nsession required pam_deny.so\n");
  }

  // Writes a service file; "pam_parley.so" stands for the module just built.
  void service(const std::string &name, std::string lines) const {
    const std::string word = "pam_parley.so";
    for (std::size_t at = lines.find(word); at != std::string::npos;
         at = lines.find(word, at + std::strlen(PARLEY_PAM_MODULE)))
      lines.replace(at, word.size(), PARLEY_PAM_MODULE);
    std::ofstream(confdir_ + "/" + name) << lines;
  }

  // A whole-stack service file: every type through the module.
  void plain_service(const std::string &options = "debug") const {
    service("parley", "auth required pam_parley.so " + options +
                          "\naccount required pam_parley.so " + options +
                          "\nsession required pam_parley.so " + options + "\n");
  }

  bool ticket_file_exists() const {
    struct stat st;
    return ::lstat(env_.ticket_file().c_str(), &st) == 0;
  }

  EnvFixture env_;
  RealmFiles files_{};
  LiveRealm realm_{env_, kRealm, kKdcA};
  std::string user_, host_, confdir_;
};

TEST_F(PamTest, GoodPasswordGivesTheUserTicketsUntilTheSessionCloses) {
  plain_service();
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  ASSERT_TRUE(t.started());
  ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
  EXPECT_EQ(conv.prompts, 1);
  EXPECT_EQ(t.acct_mgmt(), PAM_SUCCESS) << log_text();
  ASSERT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_SUCCESS) << log_text();
  ASSERT_EQ(t.open_session(), PAM_SUCCESS) << log_text();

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

  ASSERT_EQ(t.close_session(), PAM_SUCCESS) << log_text();
  EXPECT_FALSE(ticket_file_exists());
  EXPECT_TRUE(reports().empty()) << log_text();
}

TEST_F(PamTest, DeleteCredRemovesTheTicketFile) {
  plain_service();
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
  ASSERT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_SUCCESS) << log_text();
  ASSERT_TRUE(ticket_file_exists());
  ASSERT_EQ(t.setcred(PAM_DELETE_CRED), PAM_SUCCESS) << log_text();
  EXPECT_FALSE(ticket_file_exists());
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
    g_log.clear();
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
    EXPECT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_CRED_ERR);
    ASSERT_EQ(reports().size(), 1u) << log_text();
    EXPECT_NE(reports()[0].text.find("not yours"), std::string::npos)
        << log_text();
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.left);
    ::unlink(path.c_str());
  }
}

// Each failure: its code, one line on the auth facility with its reason, and
// never the password, also with debug on.
TEST_F(PamTest, FailuresGiveTheirCodeAndOneLogLine) {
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
      {"no principal for the account", "nobody", kPassword, PAM_USER_UNKNOWN,
       "unknown principal"},
      {"no such account", "parley-no-such-account", kPassword, PAM_USER_UNKNOWN,
       "no such account"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user == "nobody" && !::getpwnam("nobody")) continue;
    g_log.clear();
    Conversation conv{{c.password}};
    Transaction t(confdir_, "parley", c.user, conv);
    ASSERT_TRUE(t.started());
    EXPECT_EQ(t.authenticate(), c.code) << log_text();
    const auto lines = reports();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_EQ(lines[0].priority & LOG_FACMASK, LOG_AUTH);
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << log_text();
    if (!c.password.empty()) {
      EXPECT_EQ(log_text().find(c.password), std::string::npos) << log_text();
    }
  }
}

TEST_F(PamTest, ExpiredPrincipalIsRefusedAndItsAccountExpired) {
  plain_service();
  {
    // Without an auth of its own, account asks the KDC.
    Conversation conv;
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.acct_mgmt(), PAM_SUCCESS) << log_text();
  }
  RunResult r = realm_.admin({"change", user_, "--expires", "2000-01-01"});
  ASSERT_EQ(r.status, 0) << r.err;

  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_AUTH_ERR);
  EXPECT_NE(log_text().find("principal expired"), std::string::npos)
      << log_text();
  g_log.clear();
  EXPECT_EQ(t.acct_mgmt(), PAM_ACCT_EXPIRED);
  EXPECT_EQ(reports().size(), 1u) << log_text();
}

TEST_F(PamTest, SilentKdcMakesTheRealmUnavailable) {
  plain_service();
  realm_.kdc()->stop();
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_AUTHINFO_UNAVAIL);
  ASSERT_EQ(reports().size(), 1u) << log_text();
  EXPECT_NE(reports()[0].text.find("no KDC answers"), std::string::npos)
      << log_text();
}

// A KDC stand-in that answers for the same names with keys of its own (the
// user's password of its choosing, its own host key) gets nobody in: the
// ticket for this host does not open with the srvtab's key. Without the
// host check it would.
TEST_F(PamTest, HostCheckRefusesAStandInKdc) {
  realm_.kdc()->stop();
  LiveRealm impostor(env_, kRealm, kKdcA, "impostor");
  impostor.create({{user_, kImpostorPassword}}, {host_});
  ASSERT_TRUE(impostor.start_kdc(files_.port)) << impostor.kdc()->err();

  plain_service();
  {
    Conversation conv{{kImpostorPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.authenticate(), PAM_AUTH_ERR);
    ASSERT_EQ(reports().size(), 1u) << log_text();
    EXPECT_NE(reports()[0].text.find("host check failed"), std::string::npos)
        << log_text();
  }
  plain_service("no_host_check");
  Conversation conv{{kImpostorPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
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
    g_log.clear();
    Conversation conv{{kPassword}};
    Transaction t(confdir_, "parley", user_, conv);
    EXPECT_EQ(t.authenticate(), PAM_AUTHINFO_UNAVAIL);
    EXPECT_EQ(conv.prompts, 0);
    ASSERT_EQ(reports().size(), 1u) << log_text();
    EXPECT_NE(reports()[0].text.find("no key for"), std::string::npos)
        << log_text();
  }
  plain_service("no_host_check");
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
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
    EXPECT_EQ(t.authenticate(), c.code) << log_text();
    EXPECT_EQ(conv.prompts, c.prompts);
  }
}

TEST_F(PamTest, MinimumUidLeavesTheAccountToOtherModules) {
  const std::string minimum = std::to_string(::getuid() + 1);
  service("parley",
          "auth [success=done ignore=ignore default=die] pam_parley.so "
          "minimum_uid=" +
              minimum + "\nauth required pam_permit.so\n");
  Conversation conv{{kPassword}};
  Transaction t(confdir_, "parley", user_, conv);
  EXPECT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
  EXPECT_EQ(conv.prompts, 0);
  EXPECT_TRUE(reports().empty()) << log_text();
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
    ASSERT_EQ(t.authenticate(), PAM_SUCCESS) << log_text();
    ASSERT_EQ(t.setcred(PAM_ESTABLISH_CRED), PAM_SUCCESS) << log_text();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(t.close_session(), PAM_SUCCESS) << log_text();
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
