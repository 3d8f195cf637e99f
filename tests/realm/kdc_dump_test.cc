// Dumps, loads and new master keys: a realm moved between the backends keeps
// every key; a damaged dump loads nothing; a new master key keeps every
// principal usable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database.h"
#include "db_backends.h"
#include "support/text.h"

namespace parley::test {
namespace {

using kdc::Database;
using kdc::DbStatus;
using kdc::Principal;

// The stream is a temporary, so it is flushed and closed when the statement ends and the next load
// reads the whole file.
void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A realm with principals of every kind of field.
std::vector<Principal> fill(Database &db) {
  std::vector<Principal> all;
  const char *names[][2] = {{"alice", ""},
                            {"o'brien", "admin"},
                            {"parley", "host"},
                            {"krbtgt", "OTHER.REALM"}};
  // Each principal gets different numbers, so a swapped row or column shows up: kvno runs 1, 61,
  // 121, 181, the last being too large for a signed byte, while max_life runs 12 to 15 and
  // attributes 0 to 3.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    Principal p;
    std::strcpy(p.name, names[i][0]);
    std::strcpy(p.instance, names[i][1]);
    EXPECT_EQ(kdc::random_key(p.key), DbStatus::ok);
    p.kvno = static_cast<std::uint8_t>(1 + 60 * i);
    p.max_life = static_cast<std::uint8_t>(12 + i);
    p.expiry = 1700000000u + static_cast<std::uint32_t>(i);
    p.attributes = static_cast<std::uint32_t>(i);
    EXPECT_EQ(db.add(p), DbStatus::ok);
    all.push_back(p);
  }
  // Only the name is set here, so this row carries Principal's defaults through the dump.
  Principal null_key;
  std::strcpy(null_key.name, "nokey");
  EXPECT_EQ(db.add(null_key), DbStatus::ok);
  all.push_back(null_key);
  // The realm's own krbtgt entry comes from Database::create, not from the loop. It is read back
  // and added to the list because expect_same compares the number of principals too: four named,
  // one without a key and this one make six.
  Principal tgs;
  EXPECT_EQ(db.get("krbtgt", db.realm(), tgs), DbStatus::ok);
  all.push_back(tgs);
  return all;
}

// Equal counts together with a successful lookup of each wanted name rule out both lost and extra
// principals. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_same(Database &db, const std::vector<Principal> &want) {
  std::vector<kdc::PrincipalInfo> listed;
  ASSERT_EQ(db.list(listed), DbStatus::ok);
  EXPECT_EQ(listed.size(), want.size());
  for (const Principal &w : want) {
    Principal got;
    ASSERT_EQ(db.get(w.name, w.instance, got), DbStatus::ok) << w.name;
    // Keys are raw bytes that may contain zeros, hence memcmp over all eight and no string
    // comparison.
    EXPECT_EQ(std::memcmp(got.key, w.key, 8), 0) << w.name;
    EXPECT_EQ(got.kvno, w.kvno) << w.name;
    EXPECT_EQ(got.max_life, w.max_life) << w.name;
    EXPECT_EQ(got.expiry, w.expiry) << w.name;
    EXPECT_EQ(got.attributes, w.attributes) << w.name;
  }
}

using KdcDatabaseDump = KdcDatabase;
INSTANTIATE_TEST_SUITE_P(Backends, KdcDatabaseDump,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

// From this backend to the other one and back.
TEST_P(KdcDatabaseDump, RoundTripsBetweenTheBackendsWithEqualKeys) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "DUMP.TEST", db),
            DbStatus::ok);
  const std::vector<Principal> all = fill(*db);
  const std::string file = dir / "realm.dump";
  ASSERT_EQ(db->dump_to(file), DbStatus::ok) << db->error();
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The dump holds no key in the clear.
  const std::string bytes = file_text(file);
  // The explicit length of 8 makes the search cover the whole key even when it contains a zero
  // byte.
  for (const Principal &p : all)
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char *>(p.key), 8)),
              std::string::npos);

  std::string detail;
  ASSERT_EQ(Database::load_from(file, other_location(), stash(), &detail),
            DbStatus::ok)
      << detail;
  std::unique_ptr<Database> moved;
  // The move does not change the master key, so the source's stash opens the loaded copy as well.
  ASSERT_EQ(Database::open(other_location(), stash(), moved), DbStatus::ok);
  EXPECT_STREQ(moved->realm(), "DUMP.TEST");
  expect_same(*moved, all);
  // A database that holds a realm is never loaded over.
  EXPECT_EQ(Database::load_from(file, other_location(), stash()),
            DbStatus::not_empty);
  EXPECT_EQ(Database::load_from(file, location(), stash()),
            DbStatus::not_empty);

  const std::string back = dir / "back.dump";
  ASSERT_EQ(moved->dump_to(back), DbStatus::ok);
  // The way back needs a second place, since location() still holds the original realm and was
  // just refused as not empty.
  ASSERT_EQ(Database::load_from(back, location(1), stash()), DbStatus::ok);
  std::unique_ptr<Database> home;
  ASSERT_EQ(Database::open(location(1), stash(), home), DbStatus::ok);
  expect_same(*home, all);
}

