// service.h - what a test of a daemon run as a system service needs: the
// service manager's end of NOTIFY_SOCKET, the ids a process holds, a wait
// for a line in a log file, and the starts a daemon taking --user refuses.
//
//   NotifyListener manager(dir / "notify");
//   Process daemon(..., {.env = {"NOTIFY_SOCKET=" + (dir / "notify")}});
//   ASSERT_EQ(manager.next(), "READY=1");
//   EXPECT_EQ(process_ids(daemon.pid()), "Uid:\t65534\t...");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

namespace parley::test {

using namespace std::chrono_literals;

// A datagram socket bound to a path, as a service manager listens at
// NOTIFY_SOCKET. fd is -1 when it could not be bound.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string &path);
  ~NotifyListener();
  NotifyListener(const NotifyListener &) = delete;
  NotifyListener &operator=(const NotifyListener &) = delete;

  int fd() const { return fd_; }
  // The next datagram, or an empty text when none comes within `limit`.
  std::string next(std::chrono::milliseconds limit = 5s) const;

 private:
  int fd_ = -1;
};

// The Uid, Gid and Groups lines of /proc/<pid>/status, each with its
// newline.
std::string process_ids(pid_t pid);

// Waits until the file at `path` holds `needle` at least `times` times, or
// `limit` passes; true when it does.
bool wait_for_file_text(const std::string &path, const std::string &needle,
                        std::chrono::milliseconds limit, std::size_t times = 1);

// Starts `program` with `common` and, in turn, each option set a daemon
// that takes --user must refuse before it serves: an unknown user, root,
// --syslog together with --log `log_path`, and a user it cannot become (it
// is not root, or is made unable to change its groups). Each start must end
// with its status, say why, and never print `serving` (the line it prints
// once it serves). `after_each` runs after every start, for what the caller
// checks besides.
void expect_refused_user_starts(const std::string &program,
                                const std::vector<std::string> &common,
                                const std::string &log_path,
                                const ProcessOptions &options,
                                const std::string &serving,
                                const std::function<void()> &after_each = {});

}  // namespace parley::test
