// parley_admin srvtab --list, --prune and --delete: the keys that stay are
// the right ones, byte for byte, the table is rewritten whole or not at
// all, and no key is ever printed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/text.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "TAB.REALM";

// The key the server would use for service.instance at `kvno` (0: first).
bool server_key(const std::string &path, const char *service,
                const char *instance, int kvno, des_cblock key) {
  char inst[NAME_SZ];
  std::strcpy(inst, instance);
  return read_service_key(service, inst, kRealm, kvno, path.c_str(),
                          reinterpret_cast<char *>(key)) == KRB_OK;
}

// A table holding a.1, a.2, b.1, a.3 (service parley, instances a and b).
struct Table {
  EnvFixture env;
  LiveRealm realm{env, kRealm, kKdcA};
  std::string path = env.path("srvtab");
  Table() {
    realm.create({}, {"parley.a", "parley.b"});
    extract("parley.a");
    for (const char *p : {"parley.a", "parley.b", "parley.a"}) {
      if (std::strcmp(p, "parley.b") != 0) {
        RunResult r = realm.admin({"change", "--random-key", "parley.a"});
        EXPECT_EQ(r.status, 0) << r.err;
      }
      extract(p);
    }
  }
  void extract(const char *p) {
    RunResult r = realm.admin({"srvtab", p, "--file", path});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(SrvtabTools, ListShowsEveryRecordAndNoKey) {
  Table t;
  RunResult r = t.realm.admin({"srvtab", "--list", t.path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Key table " + t.path +
                       "\nKvno  Principal\n"
                       "   1  parley.a@TAB.REALM\n"
                       "   2  parley.a@TAB.REALM\n"
                       "   1  parley.b@TAB.REALM\n"
                       "   3  parley.a@TAB.REALM\n");
}

TEST(SrvtabTools, PruneKeepsTheNewestKeyOfEachPrincipal) {
  Table t;
  des_cblock a3, b1, db_a, db_b;
  ASSERT_TRUE(server_key(t.path, "parley", "a", 3, a3));
  ASSERT_TRUE(server_key(t.path, "parley", "b", 1, b1));
  RunResult r = t.realm.admin({"srvtab", "--prune", "--file", t.path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 old key(s) removed"), std::string::npos) << r.out;

  // What the server now takes first for parley.a is the newest key, the
  // one the database holds; parley.b is untouched.
  des_cblock got;
  ASSERT_TRUE(server_key(t.path, "parley", "a", 0, got));
  EXPECT_EQ(std::memcmp(got, a3, 8), 0);
  ASSERT_TRUE(t.realm.key_of("parley", "a", db_a));
  EXPECT_EQ(std::memcmp(got, db_a, 8), 0);
  ASSERT_TRUE(server_key(t.path, "parley", "b", 0, got));
  EXPECT_EQ(std::memcmp(got, b1, 8), 0);
  ASSERT_TRUE(t.realm.key_of("parley", "b", db_b));
  EXPECT_EQ(std::memcmp(got, db_b, 8), 0);
  EXPECT_FALSE(server_key(t.path, "parley", "a", 2, got));

  struct stat st {};
  ASSERT_EQ(::stat(t.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second prune has nothing to do and leaves the file as it is.
  const std::string before = file_text(t.path);
  r = t.realm.admin({"srvtab", "--prune", "--file", t.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(t.path), before);
}

TEST(SrvtabTools, DeleteByVersionOrAll) {
  struct Case {
    std::string what;
    int status;
    std::string left;  // the versions of parley.a left, in order
  } cases[] = {
      {"parley.a:2", 0, "13"},
      {"parley.a", 0, ""},
      {"parley.a@TAB.REALM:1", 0, "23"},
      {"parley.a:9", 1, "123"},            // no such version
      {"parley.a@OTHER.REALM", 1, "123"},  // no key of that realm
      {"parley.a:x", 2, "123"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Table t;
    RunResult r = t.realm.admin({"srvtab", "--delete", c.what, "-f", t.path});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string left;
    for (int v = 1; v <= 3; ++v) {
      des_cblock k;
      if (server_key(t.path, "parley", "a", v, k)) left += std::to_string(v);
    }
    EXPECT_EQ(left, c.left);
    des_cblock k;
    EXPECT_TRUE(server_key(t.path, "parley", "b", 1, k));
  }
}

// A table cut inside a record is listed up to there and never rewritten:
// a rewrite would lose what the damage hides.
TEST(SrvtabTools, DamagedOrForeignTablesAreLeftAlone) {
  Table t;
  std::string bytes = file_text(t.path);
  bytes.resize(bytes.size() - 3);
  const std::string damaged = t.env.write_file("damaged", bytes);
  RunResult r = t.realm.admin({"srvtab", "--list", damaged});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1  parley.b"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("damaged after 3 record(s)"), std::string::npos)
      << r.err;
  r = t.realm.admin({"srvtab", "--prune", damaged});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(file_text(damaged), bytes);

  // Any one bit of the group's or others' is refused.
  for (const unsigned mode :
       {0644u, 0640u, 0620u, 0610u, 0604u, 0602u, 0601u}) {
    const std::string open = t.env.write_file("open", file_text(t.path), mode);
    r = t.realm.admin({"srvtab", "--delete", "parley.b", "-f", open});
    EXPECT_EQ(r.status, 1) << std::oct << mode;
    EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
  }

  r = t.realm.admin({"srvtab", "--list", "--prune"});
  EXPECT_EQ(r.status, 2);
  r = t.realm.admin({"srvtab"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace parley::test
