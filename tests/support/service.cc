/*
 * Supports tests of a daemon from the outside: a bound datagram socket receives its notifications,
 * /proc shows the ids it holds, and its log is polled for text. The listener turns a failed setup,
 * a timeout and a failed read alike into an empty text, so the caller's assertion reports them.
 * The refused starts come from a table, and their non-fatal expectations let the later cases run
 * after one fails.
 */
#include "support/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "support/text.h"

namespace parley::test {

NotifyListener::NotifyListener(const std::string &path) {
  sockaddr_un a{};
  // The path must leave room for the closing NUL that the zeroed `a` supplies: with a 108-byte
  // sun_path, 107 characters fit and 108 leave fd_ at -1.
  if (path.size() >= sizeof a.sun_path) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a)) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifyListener::next(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  // Only a result of 1 means something can be read; 0 is the timeout and -1 an error, an
  // interrupting signal included.
  if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  char buf[512];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string process_ids(pid_t pid) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line, ids;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
        line.rfind("Groups:", 0) == 0)
      ids += line + "\n";
  return ids;
}

bool wait_for_file_text(const std::string &path, const std::string &needle,
                        std::chrono::milliseconds limit, std::size_t times) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The text is looked for before the clock is read, so even a zero limit gets one look, and text
  // that arrives during the last sleep still counts.
  while (count_of(file_text(path), needle) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void expect_refused_user_starts(const std::string &program,
                                const std::vector<std::string> &common,
                                const std::string &log_path,
                                const ProcessOptions &options,
                                const std::string &serving,
                                const std::function<void()> &after_each) {
  struct Case {
    std::vector<std::string> wrap, args;
    int status;
    const char *says;
  } cases[] = {
      {{}, {"--user", "no-such-user-here"}, 1, "no-such-user-here"},
      {{}, {"--user", "root"}, 1, "unprivileged"},
      {{}, {"--syslog", "--log", log_path}, 2, "excludes"},
      // Not root: the groups cannot be changed, so nothing can be dropped.
      {::geteuid() == 0
           ? std::vector<std::string>{"setpriv", "--reuid=65534",
                                      "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{},
       {"--user", "daemon"},
       1,
       "not going on"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = c.wrap;
    argv.push_back(program);
    argv.insert(argv.end(), common.begin(), common.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // `run` takes the program apart from its arguments. Without a wrap `first` is the daemon
    // itself; with one it is setpriv, and the daemon's path stays behind as an argument.
    const std::string first = argv.front();
    argv.erase(argv.begin());
    RunResult r = run(first, argv, options, 5s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(serving), std::string::npos) << r.err;
    if (after_each) after_each();
  }
}

}  // namespace parley::test
