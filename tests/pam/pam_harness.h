// pam_harness.h - driving pam_parley.so through the real libpam from a test:
// the module's log lines caught on their way to syslog, the application's
// side of the conversation, one PAM transaction, and a throw-away directory
// of service files for pam_start_confdir.
#pragma once

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <string>
#include <vector>

namespace parley::test {

// One line the module (or libpam) logged through pam_syslog.
struct LogLine {
  int priority;  // as the module passed it (libpam adds the facility)
  std::string text;
};

// Everything logged since the last clear_pam_log().
const std::vector<LogLine> &pam_log();
void clear_pam_log();
// The lines that report something (every level but debug).
std::vector<LogLine> pam_reports();
// The whole log as text, for failure messages.
std::string pam_log_text();

// The application's side of the conversation: answers the prompts in order
// and counts them; a prompt with no answer left fails the conversation.
struct Conversation {
  std::vector<std::string> answers = {};
  int prompts = 0;
  std::vector<std::string> told = {};  // error and info messages shown

  static int converse(int n, const pam_message **msg, pam_response **resp,
                      void *data);
};

// One PAM transaction over the service files in `confdir`.
class Transaction {
 public:
  Transaction(const std::string &confdir, const std::string &service,
              const std::string &user, Conversation &conv);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  bool started() const { return start_ == PAM_SUCCESS && h_; }
  int authenticate() { return last_ = pam_authenticate(h_, 0); }
  int setcred(int flags) { return last_ = pam_setcred(h_, flags); }
  int acct_mgmt() { return last_ = pam_acct_mgmt(h_, 0); }
  int open_session() { return last_ = pam_open_session(h_, 0); }
  int close_session() { return last_ = pam_close_session(h_, 0); }
  int chauthtok() { return last_ = pam_chauthtok(h_, 0); }

 private:
  pam_conv conv_;
  pam_handle_t *h_ = nullptr;
  int start_ = PAM_ABORT;
  int last_ = PAM_SUCCESS;
};

// A directory of service files (made, with the fallback "other" denying
// everything, by the constructor; removed with the directory it is in).
class ServiceDir {
 public:
  explicit ServiceDir(std::string dir);
  const std::string &dir() const { return dir_; }
  // Writes a service file; "pam_parley.so" stands for the module just built.
  void write(const std::string &name, std::string lines) const;
  // Every type of the stack through the module, with `options`.
  void write_plain(const std::string &name, const std::string &options) const;

 private:
  std::string dir_;
};

// The account this test runs as, and whether its name can be a principal's.
std::string this_user();
bool principal_name_ok(const std::string &name);
// The instance the module will use: the library's rule on this host's name.
std::string this_host_instance();

// What every test of the module starts from: the log emptied, the user and
// this host's service principal named, and a skip when either cannot be a
// principal. A subclass's SetUp calls this one first and returns when
// IsSkipped().
class PamFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string user_ = this_user();
  std::string host_ = "host." + this_host_instance();
};

}  // namespace parley::test
