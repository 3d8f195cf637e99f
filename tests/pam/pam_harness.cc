/*
 * Catches what is logged through pam_syslog in one process-wide list, and plays the application's
 * part towards libpam. A test writes service files with ServiceDir, fills a Conversation with
 * answers, and runs a Transaction, during which libpam calls back into converse. The log and the
 * prompt count then show what happened. The log keeps growing across transactions until
 * clear_pam_log empties it, which the fixture's SetUp does before each test.
 */
#include "pam_harness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "krb.h"

namespace {
std::vector<parley::test::LogLine> g_log;
}

// The module logs through pam_syslog. This program defines pam_syslog and
// pam_vsyslog itself and exports them (see tests/CMakeLists.txt), so the
// module's calls land here instead of in libpam.
extern "C" void pam_vsyslog(const pam_handle_t *, int priority, const char *fmt,
                            va_list args) {
  // A longer message is cut to 2047 characters, and vsnprintf still terminates it.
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

const std::vector<LogLine> &pam_log() {
  return g_log;
}
void clear_pam_log() {
  g_log.clear();
}

std::vector<LogLine> pam_reports() {
  std::vector<LogLine> out;
  for (const auto &l : g_log)
    if (LOG_PRI(l.priority) != LOG_DEBUG) out.push_back(l);
  return out;
}

std::string pam_log_text() {
  std::string s;
  for (const auto &l : g_log) s += l.text + "\n";
  return s;
}

int Conversation::converse(int n, const pam_message **msg, pam_response **resp,
                           void *data) {
  auto *self = static_cast<Conversation *>(data);
  // The caller releases the replies with free, hence calloc here and strdup below. Zeroed entries
  // also leave resp null for messages that need no answer.
  auto *out = static_cast<pam_response *>(std::calloc(n, sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const int style = msg[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) {
      self->told.push_back(msg[i]->msg ? msg[i]->msg : "");
      continue;
    }
    // Only answered prompts are counted. With one answer and two prompts in a call, the second
    // fails and prompts stays at 1.
    if (static_cast<std::size_t>(self->prompts) >= self->answers.size()) {
      // On failure the caller gets no array, so the answers copied so far are freed here; null
      // entries are harmless to free.
      for (int j = 0; j < i; ++j) std::free(out[j].resp);
      std::free(out);
      return PAM_CONV_ERR;
    }
    out[i].resp = ::strdup(self->answers[self->prompts++].c_str());
  }
  *resp = out;
  return PAM_SUCCESS;
}

Transaction::Transaction(const std::string &confdir, const std::string &service,
                         const std::string &user, Conversation &conv)
    : conv_{&Conversation::converse, &conv} {
  // libpam keeps a pointer to conv through conv_, so the Conversation must outlive the
  // Transaction.
  start_ = pam_start_confdir(service.c_str(), user.c_str(), &conv_,
                             confdir.c_str(), &h_);
}

Transaction::~Transaction() {
  // pam_end hands the last call's result to the modules' cleanup functions.
  if (h_) pam_end(h_, last_);
}

ServiceDir::ServiceDir(std::string dir) : dir_(std::move(dir)) {
  if (::mkdir(dir_.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << dir_;
  // libpam wants the fallback service file; without it, it logs so.
  write("other",
        "auth required pam_deny.so\naccount required pam_deny.so\n"
        "password required pam_deny.so\nsession required pam_deny.so\n");
}

void ServiceDir::write(const std::string &name, std::string lines) const {
  const std::string word = "pam_parley.so";
  // The search resumes after the inserted path. That path may itself contain the word, and
  // searching it again would replace without end.
  for (std::size_t at = lines.find(word); at != std::string::npos;
       at = lines.find(word, at + std::strlen(PARLEY_PAM_MODULE)))
    lines.replace(at, word.size(), PARLEY_PAM_MODULE);
  std::ofstream out(dir_ + "/" + name);
  out << lines;
  // Flushing here brings out write errors still held in the buffer, as well as a failed open.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << dir_ << "/" << name;
}

void ServiceDir::write_plain(const std::string &name,
                             const std::string &options) const {
  std::string lines;
  for (const char *type : {"auth", "account", "session", "password"})
    lines += std::string(type) + " required pam_parley.so " + options + "\n";
  write(name, lines);
}

std::string this_user() {
  const passwd *pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

bool principal_name_ok(const std::string &name) {
  return !name.empty() && name.size() <= 18 &&
         name.find_first_of(".@") == std::string::npos;
}

std::string this_host_instance() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return krb_get_phost(name);
}

void PamFixture::SetUp() {
  krb_debug = 0;
  clear_pam_log();
  if (!principal_name_ok(user_))
    GTEST_SKIP() << "this account's name (" << user_
                 << ") cannot be a principal name";
  // 5 is the length of "host.", so an instance of 19 characters passes and one of 20 skips the
  // test.
  if (host_.size() > 5 + 19)
    GTEST_SKIP() << "this host's instance is too long: " << host_;
}

}  // namespace parley::test
