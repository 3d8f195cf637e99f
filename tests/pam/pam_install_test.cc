// cmake --install puts the module where libpam looks for modules: under
// lib/security/ of an ordinary prefix, and under /usr in the distribution's
// own (multiarch) PAM directory, beside its stock modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parley::test {
namespace {

namespace fs = std::filesystem;

TEST(PamInstall, LandsInThePamDirectoryOfThePrefix) {
  TempDir work;
  const std::string build = fs::path(PARLEY_BIN_DIR).parent_path().string();

  RunResult r =
      run("cmake", {"--install", build, "--prefix", work / "local"}, {}, 100s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(work / "local/lib/security/pam_parley.so"));

  // Under /usr (staged with DESTDIR, so nothing of the system is touched).
  r = run("cmake", {"--install", build, "--prefix", "/usr"},
          {.env = {"DESTDIR=" + (work / "dest")}}, 100s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(work / "dest/usr/lib/security/pam_parley.so"));
  int found = 0;
  for (const auto &e : fs::directory_iterator(work / "dest/usr/lib")) {
    const fs::path module = e.path() / "security" / "pam_parley.so";
    if (!fs::exists(module)) continue;
    ++found;
    // The same directory of the real system holds the distribution's own
    // modules.
    const fs::path system_dir =
        fs::path("/usr/lib") / e.path().filename() / "security";
    EXPECT_TRUE(fs::exists(system_dir / "pam_permit.so")) << system_dir;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace parley::test
