// The process helper that every end-to-end test leans on.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace parley::test {
namespace {

// Exercises the process helper with small real programs: output capture, time limits, stopping, a
// failed start and the wait for a listening port. A Process is started by its constructor and
// observed while it runs; wait or stop then yields a RunResult with its output and how it ended,
// which run delivers in one call.
TEST(Process, CapturesBothStreamsStatusEnvironmentAndInput) {
  ProcessOptions opts;
  // The later of two settings for one name wins, and a bare name removes the variable, hence "two
  // unset" on stderr.
  opts.env = {"PARLEY_A=one", "PARLEY_A=two", "HOME"};
  opts.stdin_text = "from stdin\n";
  RunResult r = run("/bin/sh",
                    {"-c",
                     "printf 'no newline'; echo \"$PARLEY_A ${HOME-unset}\" "
                     ">&2; cat; exit 3"},
                    opts);
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "no newlinefrom stdin\n");
  EXPECT_EQ(r.err, "two unset\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  // The shell's child would keep the group alive if only the leader died.
  Process p("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  // The child's pid must be printed before the 200 ms limit strikes, since it is parsed from r.out
  // below.
  ASSERT_TRUE(p.wait_for_output("\n", 5s));
  EXPECT_TRUE(p.running());
  RunResult r = p.wait(200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // The orphaned child may linger as a zombie until it is reaped; it must not
  // be running.
  const std::string stat =
      "/proc/" + std::to_string(std::stoi(r.out)) + "/stat";
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream f(stat);
    std::string pid, comm, state;
    // An unreadable stat file means the pid is gone. Otherwise the third word is the state, as
    // "(sleep)" contains no space. The loop allows about one second, 200 tries of 5 ms.
    gone = !(f >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "a child of the group survived";
}

TEST(Process, StopAndUnstartableProgram) {
  // With exec the shell becomes sleep itself, so SIGTERM ends the process being watched.
  Process p("/bin/sh", {"-c", "exec sleep 30"});
  RunResult r = p.stop();
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);

  RunResult missing = run("/nonexistent/program", {});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos);
}

TEST(Process, WaitForListenSeesAListeningPort) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  // Shows the port is silent beforehand, so the later success must come from the Python listener.
  EXPECT_FALSE(wait_for_tcp_listen(port, 50ms));
  Process p("/usr/bin/python3",
            {"-c",
             "import socket,time\n"
             "s=socket.socket(); s.bind(('127.0.0.1'," +
                 std::to_string(port) +
                 ")); s.listen(1); print('up', flush=True); time.sleep(30)"});
  EXPECT_TRUE(wait_for_tcp_listen(port, 5s)) << p.err();
}

}  // namespace
}  // namespace parley::test
