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
#include "dump_stream.h"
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

std::string hex_of(const unsigned char *p, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

// `body` (every line of a dump before its checksum) with the checksum line
// that the master key in `stash_path` gives it: what someone holding the
// master key could make.
std::string with_checksum(const std::string &body,
                          const std::string &stash_path) {
  const std::string master = file_text(stash_path);
  EXPECT_EQ(master.size(), 8u);
  des_cblock key = {};
  std::memcpy(key, master.data(), std::min<std::size_t>(8, master.size()));
  kdc::DumpChecksum sum(key);
  sum.feed(body);
  unsigned char out[8];
  sum.finish(out);
  return body + "end " + hex_of(out, 8) + "\n";
}

std::string without_checksum(const std::string &dump) {
  return dump.substr(0, dump.rfind("end "));
}

// The lines of `text`, each with its newline.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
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

// Database tests of dumps: each starts from a realm of every kind of
// field, dumped.
class KdcDatabaseDump : public KdcDatabase {
 protected:
  // Creates location() with fill()'s principals and dumps it to `file`;
  // every principal, for comparing.
  std::vector<Principal> dumped_realm(const std::string &file) {
    std::unique_ptr<Database> db;
    EXPECT_EQ(Database::create(location(), stash(), "DUMP.TEST", db),
              DbStatus::ok);
    if (!db) return {};
    std::vector<Principal> all = fill(*db);
    EXPECT_EQ(db->dump_to(file), DbStatus::ok) << db->error();
    return all;
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, KdcDatabaseDump,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

// From this backend to the other one and back.
TEST_P(KdcDatabaseDump, RoundTripsBetweenTheBackendsWithEqualKeys) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  const std::string file = dir / "realm.dump";
  const std::vector<Principal> all = dumped_realm(file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The dump holds no key in the clear.
  const std::string bytes = file_text(file);
  for (const Principal &p : all)
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char *>(p.key), 8)),
              std::string::npos);

  std::string detail;
  ASSERT_EQ(Database::load_from(file, other_location(), stash(), &detail),
            DbStatus::ok)
      << detail;
  std::unique_ptr<Database> moved;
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
  ASSERT_EQ(Database::load_from(back, location(1), stash()), DbStatus::ok);
  std::unique_ptr<Database> home;
  ASSERT_EQ(Database::open(location(1), stash(), home), DbStatus::ok);
  expect_same(*home, all);
}

