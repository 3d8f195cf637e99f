// The principal database over SQLite; see database.h for the contract.
#include "database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "constants.h"
#include "posix_io.h"
#include "secret.h"

namespace kdc {
namespace {

constexpr int kFormat = 1;

constexpr const char *kSchema =
    "CREATE TABLE meta("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " format INTEGER NOT NULL,"
    " realm TEXT NOT NULL,"
    " master_check BLOB NOT NULL);"
    "CREATE TABLE principal("
    " name TEXT NOT NULL,"
    " instance TEXT NOT NULL,"
    " key BLOB NOT NULL,"
    " kvno INTEGER NOT NULL,"
    " max_life INTEGER NOT NULL,"
    " expiry INTEGER NOT NULL,"
    " attributes INTEGER NOT NULL,"
    " PRIMARY KEY (name, instance)) WITHOUT ROWID;";

using plat::Fd;
using plat::write_all;

bool printable_text(const char *s, std::size_t min_len, const char *banned) {
  if (!s) return false;
  std::size_t n = std::strlen(s);
  if (n < min_len || n > NAME_SZ - 1) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x21 || c > 0x7e || std::strchr(banned, c)) return false;
  }
  return true;
}

std::string errno_text(const std::string &path) {
  return path + ": " + std::strerror(errno);
}

// The checks every key file passes: a regular file owned by us, reached
// without a symbolic link (the descriptor was opened with O_NOFOLLOW).
DbStatus check_file(int fd, const std::string &path, bool private_only,
                    std::string &error) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno_text(path);
    return DbStatus::io_error;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return DbStatus::insecure_file;
  }
  if (st.st_uid != ::geteuid()) {
    error = path + ": owned by another user";
    return DbStatus::insecure_file;
  }
  if (private_only && (st.st_mode & 077) != 0) {
    error = path + ": readable or writable by others (needs mode 0600)";
    return DbStatus::insecure_file;
  }
  // A sealed key is not bound to its row: whoever may write the database
  // could copy their own key onto krbtgt and forge tickets.
  if ((st.st_mode & 022) != 0) {
    error = path + ": writable by others (needs mode 0600)";
    return DbStatus::insecure_file;
  }
  return DbStatus::ok;
}

DbStatus open_checked(const std::string &path, int flags, bool private_only,
                      Fd &out, std::string &error) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  int fd = ::open(path.c_str(),
                  flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) {
      error = path + ": is a symbolic link";
      return DbStatus::insecure_file;
    }
    if (errno == EISDIR) {
      error = path + ": not a regular file";
      return DbStatus::insecure_file;
    }
    error = errno_text(path);
    return errno == ENOENT ? DbStatus::no_file : DbStatus::io_error;
  }
  out.reset(fd);
  return check_file(fd, path, private_only, error);
}

DbStatus create_exclusive(const std::string &path, Fd &out,
                          std::string &error) {
  int fd = ::open(path.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno_text(path);
    return errno == EEXIST ? DbStatus::exists : DbStatus::io_error;
  }
  out.reset(fd);
  return DbStatus::ok;
}

