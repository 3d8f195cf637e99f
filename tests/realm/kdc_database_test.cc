// The principal database: round trips, sealed keys, file safety, and names
// that would break SQL text if they were ever pasted into it. The tests of
// KdcDatabase run on both backends (an SQLite file and a PostgreSQL
// database); the file checks are SQLite's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database.h"
#include "db_backends.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kdc::Database;
using kdc::DbStatus;
using kdc::Principal;

using parley::test::KdcDatabase;
using parley::test::TempDir;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty vector, not an
// error, so a caller that goes on to check that something is absent has to check the size first.
std::vector<unsigned char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True when the n bytes at p occur in hay as one unbroken run, at any offset.
bool contains(const std::vector<unsigned char> &hay, const unsigned char *p,
              std::size_t n) {
  return std::search(hay.begin(), hay.end(), p, p + n) != hay.end();
}

// The key follows from the password alone, so a test can recompute it with key_from_password and
// compare. The fields not set here keep Principal's defaults, which
// CreateThenReopenKeepsPrincipals reads back as no expiry and a max_life of 255.
Principal make(const char *name, const char *instance, const char *password) {
  Principal p;
  std::strcpy(p.name, name);
  std::strcpy(p.instance, instance);
  kdc::key_from_password(password, p.key);
  return p;
}

// Each TEST_P of KdcDatabase runs once per store listed here, while the plain TESTs below run
// once.
INSTANTIATE_TEST_SUITE_P(Backends, KdcDatabase,
                         testing::Values(parley::test::Store::sqlite,
                                         parley::test::Store::postgresql),
                         parley::test::store_name);

TEST_P(KdcDatabase, CreateThenReopenKeepsPrincipals) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "EXAMPLE.ORG", db),
            DbStatus::ok);
  ASSERT_EQ(db->add(make("alice", "", "wonderland")), DbStatus::ok);
  // The refused duplicate must not touch the stored row: the key read back below is still the one
  // made from "wonderland".
  EXPECT_EQ(db->add(make("alice", "", "other")), DbStatus::exists);
  // Closing the handle first means that what follows is read from the store and not from state
  // kept in the object.
  db.reset();

  std::string detail;
  ASSERT_EQ(Database::open(location(), stash(), db, &detail, true),
            DbStatus::ok)
      << detail;
  EXPECT_STREQ(db->realm(), "EXAMPLE.ORG");

  Principal tgs;
  // The test never added this principal: create itself makes krbtgt with the realm as its
  // instance, at version 1 and with a usable DES key.
  ASSERT_EQ(db->get("krbtgt", "EXAMPLE.ORG", tgs), DbStatus::ok);
  EXPECT_EQ(tgs.kvno, 1);
  EXPECT_TRUE(des_check_key_parity(tgs.key));
  EXPECT_FALSE(des_is_weak_key(tgs.key));

  Principal alice;
  ASSERT_EQ(db->get("alice", "", alice), DbStatus::ok);
  des_cblock expect;
  kdc::key_from_password("wonderland", expect);
  EXPECT_EQ(std::memcmp(alice.key, expect, 8), 0);
  EXPECT_EQ(alice.expiry, kdc::PrincipalInfo::kNeverExpires);
  EXPECT_EQ(alice.max_life, 255);

  Principal nobody;
  // The instance is part of the lookup, so alice without an instance doesn't answer for
  // alice.admin.
  EXPECT_EQ(db->get("alice", "admin", nobody), DbStatus::not_found);
}

TEST_P(KdcDatabase, ChangeListRemove) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "R", db), DbStatus::ok);
  Principal svc = make("parley", "hosta", "x");
  // 255 is the highest version before the wrap. The other fields get values unlike the defaults,
  // so a change_key that reset them would show up below.
  svc.kvno = 255;
  svc.max_life = 12;
  svc.expiry = 1700000000;
  svc.attributes = 5;
  ASSERT_EQ(db->add(svc), DbStatus::ok);

  des_cblock fresh;
  ASSERT_EQ(kdc::random_key(fresh), DbStatus::ok);
  ASSERT_EQ(db->change_key("parley", "hosta", fresh), DbStatus::ok);
  Principal got;
  ASSERT_EQ(db->get("parley", "hosta", got), DbStatus::ok);
  EXPECT_EQ(got.kvno, 1);  // 255 wraps to 1, never 0 ("any version")
  EXPECT_EQ(std::memcmp(got.key, fresh, 8), 0);
  EXPECT_EQ(got.max_life, 12);
  EXPECT_EQ(got.expiry, 1700000000u);
  EXPECT_EQ(got.attributes, 5u);

  std::vector<kdc::PrincipalInfo> all;
  ASSERT_EQ(db->list(all), DbStatus::ok);
  // The two are create's own krbtgt and the service; the indexes below also rely on list returning
  // krbtgt before parley.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_STREQ(all[0].name, "krbtgt");
  EXPECT_STREQ(all[1].name, "parley");
  EXPECT_STREQ(all[1].instance, "hosta");

  EXPECT_EQ(db->remove("parley", "hosta"), DbStatus::ok);
  EXPECT_EQ(db->remove("parley", "hosta"), DbStatus::not_found);
  // Changing a principal that is gone reports not_found and doesn't add it again.
  EXPECT_EQ(db->change(svc), DbStatus::not_found);
  EXPECT_EQ(db->change_key("parley", "hosta", fresh), DbStatus::not_found);
}

