// Key files that are not the reader's own: a service key table reached
// through a symbolic link, one that is not a regular file, or one owned by
// another user is refused, as the ticket file is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "krb.h"
#include "support/env_fixture.h"

namespace parley::test {
namespace {

std::string text0(const std::string &s) {
  return s + std::string(1, '\0');
}

const char kKey[8] = {0x01,
                      0x23,
                      0x45,
                      0x67,
                      static_cast<char>(0x89),
                      static_cast<char>(0xab),
                      static_cast<char>(0xcd),
                      static_cast<char>(0xef)};

std::string srvtab_record() {
  return text0("parley") + text0("host") + text0("LAB.REALM") + '\1' +
         std::string(kKey, 8);
}

int16_t lookup(const std::string &path) {
  char instance[NAME_SZ] = "*";
  char key[8];
  return read_service_key("parley", instance, "LAB.REALM", 0, path.c_str(),
                          key);
}

TEST(FaultFiles, ServiceKeyTableMustBeTheReadersOwnRegularFile) {
  EnvFixture env;
  const std::string real = env.write_file("srvtab", srvtab_record());
  ASSERT_EQ(lookup(real), KRB_OK);

  const std::string link = env.path("srvtab-link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(lookup(link), KRB_GENERIC_FAILURE);

  const std::string fifo = env.path("srvtab-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(lookup(fifo), KRB_GENERIC_FAILURE);  // and does not block
  EXPECT_EQ(lookup(env.dir()), KRB_GENERIC_FAILURE);

  // Another user's file: only root can make one here.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
    EXPECT_EQ(lookup(real), KRB_GENERIC_FAILURE);
  }
}

}  // namespace
}  // namespace parley::test