// Every fault is refused before anything is stored: the same target then
// takes the whole dump.
TEST_P(KdcDatabaseDump, DamagedOrTruncatedDumpLoadsNothing) {
  const std::string file = dir / "realm.dump";
  const std::vector<Principal> all = dumped_realm(file);
  const std::string good = file_text(file);
  const std::size_t first_row = good.find("alice.");
  const std::size_t end_line = good.rfind("end ");
  ASSERT_NE(first_row, std::string::npos);

  auto flip = [&](std::size_t at, char to) {
    std::string b = good;
    b[at] = to;
    return b;
  };
  const struct {
    const char *what;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"empty", "", "not a database dump of a version"},
      {"cut in the header", good.substr(0, 20), "line 1: no realm"},
      {"cut in the rows", good.substr(0, first_row + 10), ": cut short)"},
      {"no checksum line", good.substr(0, end_line),
       "cut short before the checksum"},
      {"no last newline", good.substr(0, good.size() - 1),
       "cut short before the checksum"},
      {"another version", flip(12, '9'), "not a database dump of a version"},
      {"a key version changed", flip(good.find(" ", first_row) + 1, '7'),
       "checksum does not match"},
      {"a sealed key changed",
       flip(good.find('\n', first_row) - 1,
            good[good.find('\n', first_row) - 1] == '0' ? '1' : '0'),
       "checksum does not match"},
      {"the checksum changed",
       flip(end_line + 4, good[end_line + 4] == 'a' ? 'b' : 'a'),
       "checksum does not match"},
      {"bytes after the checksum", good + "x\n", "bytes after the checksum"},
      {"a count far past its rows",
       [&] {
         std::string b = good;
         const std::size_t at = b.find("principals ") + 11;
         return b.replace(at, b.find('\n', at) - at, "9999999");
       }(),
       "the count is not the number of principals"},
      {"a row too many",
       good.substr(0, end_line) +
           good.substr(first_row, good.find('\n', first_row) + 1 - first_row) +
           good.substr(end_line),
       "no checksum line"},
  };
  const std::string target = location(1);
  for (const auto &c : cases) {
    write_file(file, c.bytes);
    std::string detail;
    EXPECT_EQ(Database::load_from(file, target, stash(), &detail),
              DbStatus::corrupt)
        << c.what;
    EXPECT_NE(detail.find(c.reason), std::string::npos)
        << c.what << ": " << detail;
    EXPECT_NE(detail.find("nothing loaded"), std::string::npos) << detail;
    std::unique_ptr<Database> none;
    EXPECT_NE(Database::open(target, stash(), none), DbStatus::ok) << c.what;
  }
  // An empty file made to be loaded into is left empty by a failed load,
  // so that the load can be run again once the dump is mended.
  if (GetParam() == Store::sqlite) {
    const std::string empty = location(3);
    write_file(empty, "");
    write_file(file, good.substr(0, first_row + 10));
    EXPECT_EQ(Database::load_from(file, empty, stash()), DbStatus::corrupt);
    EXPECT_EQ(file_text(empty).size(), 0u);
    write_file(file, good);
    EXPECT_EQ(Database::load_from(file, empty, stash()), DbStatus::ok);
  }
  // Another realm's stash: refused, nothing loaded.
  write_file(file, good);
  {
    std::unique_ptr<Database> other;
    ASSERT_EQ(Database::create(location(2), stash(2), "OTHER", other),
              DbStatus::ok);
  }
  EXPECT_EQ(Database::load_from(file, target, stash(2)),
            DbStatus::wrong_master_key);

  ASSERT_EQ(Database::load_from(file, target, stash()), DbStatus::ok);
  std::unique_ptr<Database> loaded;
  ASSERT_EQ(Database::open(target, stash(), loaded), DbStatus::ok);
  expect_same(*loaded, all);
}

// A dump of the version before (its count ahead of the rows) still loads,
// and still only whole.
TEST_P(KdcDatabaseDump, OldVersionStillLoads) {
  const std::string file = dir / "realm.dump";
  const std::vector<Principal> all = dumped_realm(file);
  std::vector<std::string> lines = lines_of(without_checksum(file_text(file)));
  ASSERT_EQ(lines[0], "parley-dump 2\n");
  ASSERT_EQ(lines.back(), "principals " + std::to_string(all.size()) + "\n");
  // Version 1: the count before the rows, the rows without their realm.
  lines[0] = "parley-dump 1\n";
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    const std::size_t at = lines[i].find("@DUMP.TEST ");
    ASSERT_NE(at, std::string::npos) << lines[i];
    lines[i].erase(at, 10);
  }
  lines.insert(lines.begin() + 3, lines.back());
  lines.pop_back();
  std::string old;
  for (const std::string &l : lines) old += l;
  write_file(file, with_checksum(old, stash()));
  std::string detail;
  ASSERT_EQ(Database::load_from(file, location(1), stash(), &detail),
            DbStatus::ok)
      << detail;
  std::unique_ptr<Database> loaded;
  ASSERT_EQ(Database::open(location(1), stash(), loaded), DbStatus::ok);
  expect_same(*loaded, all);

  // Its count is checked against its rows as before.
  std::string short_count = old;
  const std::size_t at = short_count.find("principals ") + 11;
  short_count.replace(at, short_count.find('\n', at) - at,
                      std::to_string(all.size() - 1));
  write_file(file, with_checksum(short_count, stash()));
  EXPECT_EQ(Database::load_from(file, location(2), stash(), &detail),
            DbStatus::corrupt);
  EXPECT_NE(detail.find("nothing loaded"), std::string::npos) << detail;
}

