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
//   const std::uint16_t port = parley::test::wait_for_port_file(file, server);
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

// Waits until the file at `path` holds one whole line with a port number,
// as a server started on port 0 writes it once bound (parley_kdc and
// parley_admind --port-file, parley_s PARLEY_PORT_FILE), and returns it; 0
// when `server` ends first or `limit` passes.
std::uint16_t wait_for_port_file(const std::string &path, Process &server,
                                 std::chrono::milliseconds limit = 10s);

// Waits for the start line of parley_kdc or parley_admind ("...: realm R
// on ADDR port N", or the KDC's "...: on ADDR port N; database
// unreachable") on the daemon's standard error, or in `log_file` when
// given, and returns N: the port it got, also when it was started with
// --port 0. 0 when the daemon ends first or `limit` passes.
std::uint16_t wait_for_start_port(Process &daemon,
                                  std::chrono::milliseconds limit = 10s,
                                  const std::string &log_file = {});

// The port on 127.0.0.1 the socket `fd` of the test's own is bound to (one
// bound to port 0, the kernel's choice); 0 when it cannot be read.
std::uint16_t bound_port(int fd);

// A port on 127.0.0.1 where nothing answers: bound by the test (TCP, or UDP
// with `udp`), never listened on, so no other process can take it while
// this lives. A client sent there is refused; a server given it cannot
// bind it.
class HeldPort {
 public:
  explicit HeldPort(bool udp = false);
  ~HeldPort();
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace parley::test