bool fill_random(unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The master key's check value: the zero block sealed under it, kept in the
// database so that a wrong stash is noticed before any key is unsealed.
void master_check(const des_schedule sched, des_cblock out) {
  const des_cblock zero = {};
  des_ecb_encrypt(zero, out, sched, 1);
}

bool all_zero(const des_cblock k) {
  unsigned char acc = 0;
  for (int i = 0; i < 8; ++i) acc |= k[i];
  return acc == 0;
}

void copy_text(char (&dst)[NAME_SZ], const unsigned char *src, int len) {
  std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
  if (n > NAME_SZ - 1) n = NAME_SZ - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Resets a kept statement on every way out so that it holds no lock.
class StmtReset {
 public:
  explicit StmtReset(sqlite3_stmt *st) : st_(st) {}
  StmtReset(const StmtReset &) = delete;
  StmtReset &operator=(const StmtReset &) = delete;
  ~StmtReset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  sqlite3_stmt *st_;
};

}  // namespace

const char *db_status_text(DbStatus s) {
  switch (s) {
    case DbStatus::ok:
      return "ok";
    case DbStatus::not_found:
      return "principal not found";
    case DbStatus::exists:
      return "already exists";
    case DbStatus::bad_name:
      return "name not allowed";
    case DbStatus::insecure_file:
      return "unsafe file";
    case DbStatus::wrong_master_key:
      return "the stash does not hold this database's master key";
    case DbStatus::corrupt:
      return "database corrupt";
    case DbStatus::io_error:
      return "database input/output error";
    case DbStatus::no_file:
      return "no such file";
  }
  return "unknown database status";
}

Principal::Principal(const Principal &other) : PrincipalInfo(other) {
  std::memcpy(key, other.key, sizeof key);
}

Principal &Principal::operator=(const Principal &other) {
  if (this != &other) {
    PrincipalInfo::operator=(other);
    std::memcpy(key, other.key, sizeof key);
  }
  return *this;
}

Principal::~Principal() {
  krb::wipe(key, sizeof key);
}

bool valid_name(const char *name) {
  return printable_text(name, 1, ".@");
}
bool valid_instance(const char *instance) {
  return printable_text(instance, 0, "@");
}
bool valid_realm(const char *realm) {
  return printable_text(realm, 1, "@");
}

DbStatus random_key(des_cblock key) {
  for (;;) {
    if (!fill_random(key, sizeof(des_cblock))) {
      krb::wipe(key, sizeof(des_cblock));
      return DbStatus::io_error;
    }
    des_fixup_key_parity(key);
    if (!des_is_weak_key(key)) return DbStatus::ok;
  }
}

void key_from_password(const char *password, des_cblock key) {
  des_string_to_key(password ? password : "", key);
}

Database::~Database() {
  for (sqlite3_stmt *st :
       {get_, add_, change_, list_, remove_, begin_, commit_})
    sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
  krb::wipe(master_, sizeof master_);
  krb::wipe(master_sched_, sizeof master_sched_);
}

DbStatus Database::sql_failure(const char *what) {
  error_ =
      std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return DbStatus::io_error;
}

DbStatus Database::prepare_statements() {
  struct {
    sqlite3_stmt **st;
    const char *sql;
  } const wanted[] = {
      {&get_,
       "SELECT key, kvno, max_life, expiry, attributes FROM principal"
       " WHERE name = ?1 AND instance = ?2"},
      {&add_,
       "INSERT INTO principal(name, instance, key, kvno, max_life, expiry,"
       " attributes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&change_,
       "UPDATE principal SET key = ?3, kvno = ?4, max_life = ?5, expiry = ?6,"
       " attributes = ?7 WHERE name = ?1 AND instance = ?2"},
      {&list_,
       "SELECT name, instance, kvno, max_life, expiry, attributes"
       " FROM principal ORDER BY name, instance"},
      {&remove_, "DELETE FROM principal WHERE name = ?1 AND instance = ?2"},
      {&begin_, "BEGIN"},
      {&commit_, "COMMIT"},
  };
  for (const auto &w : wanted) {
    if (sqlite3_prepare_v3(db_, w.sql, -1, SQLITE_PREPARE_PERSISTENT, w.st,
                           nullptr) != SQLITE_OK)
      return sql_failure("preparing statements");
  }
  return DbStatus::ok;
}

DbStatus Database::load_meta() {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT format, realm, master_check FROM meta"
                         " WHERE id = 1",
                         -1, &st, nullptr) != SQLITE_OK)
    return sql_failure("reading the realm");
  DbStatus result = DbStatus::corrupt;
  error_ = "no realm record";
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *realm = sqlite3_column_text(st, 1);
    int realm_len = sqlite3_column_bytes(st, 1);
    const void *check = sqlite3_column_blob(st, 2);
    int check_len = sqlite3_column_bytes(st, 2);
    if (sqlite3_column_int(st, 0) != kFormat) {
      error_ = "unknown database format";
    } else if (!realm || realm_len < 1 || realm_len > NAME_SZ - 1 ||
               check_len != 8) {
      error_ = "malformed realm record";
    } else {
      copy_text(realm_, realm, realm_len);
      des_cblock expect;
      master_check(master_sched_, expect);
      if (std::memcmp(expect, check, 8) != 0) {
        error_ = "master key check failed";
        result = DbStatus::wrong_master_key;
      } else if (!valid_realm(realm_)) {
        error_ = "malformed realm name";
      } else {
        result = DbStatus::ok;
        error_.clear();
      }
    }
  }
  sqlite3_finalize(st);
  return result;
}

