// The installed tree: headers under include/parley, the libraries and the
// programs, and a C program built against it with pkg-config and with
// find_package that authenticates to the installed server.
#include <gtest/gtest.h>

#include <filesystem>

#include "realm_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

namespace fs = std::filesystem;

TEST(Install, CProgramBuiltAgainstTheInstallTreeAuthenticates) {
  RealmFixture realm;
  const std::string work = realm.dir() + "/install";
  const std::string build = fs::path(PARLEY_BIN_DIR).parent_path().string();
  RunResult r = run("/bin/bash",
                    {std::string(PARLEY_SOURCE_DIR) +
                         "/tests/programs/install_and_build_example.sh",
                     build, work},
                    {}, 100s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string prefix = work + "/prefix";
  for (const char *f :
       {"include/parley/des.h", "include/parley/krb.h", "bin/parley_c",
        "bin/parley_s", "lib/cmake/parley/parleyConfig.cmake"})
    EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  // Every program has its manual page, and the daemons their service files.
  for (const char *dir : {"bin", "sbin"})
    for (const auto &e : fs::directory_iterator(prefix + "/" + dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(fs::exists(prefix + "/share/man/man1/" + name + ".1") ||
                  fs::exists(prefix + "/share/man/man8/" + name + ".8"))
          << "no manual page for " << name;
    }
  for (const char *f :
       {"share/man/man5/krb.cnf.5", "share/man/man5/srvtab.5",
        "share/man/man5/tkt.5", "lib/systemd/system/parley_kdc.service",
        "lib/sysusers.d/parley.conf", "lib/tmpfiles.d/parley.conf",
        "etc/logrotate.d/parley"})
    EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  // Nothing lands where another package's des.h or krb.h would.
  EXPECT_FALSE(fs::exists(prefix + "/include/des.h"));
  EXPECT_FALSE(fs::exists(prefix + "/include/krb.h"));

  realm.write_ticket_file();
  Process server = realm.start_server({}, prefix + "/bin/parley_s");
  // A checksum each: one client's requests in one second with the same
  // checksum are the same request, and the server refuses the second.
  const struct {
    const char *exe, *checksum;
  } runs[] = {{"hello-pkgconfig", "21"}, {"hello-cmake", "22"}};
  for (const auto &run_of : runs) {
    SCOPED_TRACE(run_of.exe);
    // A name only $ETC/hosts knows: the example resolves as the library.
    RunResult c =
        run(work + "/" + run_of.exe,
            {kHostAlias, std::to_string(realm.port()), run_of.checksum});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("The server says:\nYou are alice.@TEST.REALM (local "
                         "name alice),\n at address 127.0.0.1, version "
                         "VERSION9, cksum " +
                         std::string(run_of.checksum) + "\n"),
              std::string::npos)
        << c.out;
  }
}

}  // namespace
}  // namespace parley::test