TEST_P(KdcDatabase, QuotesInNamesStayData) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "R", db), DbStatus::ok);
  // None of these holds a space, a dot or an @, which the name check refuses, so the quotes and
  // dashes really reach the SQL statements.
  const char *odd[] = {"o'brien", "x';DROP", "a\"b", "'OR'1'='1", "--"};
  for (const char *name : odd)
    ASSERT_EQ(db->add(make(name, "i'n", name)), DbStatus::ok) << name;
  for (const char *name : odd) {
    Principal p;
    ASSERT_EQ(db->get(name, "i'n", p), DbStatus::ok) << name;
    des_cblock expect;
    kdc::key_from_password(name, expect);
    EXPECT_EQ(std::memcmp(p.key, expect, 8), 0) << name;
  }
  Principal p;
  // The spaces get these two refused as names, before the question of a match arises: the answer
  // is bad_name, not not_found.
  EXPECT_EQ(db->get("' OR '1'='1", "", p), DbStatus::bad_name);  // spaces
  EXPECT_EQ(db->get("x' OR 'a'='a", "i'n", p), DbStatus::bad_name);
  // o'brien was stored only with the instance i'n, so the empty instance finds nothing.
  EXPECT_EQ(db->get("o'brien", "", p), DbStatus::not_found);
  std::vector<kdc::PrincipalInfo> all;
  ASSERT_EQ(db->list(all), DbStatus::ok);
  // Five odd names and krbtgt make 6; a name run as SQL could have removed or added rows.
  EXPECT_EQ(all.size(), 1 + std::size(odd));
}

TEST_P(KdcDatabase, RefusesBadNames) {
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::create(location(), stash(), "A@B", db),
            DbStatus::bad_name);
  // A refused realm name must not leave a stash behind. The create below uses the same location
  // and stash, and would report exists if either had been made.
  EXPECT_FALSE(fs::exists(stash()));
  ASSERT_EQ(Database::create(location(), stash(), "R", db), DbStatus::ok);
  // In turn: empty, a dot, an @, a space, a tab, and 20 characters, one more than the longest name
  // accepted below.
  const char *names[] = {"",    "a.b",   "a@b",
                         "a b", "tab\t", "twentycharacterslong"};
  for (const char *name : names)
    EXPECT_EQ(db->add(make(name, "", "x")), DbStatus::bad_name) << name;
  EXPECT_EQ(db->add(make("ok", "in@st", "x")), DbStatus::bad_name);
  // The accepted side of the limits: a name of 19 characters, and dots in the instance. Instances
  // need dots because krbtgt carries the realm there, as in EXAMPLE.ORG.
  EXPECT_EQ(db->add(make("nineteencharacters1", "REALM.WITH.DOTS", "x")),
            DbStatus::ok);
}

