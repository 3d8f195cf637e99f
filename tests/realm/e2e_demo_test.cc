// scripts/demo, run with the programs of this build (no package check, no
// build of its own): the whole road from an empty directory to the server's
// text, and nothing left running or lying around afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace parley::test {
namespace {

// The lines of `text` with what differs from run to run masked: the
// temporary directory, and every number (ports, times, key versions).
std::vector<std::string> shape(const std::string &text) {
  static const std::regex dir("/tmp/parley-demo\\.[A-Za-z0-9]+");
  static const std::regex number("-?[0-9]+");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(
        std::regex_replace(std::regex_replace(line, dir, "DIR"), number, "N"));
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The transcript the README shows after "Expect", without its build step
// (this run uses the build's programs).
std::string readme_transcript() {
  std::ifstream in(std::string(PARLEY_SOURCE_DIR) + "/README.md");
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.find("Expect (ports, paths and times differ):") !=
               std::string::npos;
      continue;
    }
    if (!line.empty() && line.rfind("    ", 0) != 0) break;
    if (line.rfind("    ==> Building", 0) == 0) continue;
    out += (line.empty() ? line : line.substr(4)) + "\n";
  }
  return out;
}

// The whole road, printed as the README's transcript shows it.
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
  // What the README says the demo prints is what it prints, line for line.
  const std::vector<std::string> expected = shape(readme_transcript());
  ASSERT_GT(expected.size(), 20u) << "no transcript found in README.md";
  const std::vector<std::string> got = shape(r.out);
  for (std::size_t i = 0; i < std::max(expected.size(), got.size()); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "(nothing)";
    const std::string have = i < got.size() ? got[i] : "(nothing)";
    ASSERT_EQ(have, want) << "line " << i + 1 << " of the README's transcript";
  }
  // The temporary realm is gone.
  std::size_t at = r.out.find("removing ");
  ASSERT_NE(at, std::string::npos);
  std::string dir = r.out.substr(at + 9);
  dir = dir.substr(0, dir.find('\n'));
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << dir;
}

// The README's one package list is the one scripts/test checks.
TEST(Readme, PackageListIsTheScripts) {
  RunResult r =
      run("bash", {"-c", ". scripts/lib/deps.sh; echo $PARLEY_ALL_PACKAGES"},
          {.cwd = PARLEY_SOURCE_DIR});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(std::string(PARLEY_SOURCE_DIR) + "/README.md");
  std::string line, listed;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line.find("sudo apt-get install -y ") == std::string::npos)
      continue;
    inside = true;
    listed += line;
    if (line.empty() || line.back() != '\\') break;
  }
  std::string words;
  std::istringstream each(listed.substr(listed.find("-y ") + 3));
  for (std::string w; each >> w;)
    if (w != "\\") words += (words.empty() ? "" : " ") + w;
  EXPECT_EQ(words + "\n", r.out);
}

}  // namespace
}  // namespace parley::test