// Every fault is refused before anything is stored: the same target then
// takes the whole dump.
TEST_P(KdcDatabaseDump, DamagedOrTruncatedDumpLoadsNothing) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "DUMP.TEST", db),
            DbStatus::ok);
  const std::vector<Principal> all = fill(*db);
  const std::string file = dir / "realm.dump";
  ASSERT_EQ(db->dump_to(file), DbStatus::ok);
  const std::string good = file_text(file);
  // Alice has an empty instance, so her row starts with "alice." and the six characters end right
  // before her key version. The offsets in the cases below rest on this.
  const std::size_t first_row = good.find("alice.");
  // Searching from the back finds the checksum line even if the same text occurred earlier.
  const std::size_t end_line = good.rfind("end ");
  ASSERT_NE(first_row, std::string::npos);

  // Works on a copy of the good dump, so each flipped case has exactly one wrong byte. The new
  // character must differ from the old one, which is why some cases choose between two.
  auto flip = [&](std::size_t at, char to) {
    std::string b = good;
    b[at] = to;
    return b;
  };
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 20)},
      {"cut in the rows", good.substr(0, first_row + 10)},
      {"no checksum line", good.substr(0, end_line)},
      {"no last newline", good.substr(0, good.size() - 1)},
      {"another version", flip(12, '2')},
      {"a key version changed", flip(first_row + 6, '7')},
      {"a sealed key changed",
       flip(good.find('\n', first_row) - 1,
            good[good.find('\n', first_row) - 1] == '0' ? '1' : '0')},
      {"the checksum changed",
       flip(end_line + 4, good[end_line + 4] == 'a' ? 'b' : 'a')},
      {"bytes after the checksum", good + "x\n"},
      {"a count far past its rows",
       [&] {
         // "principals " is 11 characters long, so the position is that of the count's first
         // digit. Everything up to the newline is replaced, while the rows and the checksum line
         // stay as they were.
         std::string b = good;
         const std::size_t at = b.find("principals ") + 11;
         return b.replace(at, b.find('\n', at) - at, "9999999");
       }()},
      {"a row too many",
       good.substr(0, end_line) +
           good.substr(first_row, good.find('\n', first_row) + 1 - first_row) +
           good.substr(end_line)},
  };
  // All cases share one target on purpose: had an earlier case stored a realm, a later load would
  // answer not_empty instead of corrupt.
  const std::string target = location(1);
  for (const auto &c : cases) {
    write_file(file, c.bytes);
    std::string detail;
    EXPECT_EQ(Database::load_from(file, target, stash(), &detail),
              DbStatus::corrupt)
        << c.what;
    EXPECT_NE(detail.find("nothing loaded"), std::string::npos) << detail;
    std::unique_ptr<Database> none;
    EXPECT_NE(Database::open(target, stash(), none), DbStatus::ok) << c.what;
  }
  // Another realm's stash: refused, nothing loaded.
  write_file(file, good);
  {
    // This realm exists only to produce a valid stash with a different master key. The scope
    // closes its database before the load.
    std::unique_ptr<Database> other;
    ASSERT_EQ(Database::create(location(2), stash(2), "OTHER", other),
              DbStatus::ok);
  }
  // The dump itself is intact again, so the answer must name the key and not report corruption.
  EXPECT_EQ(Database::load_from(file, target, stash(2)),
            DbStatus::wrong_master_key);

  ASSERT_EQ(Database::load_from(file, target, stash()), DbStatus::ok);
  std::unique_ptr<Database> loaded;
  ASSERT_EQ(Database::open(target, stash(), loaded), DbStatus::ok);
  expect_same(*loaded, all);
}

TEST_P(KdcDatabaseDump, NewMasterKeyKeepsEveryPrincipalUsable) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "MK.TEST", db), DbStatus::ok);
  const std::vector<Principal> all = fill(*db);
  // Saved before the change, because change_master_key replaces the contents of this same stash
  // file.
  const std::string old_stash = file_text(stash());
  write_file(dir / "old.stash", old_stash);
  ASSERT_EQ(::chmod((dir / "old.stash").c_str(), 0600), 0);

  ASSERT_EQ(db->change_master_key(stash()), DbStatus::ok) << db->error();
  expect_same(*db, all);  // the open database goes on with the new key
  // Closing the database first makes the later comparison depend on what was stored and on the key
  // in the stash file, not on anything the open object still held.
  db.reset();
  const std::string new_stash = file_text(stash());
  ASSERT_EQ(new_stash.size(), 8u);
  EXPECT_NE(new_stash, old_stash);
  struct stat st;
  ASSERT_EQ(::stat(stash().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // access() returns nonzero for a missing file: no ".new" file may remain beside the stash once
  // the change has succeeded.
  EXPECT_NE(::access((stash() + ".new").c_str(), F_OK), 0);

  ASSERT_EQ(Database::open(location(), stash(), db, nullptr, true),
            DbStatus::ok);
  expect_same(*db, all);
  // The copied old stash must no longer open the database, which shows that the stored data really
  // moved to the new key.
  std::unique_ptr<Database> stale;
  EXPECT_EQ(Database::open(location(), dir / "old.stash", stale),
            DbStatus::wrong_master_key);
}

}  // namespace
}  // namespace parley::test
