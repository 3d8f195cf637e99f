// terminal.h - running a program of the project on a terminal of its own
// (a pseudo-terminal for standard input, output and error), for what a
// program does only at a terminal: questions, prompts, notices.
//
//   auto t = parley::test::run_on_terminal(bin("parley_admin"),
//                                          {"delete", "svc.a"},
//                                          {{"[y/N]", "n\n"}});
//   EXPECT_EQ(t.status, 1);
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace parley::test {

struct TerminalRun {
  int status = -1;     // exit status, -1 when it did not exit by itself
  std::string screen;  // everything it wrote to the terminal
};

// Starts `program` on a new terminal, in the test's environment. Each time
// the text it wrote so far shows the next prompt of `answers`, the answer
// is typed. Ends when the program closes the terminal or `limit` passes
// (then it is killed).
TerminalRun run_on_terminal(
    const std::string &program, const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &answers = {},
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace parley::test
