// The systemd units pass systemd-analyze verify without a word of
// complaint (an unknown key or a bad value is only a warning there, so any
// output fails), with ExecStart pointed at this build's programs; and the
// README's recipe, run in a scratch root, gives the user parley a directory
// it can make the realm in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// A packaged install (prefix /usr, into a staging DESTDIR) gets units that
// start the programs where that install put them, and the logrotate
// snippet in /etc, not below the prefix.
TEST(ServiceFiles, InstallUnderAnotherPrefixNamesItsOwnPrograms) {
  const fs::path build = fs::path(PARLEY_BIN_DIR).parent_path();
  if (!fs::exists(build / "dist" / "parley_kdc.service"))
    GTEST_SKIP() << "no units in this build";
  TempDir dir;
  const fs::path stage = dir / "stage";
  RunResult r = run("cmake", {"--install", build.string(), "--prefix", "/usr"},
                    {.env = {"DESTDIR=" + stage.string()}}, 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *daemon : {"parley_kdc", "parley_admind"}) {
    SCOPED_TRACE(daemon);
    const fs::path unit =
        stage / "usr/lib/systemd/system" / (std::string(daemon) + ".service");
    std::ifstream in(unit);
    ASSERT_TRUE(in) << unit;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("\nExecStart=/usr/sbin/" + std::string(daemon) + " "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/usr/local"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(stage / "usr/sbin" / daemon));
  }
  EXPECT_TRUE(fs::exists(stage / "etc/logrotate.d/parley"));
  EXPECT_FALSE(fs::exists(stage / "usr/etc"));
  EXPECT_FALSE(fs::exists(stage / "usr/local"));
}

// Under any prefix, the admin server's unit names the ACL file that
// parley_admin create-realm --admin writes, not one below the prefix.
TEST(ServiceFiles, TheAdminServersAclIsTheOneCreateRealmWrites) {
  const fs::path build = fs::path(PARLEY_BIN_DIR).parent_path();
  if (!fs::exists(build / "dist" / "parley_admind.service"))
    GTEST_SKIP() << "no units in this build";
  TempDir dir;
  const fs::path stage = dir / "stage";
  RunResult r =
      run("cmake", {"--install", build.string(), "--prefix", "/usr/local"},
          {.env = {"DESTDIR=" + stage.string()}}, 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(stage / "usr/local/lib/systemd/system/parley_admind.service");
  ASSERT_TRUE(in);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find(" --acl /etc/parley/admind.acl "), std::string::npos)
      << text;
}

// The user's "UID:GID" in `passwd`, empty when it is not there.
std::string ids_of(const std::string &passwd, const std::string &user) {
  std::ifstream in(passwd);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(user + ":", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name, pw, uid, gid;
    std::getline(fields, name, ':');
    std::getline(fields, pw, ':');
    std::getline(fields, uid, ':');
    std::getline(fields, gid, ':');
    return uid + ":" + gid;
  }
  return "";
}

// systemd-sysusers parley.conf, systemd-tmpfiles --create parley.conf and
// create-realm as the user parley, with the snippets where cmake --install
// puts them under a /usr prefix.
TEST(ServiceFiles, TheRecipeLetsTheServiceUserCreateTheRealm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, setpriv)";
  for (const char *tool : {"systemd-sysusers", "systemd-tmpfiles", "setpriv"})
    if (run(tool, {"--version"}).status != 0)
      GTEST_SKIP() << "no " << tool << " here";
  TempDir dir;
  const fs::path root = dir.str();
  // The service user must reach the state directory and this build.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const fs::path dist = fs::path(PARLEY_SOURCE_DIR) / "dist";
  for (const char *kind : {"sysusers", "tmpfiles"}) {
    const fs::path d = root / "usr/lib" / (std::string(kind) + ".d");
    fs::create_directories(d);
    fs::copy_file(dist / (std::string("parley.") + kind), d / "parley.conf");
  }
  fs::create_directories(root / "etc");
  const std::string at = "--root=" + root.string();
  RunResult r = run("systemd-sysusers", {at, "parley.conf"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("systemd-tmpfiles", {at, "--create", "parley.conf"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string ids = ids_of((root / "etc/passwd").string(), "parley");
  ASSERT_FALSE(ids.empty());
  const fs::path state = root / "var/lib/parley";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only its owner may write it: the database refuses any other directory.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid), ids);

  const std::string uid = ids.substr(0, ids.find(':'));
  const std::string gid = ids.substr(ids.find(':') + 1);
  const std::vector<std::string> as_parley = {
      "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
  const std::string admin = std::string(PARLEY_BIN_DIR) + "/parley_admin";
  std::vector<std::string> args = as_parley;
  args.insert(args.end(), {"/usr/bin/test", "-x", admin});
  if (run("setpriv", args).status != 0)
    GTEST_SKIP() << "the build is out of reach of uid " << uid;
  args = as_parley;
  args.insert(
      args.end(),
      {admin, "--database", (state / "principal.db").string(), "--stash",
       (state / "master.stash").string(), "create-realm", "EXAMPLE.ORG"});
  r = run("setpriv", args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace parley::test
