// process.h - running a program of the project from a test.
//
// A Process starts a program with arguments and an environment, captures its
// standard output and standard error (each into an anonymous temporary file,
// so a chatty child never blocks on a full pipe and the test can look at the
// output while the child still runs), and waits for it with a time limit.
// The child runs in a process group of its own; ending a Process (kill, a
// passed time limit, or the destructor of one still running) signals the
// whole group, so a script's children go too.
//
//   auto r = parley::test::run(parley::test::bin("parley_c"),
//                              {"localhost", "42"}, {.env = {"ETC=/x"}});
//   EXPECT_EQ(r.status, 1);
//
//   parley::test::Process server(parley::test::bin("parley_s"), {}, opts);
//   ASSERT_TRUE(parley::test::wait_for_tcp_listen(port, 5s));
//   ...
//   auto r = server.stop();  // SIGTERM, then SIGKILL after a grace time
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parley::test {

using namespace std::chrono_literals;

// PARLEY_BIN_DIR/name: where the build puts the project's programs.
std::string bin(std::string_view name);

// Members have initializers so that `{.env = {...}}` names only what it sets.
struct ProcessOptions {
  // Applied in order on top of the test's own environment: "NAME=value" sets
  // (or replaces) a variable, a bare "NAME" removes it.
  std::vector<std::string> env = {};
  // Given on standard input; when empty, standard input is /dev/null.
  std::string stdin_text = {};
  // Working directory of the child; empty keeps the test's.
  std::string cwd = {};
};

struct RunResult {
  int status = -1;         // exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timed_out = false;  // the time limit passed and the child was killed
  std::string out;         // everything it wrote on standard output
  std::string err;         // everything it wrote on standard error
};

class Process {
 public:
  // Starts `program` (a path, or a name looked up on PATH) with argv[1..] =
  // `args`. A program that cannot be started shows as exit status 127 with
  // the reason on `err`.
  Process(const std::string &program, const std::vector<std::string> &args,
          const ProcessOptions &options = {});
  ~Process();  // kills the group (SIGKILL) and reaps, if still running
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();

  // Standard output / error written so far (all of it, from the start).
  std::string out() const;
  std::string err() const;

  // Waits until `needle` appears in standard output (or standard error when
  // `on_stderr`), the child ends, or `limit` passes; true when it appeared.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds limit,
                       bool on_stderr = false);

  // Waits for the child to end; when `limit` passes first, kills the group
  // with SIGKILL and reports timed_out. Later calls return the same result.
  RunResult wait(std::chrono::milliseconds limit = 10s);

  // Sends `sig` to the group and waits up to `grace`, then kills it.
  RunResult stop(int sig = 15 /* SIGTERM */,
                 std::chrono::milliseconds grace = 2s);

  // Sends `sig` to the group without waiting.
  void kill(int sig);

 private:
  void reap();  // kills what is left of the group, then reaps
  void release();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool done_ = false;
  RunResult result_;
};

// Starts the program, waits for it (at most `limit`) and returns its result.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const ProcessOptions &options = {},
              std::chrono::milliseconds limit = 10s);

// Polls until a socket listens on TCP `port` (wildcard or 127.0.0.1), or
// `limit` passes. It makes no connection, so a server sees no probe.
bool wait_for_tcp_listen(std::uint16_t port, std::chrono::milliseconds limit);

// A TCP (or UDP, with `udp`) port on 127.0.0.1 that was free a moment ago:
// bound with port 0, read back and released.
std::uint16_t free_port(bool udp = false);

}  // namespace parley::test
