// The systemd units pass systemd-analyze verify without a word of
// complaint (an unknown key or a bad value is only a warning there, so any
// output fails), with ExecStart pointed at this build's programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parley::test {
namespace {

namespace fs = std::filesystem;

// The unit with each ExecStart's program taken from `bin_dir`.
std::string with_programs_in(const std::string &unit,
                             const std::string &bin_dir) {
  std::istringstream in(unit);
  std::string line, out;
  while (std::getline(in, line)) {
    const std::size_t prog = line.find("/parley_");
    if (line.rfind("ExecStart=", 0) == 0 && prog != std::string::npos)
      line = "ExecStart=" + bin_dir + line.substr(prog);
    out += line + "\n";
  }
  return out;
}

TEST(ServiceFiles, UnitsVerifyCleanly) {
  if (run("systemd-analyze", {"--version"}).status != 0)
    GTEST_SKIP() << "no systemd-analyze here";
  const fs::path dist = fs::path(PARLEY_BIN_DIR).parent_path() / "dist";
  TempDir dir;
  int units = 0;
  for (const auto &e : fs::directory_iterator(dist)) {
    if (e.path().extension() != ".service") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++units;
    std::ifstream in(e.path());
    const std::string unit(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(unit.find("Type=notify"), std::string::npos);
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
    const std::string copy = dir / e.path().filename().string();
    std::ofstream(copy) << with_programs_in(unit, PARLEY_BIN_DIR);
    RunResult r = run("systemd-analyze", {"verify", "--man=no", copy}, {}, 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_GE(units, 1) << "no unit in " << dist;
}

}  // namespace
}  // namespace parley::test
