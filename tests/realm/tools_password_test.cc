// Passwords typed at a terminal: the tools ask on the controlling terminal
// with echo off, so what is typed never shows; a confirmation that differs
// is refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "e2e_realm.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything the terminal showed
};

// Reads what the terminal shows until `needle` appears (or, with an empty
// needle, until the program closes it), at most `limit`.
bool read_until(int master, std::string &screen, const std::string &needle,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (needle.empty() || screen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return needle.empty();  // EIO once the program has gone
    screen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `program` with `args` on a fresh terminal and answers each prompt.
// With `controlling` false the terminal is only the program's standard
// input, output and error, not its controlling terminal (as under su user
// -c): /dev/tty cannot be opened.
TerminalRun run_on_terminal(
    const std::string &program, const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &dialog,
    bool controlling = true) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  TerminalRun r;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    ::close(slave);
    return r;
  }
  if (pid == 0) {
    ::setsid();
    if (controlling) ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(slave);
    ::close(master);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  for (const auto &[prompt, answer] : dialog) {
    if (!read_until(master, r.screen, prompt, 10s)) break;
    if (::write(master, answer.data(), answer.size()) < 0) break;
  }
  read_until(master, r.screen, "", 10s);
  ::close(master);
  int ws = 0;
  if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
    r.status = WEXITSTATUS(ws);
  return r;
}

TEST(Password, TypedAtTheTerminalWithoutEcho) {
  EnvFixture env;
  LiveRealm realm(env, "LAB.REALM", kKdcA);
  realm.create({});
  const std::vector<std::string> db = {"--database", realm.database(),
                                       "--stash", realm.stash()};
  auto args = db;
  args.insert(args.end(), {"add", "alice"});
  TerminalRun r =
      run_on_terminal(bin("parley_admin"), args,
                      {{"Password for alice@LAB.REALM: ", "s3cret-typed\n"},
                       {"Verify password: ", "s3cret-typed\n"}});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(r.screen.find("s3cret"), std::string::npos) << r.screen;
  des_cblock key, expect;
  ASSERT_TRUE(realm.key_of("alice", "", key));
  des_string_to_key("s3cret-typed", expect);
  EXPECT_EQ(std::memcmp(key, expect, 8), 0);

  args = db;
  args.insert(args.end(), {"add", "bob"});
  r = run_on_terminal(bin("parley_admin"), args,
                      {{"Password for bob@LAB.REALM: ", "one\n"},
                       {"Verify password: ", "two\n"}});
  EXPECT_EQ(r.status, 1) << r.screen;
  EXPECT_NE(r.screen.find("passwords differ"), std::string::npos) << r.screen;
  EXPECT_FALSE(realm.key_of("bob", "", key));
}

}  // namespace
}  // namespace parley::test

namespace parley::test {
namespace {

TEST(Password, OtherTerminalsAskWithoutEchoToo) {
  EnvFixture env;
  LiveRealm realm(env, "LAB.REALM", kKdcA);
  realm.create({});
  const struct {
    const char *what;
    const char *name;
    std::vector<std::string> options;
    bool controlling;
    bool confirmed;
  } cases[] = {
      {"--password-stdin at a terminal",
       "carol",
       {"--password-stdin"},
       true,
       false},
      {"no controlling terminal, standard input one", "dave", {}, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string typed = std::string("typed-Qv7-") + c.name[0];
    std::vector<std::string> args = {"--database", realm.database(), "--stash",
                                     realm.stash(), "add"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.name);
    std::vector<std::pair<std::string, std::string>> dialog = {
        {std::string("Password for ") + c.name + "@LAB.REALM: ", typed + "\n"}};
    if (c.confirmed) dialog.push_back({"Verify password: ", typed + "\n"});
    TerminalRun r =
        run_on_terminal(bin("parley_admin"), args, dialog, c.controlling);
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen.find(typed), std::string::npos) << r.screen;
    des_cblock key, expect;
    ASSERT_TRUE(realm.key_of(c.name, "", key));
    des_string_to_key(typed.c_str(), expect);
    EXPECT_EQ(std::memcmp(key, expect, 8), 0);
  }
}

}  // namespace
}  // namespace parley::test
