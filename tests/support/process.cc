/*
 * Starts programs with posix_spawn, captures their output in unlinked temporary files and ends
 * them together with their process group. The constructor does all the starting; after that
 * running() is the step that notices the end of the child, and wait, stop, kill and the port
 * waiters all go through it. reap() collects the exit status once and sets done_, after which the
 * process id is not used again. wait() then moves the output from the files into result_ and
 * closes them. The waiters poll in short steps against a steady clock.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <utility>

extern char **environ;

namespace parley::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = 5ms;

// An unlinked temporary file: nothing is left behind whatever the test does.
int anonymous_file() {
  const char *dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/parley-proc-XXXXXX";
  // Close-on-exec keeps the file out of other children; the one meant to have it gets a dup2 copy,
  // which lacks the flag.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // Reads at an offset of its own: the child shares this open file, so read or lseek here would
    // move the place where its next output goes.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::vector<std::string> build_environment(
    const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string &change : changes) {
    const std::size_t eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // Drops the earlier setting, so a later change wins. The '=' must follow the name directly:
    // for ETC, "ETC=/x" goes and "ETCX=/x" stays. A change without '=' is a name as a whole and
    // only removes.
    std::erase_if(env, [&](const std::string &v) {
      return v.size() > name.size() && v[name.size()] == '=' &&
             v.compare(0, name.size(), name) == 0;
    });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// The result points into the strings, which must neither change nor be destroyed before the spawn;
// the null at the end closes the list, as argv and envp need.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string &s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace

std::string bin(std::string_view name) {
  return std::string(PARLEY_BIN_DIR) + "/" + std::string(name);
}

Process::Process(const std::string &program,
                 const std::vector<std::string> &args,
                 const ProcessOptions &options) {
  out_fd_ = anonymous_file();
  err_fd_ = anonymous_file();
  int in_fd = -1;
  if (!options.stdin_text.empty()) {
    in_fd = anonymous_file();
    if (in_fd >= 0) {
      const std::string &t = options.stdin_text;
      std::size_t done = 0;
      while (done < t.size()) {
        ssize_t n = write(in_fd, t.data() + done, t.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // The child shares the file offset, which stands at the end after the writing; without this
      // it would read nothing.
      lseek(in_fd, 0, SEEK_SET);
    }
  } else {
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = build_environment(options.env);
  std::vector<char *> argv = pointers(argv_s);
  std::vector<char *> envp = pointers(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own process id, which is why a signal to
  // -pid_ reaches the child and what it started in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with default signal handling whatever the test set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr,
                              argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (in_fd >= 0) close(in_fd);

  // posix_spawnp returns the error number itself. With done_ set and pid_ still -1, later calls
  // have no process to signal or wait for.
  if (rc != 0) {
    done_ = true;
    result_.status = 127;
    result_.err = "cannot start " + program + ": " + std::strerror(rc) + "\n";
    return;
  }
  pid_ = pid;
}

Process::~Process() {
  release();
}

// The source is left done and without a process or descriptors, so its destructor has nothing to
// end or close.
Process::Process(Process &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      done_(std::exchange(other.done_, true)),
      result_(std::move(other.result_)) {}

Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    done_ = std::exchange(other.done_, true);
    result_ = std::move(other.result_);
  }
  return *this;
}

void Process::release() {
  // done_ means the child was already reaped; its id may by then belong to another process and
  // must not be signalled.
  if (!done_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    done_ = true;
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

// Called once the leader has ended, before it is reaped: while its zombie
// holds the process id, the group id cannot name anyone else's group.
void Process::reap() {
  // Whatever the leader left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  // A leader that had already ended keeps its own exit status despite the SIGKILL; when wait() ran
  // out of time, that signal is what lets waitpid return.
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  done_ = true;
  if (WIFEXITED(wstatus)) {
    result_.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result_.status = -1;
    result_.signal = WTERMSIG(wstatus);
  }
}

bool Process::running() {
  if (done_) return false;
  // waitid also returns 0 when the child has not ended yet; the zeroed si_pid then differs from
  // pid_.
  siginfo_t info{};
  // WNOWAIT: look without reaping; reap() reaps.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info,
             WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_)
    reap();
  return !done_;
}

std::string Process::out() const {
  return read_all(out_fd_);
}
std::string Process::err() const {
  return read_all(err_fd_);
}

bool Process::wait_for_output(std::string_view needle,
                              std::chrono::milliseconds limit, bool on_stderr) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const std::string text = on_stderr ? err() : out();
    if (text.find(needle) != std::string::npos) return true;
    if (!running() || Clock::now() >= end) {
      // The child may have written between the look above and its end, so the text is read once
      // more.
      const std::string last = on_stderr ? err() : out();
      return last.find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

RunResult Process::wait(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= end) {
      reap();  // kills the group, then reaps the leader
      result_.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  if (out_fd_ >= 0) result_.out = out();
  // Appended, not assigned: after a failed start err already holds the reason. Once the
  // descriptors are -1, a second call leaves the stored text alone.
  if (err_fd_ >= 0) result_.err += err();
  // Keep the text for later calls even after the files are gone.
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  return result_;
}

RunResult Process::stop(int sig, std::chrono::milliseconds grace) {
  if (running()) ::kill(-pid_, sig);
  // If the grace time runs out, wait() kills the group; if the child had ended before, it only
  // collects the result.
  RunResult r = wait(grace);
  r.timed_out = false;  // being killed after the grace time is expected here
  return r;
}

void Process::kill(int sig) {
  if (running()) ::kill(-pid_, sig);
}

RunResult run(const std::string &program, const std::vector<std::string> &args,
              const ProcessOptions &options, std::chrono::milliseconds limit) {
  Process p(program, args, options);
  return p.wait(limit);
}

std::uint16_t wait_for_port_file(const std::string &path, Process &server,
                                 std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (bool last = false;;) {
    // The server replaces the file whole, so a line that is there is all.
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
      char line[16] = {};
      const bool got = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      unsigned long port = 0;
      char *stop = nullptr;
      if (got) port = std::strtoul(line, &stop, 10);
      // Only a complete line counts: "7500" without its newline is taken as unfinished and tried
      // again, and so are 0 and 65536.
      if (got && stop != line && *stop == '\n' && port > 0 && port < 65536)
        return static_cast<std::uint16_t>(port);
    }
    if (!server.running() || Clock::now() >= end) {
      // What it wrote just before it ended counts.
      if (!last) {
        last = true;
        continue;
      }
      return 0;
    }
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

// N of the first "<...> on ADDR port N" followed by a newline or ';'.
std::uint16_t start_line_port(const std::string &text) {
  // Group 1 is the optional realm and group 2 the port: ": realm R on ADDR port 7501;" gives 7501.
  // The closing ';' or newline keeps a half-written number from being taken, and five digits
  // cannot overflow stoul.
  static const std::regex line(
      ": (realm \\S+ )?on \\S+ port ([0-9]{1,5})[;\n]");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return 0;
  const unsigned long port = std::stoul(m[2].str());
  return port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::uint16_t wait_for_start_port(Process &daemon,
                                  std::chrono::milliseconds limit,
                                  const std::string &log_file) {
  const auto end = Clock::now() + limit;
  for (bool last = false;;) {
    std::string text;
    if (log_file.empty()) {
      text = daemon.err();
    } else {
      // Opened anew on each pass, since the daemon may not have created it yet; a missing file
      // gives an empty text.
      std::ifstream f(log_file);
      text.assign(std::istreambuf_iterator<char>(f), {});
    }
    if (const std::uint16_t port = start_line_port(text)) return port;
    if (!daemon.running() || Clock::now() >= end) {
      // What it wrote just before it ended counts.
      if (!last) {
        last = true;
        continue;
      }
      return 0;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::uint16_t bound_port(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return 0;
  return ntohs(sin.sin_port);
}

HeldPort::HeldPort(bool udp)
    : fd_(socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0)) {
  // sin_port stays 0, so the kernel picks a free port; if the socket or the bind fails, port()
  // remains 0.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 &&
      bind(fd_, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0)
    port_ = bound_port(fd_);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace parley::test