DbStatus Database::seal_key(const des_cblock key, unsigned char sealed[16]) {
  unsigned char clear[16];
  krb::WipeOnExit wipe_clear(clear);
  if (!fill_random(clear, 8)) {
    error_ = "random source failed";
    return DbStatus::io_error;
  }
  std::memcpy(clear + 8, key, 8);
  des_pcbc_encrypt(clear, sealed, 16, master_sched_, master_, 1);
  return DbStatus::ok;
}

DbStatus Database::unseal_key(const unsigned char *sealed, int len,
                              des_cblock key) {
  if (!sealed || len != 16) {
    error_ = "malformed key";
    return DbStatus::corrupt;
  }
  unsigned char clear[16];
  krb::WipeOnExit wipe_clear(clear);
  des_pcbc_encrypt(sealed, clear, 16, master_sched_, master_, 0);
  std::memcpy(key, clear + 8, 8);
  // A key sealed under another master key unseals to noise, which almost
  // never has odd parity in all eight bytes.
  if (!all_zero(key) && !des_check_key_parity(key)) {
    krb::wipe(key, 8);
    error_ = "key does not unseal under the master key";
    return DbStatus::corrupt;
  }
  return DbStatus::ok;
}

DbStatus Database::bind_row(sqlite3_stmt *st, const Principal &p) {
  if (!valid_name(p.name) || !valid_instance(p.instance)) {
    error_ = "bad principal name";
    return DbStatus::bad_name;
  }
  unsigned char sealed[16];
  DbStatus s = seal_key(p.key, sealed);
  if (s != DbStatus::ok) return s;
  if (sqlite3_bind_text(st, 1, p.name, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(st, 2, p.instance, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_blob(st, 3, sealed, 16, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_int(st, 4, p.kvno) != SQLITE_OK ||
      sqlite3_bind_int(st, 5, p.max_life) != SQLITE_OK ||
      sqlite3_bind_int64(st, 6, p.expiry) != SQLITE_OK ||
      sqlite3_bind_int64(st, 7, p.attributes) != SQLITE_OK)
    return sql_failure("binding a principal");
  return DbStatus::ok;
}

DbStatus Database::create(const std::string &db_path,
                          const std::string &stash_path, const char *realm,
                          std::unique_ptr<Database> &out, std::string *detail) {
  std::string error;
  auto fail = [&](DbStatus s) {
    if (detail) *detail = error;
    return s;
  };
  if (!valid_realm(realm)) {
    error = "bad realm name";
    return fail(DbStatus::bad_name);
  }
  Fd db_fd, stash_fd;
  DbStatus s = create_exclusive(db_path, db_fd, error);
  if (s != DbStatus::ok) return fail(s);
  s = create_exclusive(stash_path, stash_fd, error);
  if (s != DbStatus::ok) {
    ::unlink(db_path.c_str());
    return fail(s);
  }
  // From here on a failure removes both files again.
  auto undo = [&](DbStatus st) {
    ::unlink(db_path.c_str());
    ::unlink((db_path + "-journal").c_str());
    ::unlink(stash_path.c_str());
    return fail(st);
  };

  std::unique_ptr<Database> d(new Database());
  if (random_key(d->master_) != DbStatus::ok) {
    error = "random source failed";
    return undo(DbStatus::io_error);
  }
  des_key_sched(d->master_, d->master_sched_);
  if (!write_all(stash_fd.get(), d->master_, sizeof d->master_) ||
      ::fsync(stash_fd.get()) != 0) {
    error = errno_text(stash_path);
    return undo(DbStatus::io_error);
  }

  if (sqlite3_open_v2(db_path.c_str(), &d->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    error = d->db_ ? sqlite3_errmsg(d->db_) : "cannot open";
    return undo(DbStatus::io_error);
  }
  sqlite3_busy_timeout(d->db_, 2000);
  if (sqlite3_exec(d->db_, "PRAGMA secure_delete = ON; BEGIN IMMEDIATE;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(d->db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(d->db_);
    return undo(DbStatus::io_error);
  }
  {
    sqlite3_stmt *st = nullptr;
    des_cblock check;
    master_check(d->master_sched_, check);
    bool ok =
        sqlite3_prepare_v2(d->db_,
                           "INSERT INTO meta(id, format, realm,"
                           " master_check) VALUES (1, ?1, ?2, ?3)",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_int(st, 1, kFormat) == SQLITE_OK &&
        sqlite3_bind_text(st, 2, realm, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_blob(st, 3, check, 8, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok) {
      error = sqlite3_errmsg(d->db_);
      return undo(DbStatus::io_error);
    }
  }
  std::memcpy(d->realm_, realm, std::strlen(realm) + 1);
  s = d->prepare_statements();
  if (s != DbStatus::ok) {
    error = d->error_;
    return undo(s);
  }

  Principal tgs;
  std::memcpy(tgs.name, krb::kTgsName, sizeof krb::kTgsName);
  std::memcpy(tgs.instance, realm, std::strlen(realm) + 1);
  if (random_key(tgs.key) != DbStatus::ok) {
    error = "random source failed";
    return undo(DbStatus::io_error);
  }
  s = d->add(tgs);
  if (s != DbStatus::ok) {
    error = d->error_;
    return undo(s);
  }
  if (sqlite3_exec(d->db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(d->db_);
    return undo(DbStatus::io_error);
  }
  out = std::move(d);
  return DbStatus::ok;
}

DbStatus Database::open(const std::string &db_path,
                        const std::string &stash_path,
                        std::unique_ptr<Database> &out, std::string *detail,
                        bool read_only) {
  std::string error;
  auto fail = [&](DbStatus s) {
    if (detail) *detail = error;
    return s;
  };
  std::unique_ptr<Database> d(new Database());

  Fd stash_fd;
  DbStatus s = open_checked(stash_path, O_RDONLY, true, stash_fd, error);
  if (s != DbStatus::ok) return fail(s);
  {
    unsigned char buf[9];
    krb::WipeOnExit wipe_buf(buf);
    const ssize_t n = plat::read_retry(stash_fd.get(), buf, sizeof buf);
    if (n != 8) {
      error = stash_path + ": not a master key stash";
      return fail(n < 0 ? DbStatus::io_error : DbStatus::corrupt);
    }
    std::memcpy(d->master_, buf, 8);
  }
  if (des_key_sched(d->master_, d->master_sched_) != 0) {
    error = stash_path + ": not a master key stash";
    return fail(DbStatus::corrupt);
  }

  // Check the file we are about to hand to SQLite, then make sure SQLite
  // opened that same file and not one swapped in meanwhile.
  Fd db_fd;
  s = open_checked(db_path, read_only ? O_RDONLY : O_RDWR, false, db_fd, error);
  if (s != DbStatus::ok) return fail(s);
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
              SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(db_path.c_str(), &d->db_, flags, nullptr) != SQLITE_OK) {
    error = db_path + ": " + (d->db_ ? sqlite3_errmsg(d->db_) : "cannot open");
    return fail(DbStatus::io_error);
  }
  struct stat held, opened;
  if (::fstat(db_fd.get(), &held) != 0 ||
      ::stat(db_path.c_str(), &opened) != 0 || held.st_dev != opened.st_dev ||
      held.st_ino != opened.st_ino) {
    error = db_path + ": changed while being opened";
    return fail(DbStatus::insecure_file);
  }
  sqlite3_busy_timeout(d->db_, 2000);
  if (!read_only && sqlite3_exec(d->db_, "PRAGMA secure_delete = ON;", nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    error = db_path + ": " + sqlite3_errmsg(d->db_);
    return fail(DbStatus::io_error);
  }
  s = d->load_meta();
  if (s == DbStatus::ok) s = d->prepare_statements();
  if (s != DbStatus::ok) {
    error = db_path + ": " + d->error_;
    return fail(s);
  }
  out = std::move(d);
  return DbStatus::ok;
}

DbStatus Database::begin_reads() {
  if (!sqlite3_get_autocommit(db_)) return DbStatus::ok;  // already in one
  StmtReset reset(begin_);
  if (sqlite3_step(begin_) != SQLITE_DONE)
    return sql_failure("starting a read transaction");
  return DbStatus::ok;
}

void Database::end_reads() {
  if (sqlite3_get_autocommit(db_)) return;
  StmtReset reset(commit_);
  sqlite3_step(commit_);
}

DbStatus Database::add(const Principal &p) {
  StmtReset reset(add_);
  DbStatus s = bind_row(add_, p);
  if (s != DbStatus::ok) return s;
  int rc = sqlite3_step(add_);
  if (rc == SQLITE_DONE) return DbStatus::ok;
  if (rc == SQLITE_CONSTRAINT) {
    error_ = std::string(p.name) + "." + p.instance + " already exists";
    return DbStatus::exists;
  }
  return sql_failure("adding a principal");
}

DbStatus Database::change(const Principal &p) {
  StmtReset reset(change_);
  DbStatus s = bind_row(change_, p);
  if (s != DbStatus::ok) return s;
  if (sqlite3_step(change_) != SQLITE_DONE)
    return sql_failure("changing a principal");
  if (sqlite3_changes(db_) == 0) {
    error_ = std::string(p.name) + "." + p.instance + " not found";
    return DbStatus::not_found;
  }
  return DbStatus::ok;
}

DbStatus Database::change_key(const char *name, const char *instance,
                              const des_cblock key) {
  Principal p;
  DbStatus s = get(name, instance, p);
  if (s != DbStatus::ok) return s;
  std::memcpy(p.key, key, sizeof p.key);
  p.kvno = p.kvno >= 255 ? 1 : static_cast<std::uint8_t>(p.kvno + 1);
  return change(p);
}

DbStatus Database::get(const char *name, const char *instance, Principal &out) {
  if (!valid_name(name) || !valid_instance(instance)) {
    error_ = "bad principal name";
    return DbStatus::bad_name;
  }
  StmtReset reset(get_);
  if (sqlite3_bind_text(get_, 1, name, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(get_, 2, instance, -1, SQLITE_STATIC) != SQLITE_OK)
    return sql_failure("looking a principal up");
  int rc = sqlite3_step(get_);
  if (rc == SQLITE_DONE) {
    error_ = std::string(name) + "." + instance + " not found";
    return DbStatus::not_found;
  }
  if (rc != SQLITE_ROW) return sql_failure("looking a principal up");
  sqlite3_int64 kvno = sqlite3_column_int64(get_, 1);
  sqlite3_int64 life = sqlite3_column_int64(get_, 2);
  sqlite3_int64 expiry = sqlite3_column_int64(get_, 3);
  sqlite3_int64 attributes = sqlite3_column_int64(get_, 4);
  if (kvno < 0 || kvno > 255 || life < 0 || life > 255 || expiry < 0 ||
      expiry > 0xffffffffLL || attributes < 0 || attributes > 0xffffffffLL) {
    error_ = std::string(name) + "." + instance + ": malformed row";
    return DbStatus::corrupt;
  }
  DbStatus s = unseal_key(
      static_cast<const unsigned char *>(sqlite3_column_blob(get_, 0)),
      sqlite3_column_bytes(get_, 0), out.key);
  if (s != DbStatus::ok) return s;
  std::memcpy(out.name, name, std::strlen(name) + 1);
  std::memcpy(out.instance, instance, std::strlen(instance) + 1);
  out.kvno = static_cast<std::uint8_t>(kvno);
  out.max_life = static_cast<std::uint8_t>(life);
  out.expiry = static_cast<std::uint32_t>(expiry);
  out.attributes = static_cast<std::uint32_t>(attributes);
  return DbStatus::ok;
}

DbStatus Database::list(std::vector<PrincipalInfo> &out) {
  out.clear();
  StmtReset reset(list_);
  for (;;) {
    int rc = sqlite3_step(list_);
    if (rc == SQLITE_DONE) return DbStatus::ok;
    if (rc != SQLITE_ROW) return sql_failure("listing principals");
    PrincipalInfo info;
    copy_text(info.name, sqlite3_column_text(list_, 0),
              sqlite3_column_bytes(list_, 0));
    copy_text(info.instance, sqlite3_column_text(list_, 1),
              sqlite3_column_bytes(list_, 1));
    info.kvno = static_cast<std::uint8_t>(sqlite3_column_int(list_, 2));
    info.max_life = static_cast<std::uint8_t>(sqlite3_column_int(list_, 3));
    info.expiry = static_cast<std::uint32_t>(sqlite3_column_int64(list_, 4));
    info.attributes =
        static_cast<std::uint32_t>(sqlite3_column_int64(list_, 5));
    out.push_back(info);
  }
}

DbStatus Database::remove(const char *name, const char *instance) {
  if (!valid_name(name) || !valid_instance(instance)) {
    error_ = "bad principal name";
    return DbStatus::bad_name;
  }
  StmtReset reset(remove_);
  if (sqlite3_bind_text(remove_, 1, name, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(remove_, 2, instance, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_step(remove_) != SQLITE_DONE)
    return sql_failure("deleting a principal");
  if (sqlite3_changes(db_) == 0) {
    error_ = std::string(name) + "." + instance + " not found";
    return DbStatus::not_found;
  }
  return DbStatus::ok;
}

}  // namespace kdc