TEST(KdcDatabaseFile, KeysAreNotInTheFileAndFilesArePrivate) {
  TempDir dir;
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(dir / "r.db", dir / "r.stash", "R", db),
            DbStatus::ok);
  Principal a = make("alice", "", "secret");
  Principal b = make("bob", "", "secret");  // the same key twice
  ASSERT_EQ(db->add(a), DbStatus::ok);
  ASSERT_EQ(db->add(b), DbStatus::ok);
  Principal tgs;
  ASSERT_EQ(db->get("krbtgt", "R", tgs), DbStatus::ok);
  // The file is read directly below. Closing the last SQLite connection moves what is still in the
  // write-ahead log into the database file, so the search covers the rows just added.
  db.reset();

  auto bytes = file_bytes(dir / "r.db");
  // An empty result would let the searches below pass without having looked at anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_FALSE(contains(bytes, a.key, 8));
  EXPECT_FALSE(contains(bytes, tgs.key, 8));
  auto stash = file_bytes(dir / "r.stash");
  ASSERT_EQ(stash.size(), 8u);
  // The stash is exactly the 8 bytes of the master key, and the database must not carry a copy of
  // it.
  EXPECT_FALSE(contains(bytes, stash.data(), 8));

  for (const char *name : {"r.db", "r.stash"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Each unsafe condition is set up alone and undone before the next, so a refusal can only come
// from the one under test. The successful open halfway through confirms that the files are
// otherwise in order.
TEST(KdcDatabaseFile, RefusesUnsafeFiles) {
  TempDir dir;
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::create(dir / "r.db", dir / "r.stash", "R", db),
              DbStatus::ok);
  }
  fs::create_symlink(dir / "r.db", dir / "link.db");
  fs::create_symlink(dir / "r.stash", dir / "link.stash");
  std::unique_ptr<Database> db;
  std::string detail;
  EXPECT_EQ(Database::open(dir / "link.db", dir / "r.stash", db, &detail),
            DbStatus::insecure_file);
  EXPECT_NE(detail.find("symbolic link"), std::string::npos) << detail;
  EXPECT_EQ(Database::open(dir / "r.db", dir / "link.stash", db),
            DbStatus::insecure_file);
  fs::create_directory(dir / "dir.db");
  EXPECT_EQ(Database::open(dir / "dir.db", dir / "r.stash", db),
            DbStatus::insecure_file);
  ASSERT_EQ(::mkfifo((dir / "fifo.stash").c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer, and there is none here.
  EXPECT_EQ(Database::open(dir / "r.db", dir / "fifo.stash", db),
            DbStatus::insecure_file);  // and does not hang
  EXPECT_EQ(Database::open(dir / "none.db", dir / "r.stash", db),
            DbStatus::no_file);

  // The stash holds the master key in the clear: no one else may read it.
  ASSERT_EQ(::chmod((dir / "r.stash").c_str(), 0640), 0);
  EXPECT_EQ(Database::open(dir / "r.db", dir / "r.stash", db),
            DbStatus::insecure_file);
  ASSERT_EQ(::chmod((dir / "r.stash").c_str(), 0600), 0);
  // Nor may anyone else write the database: sealed keys could be moved
  // between rows.
  ASSERT_EQ(::chmod((dir / "r.db").c_str(), 0620), 0);
  EXPECT_EQ(Database::open(dir / "r.db", dir / "r.stash", db),
            DbStatus::insecure_file);
  ASSERT_EQ(::chmod((dir / "r.db").c_str(), 0600), 0);
  EXPECT_EQ(Database::open(dir / "r.db", dir / "r.stash", db), DbStatus::ok);
  // Nor a dump: its sealed rows are loaded as they stand.
  ASSERT_EQ(db->dump_to(dir / "r.dump"), DbStatus::ok);
  db.reset();
  // Write permission for the group alone and for others alone: either one is enough to refuse the
  // dump.
  for (mode_t mode : {0620, 0602}) {
    ASSERT_EQ(::chmod((dir / "r.dump").c_str(), mode), 0);
    EXPECT_EQ(Database::load_from(dir / "r.dump", dir / "loaded.db",
                                  dir / "r.stash", &detail),
              DbStatus::insecure_file)
        << std::oct << mode;
    EXPECT_NE(detail.find("writable by others"), std::string::npos) << detail;
  }
  // Being readable by everyone is accepted for a dump, unlike for the stash, since the keys in it
  // are sealed.
  ASSERT_EQ(::chmod((dir / "r.dump").c_str(), 0644), 0);
  EXPECT_EQ(Database::load_from(dir / "r.dump", dir / "loaded.db",
                                dir / "r.stash", &detail),
            DbStatus::ok)
      << detail;

  // Creating over existing files fails and leaves the old ones untouched.
  auto before = file_bytes(dir / "r.stash");
  // One of the two files exists in each of these calls, and the other must not be left behind half
  // made. The last call names a symbolic link, which counts as existing too.
  EXPECT_EQ(Database::create(dir / "new.db", dir / "r.stash", "R", db),
            DbStatus::exists);
  EXPECT_FALSE(fs::exists(dir / "new.db"));
  EXPECT_EQ(file_bytes(dir / "r.stash"), before);
  EXPECT_EQ(Database::create(dir / "r.db", dir / "new.stash", "R", db),
            DbStatus::exists);
  EXPECT_FALSE(fs::exists(dir / "new.stash"));
  EXPECT_EQ(Database::create(dir / "link.db", dir / "n2.stash", "R", db),
            DbStatus::exists);
}

TEST(KdcDatabaseFile, RefusesForeignOwnedFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::create(dir / "r.db", dir / "r.stash", "R", db),
              DbStatus::ok);
  }
  std::unique_ptr<Database> db;
  for (const char *name : {"r.db", "r.stash"}) {
    // Only one file is foreign in each pass: ownership goes back to root at the end of the loop,
    // so the second pass tests the stash alone.
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
    std::string detail;
    EXPECT_EQ(Database::open(dir / "r.db", dir / "r.stash", db, &detail),
              DbStatus::insecure_file)
        << name;
    EXPECT_NE(detail.find("another user"), std::string::npos) << detail;
    ASSERT_EQ(::chown((dir / name).c_str(), 0, 0), 0);
  }
}

