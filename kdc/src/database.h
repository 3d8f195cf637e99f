// database.h - the realm's principal database: one SQLite file, one row per
// principal, every key sealed under the realm's master key, and the master key
// in a stash file beside it.
//
// Files. The database and the stash are created 0600 (O_CREAT | O_EXCL |
// O_NOFOLLOW) and are refused on open when either is a symbolic link, not a
// regular file, or owned by another user than the effective one; the stash is
// also refused when group or others have any access to it, since it holds the
// master key in the clear. A copied pair of files serves a replica.
//
// Keys. A principal's key is stored as 16 bytes: a random block and the key,
// sealed together with PCBC under the master key (iv = master key), so equal
// keys never look equal in the file. Keys are never logged or printed; the
// Principal record wipes its key when it goes out of scope.
//
// SQL. Every statement is prepared once with bound parameters; no outside
// text is ever pasted into SQL. The statements stay open for the life of the
// Database, so a look-up allocates nothing beyond what SQLite does.
//
// Threads: one Database must not be used by two threads at once; several
// processes may open the same files (readers wait up to two seconds for a
// writer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "des.h"
#include "krb.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kdc {

enum class DbStatus {
  ok,
  not_found,         // no such principal
  exists,            // the principal, database or stash already exists
  bad_name,          // a name, instance or realm that is not allowed
  insecure_file,     // a symbolic link, not a regular file, foreign owner,
                     // or a stash readable by others
  wrong_master_key,  // the stash does not hold this database's master key
  corrupt,           // a row or file that is not what this module writes
  io_error,          // the file system or SQLite failed (see error())
  no_file,           // the database or stash file does not exist
};

// A one-line description of `s` ("principal not found", ...).
const char *db_status_text(DbStatus s);

// Everything about a principal except its key: what listing shows.
struct PrincipalInfo {
  char name[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  std::uint8_t kvno = 1;                 // key version
  std::uint8_t max_life = 255;           // longest ticket, 5-minute units
  std::uint32_t expiry = kNeverExpires;  // seconds since 1970
  std::uint32_t attributes = 0;          // kAttr* bits; others kept as given

  // The latest date the protocol's 32-bit signed times can carry.
  static constexpr std::uint32_t kNeverExpires = 0x7fffffffu;
};

// Bits of PrincipalInfo::attributes.
//
// kAttrNotService: the principal may not be the service of a ticket. Set on
// principals whose key comes from a password (users), so that nobody can
// have the KDC seal a ticket under a user's password key and guess the
// password offline; clear for random-key principals, krbtgt.* and services
// made from a password on purpose (parley_admin add/change --service). The
// bit says "not", so rows written before it existed (attributes 0) keep
// working as services, as they always did.
inline constexpr std::uint32_t kAttrNotService = 1u << 0;

// A principal with its key in the clear (memory only). The key is wiped when
// the record is destroyed. An all-zero key is a "null key": stored as such,
// and the KDC refuses to issue tickets for or to such a principal.
struct Principal : PrincipalInfo {
  des_cblock key = {};

  Principal() = default;
  Principal(const Principal &other);
  Principal &operator=(const Principal &other);
  ~Principal();
};

// Names: a name is 1 to 19 printable characters without '.' or '@'; an
// instance 0 to 19 printable characters without '@' (the instance of
// krbtgt is a realm, which holds dots); a realm 1 to 19 printable characters
// without '@'. Quotes and other punctuation are allowed: they never reach SQL
// text.
bool valid_name(const char *name);
bool valid_instance(const char *instance);
bool valid_realm(const char *realm);

// A fresh random DES key from getrandom: odd parity, not weak or semi-weak.
// ok, or io_error when the random source fails (the key is then zero).
DbStatus random_key(des_cblock key);

// The key of a password: des_string_to_key, no salt.
void key_from_password(const char *password, des_cblock key);

class Database {
 public:
  // Creates a new realm: the database file and the stash (both 0600, neither
  // may exist yet), a random master key, and krbtgt.<realm> with a random
  // key, key version 1 and the longest lifetime. On failure nothing is left
  // behind. `out` receives the open database on success.
  static DbStatus create(const std::string &db_path,
                         const std::string &stash_path, const char *realm,
                         std::unique_ptr<Database> &out,
                         std::string *detail = nullptr);

  // Opens an existing realm, checking both files and that the stash's master
  // key is the one the database was made with. `read_only` opens the
  // database for look-ups only (what the KDC does).
  static DbStatus open(const std::string &db_path,
                       const std::string &stash_path,
                       std::unique_ptr<Database> &out,
                       std::string *detail = nullptr, bool read_only = false);

  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ~Database();

  // The realm this database serves.
  const char *realm() const { return realm_; }

  // Adds a new principal (exists when (name, instance) is taken).
  DbStatus add(const Principal &p);
  // Replaces every field of an existing principal (not_found otherwise).
  DbStatus change(const Principal &p);
  // Gives the principal a new key and the next key version (255 wraps to 1).
  DbStatus change_key(const char *name, const char *instance,
                      const des_cblock key);
  // Reads a principal with its key unsealed.
  DbStatus get(const char *name, const char *instance, Principal &out);
  // Every principal, sorted by name then instance; no keys.
  DbStatus list(std::vector<PrincipalInfo> &out);
  // Deletes a principal (not_found when there is none).
  DbStatus remove(const char *name, const char *instance);

  // Groups the look-ups that follow into one read transaction, ended by
  // end_reads(): they see one snapshot and pay SQLite's file locking once.
  // A writer (parley_admin) waits until end_reads(), so keep a group short.
  // Without it every look-up is a transaction of its own.
  DbStatus begin_reads();
  void end_reads();

  // The detail of the last failure (SQLite's message, a path), for messages.
  const std::string &error() const { return error_; }

 private:
  Database() = default;
  DbStatus prepare_statements();
  DbStatus load_meta();
  DbStatus seal_key(const des_cblock key, unsigned char sealed[16]);
  DbStatus unseal_key(const unsigned char *sealed, int len, des_cblock key);
  DbStatus bind_row(sqlite3_stmt *st, const Principal &p);
  DbStatus sql_failure(const char *what);

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *get_ = nullptr;
  sqlite3_stmt *add_ = nullptr;
  sqlite3_stmt *change_ = nullptr;
  sqlite3_stmt *list_ = nullptr;
  sqlite3_stmt *remove_ = nullptr;
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
  des_cblock master_ = {};
  des_schedule master_sched_ = {};
  char realm_[NAME_SZ] = {};
  std::string error_;
};

}  // namespace kdc
