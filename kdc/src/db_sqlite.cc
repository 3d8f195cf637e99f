// The principal database in one SQLite file.
//
// The file is kept in WAL mode: a writer appends to <file>-wal and commits
// by one frame, so a writer killed at any point leaves readers on the last
// committed state, and no journal is left that only a writer could roll
// back. A read-only connection (the KDC) needs <file>-shm beside the file:
// it makes it when it may write the directory, or uses the one there.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "db_backend.h"
#include "db_files.h"
#include "posix_io.h"

namespace kdc {
namespace {

constexpr const char *kSchema =
    "CREATE TABLE meta("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " format INTEGER NOT NULL,"
    " realm TEXT NOT NULL,"
    " master_check BLOB NOT NULL,"
    " master_kvno INTEGER NOT NULL);"
    "CREATE TABLE principal("
    " name TEXT NOT NULL,"
    " instance TEXT NOT NULL,"
    " key BLOB NOT NULL,"
    " kvno INTEGER NOT NULL,"
    " max_life INTEGER NOT NULL,"
    " expiry INTEGER NOT NULL,"
    " attributes INTEGER NOT NULL,"
    " mkvno INTEGER NOT NULL,"
    " PRIMARY KEY (name, instance)) WITHOUT ROWID;";

// A database of format 1 gets master key versions: every row so far was
// sealed under version 1.
constexpr const char *kAddVersions =
    "ALTER TABLE principal ADD COLUMN mkvno INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE meta ADD COLUMN master_kvno INTEGER NOT NULL DEFAULT 1;"
    "UPDATE meta SET format = 2 WHERE id = 1;";

// Writers wait this long for another writer (a few milliseconds each).
constexpr int kBusyMillis = 10000;

// Resets a kept statement on every way out so that it holds no lock.
class StmtReset {
 public:
  // Declare it straight after the null check on the statement and before any bind or step, so that
  // early returns are covered too.
  explicit StmtReset(sqlite3_stmt *st) : st_(st) {}
  StmtReset(const StmtReset &) = delete;
  StmtReset &operator=(const StmtReset &) = delete;
  ~StmtReset() {
    // An unfinished SELECT would keep its read transaction open. Resetting leaves bound values in
    // place, so they are cleared separately: they are bound as SQLITE_STATIC and point into the
    // caller's memory, which may be gone by the next use.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  sqlite3_stmt *st_;
};

// A text column's bytes (NULL reads as empty).
std::string_view column_text(sqlite3_stmt *st, int col) {
  // The text call comes before the byte count because it may convert the value to UTF-8, and the
  // count must be that of the converted form. The view lasts only until the statement is stepped
  // or reset.
  const unsigned char *p = sqlite3_column_text(st, col);
  const int n = sqlite3_column_bytes(st, col);
  if (!p || n <= 0) return {};
  return {reinterpret_cast<const char *>(p), static_cast<std::size_t>(n)};
}

// Each statement over rows comes in two forms: the first for a database of
// format 2, the second (the same place + 1) for one of format 1, whose rows
// are all of master key version 1. The reads of format 1 also read the
// realm record's format, so that a database converted by another process
// meanwhile is noticed by the very read that would take a row of version 2
// for one of version 1.
enum Stmt {
  kGet,
  kGet1,
  kInsert,
  kInsert1,
  kUpdate,
  kUpdate1,
  kList,
  kList1,
  kListAfter,
  kListAfter1,
  kRemove,
  kMeta,
  kMetaVersion,
  kSetMaster,
  kBeginRead,
  kBeginWrite,
  kCommit,
  kRollback,
  kHasSchema,
  kStmtCount
};

constexpr const char *kSql[kStmtCount] = {
    "SELECT key, kvno, max_life, expiry, attributes, mkvno FROM principal"
    " WHERE name = ?1 AND instance = ?2",
    "SELECT p.key, p.kvno, p.max_life, p.expiry, p.attributes, 1, m.format"
    " FROM principal p, meta m"
    " WHERE m.id = 1 AND p.name = ?1 AND p.instance = ?2",
    "INSERT INTO principal(name, instance, key, kvno, max_life, expiry,"
    " attributes, mkvno) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "INSERT INTO principal(name, instance, key, kvno, max_life, expiry,"
    " attributes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "UPDATE principal SET key = ?3, kvno = ?4, max_life = ?5, expiry = ?6,"
    " attributes = ?7, mkvno = ?8 WHERE name = ?1 AND instance = ?2",
    "UPDATE principal SET key = ?3, kvno = ?4, max_life = ?5, expiry = ?6,"
    " attributes = ?7 WHERE name = ?1 AND instance = ?2",
    "SELECT name, instance, key, kvno, max_life, expiry, attributes, mkvno"
    " FROM principal ORDER BY name, instance",
    "SELECT p.name, p.instance, p.key, p.kvno, p.max_life, p.expiry,"
    " p.attributes, 1, m.format FROM principal p, meta m WHERE m.id = 1"
    " ORDER BY p.name, p.instance",
    "SELECT name, instance, key, kvno, max_life, expiry, attributes, mkvno"
    " FROM principal WHERE (name, instance) > (?1, ?2)"
    " ORDER BY name, instance LIMIT ?3",
    "SELECT p.name, p.instance, p.key, p.kvno, p.max_life, p.expiry,"
    " p.attributes, 1, m.format FROM principal p, meta m WHERE m.id = 1"
    " AND (p.name, p.instance) > (?1, ?2) ORDER BY p.name, p.instance"
    " LIMIT ?3",
    "DELETE FROM principal WHERE name = ?1 AND instance = ?2",
    "SELECT format, realm, master_check FROM meta WHERE id = 1",
    "SELECT master_kvno FROM meta WHERE id = 1",
    "UPDATE meta SET master_check = ?1, master_kvno = ?2 WHERE id = 1",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND"
    " name = 'meta'",
};

class SqliteBackend final : public Backend {
 public:
  // `created`: the file was made here. `emptied`: the file was there,
  // empty, made to be loaded into (`taken` its identity).
  SqliteBackend(std::string path, bool created, bool emptied = false,
                const struct stat *taken = nullptr)
      : path_(std::move(path)), created_(created), emptied_(emptied) {
    if (taken) {
      taken_dev_ = taken->st_dev;
      taken_ino_ = taken->st_ino;
    }
  }
  ~SqliteBackend() override {
    for (sqlite3_stmt *st : stmts_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }

  DbStatus connect(bool read_only, std::string &error) {
    // SQLITE_OPEN_CREATE is left out, so the file must already exist; open_sqlite makes it first
    // with mode 0600. An empty file is a valid empty database to SQLite.
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message is read from
      // it. The handle stays in db_ for discard or the destructor to close.
      error = path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
      return DbStatus::io_error;
    }
    sqlite3_busy_timeout(db_, kBusyMillis);
    // A reader stops here because the settings below concern writing, and changing the journal
    // mode would itself write to the file.
    if (read_only) return DbStatus::ok;
    // WAL is a property of the file: set once, kept; an older file in
    // rollback-journal mode is converted at its first read-write open.
    sqlite3_stmt *st = nullptr;
    bool wal =
        sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW &&
        std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                    "wal") == 0;
    sqlite3_finalize(st);
    // These two settings belong to the connection and are made at each read-write open. FULL syncs
    // the log at every commit, so a committed change survives a power loss; secure_delete
    // overwrites deleted content with zeros.
    if (!wal ||
        sqlite3_exec(db_,
                     "PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      error =
          path_ + ": cannot use write-ahead logging: " + sqlite3_errmsg(db_);
      return DbStatus::io_error;
    }
    return DbStatus::ok;
  }

  DbStatus has_schema(bool &out) override {
    sqlite3_stmt *st = stmt(kHasSchema);
    if (!st) return failure("reading the schema");
    StmtReset reset(st);
    // A count yields a row even on an empty file, where it is 0, so a missing table shows as false
    // and not as an error.
    if (sqlite3_step(st) != SQLITE_ROW) return failure("reading the schema");
    out = sqlite3_column_int(st, 0) > 0;
    return DbStatus::ok;
  }

  DbStatus create_schema(const MetaRow &meta) override {
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
      return failure("creating the tables");
    sqlite3_stmt *st = nullptr;
    bool ok =
        sqlite3_prepare_v2(db_,
                           "INSERT INTO meta(id, format, realm,"
                           " master_check, master_kvno)"
                           " VALUES (1, ?1, ?2, ?3, ?4)",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_int(st, 1, kFormatVersioned) == SQLITE_OK &&
        sqlite3_bind_text(st, 2, meta.realm, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_blob(st, 3, meta.master_check, 8, SQLITE_STATIC) ==
            SQLITE_OK &&
        sqlite3_bind_int(st, 4, meta.master_kvno) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok) return failure("writing the realm record");
    format_ = kFormatVersioned;
    return DbStatus::ok;
  }

  DbStatus read_meta(MetaRow &out) override {
    sqlite3_stmt *st = stmt(kMeta);
    if (!st) return failure("reading the realm");
    StmtReset reset(st);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      error_ = "no realm record";
      return DbStatus::corrupt;
    }
    if (rc != SQLITE_ROW) return failure("reading the realm");
    const std::string_view realm = column_text(st, 1);
    const void *check = sqlite3_column_blob(st, 2);
    int check_len = sqlite3_column_bytes(st, 2);
    if (realm.empty() || !check || check_len != 8 ||
        !plat::copy_bounded(out.realm, realm)) {
      error_ = "malformed realm record";
      return DbStatus::corrupt;
    }
    out.format = sqlite3_column_int(st, 0);
    std::memcpy(out.master_check, check, 8);
    out.master_kvno = 1;
    if (out.format == kFormatVersioned) {
      sqlite3_stmt *v = stmt(kMetaVersion);
      if (!v) return failure("reading the realm");
      StmtReset reset_v(v);
      if (sqlite3_step(v) != SQLITE_ROW) return failure("reading the realm");
      const sqlite3_int64 kvno = sqlite3_column_int64(v, 0);
      if (kvno < 1 || kvno > 255) {
        error_ = "malformed realm record";
        return DbStatus::corrupt;
      }
      out.master_kvno = static_cast<std::uint8_t>(kvno);
    }
    format_ = out.format;
    return DbStatus::ok;
  }

  DbStatus set_master(const MetaRow &meta) override {
    if (format_ == kFormatUnversioned) {
      if (sqlite3_exec(db_, kAddVersions, nullptr, nullptr, nullptr) !=
          SQLITE_OK)
        return failure("adding master key versions");
      format_ = kFormatVersioned;
    }
    sqlite3_stmt *st = stmt(kSetMaster);
    if (!st) return failure("writing the realm record");
    StmtReset reset(st);
    if (sqlite3_bind_blob(st, 1, meta.master_check, 8, SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_int(st, 2, meta.master_kvno) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_DONE)
      return failure("writing the realm record");
    return DbStatus::ok;
  }

  DbStatus get(const char *name, const char *instance,
               SealedRow &out) override {
    sqlite3_stmt *st = stmt(form(kGet));
    if (!st) return failure("looking a principal up");
    StmtReset reset(st);
    if (sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, instance, -1, SQLITE_STATIC) != SQLITE_OK)
      return failure("looking a principal up");
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      error_ = std::string(name) + "." + instance + " not found";
      return DbStatus::not_found;
    }
    if (rc != SQLITE_ROW) return failure("looking a principal up");
    if (converted(st, 6)) return get(name, instance, out);
    std::memcpy(out.name, name, std::strlen(name) + 1);
    std::memcpy(out.instance, instance, std::strlen(instance) + 1);
    return read_fields(st, 0, out);
  }

  DbStatus insert(const SealedRow &row) override {
    sqlite3_stmt *st = stmt(form(kInsert));
    if (!st || !fits_format(row)) return failure("adding a principal");
    StmtReset reset(st);
    if (!bind_row(st, row)) return failure("adding a principal");
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return DbStatus::ok;
    if (rc == SQLITE_CONSTRAINT) {
      error_ = std::string(row.name) + "." + row.instance + " already exists";
      return DbStatus::exists;
    }
    return failure("adding a principal");
  }

  DbStatus update(const SealedRow &row) override {
    sqlite3_stmt *st = stmt(form(kUpdate));
    if (!st || !fits_format(row)) return failure("changing a principal");
    StmtReset reset(st);
    if (!bind_row(st, row) || sqlite3_step(st) != SQLITE_DONE)
      return failure("changing a principal");
    if (sqlite3_changes(db_) == 0) {
      error_ = std::string(row.name) + "." + row.instance + " not found";
      return DbStatus::not_found;
    }
    return DbStatus::ok;
  }

  DbStatus remove(const char *name, const char *instance) override {
    sqlite3_stmt *st = stmt(kRemove);
    if (!st) return failure("deleting a principal");
    StmtReset reset(st);
    if (sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, instance, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_DONE)
      return failure("deleting a principal");
    // As in update, deleting a missing principal is a successful statement with a count of 0.
    if (sqlite3_changes(db_) == 0) {
      error_ = std::string(name) + "." + instance + " not found";
      return DbStatus::not_found;
    }
    return DbStatus::ok;
  }

  DbStatus list(std::vector<SealedRow> &out) override {
    out.clear();
    return scan([&](const SealedRow &row) {
      out.push_back(row);
      return DbStatus::ok;
    });
  }

  DbStatus scan(
      const std::function<DbStatus(const SealedRow &)> &each) override {
    for (;;) {
      sqlite3_stmt *st = stmt(form(kList));
      if (!st) return failure("listing principals");
      StmtReset reset(st);
      bool again = false;
      DbStatus s = read_rows(st, each, again);
      if (!again) return s;
    }
  }

  DbStatus list_after(const char *name, const char *instance, std::size_t max,
                      std::vector<SealedRow> &out) override {
    for (;;) {
      out.clear();
      sqlite3_stmt *st = stmt(form(kListAfter));
      if (!st) return failure("listing principals");
      StmtReset reset(st);
      if (sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_bind_text(st, 2, instance, -1, SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(max)) !=
              SQLITE_OK)
        return failure("listing principals");
      bool again = false;
      DbStatus s = read_rows(
          st,
          [&](const SealedRow &row) {
            out.push_back(row);
            return DbStatus::ok;
          },
          again);
      if (!again) return s;
    }
  }

  DbStatus begin(Txn kind) override {
    // Plain BEGIN takes no lock, and its snapshot is fixed at the first read. BEGIN IMMEDIATE
    // takes the write lock at once, so waiting for another writer happens here and not in the
    // middle of the changes.
    sqlite3_stmt *st = stmt(kind == Txn::write ? kBeginWrite : kBeginRead);
    if (!st) return failure("starting a transaction");
    StmtReset reset(st);
    if (sqlite3_step(st) != SQLITE_DONE)
      return failure("starting a transaction");
    return DbStatus::ok;
  }

  DbStatus commit() override {
    sqlite3_stmt *st = stmt(kCommit);
    if (!st) return failure("committing");
    StmtReset reset(st);
    if (sqlite3_step(st) != SQLITE_DONE) {
      // The message is captured first because the rollback runs on the same connection and would
      // replace it.
      DbStatus s = failure("committing");
      rollback();
      return s;
    }
    return DbStatus::ok;
  }

  void rollback() override {
    // Autocommit is on when no transaction is open, so a call without one, or after SQLite has
    // already rolled back by itself, does nothing.
    if (sqlite3_get_autocommit(db_)) return;
    if (sqlite3_stmt *st = stmt(kRollback)) {
      StmtReset reset(st);
      sqlite3_step(st);
    }
  }

  bool in_transaction() const override {
    return db_ && !sqlite3_get_autocommit(db_);
  }

  void discard() override {
    if (!created_ && !emptied_) return;
    for (sqlite3_stmt *&st : stmts_) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    for (const char *suffix : {"-wal", "-shm", "-journal"})
      ::unlink((path_ + suffix).c_str());
    if (created_) {
      ::unlink(path_.c_str());
      return;
    }
    // The file given empty is left empty, as it was (its owner and mode
    // kept), so that the same command can be run again.
    Fd fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (fd.get() >= 0 && ::fstat(fd.get(), &now) == 0 &&
        now.st_dev == taken_dev_ && now.st_ino == taken_ino_) {
      const int rc = ::ftruncate(fd.get(), 0);
      (void)rc;  // nothing more can be done; the load says it failed
    }
  }

 private:
  // The form of a statement over rows for the database's format.
  Stmt form(Stmt id) const {
    return format_ == kFormatUnversioned ? static_cast<Stmt>(id + 1) : id;
  }
  // Whether a read of format 1 found the database converted to format 2
  // (its format in column `col`): the read is then made again.
  bool converted(sqlite3_stmt *st, int col) {
    if (format_ != kFormatUnversioned ||
        sqlite3_column_int(st, col) != kFormatVersioned)
      return false;
    format_ = kFormatVersioned;
    return true;
  }
  // A database of format 1 holds rows of master key version 1 only.
  bool fits_format(const SealedRow &row) const {
    return format_ != kFormatUnversioned || row.mkvno == 1;
  }

  // Statements are prepared at their first use: the ones over the tables
  // cannot be prepared before the tables exist.
  sqlite3_stmt *stmt(Stmt id) {
    // A failed prepare leaves the slot null, so the next call tries again, and the caller's
    // failure() reports the prepare error. The persistent flag tells SQLite that the statement
    // will be kept for long.
    if (!stmts_[id] && db_)
      sqlite3_prepare_v3(db_, kSql[id], -1, SQLITE_PREPARE_PERSISTENT,
                         &stmts_[id], nullptr);
    return stmts_[id];
  }

  DbStatus failure(const char *what) {
    // Call it before anything else touches the connection, as the message is that of the latest
    // SQLite call.
    error_ =
        std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
    return DbStatus::io_error;
  }

  bool bind_row(sqlite3_stmt *st, const SealedRow &row) {
    return sqlite3_bind_text(st, 1, row.name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_text(st, 2, row.instance, -1, SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_bind_blob(st, 3, row.key, 16, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int(st, 4, row.kvno) == SQLITE_OK &&
           sqlite3_bind_int(st, 5, row.max_life) == SQLITE_OK &&
           sqlite3_bind_int64(st, 6, row.expiry) == SQLITE_OK &&
           sqlite3_bind_int64(st, 7, row.attributes) == SQLITE_OK &&
           (format_ == kFormatUnversioned ||
            sqlite3_bind_int(st, 8, row.mkvno) == SQLITE_OK);
  }

  // The rows a listing statement gives, each handed to `each`. `again`
  // is set, before any row is handed, when a read of format 1 finds the
  // database converted: the listing is then made again in format 2.
  DbStatus read_rows(sqlite3_stmt *st,
                     const std::function<DbStatus(const SealedRow &)> &each,
                     bool &again) {
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return DbStatus::ok;
      if (rc != SQLITE_ROW) return failure("listing principals");
      if (first && converted(st, 8)) {
        again = true;
        return DbStatus::ok;
      }
      SealedRow row;
      if (!sqlite3_column_text(st, 0) ||
          !plat::copy_bounded(row.name, column_text(st, 0)) ||
          !plat::copy_bounded(row.instance, column_text(st, 1))) {
        error_ = "malformed principal name";
        return DbStatus::corrupt;
      }
      DbStatus s = read_fields(st, 2, row);
      if (s == DbStatus::ok) s = each(row);
      if (s != DbStatus::ok) return s;
    }
  }

  // key, kvno, max_life, expiry, attributes, mkvno from column `at` on.
  DbStatus read_fields(sqlite3_stmt *st, int at, SealedRow &out) {
    const void *key = sqlite3_column_blob(st, at);
    int key_len = sqlite3_column_bytes(st, at);
    sqlite3_int64 kvno = sqlite3_column_int64(st, at + 1);
    sqlite3_int64 life = sqlite3_column_int64(st, at + 2);
    sqlite3_int64 expiry = sqlite3_column_int64(st, at + 3);
    sqlite3_int64 attributes = sqlite3_column_int64(st, at + 4);
    sqlite3_int64 mkvno = sqlite3_column_int64(st, at + 5);
    if (!key || key_len != 16 || kvno < 0 || kvno > 255 || life < 0 ||
        mkvno < 1 || mkvno > 255 || life > 255 || expiry < 0 ||
        expiry > 0xffffffffLL || attributes < 0 || attributes > 0xffffffffLL) {
      error_ = std::string(out.name) + "." + out.instance + ": malformed row";
      return DbStatus::corrupt;
    }
    std::memcpy(out.key, key, 16);
    out.kvno = static_cast<std::uint8_t>(kvno);
    out.max_life = static_cast<std::uint8_t>(life);
    out.expiry = static_cast<std::uint32_t>(expiry);
    out.attributes = static_cast<std::uint32_t>(attributes);
    out.mkvno = static_cast<std::uint8_t>(mkvno);
    return DbStatus::ok;
  }

  std::string path_;
  int format_ = kFormatVersioned;
  bool created_;
  bool emptied_;
  dev_t taken_dev_ = 0;
  ino_t taken_ino_ = 0;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *stmts_[kStmtCount] = {};
};

}  // namespace

DbStatus open_sqlite(const std::string &path, bool create, bool read_only,
                     std::unique_ptr<Backend> &out, std::string &error) {
  DbStatus s = check_directory(path, error);
  if (s != DbStatus::ok) return s;
  bool created = false;
  struct stat checked;
  if (create) {
    Fd fd(::open(path.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      created = true;
      if (::fstat(fd.get(), &checked) != 0) {
        error = errno_text(path);
        ::unlink(path.c_str());
        return DbStatus::io_error;
      }
    } else if (errno != EEXIST) {
      error = errno_text(path);
      return DbStatus::io_error;
    } else if (check_path(path, false, checked, error) != DbStatus::ok ||
               checked.st_size != 0) {
      // An existing file is taken only when it is empty (made to be
      // loaded into); a database is never created over another.
      error = path + ": already exists";
      return DbStatus::exists;
    }
  } else {
    // Checked by path: no descriptor of ours may be closed while SQLite has
    // the file open (that would drop SQLite's locks, see db_files.h). The
    // directory is ours, so no one else can swap the file meanwhile; that
    // SQLite opened the file checked is made sure of below all the same.
    s = check_path(path, false, checked, error);
    if (s != DbStatus::ok) return s;
  }
  // An existing file is taken for a create only when empty (see above).
  auto backend = std::make_unique<SqliteBackend>(path, created,
                                                 create && !created, &checked);
  s = backend->connect(read_only && !create, error);
  if (s != DbStatus::ok) {
    backend->discard();
    return s;
  }
  struct stat opened;
  if (::stat(path.c_str(), &opened) != 0 || checked.st_dev != opened.st_dev ||
      checked.st_ino != opened.st_ino) {
    error = path + ": changed while being opened";
    return DbStatus::insecure_file;
  }
  out = std::move(backend);
  return DbStatus::ok;
}

}  // namespace kdc
