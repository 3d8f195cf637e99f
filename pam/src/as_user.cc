#include "as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_io.h"

namespace parley::pam {

namespace {

constexpr std::size_t kMaxReason = 512;

// The child's side: take the user's ids, then run the job. Its reason goes
// back over `out`; the exit status says whether it succeeded.
[[noreturn]] void child(int out, uid_t uid, gid_t gid,
                        const std::function<bool(std::string &)> &job) {
  std::string reason;
  int status = 2;
  const bool already = ::getuid() == uid && ::geteuid() == uid &&
                       ::getgid() == gid && ::getegid() == gid;
  if (!already &&
      (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
       ::setresuid(uid, uid, uid) != 0)) {
    reason = std::string("cannot take the user's ids: ") + std::strerror(errno);
  } else if (::getuid() != uid || ::geteuid() != uid) {
    reason = "cannot take the user's ids";
  } else {
    status = job(reason) ? 0 : 1;
  }
  const std::size_t n = reason.size() < kMaxReason ? reason.size() : kMaxReason;
  plat::write_all(out, reason.data(), n);  // the exit status says enough
  ::_exit(status);
}

}  // namespace

AsUser run_as_user(uid_t uid, gid_t gid,
                   const std::function<bool(std::string &)> &job,
                   std::string &error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return AsUser::cannot_start;
  }
  // An application that ignores SIGCHLD would have its children reaped
  // behind our back; the default disposition lets waitpid see this one.
  struct sigaction dfl {
  }, saved{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  const bool swapped = ::sigaction(SIGCHLD, &dfl, &saved) == 0;

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], uid, gid, job);
  }
  ::close(fds[1]);
  AsUser result = AsUser::cannot_start;
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
  } else {
    char buf[kMaxReason];
    const std::size_t got = plat::read_upto(fds[0], buf, sizeof buf);
    int status = 0;
    const pid_t w = plat::waitpid_retry(pid, &status, 0);
    error.assign(buf, got);
    if (w != pid || !WIFEXITED(status)) {
      if (error.empty()) error = "the child process did not finish";
    } else if (WEXITSTATUS(status) == 0) {
      result = AsUser::done;
    } else if (WEXITSTATUS(status) == 1) {
      result = AsUser::job_failed;
    }
    if (result != AsUser::done && error.empty()) error = "failed";
  }
  ::close(fds[0]);
  if (swapped) ::sigaction(SIGCHLD, &saved, nullptr);
  return result;
}

}  // namespace parley::pam
