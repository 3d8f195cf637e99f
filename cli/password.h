// password.h - reading a password for the realm tools: from the terminal
// without echo, or one line of standard input for scripts. Never from the
// command line, where other users could read it in the process list.
#pragma once

#include <cstddef>
#include <string>

namespace parley::cli {

// A password in a fixed buffer that is wiped when it goes out of scope.
class Password {
 public:
  static constexpr std::size_t kMax = 255;  // characters, NUL not counted

  Password() = default;
  Password(const Password &) = delete;
  Password &operator=(const Password &) = delete;
  ~Password();

  const char *c_str() const { return buf_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool operator==(const Password &other) const;

  // Takes bytes up to (not including) the first newline; a trailing CR is
  // dropped too. False when the text is longer than kMax or holds a NUL.
  bool assign_line(const char *data, std::size_t n);

 private:
  char buf_[kMax + 1] = {};
  std::size_t len_ = 0;
};

// Reads one password. With `from_stdin`, one line of standard input (no
// prompt; when standard input is a terminal, with echo off and `prompt`
// shown); otherwise from the controlling terminal with echo off, showing
// `prompt`, and when `confirm_prompt` is given, a second time for
// confirmation. Without a controlling terminal, a standard input that is a
// terminal is asked instead. On failure returns false and puts a one-line reason in
// `error` ("no terminal to ask for the password", "passwords differ",
// "empty password", ...).
bool read_password(const std::string &prompt, bool from_stdin, Password &out,
                   std::string &error, const char *confirm_prompt = nullptr);

}  // namespace parley::cli
