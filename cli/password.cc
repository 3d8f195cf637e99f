#include "password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "posix_io.h"
#include "secret.h"

namespace parley::cli {

Password::~Password() {
  krb::wipe(buf_, sizeof buf_);
}

bool Password::operator==(const Password &other) const {
  return len_ == other.len_ && std::memcmp(buf_, other.buf_, len_) == 0;
}

bool Password::assign_line(const char *data, std::size_t n) {
  krb::wipe(buf_, sizeof buf_);
  len_ = 0;
  const void *nl = std::memchr(data, '\n', n);
  if (nl) n = static_cast<std::size_t>(static_cast<const char *>(nl) - data);
  if (n > 0 && data[n - 1] == '\r') --n;
  if (n > kMax || std::memchr(data, '\0', n)) return false;
  std::memcpy(buf_, data, n);
  len_ = n;
  return true;
}

namespace {

// Reads up to a newline or the end of input, one byte at a time so that
// nothing after the line is taken from a shared descriptor. The bytes land in
// a buffer that is wiped on the way out.
bool read_line(int fd, Password &out, std::string &error) {
  char line[Password::kMax + 2];
  krb::WipeOnExit wipe_line(line);
  std::size_t n = 0;
  bool too_long = false;
  for (;;) {
    char c;
    const ssize_t r = plat::read_retry(fd, &c, 1);
    if (r < 0) {
      error = std::string("cannot read the password: ") + std::strerror(errno);
      return false;
    }
    if (r == 0 || c == '\n') break;
    if (n < sizeof line) {
      line[n++] = c;
    } else {
      too_long = true;  // keep reading to the end of the line, drop it
    }
  }
  if (too_long || !out.assign_line(line, n)) {
    error = "password too long (at most 255 characters) or holds a NUL";
    return false;
  }
  return true;
}

// The terminal's settings while echo is off, so that a signal can put them
// back before the process ends.
int echo_fd = -1;
termios saved_termios;
struct sigaction saved_actions[3];
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGQUIT};

extern "C" void restore_and_reraise(int sig) {
  if (echo_fd >= 0) ::tcsetattr(echo_fd, TCSAFLUSH, &saved_termios);
  for (int i = 0; i < 3; ++i)
    ::sigaction(kSignals[i], &saved_actions[i], nullptr);
  ::raise(sig);
}

// Echo is off from construction to destruction, whatever the way out.
class NoEcho {
 public:
  explicit NoEcho(int fd) {
    if (::tcgetattr(fd, &saved_termios) != 0) return;
    termios quiet = saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    echo_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i)
      ::sigaction(kSignals[i], &sa, &saved_actions[i]);
    on_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (echo_fd < 0) return;
    ::tcsetattr(echo_fd, TCSAFLUSH, &saved_termios);
    for (int i = 0; i < 3; ++i)
      ::sigaction(kSignals[i], &saved_actions[i], nullptr);
    echo_fd = -1;
  }
  NoEcho(const NoEcho &) = delete;
  NoEcho &operator=(const NoEcho &) = delete;
  bool on() const { return on_; }

 private:
  bool on_ = false;
};

void say(int fd, const char *text) {
  plat::write_all(fd, text, std::strlen(text));
}

// Asks on the terminal `in` with echo off; the prompt and the newline go to
// `out`.
bool ask(int in, int out, const char *prompt, Password &pw,
         std::string &error) {
  bool ok;
  {
    // Echo goes off before the prompt shows: whatever is typed after the
    // prompt is neither echoed nor flushed away by the change of settings.
    NoEcho quiet(in);
    if (!quiet.on()) {
      error = "cannot turn off echo on the terminal";
      return false;
    }
    say(out, prompt);
    ok = read_line(in, pw, error);
  }
  say(out, "\n");  // the newline the user typed was not echoed
  return ok;
}

// Where a terminal's prompts go when standard input is the terminal: the
// standard error when that is a terminal too, else the input itself.
int prompt_fd_for_stdin() {
  return ::isatty(STDERR_FILENO) ? STDERR_FILENO : STDIN_FILENO;
}

bool ask_twice(int in, int out, const std::string &prompt,
               const char *confirm_prompt, Password &pw, std::string &error) {
  if (!ask(in, out, prompt.c_str(), pw, error)) return false;
  if (!confirm_prompt) return true;
  Password again;
  if (!ask(in, out, confirm_prompt, again, error)) return false;
  if (!(again == pw)) {
    error = "the two passwords differ";
    return false;
  }
  return true;
}

}  // namespace

bool read_password(const std::string &prompt, bool from_stdin, Password &out,
                   std::string &error, const char *confirm_prompt) {
  if (from_stdin) {
    // A person typing at a terminal: the line is not echoed either.
    const bool ok = ::isatty(STDIN_FILENO)
                        ? ask(STDIN_FILENO, prompt_fd_for_stdin(),
                              prompt.c_str(), out, error)
                        : read_line(STDIN_FILENO, out, error);
    if (!ok) return false;
  } else {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool ok;
    if (tty >= 0) {
      ok = ask_twice(tty, tty, prompt, confirm_prompt, out, error);
      ::close(tty);
    } else if (::isatty(STDIN_FILENO)) {
      // No controlling terminal (as under su user -c), but standard input
      // is a terminal: ask there.
      ok = ask_twice(STDIN_FILENO, prompt_fd_for_stdin(), prompt,
                     confirm_prompt, out, error);
    } else {
      error =
          "no terminal to ask for the password (use --password-stdin in "
          "scripts)";
      return false;
    }
    if (!ok) return false;
  }
  if (out.empty()) {
    error = "empty password";
    return false;
  }
  return true;
}

}  // namespace parley::cli
