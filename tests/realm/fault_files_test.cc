// The key table that parley_admin appends to, when the disk fills in the
// middle of a record: the records before it stay readable, and so does the
// record appended once there is room again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_realm.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "LAB.REALM";  // 9 characters
constexpr long kLimit = 1024;           // bytes the full disk holds

std::string text0(const std::string &s) {
  return s + std::string(1, '\0');
}

// A key-table record of exactly `len` bytes (23 to 59) for a service whose
// name (s<i>, padded) it stores in `service`.
std::string fill_record(int i, std::size_t len, std::string &service) {
  const std::size_t chars = len - 21;  // two NULs, the realm, version, key
  const std::size_t ls = (chars + 1) / 2;
  // Appended rather than "s" + to_string(i): GCC 12 at -O3 warns falsely
  // (-Wrestrict) about the inlined operator+.
  service = "s";
  service += std::to_string(i);
  service.resize(ls, 'x');
  return text0(service) + text0(std::string(chars - ls, 'i')) + text0(kRealm) +
         '\1' + std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
}

bool found(const std::string &path, const char *service,
           const std::string &instance) {
  char inst[NAME_SZ];
  std::strcpy(inst, instance.c_str());
  char key[8];
  return read_service_key(service, inst, kRealm, 0, path.c_str(), key) ==
         KRB_OK;
}

TEST(FaultKeyTable, AppendOnAFullDiskLeavesNoTornRecord) {
  EnvFixture env;
  LiveRealm realm(env, kRealm, kKdcA);
  realm.create({}, {"parley.host"});

  // Earlier records up to 10 bytes short of the limit, so that the next
  // record (31 bytes) is cut by the full disk.
  std::string table;
  std::vector<std::string> services;
  std::size_t left = kLimit - 10;
  auto add = [&](std::size_t len) {
    std::string name;
    table += fill_record(static_cast<int>(services.size()), len, name);
    services.push_back(name);
    left -= len;
  };
  while (left > 118) add(59);
  add(left / 2);
  add(left);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kLimit - 10));
  const std::string path = env.write_file("srvtab", table);

  // The file-size limit stands for the full disk; the signal it raises is
  // ignored, so the write comes back short.
  RunResult r =
      run("/bin/bash",
          {"-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"",
           bin("parley_admin"), "--database", realm.database(), "--stash",
           realm.stash(), "srvtab", "parley.host", "--file", path});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  r = realm.admin({"srvtab", "parley.host", "--file", path});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &s : services)
    EXPECT_TRUE(found(path, s.c_str(), "*")) << s;
  EXPECT_TRUE(found(path, "parley", "host"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLimit - 10 + 31);  // nothing of the cut record
}

}  // namespace
}  // namespace parley::test
