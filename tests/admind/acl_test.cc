// The ACL file: what a line grants, which lines are refused, and which
// files are not trusted at all.
#include "acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace admind {
namespace {

constexpr char kRealm[] = "LAB.REALM";

// The rights of every line that matches are joined, so each check compares the full set and not
// just one bit.
TEST(AdminAcl, RightsOfMatchingLinesAddUp) {
  Acl acl;
  std::string error;
  ASSERT_TRUE(
      Acl::parse("# administrators\n"
                 "alice.admin  all\n"
                 "*.admin      list, show\n"
                 "bob.admin    add change   # and what *.admin has\n"
                 "ops.*@OTHER.REALM extract\n"
                 "\n",
                 acl, error))
      << error;
  EXPECT_EQ(acl.rights("alice", "admin", kRealm, kRealm), kRightAll);
  // bob.admin matches two lines: his own gives add and change, and *.admin gives list and show. A
  // parser that stopped at the first match would return only list and show here.
  EXPECT_EQ(acl.rights("bob", "admin", kRealm, kRealm),
            kRightList | kRightShow | kRightAdd | kRightChange);
  EXPECT_EQ(acl.rights("carol", "admin", kRealm, kRealm),
            kRightList | kRightShow);
  // The instance is part of the name: bob without it holds nothing, and a
  // line without a realm means the local realm only.
  EXPECT_EQ(acl.rights("bob", "", kRealm, kRealm), 0u);
  EXPECT_EQ(acl.rights("alice", "admin", "OTHER.REALM", kRealm), 0u);
  // The * stands for the instance, so "anything" matches, but the line names a realm and so gives
  // the local ops nothing.
  EXPECT_EQ(acl.rights("ops", "anything", "OTHER.REALM", kRealm),
            kRightExtract);
  EXPECT_EQ(acl.rights("ops", "anything", kRealm, kRealm), 0u);
  // Only "all" reaches the realm's own keys.
  EXPECT_EQ(acl.rights("bob", "admin", kRealm, kRealm) & kRightProtected, 0u);
  // Names, instances and realms match whole: one that begins or ends
  // another is someone else.
  struct Near {
    // The rights column is the whole expected set, which is why alic and alicex expect list and
    // show: they miss alice's line but still match *.admin. The other rows match no line at all
    // and expect 0.
    const char *name, *instance, *realm;
    std::uint32_t rights;
  } near_misses[] = {
      {"alic", "admin", kRealm, kRightList | kRightShow},  // as *.admin
      {"alicex", "admin", kRealm, kRightList | kRightShow},
      {"alice", "admi", kRealm, 0},
      {"alice", "adminx", kRealm, 0},
      {"alice", "admin", "LAB.REAL", 0},
      {"alice", "admin", "LAB.REALMS", 0},
      {"op", "anything", "OTHER.REALM", 0},
      {"opsx", "anything", "OTHER.REALM", 0},
      {"ops", "anything", "OTHER.REAL", 0},
      {"ops", "anything", "OTHER.REALMS", 0},
  };
  for (const Near &n : near_misses)
    EXPECT_EQ(acl.rights(n.name, n.instance, n.realm, kRealm), n.rights)
        << n.name << "." << n.instance << "@" << n.realm;
}

// A line without an instance names the principal without one: alice's
// rights are not alice.admin's, nor the other way round.
TEST(AdminAcl, ANameWithoutInstanceIsThatPrincipalOnly) {
  Acl acl;
  std::string error;
  ASSERT_TRUE(Acl::parse("alice extract\nbob.admin add\n", acl, error))
      << error;
  EXPECT_EQ(acl.rights("alice", "", kRealm, kRealm), kRightExtract);
  EXPECT_EQ(acl.rights("alice", "admin", kRealm, kRealm), 0u);
  EXPECT_EQ(acl.rights("alice", "root", kRealm, kRealm), 0u);
  EXPECT_EQ(acl.rights("bob", "admin", kRealm, kRealm), kRightAdd);
  EXPECT_EQ(acl.rights("bob", "", kRealm, kRealm), 0u);
}

TEST(AdminAcl, MalformedLinesRefusedWithTheirNumber) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {"alice.admin\n", "line 1: a principal without rights"},
      {"ok.admin all\nbob.admin drop\n",
       "line 2: unknown right \"drop\" (the rights: add, delete, change, "
       "modify, list, show, extract, all)"},
      {".admin all\n", "line 1: malformed principal .admin"},
      {"bob@ all\n", "line 1: malformed realm in bob@"},
      {"averyveryverylongname.admin all\n",
       "line 1: malformed principal averyveryverylongname.admin"},
  };
  for (const Case &c : cases) {
    Acl acl;
    std::string error;
    EXPECT_FALSE(Acl::parse(c.text, acl, error)) << c.text;
    EXPECT_EQ(error, c.want);
  }
}

TEST(AdminAcl, FileOthersCanWriteIsRefused) {
  parley::test::TempDir dir;
  const std::string path = dir / "acl";
  std::ofstream(path) << "alice.admin all\n";
  Acl acl;
  std::string error;
  // 0620 lets only the group write and 0602 only the rest, so either bit must be enough on its
  // own. chmod sets the exact mode whatever the umask was when the file was created.
  for (mode_t mode : {0620, 0602}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_FALSE(Acl::load(path, acl, error)) << std::oct << mode;
    EXPECT_NE(error.find("others can write it"), std::string::npos) << error;
  }
  // Being readable by others is no reason to refuse. The same Acl object loads properly after the
  // two refusals.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(Acl::load(path, acl, error)) << error;
  EXPECT_EQ(acl.rights("alice", "admin", kRealm, kRealm), kRightAll);
  EXPECT_FALSE(Acl::load(dir.str(), acl, error));  // a directory
  EXPECT_FALSE(Acl::load(dir / "missing", acl, error));
}

TEST(AdminAcl, ProtectedPrincipals) {
  // krbtgt is protected under the local and a foreign realm's instance, while parley_admin is
  // protected with the instance kerberos and not with "other".
  EXPECT_TRUE(protected_principal("krbtgt", "LAB.REALM"));
  EXPECT_TRUE(protected_principal("krbtgt", "OTHER.REALM"));
  EXPECT_TRUE(protected_principal("parley_admin", "kerberos"));
  EXPECT_FALSE(protected_principal("parley_admin", "other"));
  EXPECT_FALSE(protected_principal("alice", "admin"));
}

}  // namespace
}  // namespace admind