// Dumps that check (made by someone holding the master key) but are not a
// whole realm's: refused with the reason, nothing loaded. Duplicates are
// refused by either backend's way of loading.
TEST_P(KdcDatabaseDump, DumpThatIsNotItsRealmsLoadsNothing) {
  const std::string file = dir / "realm.dump";
  dumped_realm(file);
  const std::string body = without_checksum(file_text(file));
  const std::vector<std::string> lines = lines_of(body);
  auto joined = [](const std::vector<std::string> &ls) {
    std::string out;
    for (const std::string &l : ls) out += l;
    return out;
  };
  auto count_line = [](std::size_t n) {
    return "principals " + std::to_string(n) + "\n";
  };
  // The realm's own ticket-granting row taken out, the count kept right.
  std::vector<std::string> no_tgs;
  for (const std::string &l : lines)
    if (l.rfind("krbtgt.DUMP.TEST@", 0) != 0) no_tgs.push_back(l);
  ASSERT_EQ(no_tgs.size() + 1, lines.size());
  no_tgs.back() = count_line(no_tgs.size() - 4);
  // A row twice.
  std::vector<std::string> twice = lines;
  twice.insert(twice.begin() + 4, twice[4]);
  twice.back() = count_line(twice.size() - 4);
  // The realm line names another realm: one of which the dump holds a
  // trust key (krbtgt.OTHER.REALM), so that key alone would pass.
  std::string renamed = body;
  renamed.replace(renamed.find("realm DUMP.TEST"), 15, "realm OTHER.REALM");
  // A row's realm holding a terminal's control sequence.
  std::string escaped = body;
  escaped.replace(escaped.find("alice.@DUMP.TEST"), 16, "alice.@X\x1b]0;Y");

  const struct {
    const char *what;
    std::string body;
    const char *reason;
  } cases[] = {
      {"no krbtgt of its realm", joined(no_tgs),
       "holds no krbtgt.DUMP.TEST@DUMP.TEST"},
      {"another realm's name", renamed,
       "principal alice.@DUMP.TEST is of another realm than the realm "
       "OTHER.REALM"},
      {"a principal twice", joined(twice), "appears twice"},
      {"a control sequence in a row's realm", escaped,
       "principal alice.@X?]0;Y is of another realm"},
  };
  for (const auto &c : cases) {
    write_file(file, with_checksum(c.body, stash()));
    std::string detail;
    EXPECT_EQ(Database::load_from(file, location(1), stash(), &detail),
              DbStatus::corrupt)
        << c.what;
    EXPECT_NE(detail.find(c.reason), std::string::npos)
        << c.what << ": " << detail;
    EXPECT_EQ(detail.find('\x1b'), std::string::npos) << c.what;
    EXPECT_NE(detail.find("nothing loaded"), std::string::npos) << detail;
    std::unique_ptr<Database> none;
    EXPECT_NE(Database::open(location(1), stash(), none), DbStatus::ok)
        << c.what;
  }
}

