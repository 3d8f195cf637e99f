// Master keys: the steps of a change, readers that take a changed stash by
// themselves, databases and stashes from before master key versions, and
// rows that do not unseal. Every test runs on both backends.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database.h"
#include "db_backend.h"
#include "db_backends.h"
#include "dump_stream.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace parley::test {
namespace {

namespace fs = std::filesystem;
using kdc::Database;
using kdc::DbStatus;
using kdc::Principal;
using Step = Database::MasterKeyStep;

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of a stash, as another machine holds it.
void copy_stash(const std::string &from, const std::string &to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

Principal make(const char *name, const char *password) {
  Principal p;
  std::strcpy(p.name, name);
  kdc::key_from_password(password, p.key);
  return p;
}

bool has_key(Database &db, const char *name, const char *password) {
  Principal got;
  if (db.get(name, "", got) != DbStatus::ok) return false;
  des_cblock want;
  kdc::key_from_password(password, want);
  return std::memcmp(got.key, want, 8) == 0;
}

// SQL run straight on the database, as someone with the file or the server
// could: for planting what this system never writes.
std::string raw_sql(const std::string &location, const std::string &sql) {
  if (kdc::is_postgres_location(location)) return pg_command(location, sql);
  sqlite3 *db = nullptr;
  std::string error;
  if (sqlite3_open(location.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    error = db ? sqlite3_errmsg(db) : "cannot open";
  sqlite3_close(db);
  return error;
}

// The storage under a database, to read and write sealed rows as stored.
std::unique_ptr<kdc::Backend> storage(const std::string &location) {
  std::unique_ptr<kdc::Backend> b;
  std::string error;
  const DbStatus s = kdc::is_postgres_location(location)
                         ? kdc::open_postgres(location, false, b, error)
                         : kdc::open_sqlite(location, false, false, b, error);
  EXPECT_EQ(s, DbStatus::ok) << error;
  kdc::MetaRow meta;
  if (b) {
    EXPECT_EQ(b->read_meta(meta), DbStatus::ok) << b->error();
  }
  return b;
}

std::vector<kdc::SealedRow> rows_of(const std::string &location) {
  std::vector<kdc::SealedRow> rows;
  auto b = storage(location);
  if (b) {
    EXPECT_EQ(b->list(rows), DbStatus::ok) << b->error();
  }
  return rows;
}

// Whether the 16 sealed bytes unseal, under the master key in the one-key
// stash at `stash`, to a key of odd parity (what the database checks).
bool unseals_under(const std::string &stash, const unsigned char sealed[16]) {
  const std::string k = file_text(stash);
  if (k.size() != 8) return false;
  des_cblock key;
  std::memcpy(key, k.data(), 8);
  des_schedule sched;
  des_key_sched(key, sched);
  unsigned char clear[16];
  des_pcbc_encrypt(sealed, clear, 16, sched, key, 0);
  return des_check_key_parity(clear + 8);
}

class MasterKey : public KdcDatabase {
 protected:
  void SetUp() override {
    KdcDatabase::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Database::create(location(), stash(), "MK.REALM", admin_),
              DbStatus::ok);
    ASSERT_EQ(admin_->add(make("alice", "amber-lantern-7")), DbStatus::ok);
  }

  // A reader as the KDC opens one, with the stash at `stash_path`.
  std::unique_ptr<Database> kdc(const std::string &stash_path) {
    std::unique_ptr<Database> db;
    std::string detail;
    EXPECT_EQ(Database::open(location(), stash_path, db, &detail, true),
              DbStatus::ok)
        << detail;
    return db;
  }

  std::unique_ptr<Database> admin_;
};

INSTANTIATE_TEST_SUITE_P(Backends, MasterKey,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

// The change as on several machines: machine B holds its own copy of the
// stash, and serves through every step once it has the copy of step 1.
TEST_P(MasterKey, StepsKeepEveryMachineServing) {
  const std::string b_stash = dir / "b.stash";
  copy_stash(stash(), b_stash);
  auto b = kdc(b_stash);
  ASSERT_TRUE(b);

  std::string note;
  ASSERT_EQ(admin_->change_master_key(stash(), Step::add, &note), DbStatus::ok)
      << admin_->error();
  EXPECT_NE(note.find("--reseal"), std::string::npos) << note;
  // Nothing in the database changed yet: B, with the old copy, serves on.
  EXPECT_TRUE(has_key(*b, "alice", "amber-lantern-7"));
  EXPECT_EQ(admin_->change_master_key(stash(), Step::add), DbStatus::refused);
  EXPECT_NE(admin_->error().find("--reseal"), std::string::npos);
  const std::string two_keys = file_text(stash());
  EXPECT_GT(two_keys.size(), 8u);

  // A machine that never got the copy cannot read rows sealed under the
  // new key; B, with it, can.
  const std::string stale_stash = dir / "stale.stash";
  copy_stash(b_stash, stale_stash);
  auto stale = kdc(stale_stash);
  copy_stash(stash(), b_stash);
  ASSERT_EQ(admin_->change_master_key(stash(), Step::reseal, &note),
            DbStatus::ok)
      << admin_->error();
  EXPECT_EQ(admin_->master_version(), 2);
  EXPECT_TRUE(has_key(*b, "alice", "amber-lantern-7"));
  Principal p;
  EXPECT_EQ(stale->get("alice", "", p), DbStatus::wrong_master_key);
  EXPECT_NE(stale->error().find("version 2"), std::string::npos)
      << stale->error();
  for (const kdc::SealedRow &row : rows_of(location()))
    EXPECT_EQ(row.mkvno, 2) << row.name;

  ASSERT_EQ(admin_->change_master_key(stash(), Step::drop_old, &note),
            DbStatus::ok)
      << admin_->error();
  EXPECT_EQ(file_text(stash()).size(), 8u);  // the one-key form again
  EXPECT_EQ(admin_->change_master_key(stash(), Step::reseal),
            DbStatus::refused);
  // B, holding both keys, serves on; a new reader with the one-key stash
  // too; and so does a writer.
  EXPECT_TRUE(has_key(*b, "alice", "amber-lantern-7"));
  EXPECT_TRUE(has_key(*kdc(stash()), "alice", "amber-lantern-7"));
  ASSERT_EQ(admin_->add(make("bob", "bob-password")), DbStatus::ok);
  EXPECT_TRUE(has_key(*kdc(stash()), "bob", "bob-password"));
}

// A realm of many pages is re-sealed whole, each row once, and the old key
// can then be dropped.
TEST_P(MasterKey, ReSealsARealmOfManyPages) {
  // alice's realm with 2,500 copies of her row, as the scale benchmark
  // makes its realms, loaded into a database of its own.
  const std::string big_stash = dir / "big.stash";
  copy_stash(stash(), big_stash);
  const std::string master = file_text(big_stash);
  des_cblock key;
  std::memcpy(key, master.data(), 8);
  kdc::DumpWriter out(key);
  const std::string file = dir / "big.dump";
  kdc::MetaRow meta;
  kdc::SealedRow alice;
  std::size_t base = 0;
  ASSERT_EQ(admin_->snapshot(meta,
                             [&](const kdc::SealedRow &row) {
                               if (std::strcmp(row.name, "alice") == 0)
                                 alice = row;
                               if (base++ == 0) {
                                 const DbStatus s = out.begin(file, meta);
                                 if (s != DbStatus::ok) return s;
                               }
                               return out.row(row);
                             }),
            DbStatus::ok);
  constexpr int kCopies = 2500;
  for (int i = 0; i < kCopies; ++i) {
    kdc::SealedRow row = alice;
    std::snprintf(row.name, sizeof row.name, "w%05d", i);
    ASSERT_EQ(out.row(row), DbStatus::ok);
  }
  ASSERT_EQ(out.finish(), DbStatus::ok) << out.error();
  ASSERT_EQ(Database::load_from(file, location(1), big_stash), DbStatus::ok);
  std::unique_ptr<Database> big;
  ASSERT_EQ(Database::open(location(1), big_stash, big), DbStatus::ok);

  ASSERT_EQ(big->change_master_key(big_stash, Step::add), DbStatus::ok);
  ASSERT_EQ(big->change_master_key(big_stash, Step::reseal), DbStatus::ok)
      << big->error();
  std::size_t rows = 0;
  for (const kdc::SealedRow &row : rows_of(location(1))) {
    ++rows;
    EXPECT_EQ(row.mkvno, 2) << row.name;
  }
  EXPECT_EQ(rows, base + kCopies);
  ASSERT_EQ(big->change_master_key(big_stash, Step::drop_old), DbStatus::ok)
      << big->error();
  std::unique_ptr<Database> reader;
  ASSERT_EQ(Database::open(location(1), big_stash, reader), DbStatus::ok);
  EXPECT_TRUE(has_key(*reader, "w00000", "amber-lantern-7"));
  EXPECT_TRUE(has_key(*reader, "w02499", "amber-lantern-7"));
}

// On one machine the KDC needs no signal: the first row it cannot unseal
// makes it read the changed stash, and the request is answered.
TEST_P(MasterKey, ReaderTakesTheChangedStashByItself) {
  auto reader = kdc(stash());
  ASSERT_TRUE(has_key(*reader, "alice", "amber-lantern-7"));
  std::vector<std::string> notices;
  reader->set_notice([&](const std::string &l) { notices.push_back(l); });

  std::unique_ptr<Database> other;
  ASSERT_EQ(Database::open(location(), stash(), other), DbStatus::ok);
  std::string note;
  ASSERT_EQ(other->change_master_key(stash(), Step::all, &note), DbStatus::ok)
      << other->error();
  EXPECT_EQ(file_text(stash()).size(), 8u);

  EXPECT_TRUE(has_key(*reader, "alice", "amber-lantern-7"));
  // The writer that opened before the change seals under the new key.
  ASSERT_EQ(admin_->add(make("bob", "bob-password")), DbStatus::ok);
  EXPECT_TRUE(has_key(*reader, "bob", "bob-password"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("taken again"), std::string::npos) << notices[0];
  for (const kdc::SealedRow &row : rows_of(location()))
    EXPECT_EQ(row.mkvno, 2) << row.name;
}

// A database of the format without master key versions and its one-key
// stash, as every realm had them: read and written as they are, converted
// by the first change of the master key, which a reader opened before
// takes by itself.
TEST_P(MasterKey, DatabaseAndStashFromBeforeVersions) {
  admin_.reset();
  ASSERT_EQ(raw_sql(location(),
                    "ALTER TABLE principal DROP COLUMN mkvno;"
                    "ALTER TABLE meta DROP COLUMN master_kvno;"
                    "UPDATE meta SET format = 1"),
            "");
  ASSERT_EQ(file_text(stash()).size(), 8u);
  auto reader = kdc(stash());
  ASSERT_TRUE(reader);
  Principal tgs;
  ASSERT_EQ(reader->get("krbtgt", "MK.REALM", tgs), DbStatus::ok);
  ASSERT_EQ(Database::open(location(), stash(), admin_), DbStatus::ok);
  ASSERT_EQ(admin_->add(make("bob", "bob-password")), DbStatus::ok);
  ASSERT_EQ(admin_->change_key("alice", "", make("x", "alice-new").key),
            DbStatus::ok);
  EXPECT_TRUE(has_key(*kdc(stash()), "alice", "alice-new"));

  ASSERT_EQ(admin_->change_master_key(stash()), DbStatus::ok)
      << admin_->error();
  // Rows the reader has not read before the conversion (no cache holds
  // them).
  EXPECT_TRUE(has_key(*reader, "alice", "alice-new"));
  EXPECT_TRUE(has_key(*reader, "bob", "bob-password"));
  EXPECT_TRUE(has_key(*kdc(stash()), "bob", "bob-password"));
}

// The sealing is the same bytes as the table cipher's, both ways: what a
// database of any age holds stays readable, and what is written now is what
// an older program reads. The realm record's check value, a row the
// database sealed, and a row sealed here by the table cipher under a fixed
// confounder, read back by a reader as the KDC opens one.
TEST_P(MasterKey, SealsAsTheTableCipherDoes) {
  const std::string k = file_text(stash());
  ASSERT_EQ(k.size(), 8u);
  des_cblock master;
  std::memcpy(master, k.data(), 8);
  des_schedule sched;
  ASSERT_EQ(des_key_sched(master, sched), 0);

  auto b = storage(location());
  ASSERT_TRUE(b);
  kdc::MetaRow meta;
  ASSERT_EQ(b->read_meta(meta), DbStatus::ok);
  const des_cblock zero = {};
  des_cblock check;
  des_ecb_encrypt(zero, check, sched, 1);
  EXPECT_EQ(std::memcmp(meta.master_check, check, 8), 0);

  kdc::SealedRow row;
  ASSERT_EQ(b->get("alice", "", row), DbStatus::ok);
  unsigned char clear[16];
  des_pcbc_encrypt(row.key, clear, 16, sched, master, 0);
  const Principal alice = make("alice", "amber-lantern-7");
  EXPECT_EQ(std::memcmp(clear + 8, alice.key, 8), 0);

  const Principal carol = make("carol", "carol-by-the-table");
  unsigned char plain[16] = {0x5a, 0x01, 0xc3, 0x7e, 0x00, 0xff, 0x42, 0x99};
  std::memcpy(plain + 8, carol.key, 8);
  des_pcbc_encrypt(plain, row.key, 16, sched, master, 1);
  ASSERT_EQ(b->update(row), DbStatus::ok);
  EXPECT_TRUE(has_key(*kdc(stash()), "alice", "carol-by-the-table"));
}

// A row sealed under another realm's master key (copied in by someone who
// may write the database) is refused as corrupt, never used; and a change
// of the master key over it fails and leaves every row and the stash as
// they were (the row is not re-sealed as a null key).
TEST_P(MasterKey, RowOfAnotherMasterKeyIsRefused) {
  std::unique_ptr<Database> foreign;
  ASSERT_EQ(Database::create(location(1), stash(1), "MK.REALM", foreign),
            DbStatus::ok);
  // A foreign row whose bytes do not unseal under this realm's key to a
  // key of odd parity (all but about 1 in 256 of them).
  kdc::SealedRow planted;
  bool found = false;
  for (int i = 0; i < 16 && !found; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(foreign->add(make(name.c_str(), "pw-of-foreign")), DbStatus::ok);
    auto b = storage(location(1));
    ASSERT_EQ(b->get(name.c_str(), "", planted), DbStatus::ok);
    found = !unseals_under(stash(), planted.key);
  }
  ASSERT_TRUE(found);
  std::strcpy(planted.name, "alice");
  ASSERT_EQ(storage(location())->update(planted), DbStatus::ok);

  for (bool read_only : {true, false}) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::open(location(), stash(), db, nullptr, read_only),
              DbStatus::ok);
    Principal p;
    EXPECT_EQ(db->get("alice", "", p), DbStatus::corrupt);
    EXPECT_NE(db->error().find("does not unseal"), std::string::npos)
        << db->error();
    const unsigned char zero[8] = {};
    EXPECT_EQ(std::memcmp(p.key, zero, 8), 0);
  }

  const std::vector<kdc::SealedRow> before = rows_of(location());
  const std::string stash_before = file_text(stash());
  for (Step step : {Step::all, Step::reseal}) {
    if (step == Step::reseal) {
      ASSERT_EQ(admin_->change_master_key(stash(), Step::add), DbStatus::ok);
    }
    EXPECT_EQ(admin_->change_master_key(stash(), step), DbStatus::corrupt);
    EXPECT_NE(admin_->error().find("alice"), std::string::npos)
        << admin_->error();
    const std::vector<kdc::SealedRow> after = rows_of(location());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(std::memcmp(after[i].key, before[i].key, 16), 0)
          << after[i].name;
      EXPECT_EQ(after[i].mkvno, before[i].mkvno) << after[i].name;
    }
  }
  // The change of one command puts the stash back; the steps keep the key
  // added, which the database has not taken.
  EXPECT_EQ(admin_->master_version(), 1);
  ASSERT_EQ(admin_->change_master_key(stash(), Step::drop_old), DbStatus::ok);
  EXPECT_EQ(file_text(stash()), stash_before);
  Principal tgs;
  EXPECT_EQ(kdc(stash())->get("krbtgt", "MK.REALM", tgs), DbStatus::ok);
}

// A sealed key of any length but 16 bytes, written straight into the file,
// is a malformed row: never cut or padded to a key.
TEST(SqliteRows, KeyOfTheWrongLengthIsAMalformedRow) {
  TempDir dir;
  const std::string db_path = dir / "r.db", stash_path = dir / "r.stash";
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(db_path, stash_path, "MK.REALM", db),
            DbStatus::ok);
  ASSERT_EQ(db->add(make("alice", "amber-lantern-7")), DbStatus::ok);
  db.reset();
  for (const char *blob : {"x'00112233445566778899aabbccddee'",      // 15
                           "x'00112233445566778899aabbccddeeff00'",  // 17
                           "x''"}) {
    SCOPED_TRACE(blob);
    ASSERT_EQ(raw_sql(db_path, std::string("UPDATE principal SET key = ") +
                                   blob + " WHERE name = 'alice'"),
              "");
    for (bool read_only : {true, false}) {
      ASSERT_EQ(Database::open(db_path, stash_path, db, nullptr, read_only),
                DbStatus::ok);
      Principal p;
      EXPECT_EQ(db->get("alice", "", p), DbStatus::corrupt);
      EXPECT_NE(db->error().find("alice.: malformed row"), std::string::npos)
          << db->error();
      std::vector<kdc::PrincipalInfo> all;
      EXPECT_EQ(db->list(all), DbStatus::corrupt);
      db.reset();
    }
  }
}

// The KDC's session is read only on the server: a write through it is
// refused by PostgreSQL itself, whatever the program would send.
TEST(PostgresSession, KdcSessionIsReadOnlyOnTheServer) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  TempDir dir;
  PgDatabase pg(pg_env("PARLEY_PG_PRIMARY"));
  ASSERT_TRUE(pg.ok());
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(pg.conninfo(), dir / "r.stash", "MK.REALM", db),
            DbStatus::ok);
  db.reset();
  ASSERT_EQ(Database::open(pg.conninfo(), dir / "r.stash", db, nullptr, true),
            DbStatus::ok);
  EXPECT_EQ(db->add(make("mallory", "mallory-password")), DbStatus::io_error);
  EXPECT_NE(db->error().find("read-only transaction"), std::string::npos)
      << db->error();
  EXPECT_EQ(db->remove("krbtgt", "MK.REALM"), DbStatus::io_error);
  EXPECT_NE(db->error().find("read-only transaction"), std::string::npos)
      << db->error();
  auto b = storage(pg.conninfo());
  std::vector<kdc::SealedRow> rows;
  ASSERT_EQ(b->list(rows), DbStatus::ok);
  EXPECT_EQ(rows.size(), 1u);
}

