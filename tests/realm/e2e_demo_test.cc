// scripts/demo, run with the programs of this build (no package check, no
// build of its own): the whole road from an empty directory to the server's
// text, and nothing left running or lying around afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace parley::test {
namespace {

TEST(Demo, RunsTheWholeRoadAndCleansUp) {
  RunResult r = run("bash", {std::string(PARLEY_SOURCE_DIR) + "/scripts/demo"},
                    {.env = {std::string("PARLEY_DEMO_BIN=") + PARLEY_BIN_DIR,
                             "ETC", "TMP", "KERBEROS"}},
                    60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *line :
       {"Logged in as alice@DEMO.REALM", "Sending message to 127.0.0.1",
        "The server says:", "alice", "parley.localhost@DEMO.REALM",
        "TGS alice@DEMO.REALM parley.localhost OK",
        "Password of alice@DEMO.REALM changed (key version 2)",
        "alice@DEMO.REALM change-password alice ok"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The temporary realm is gone.
  std::size_t at = r.out.find("removing ");
  ASSERT_NE(at, std::string::npos);
  std::string dir = r.out.substr(at + 9);
  dir = dir.substr(0, dir.find('\n'));
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << dir;
}

}  // namespace
}  // namespace parley::test
