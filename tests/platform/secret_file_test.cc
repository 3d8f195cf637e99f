// The rules a file holding secrets must pass before it is used: a regular
// file, reached without a symbolic link, of the right owner, without the
// mode bits the rule forbids. Each rule is judged the same way by the three
// ways in (open, an open descriptor, a path), with the refusal's text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "posix_io.h"
#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;
using plat::SecretFile;
using plat::SecretFileRule;

// Another user than the one running the tests, and not root.
constexpr uid_t kOther = 4321;

struct SecretFiles : ::testing::Test {
  EnvFixture env;

  // A regular file of `uid` with exactly `mode`.
  std::string file(const char *name, mode_t mode, uid_t uid = ::geteuid()) {
    const std::string p = env.write_file(name, "secret");
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    if (uid != ::geteuid()) {
      EXPECT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0) << p;
    }
    return p;
  }

  // The verdict of every way in, which must agree.
  SecretFile judged(const std::string &path, const SecretFileRule &rule) {
    plat::Fd fd;
    const SecretFile opened =
        plat::open_secret_file(path.c_str(), O_RDONLY, rule, fd);
    EXPECT_EQ(opened == SecretFile::ok, fd.get() >= 0) << path;
    struct stat st {};
    const SecretFile by_path = plat::check_secret_path(path.c_str(), rule, st);
    EXPECT_EQ(by_path, opened) << path << " by path";
    plat::Fd any;
    if (plat::open_regular_file(path.c_str(), O_RDONLY, any) ==
        SecretFile::ok) {
      EXPECT_EQ(plat::check_secret_file(any.get(), rule), opened)
          << path << " by descriptor";
    }
    return opened;
  }
};

TEST_F(SecretFiles, EachRuleRefusesWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const uid_t me = ::geteuid();
  const SecretFileRule priv{me, false, 077};
  const SecretFileRule no_write{me, false, S_IWGRP | S_IWOTH};
  struct Case {
    const char *what;
    mode_t mode;
    uid_t uid;
    SecretFileRule rule;
    SecretFile verdict;
    const char *text;  // the refusal's wording, after "key table"
  } cases[] = {
      {"0600 of its owner", 0600, me, priv, SecretFile::ok, ""},
      {"0400 of its owner", 0400, me, priv, SecretFile::ok, ""},
      // Every forbidden bit on its own is enough.
      {"group may execute", 0610, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      {"group may write", 0620, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      {"group may read", 0640, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      {"others may execute", 0601, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      {"others may write", 0602, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      {"others may read", 0604, me, priv, SecretFile::open_to_others,
       " open to group or others (chmod 600 it)"},
      // A rule against writing only lets reading through.
      {"0644 under the no-write rule", 0644, me, no_write, SecretFile::ok, ""},
      {"group may write, no-write rule", 0660, me, no_write,
       SecretFile::open_to_others,
       " writable by others (group or others can write it: chmod go-w it)"},
      {"others may write, no-write rule", 0602, me, no_write,
       SecretFile::open_to_others,
       " writable by others (group or others can write it: chmod go-w it)"},
      // Owners: the rule's user, root only where the rule allows it.
      {"another user's file", 0600, kOther, priv, SecretFile::not_owner,
       " not yours (owned by another user)"},
      {"the next user's file",
       0600,
       kOther + 1,
       {kOther, false, 077},
       SecretFile::not_owner,
       " not yours (owned by another user)"},
      {"root's file, root refused",
       0600,
       0,
       {kOther, false, 077},
       SecretFile::not_owner,
       " not yours (owned by another user)"},
      {"root's file, root allowed",
       0600,
       0,
       {kOther, true, 077},
       SecretFile::ok,
       ""},
      {"another user's file, root allowed",
       0600,
       kOther + 1,
       {kOther, true, 077},
       SecretFile::not_owner,
       " not yours (owned by another user)"},
      // The owner is judged before the mode.
      {"another user's open file", 0644, kOther, priv, SecretFile::not_owner,
       " not yours (owned by another user)"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Built by appending: g++ 12 at -O2 warns (-Wrestrict, wrongly) on
    // "f" + std::to_string(n).
    std::string name = "f";
    name += std::to_string(n++);
    const std::string p = file(name.c_str(), c.mode, c.uid);
    const SecretFile v = judged(p, c.rule);
    EXPECT_EQ(v, c.verdict);
    EXPECT_EQ(plat::file_check_text(v, c.rule, "key table"),
              v == SecretFile::ok ? std::string()
                                  : "key table" + std::string(c.text));
  }
}

TEST_F(SecretFiles, NoLinkDirectoryOrFifoIsTaken) {
  const SecretFileRule priv{::geteuid(), false, 077};
  const std::string good = file("good", 0600);
  const std::string link = env.path("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string dir = env.path("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = env.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(judged(good, priv), SecretFile::ok);
  EXPECT_EQ(judged(link, priv), SecretFile::link);
  EXPECT_EQ(plat::file_check_text(SecretFile::link, priv, "key table"),
            "not a regular file (a symbolic link); key table not yours");
  EXPECT_EQ(judged(dir, priv), SecretFile::not_regular);
  // Opened without waiting for a writer, then refused.
  EXPECT_EQ(judged(fifo, priv), SecretFile::not_regular);
  EXPECT_EQ(plat::file_check_text(SecretFile::not_regular, priv, "key table"),
            "key table not yours (not a regular file)");
  EXPECT_EQ(judged(env.path("none"), priv), SecretFile::missing);

  // A file read only for what it says passes whoever owns it, but never
  // through a link or as anything but a regular file.
  plat::Fd fd;
  EXPECT_EQ(plat::open_regular_file(link.c_str(), O_RDONLY, fd),
            SecretFile::link);
  EXPECT_EQ(plat::open_regular_file(fifo.c_str(), O_RDONLY, fd),
            SecretFile::not_regular);
  EXPECT_EQ(fd.get(), -1);
}

// Names are copied whole or not at all: a name that fills the buffer with
// no room for its NUL is refused, and the buffer is left as it was.
TEST(CopyBounded, TakesWhatFitsAndRefusesTheRest) {
  char out[5] = "keep";
  EXPECT_TRUE(plat::copy_bounded(out, "abcd"));
  EXPECT_STREQ(out, "abcd");
  std::memcpy(out, "keep", 5);
  EXPECT_FALSE(plat::copy_bounded(out, "abcde"));
  EXPECT_STREQ(out, "keep");
  EXPECT_TRUE(plat::copy_bounded(out, sizeof out, std::string_view("wxyz")));
  EXPECT_STREQ(out, "wxyz");
  EXPECT_FALSE(plat::copy_bounded(out, sizeof out, std::string_view("vwxyz")));
  EXPECT_STREQ(out, "wxyz");
  EXPECT_TRUE(plat::copy_bounded(out, sizeof out, std::string_view()));
  EXPECT_STREQ(out, "");
}

}  // namespace