// A realm larger than the buffers on both sides: the checksum carries
// across every refill and flush, and each row arrives whole.
TEST_P(KdcDatabaseDump, RealmLargerThanTheBuffersRoundTrips) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(location(), stash(), "BIG.TEST", db),
            DbStatus::ok);
  Principal u;
  std::strcpy(u.name, "u");
  ASSERT_EQ(kdc::random_key(u.key), DbStatus::ok);
  ASSERT_EQ(db->add(u), DbStatus::ok);
  // The dump of a realm of 40,000 (about 2.4 MB), written as the scale
  // benchmark writes its realms: every row a copy of u's.
  const std::string master = file_text(stash());
  des_cblock key;
  std::memcpy(key, master.data(), 8);
  kdc::DumpWriter out(key);
  kdc::MetaRow meta;
  kdc::SealedRow template_row;
  const std::string file = dir / "big.dump";
  std::size_t n = 0;
  ASSERT_EQ(db->snapshot(meta,
                         [&](const kdc::SealedRow &row) {
                           if (std::strcmp(row.name, "u") == 0)
                             template_row = row;
                           if (n++ == 0) {
                             const DbStatus s = out.begin(file, meta);
                             if (s != DbStatus::ok) return s;
                           }
                           return out.row(row);
                         }),
            DbStatus::ok);
  constexpr int kRows = 40000;
  for (int i = 0; i < kRows; ++i) {
    kdc::SealedRow row = template_row;
    std::snprintf(row.name, sizeof row.name, "v%06d", i);
    row.kvno = static_cast<std::uint8_t>(1 + i % 255);
    ASSERT_EQ(out.row(row), DbStatus::ok);
  }
  ASSERT_EQ(out.finish(), DbStatus::ok) << out.error();
  std::string detail;
  ASSERT_EQ(Database::load_from(file, location(1), stash(), &detail),
            DbStatus::ok)
      << detail;
  std::unique_ptr<Database> loaded;
  ASSERT_EQ(Database::open(location(1), stash(), loaded), DbStatus::ok);
  Principal got;
  ASSERT_EQ(loaded->get("v039999", "", got), DbStatus::ok);
  EXPECT_EQ(std::memcmp(got.key, u.key, 8), 0);
  EXPECT_EQ(got.kvno, 1 + 39999 % 255);
  // Dumped again, it is the same file but for the random block of nothing:
  // sealed keys are carried as they are, so the bytes are equal.
  const std::string again = dir / "again.dump";
  ASSERT_EQ(loaded->dump_to(again), DbStatus::ok) << loaded->error();
  EXPECT_EQ(file_text(again), file_text(file));
  // Paged, the listing gives every row once, in order.
  std::vector<kdc::PrincipalInfo> page;
  std::string last_name, last_instance;
  std::size_t listed = 0;
  for (;;) {
    ASSERT_EQ(
        loaded->list_page(last_name.c_str(), last_instance.c_str(), 997, page),
        DbStatus::ok);
    if (page.empty()) break;
    for (const auto &p : page) {
      const std::string name = p.name, instance = p.instance;
      EXPECT_TRUE(name > last_name ||
                  (name == last_name && instance > last_instance))
          << name;
      last_name = name;
      last_instance = instance;
      ++listed;
    }
  }
  EXPECT_EQ(listed, kRows + 2u);  // and krbtgt, u
}

// The running checksum equals the one-call checksum however the bytes are
// cut into pieces.
TEST(DumpChecksum, PiecesGiveTheWholeChecksum) {
  des_cblock master = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i * 7 % 26);
  des_cblock variant;
  for (int i = 0; i < 8; ++i) variant[i] = master[i] ^ 0xf0;
  des_fixup_key_parity(variant);
  des_schedule sched;
  des_key_sched(variant, sched);
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 64u, 299u, 300u}) {
    unsigned char whole[8];
    const des_cblock zero = {};
    des_cbc_cksum(reinterpret_cast<const unsigned char *>(text.data()), whole,
                  static_cast<std::int32_t>(len), sched, zero);
    for (std::size_t piece : {1u, 3u, 8u, 13u, 300u}) {
      kdc::DumpChecksum sum(master);
      for (std::size_t at = 0; at < len; at += piece)
        sum.feed(std::string_view(text).substr(at, std::min(piece, len - at)));
      unsigned char got[8];
      sum.finish(got);
      EXPECT_EQ(std::memcmp(got, whole, 8), 0) << len << " in " << piece;
    }
  }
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
