/*
 * Forks a child onto a new pseudo-terminal and plays the user at its master end. One loop gathers
 * output and types each answer as its prompt appears, under a single deadline for the whole run;
 * afterwards the child is reaped, so none outlives the call.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace parley::test {

TerminalRun run_on_terminal(
    const std::string &program, const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &answers,
    std::chrono::milliseconds limit) {
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  std::vector<char *> argv;
  // These pointers reach into the strings of `all`, which must not change until execv has used
  // them.
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  TerminalRun out;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return out;
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::size_t next = 0;  // the answer due next
  std::size_t seen = 0;  // the screen up to here held the earlier prompts
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program closed the terminal (EIO)
    out.screen.append(buf, static_cast<std::size_t>(n));
    // One read may bring several prompts, and a prompt may be split over two reads, so the search
    // covers the gathered screen from `seen` on, not just `buf`. Moving `seen` past each match
    // makes a second "[y/N]" wait for a new one.
    while (next < answers.size()) {
      const std::size_t at = out.screen.find(answers[next].first, seen);
      if (at == std::string::npos) break;
      seen = at + answers[next].first.size();
      const std::string &a = answers[next++].second;
      if (::write(master, a.data(), a.size()) < 0) break;
    }
  }
  int ws = 0;
  if (::waitpid(pid, &ws, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
  }
  if (WIFEXITED(ws)) out.status = WEXITSTATUS(ws);
  ::close(master);
  return out;
}

}  // namespace parley::test