// What a stash that cannot be used says: which file, and what about it
// (never the database's input/output error).
TEST(StashFile, EachFaultSaysWhichFileAndWhat) {
  TempDir dir;
  const std::string db_path = dir / "r.db", stash_path = dir / "r.stash";
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::create(db_path, stash_path, "MK.REALM", db),
              DbStatus::ok);
  }
  auto open_as = [&](uid_t uid, std::string &detail) {
    // In a child process, as `uid` when that is not us.
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      if (uid != ::geteuid() &&
          (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
        ::_exit(100);
      std::unique_ptr<Database> db;
      std::string d;
      const DbStatus s = Database::open(db_path, stash_path, db, &d, true);
      const std::string out = std::to_string(static_cast<int>(s)) + " " + d;
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::size_t sp = got.find(' ');
    detail = sp == std::string::npos ? got : got.substr(sp + 1);
    return sp == std::string::npos ? -1 : std::stoi(got.substr(0, sp));
  };

  // Readable by others.
  ASSERT_EQ(::chmod(stash_path.c_str(), 0644), 0);
  std::string detail;
  EXPECT_EQ(open_as(::geteuid(), detail),
            static_cast<int>(DbStatus::insecure_file));
  EXPECT_NE(detail.find(stash_path + ": master key stash open to group or "
                                     "others (chmod 600 it)"),
            std::string::npos)
      << detail;
  ASSERT_EQ(::chmod(stash_path.c_str(), 0600), 0);

  // Not readable by the user running the program: as root, a user who is
  // not the owner; otherwise a stash of mode 0000.
  const bool root = ::geteuid() == 0;
  const uid_t who = root ? 65534 : ::geteuid();
  if (root) {
    ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
    ASSERT_EQ(::chown(db_path.c_str(), who, who), 0);
  } else {
    ASSERT_EQ(::chmod(stash_path.c_str(), 0), 0);
  }
  EXPECT_EQ(open_as(who, detail), static_cast<int>(DbStatus::no_access));
  EXPECT_NE(detail.find("master key stash " + stash_path +
                        ": Permission denied (the file must belong to, and "
                        "be readable by, the user running this program)"),
            std::string::npos)
      << detail;
  EXPECT_STREQ(kdc::db_status_text(DbStatus::no_access), "permission denied");
}

}  // namespace
}  // namespace parley::test