TEST_P(KdcDatabase, WrongStashIsNoticed) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(0), stash(0), "A", db), DbStatus::ok);
  ASSERT_EQ(Database::create(location(1), stash(1), "B", db), DbStatus::ok);
  db.reset();
  // Both files are well formed and belong to real realms; only the pairing is wrong, and that has
  // its own status, apart from corrupt.
  EXPECT_EQ(Database::open(location(0), stash(1), db),
            DbStatus::wrong_master_key);
  // Creating over an existing realm fails and leaves it as it was.
  EXPECT_EQ(Database::create(location(0), dir / "c.stash", "C", db),
            DbStatus::exists);
  EXPECT_FALSE(fs::exists(dir / "c.stash"));
  EXPECT_EQ(Database::open(location(0), stash(0), db), DbStatus::ok);
  // A stash of the wrong size is not a stash.
  int fd = ::open((dir / "short.stash").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Seven bytes, one short of a key. The mode 0600 given above keeps the permission check from
  // being what refuses the file.
  ASSERT_EQ(::write(fd, "1234567", 7), 7);
  ::close(fd);
  EXPECT_EQ(Database::open(location(0), dir / "short.stash", db),
            DbStatus::corrupt);
}

// The KDC's read-only handle and the administrator's writing handle are open on one realm
// together, and each round alternates a group of reads with two writes.
TEST_P(KdcDatabase, ReadGroupsReleaseTheWriter) {
  std::unique_ptr<Database> admin, kdc;
  ASSERT_EQ(Database::create(location(), stash(), "R", admin), DbStatus::ok);
  ASSERT_EQ(Database::open(location(), stash(), kdc, nullptr, true),
            DbStatus::ok);
  Principal p;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kdc->begin_reads(), DbStatus::ok);
    EXPECT_EQ(kdc->get("krbtgt", "R", p), DbStatus::ok);
    // A group keeps what it looked up; on a file the next group sees the
    // key the writer gave in between (on PostgreSQL the KDC's cache may
    // answer for up to kCacheFreshSeconds).
    if (GetParam() == parley::test::Store::sqlite) {
      // The key change at the end of each round raises the version by one: round 0 reads 1, round
      // 1 reads 2 and round 2 reads 3.
      EXPECT_EQ(p.kvno, round + 1);
    }
    Principal again;
    EXPECT_EQ(kdc->get("krbtgt", "R", again), DbStatus::ok);
    EXPECT_EQ(std::memcmp(again.key, p.key, sizeof p.key), 0);
    // This miss is deliberate: the same name is added after the group ends and must then be found,
    // so a miss may not be remembered beyond its group.
    EXPECT_EQ(kdc->get("user", std::to_string(round).c_str(), p),
              DbStatus::not_found);
    kdc->end_reads();
    // The writer gets in between two groups, and the next group sees it.
    ASSERT_EQ(admin->add(make("user", std::to_string(round).c_str(), "pw")),
              DbStatus::ok);
    des_cblock fresh;
    ASSERT_EQ(kdc::random_key(fresh), DbStatus::ok);
    ASSERT_EQ(admin->change_key("krbtgt", "R", fresh), DbStatus::ok);
    // This lookup runs outside any group, so get doesn't depend on begin_reads.
    EXPECT_EQ(kdc->get("user", std::to_string(round).c_str(), p), DbStatus::ok);
  }
}

TEST(KdcKeys, RandomKeysAreUsable) {
  des_cblock a, b;
  ASSERT_EQ(kdc::random_key(a), DbStatus::ok);
  ASSERT_EQ(kdc::random_key(b), DbStatus::ok);
  EXPECT_TRUE(des_check_key_parity(a));
  EXPECT_FALSE(des_is_weak_key(a));
  // Two equal random DES keys are so unlikely that a match would mean the generator repeats
  // itself.
  EXPECT_NE(std::memcmp(a, b, 8), 0);
}

}  // namespace
