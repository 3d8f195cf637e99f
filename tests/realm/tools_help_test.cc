// Each program's --help stands on its own (where its files are, how to reach
// the options of a command, what its exit status means), and --version
// prints the one version of the build; both exit 0 and do nothing else (a
// server that started instead would outlast the time limit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parley_version.h"
#include "support/process.h"

namespace parley::test {
namespace {

TEST(ToolHelp, TellsFilesCommandsAndExitStatus) {
  const struct {
    const char *tool;
    std::vector<std::string> says;
  } cases[] = {
      {"parley_admin", {"add --help", "ETC", "Exit status", "create-realm"}},
      {"parley_kdc", {"ETC", "SIGTERM", "Exit status", "--database"}},
      {"parley_login", {"ETC", "TMP", "Exit status", "--password-stdin"}},
      {"parley_tickets", {"TMP", "Exit status", "--destroy"}},
      {"parley_c", {"<hostname> <checksum>", "ETC", "TMP", "Exit status"}},
      {"parley_s", {"ETC", "PARLEY_IO_TIMEOUT", "Exit status"}},
      {"parley_admind", {"--acl", "Exit status"}},
      {"parley_passwd", {"ETC", "Exit status", "--password-stdin"}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.tool);
    RunResult r = run(bin(tc.tool), {"--help"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &s : tc.says)
      EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;

    r = run(bin(tc.tool), {"--version"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(tc.tool) + " " + PARLEY_VERSION_STRING + "\n");
  }
}

// A wrong command line says whose it is: the program's name (and the
// command's) begins the line, and the exit status is 2.
TEST(ToolHelp, UsageErrorsNameTheProgram) {
  const struct {
    const char *tool;
    std::vector<std::string> args;
    const char *begins;
  } cases[] = {
      {"parley_admin", {}, "parley_admin: a command is required"},
      {"parley_admin", {"add"}, "parley_admin add: principal is required"},
      {"parley_kdc", {"--bogus"}, "parley_kdc: "},
      {"parley_admind", {"--port", "x"}, "parley_admind: --port: "},
      {"parley_login", {"-l", "1d"}, "parley_login: --lifetime: "},
      {"parley_tickets", {"--bogus"}, "parley_tickets: "},
      {"parley_passwd", {"--bogus"}, "parley_passwd: "},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.tool);
    RunResult r = run(bin(tc.tool), tc.args, {}, 10s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(tc.begins, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace parley::test
