// database.h - the realm's principal database: one row per principal, every
// key sealed under the realm's master key, and the master key in a stash file
// (mode 0600) on the machine that opens it.
//
// Storage. A location is either the path of an SQLite file (the default) or
// a PostgreSQL database: a postgresql:// URI or a libpq connection string
// ("host=/run/postgresql dbname=parley"). Both hold the same rows and give
// the same statuses; see db_backend.h.
//
// Files. An SQLite database and the stash are created 0600 (O_CREAT | O_EXCL
// | O_NOFOLLOW) and are refused on open when either is a symbolic link, not
// a regular file, or owned by another user than the effective one; the stash
// is also refused when group or others have any access to it, since it holds
// the master key in the clear, and the database when others may write it or
// its directory (which holds its write-ahead log). A copied pair of files
// serves a replica.
//
// Keys. A principal's key is stored as 16 bytes: a random block and the key,
// sealed together with PCBC under the master key (iv = master key), so equal
// keys never look equal in the file. Keys are never logged or printed; the
// Principal record wipes its key when it goes out of scope.
//
// Master key versions. Each row names the version of the master key that
// sealed it, and the realm record the current version (new rows are sealed
// under it). A stash may hold several versions while the master key is
// changed (see stash.h and change_master_key): a row is unsealed under the
// key of its own version. A database that meets a row it cannot unseal
// looks at the stash again (at most once a second) and, when the file has
// changed, takes its keys and reads the row again: a KDC needs no restart
// when the master key is changed on its machine.
//
// SQL. Every statement is prepared once with bound parameters; no outside
// text is ever pasted into SQL.
//
// Crashes and concurrency. Every change is one transaction; a writer killed
// at any point leaves readers on the last committed state. Read-modify-write
// changes (modify, change_key) hold the write lock from the read to the
// commit, so concurrent writers never lose each other's changes.
//
// The KDC on PostgreSQL (a read-only open of a server) keeps a cache of the
// principals it has looked up (row_cache.h: bounded, least recently used
// out first): an answer is at most kCacheFreshSeconds old while the server
// answers, and at most kCacheStaleSeconds old while the server cannot be
// reached; the connection is made again by itself. The look-ups of a group
// of requests go to the server together (prefetch).
//
// Threads: one Database must not be used by two threads at once; several
// processes may open the same database (writers wait up to ten seconds for
// one another; readers never wait for a writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "des.h"
#include "krb.h"

namespace kdc {

class Backend;
class RowCache;
struct MetaRow;
struct PrincipalName;
struct SealedRow;
struct StashKeys;

// The most master keys a stash holds at once.
inline constexpr int kMaxStashKeys = 8;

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
  unavailable,       // the database server cannot be reached just now
  not_empty,         // load: the database already holds a realm
  no_access,         // a file this user may not open (see error())
  read_only,         // a write sent to a read-only standby
  refused,           // not possible in the database's state (see error())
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

// Copies what a principal's record says besides its key (name, instance,
// key version, life, expiry, attributes) between the structures that carry
// it: PrincipalInfo, the backends' SealedRow, the admin protocol's Entry.
template <class From, class To>
void copy_principal_fields(const From &from, To &to) {
  static_assert(sizeof to.name == sizeof from.name &&
                sizeof to.instance == sizeof from.instance);
  std::memcpy(to.name, from.name, sizeof to.name);
  std::memcpy(to.instance, from.instance, sizeof to.instance);
  to.kvno = from.kvno;
  to.max_life = from.max_life;
  to.expiry = from.expiry;
  to.attributes = from.attributes;
}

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

// The key version after `kvno`: 255 wraps to 1, never 0 ("any version").
inline std::uint8_t next_kvno(std::uint8_t kvno) {
  return kvno >= 255 ? 1 : static_cast<std::uint8_t>(kvno + 1);
}

// The key of a password: des_string_to_key, no salt.
void key_from_password(const char *password, des_cblock key);

// The location for messages: a file's path as it is; a PostgreSQL
// connection string never (it may hold a password).
std::string location_text(const std::string &location);

// Whether a PostgreSQL location carries a password: password=... in a
// connection string, user:password@ or a password parameter in a URI.
bool location_has_password(const std::string &location);

// The one way a program takes its database location: --database TEXT, or
// --database-file FILE, whose first line is the location (a file of the
// effective user's, 0600: it may hold a password). A password on the
// command line is refused, since every local user can read it there (ps,
// /proc): -1 to go on with `database` set, else the exit status (2), the
// reason on standard error after "<program>: ". `file` empty: --database
// only.
int take_database_location(std::string &database, const std::string &file,
                           const char *program);

// How old a cached answer of the KDC on PostgreSQL may be: while the server
// answers, a principal looked up within the last kCacheFreshSeconds is taken
// from the cache; while it cannot be reached, one confirmed within the last
// kCacheStaleSeconds is (others are not answered, so clients try another
// KDC).
inline constexpr int kCacheFreshSeconds = 1;
inline constexpr int kCacheStaleSeconds = 5;

// The memory the KDC's principal cache takes at most by default, in each
// process (parley_kdc --cache-size).
inline constexpr std::size_t kDefaultCacheBytes = 16u << 20;

// What the principal cache did since it was last asked (take_counters),
// and what it holds now.
struct CacheCounters {
  std::uint64_t hits = 0;        // look-ups answered from the cache
  std::uint64_t misses = 0;      // look-ups the server was asked for
  std::uint64_t queries = 0;     // questions sent to it (a group's once)
  std::uint64_t evictions = 0;   // rows dropped for room
  std::uint64_t reconnects = 0;  // connections to the server made again
  std::uint64_t entries = 0;     // rows held now
  std::uint64_t bytes = 0;       // memory they take now
};

class Database {
 public:
  // Creates a new realm: the database (a new file, or a PostgreSQL database
  // without our tables) and the stash (0600, must not exist yet), a random
  // master key, and krbtgt.<realm> with a random key, key version 1 and the
  // longest lifetime. On failure nothing is left behind. `out` receives the
  // open database on success.
  static DbStatus create(const std::string &location,
                         const std::string &stash_path, const char *realm,
                         std::unique_ptr<Database> &out,
                         std::string *detail = nullptr);

  // Opens an existing realm, checking the files and that the stash's master
  // key is the one the database was made with. `read_only` opens the
  // database for look-ups only (what the KDC does); on PostgreSQL it also
  // turns the principal cache on.
  static DbStatus open(const std::string &location,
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
  // Gives the principal a new key and the next key version (255 wraps to 1),
  // in one write transaction.
  DbStatus change_key(const char *name, const char *instance,
                      const des_cblock key);
  // Reads the principal, lets `edit` change it and writes it back, all in
  // one write transaction; nothing is written when `edit` returns other
  // than ok (which is then returned).
  DbStatus modify(const char *name, const char *instance,
                  const std::function<DbStatus(Principal &)> &edit);
  // Reads a principal with its key unsealed.
  DbStatus get(const char *name, const char *instance, Principal &out);
  // Every principal, sorted by name then instance; no keys.
  DbStatus list(std::vector<PrincipalInfo> &out);
  // One page of that listing: the first `max` principals after (name,
  // instance), or from the first when both are empty. Each page is read on
  // its own, so a long listing holds no snapshot open between pages.
  DbStatus list_page(const char *after_name, const char *after_instance,
                     std::size_t max, std::vector<PrincipalInfo> &out);
  // Deletes a principal (not_found when there is none).
  DbStatus remove(const char *name, const char *instance);

  // One consistent snapshot of every row, keys still sealed, and the realm
  // record (what a dump holds): `each` sees the rows one at a time, in
  // order, until it returns other than ok.
  DbStatus snapshot(MetaRow &meta,
                    const std::function<DbStatus(const SealedRow &)> &each);

  // Writes a dump of the whole database to `file` (see dump.cc): one
  // consistent snapshot streamed row by row, keys still sealed, versioned,
  // and authenticated with a checksum under the master key; 0600, replacing
  // `file` whole once written.
  DbStatus dump_to(const std::string &file);

  // Loads the dump in `file` into a new or empty database in one
  // transaction, reading and checking it row by row: a damaged or truncated
  // dump (corrupt), one of another master key (wrong_master_key), or one
  // without its realm's own krbtgt.<realm> (corrupt) loads nothing. Old
  // dumps (version 1) load too.
  static DbStatus load_from(const std::string &file,
                            const std::string &location,
                            const std::string &stash_path,
                            std::string *detail = nullptr);

  // The steps of a change of the master key. `all` is the change on one
  // machine: add, reseal and drop_old in turn. On several machines (KDCs of
  // one PostgreSQL database) the stash after `add` is copied to each of
  // them before `reseal`, so that every KDC can unseal the rows under
  // either key meanwhile.
  enum class MasterKeyStep {
    all,
    add,       // a new random key of the next version joins the stash
    reseal,    // every row is sealed under the stash's newest key, in one
               // transaction; the new key becomes the current one
    drop_old,  // the stash keeps only the current key (every row must be
               // sealed under it)
  };

  // Takes one step (or all) of a master key change with the stash at
  // `stash_path`, which is replaced whole (0600) at each step that changes
  // it. A row that does not unseal fails the change and leaves every row
  // and the stash as they were. `note` (when given) receives what the step
  // did, in a line for the administrator.
  DbStatus change_master_key(const std::string &stash_path,
                             MasterKeyStep step = MasterKeyStep::all,
                             std::string *note = nullptr);

  // The version of the current master key.
  std::uint8_t master_version() const { return master_kvno_; }

  // Groups the look-ups that follow, ended by end_reads(). On SQLite they
  // are one read transaction: they see one snapshot and pay the file
  // locking once (without it every look-up is a transaction of its own); on
  // PostgreSQL the cache answers most of them. On both, within the group the
  // first kGroupMemo principals looked up are kept, unsealed, so that
  // requests naming the same principals (the ticket-granting key, a busy
  // service) read and unseal each once; the answers are the same; wiped at
  // end_reads(). For look-ups only: no change may be made inside a group.
  DbStatus begin_reads();
  void end_reads();
  // Within a group: reads the principals of `names` that the group has not
  // kept yet and unseals them together, in one call of the constant-time
  // lanes (one alone costs about what 64 together do), for the look-ups
  // that follow. Names that are not allowed, not found or do not unseal are
  // left to those look-ups, which say why.
  void unseal_ahead(std::span<const PrincipalName> names);
  // A principal's record without its key, which is not unsealed (kept by
  // the group too).
  DbStatus get_info(const char *name, const char *instance,
                    PrincipalInfo &out);

  // Whether the database takes no writes (a hot standby): admin servers
  // refuse to start there.
  DbStatus is_standby(bool &out);

  // The most memory the principal cache may take (the KDC on PostgreSQL);
  // the rows it holds are dropped. Without the call, kDefaultCacheBytes.
  void set_cache_limit(std::size_t bytes);
  // Asks the server at once, in one round trip, for those of `names` that
  // the cache cannot answer fresh, so that the look-ups of a group of
  // requests that follow find them there. Names that are not allowed, and
  // any failure, are left to the look-ups themselves. A no-op without the
  // cache.
  void prefetch(std::span<const PrincipalName> names);
  // prefetch in two halves, so that other work is done while the server
  // answers: begin sends the question, end takes the answer into the
  // cache. A look-up that the cache cannot answer between them ends it
  // first; nothing but look-ups may come between them.
  void prefetch_begin(std::span<const PrincipalName> names);
  void prefetch_end();
  // Whether look-ups go through the principal cache.
  bool caches() const { return cache_ != nullptr; }
  // The cache's counts since the last call (zero without the cache).
  CacheCounters take_counters();

  // Where the notices of a lost and a regained server go (one line each, no
  // newline); by default nowhere.
  void set_notice(std::function<void(const std::string &)> fn);

  // The detail of the last failure (the backend's message, a path).
  const std::string &error() const { return error_; }

 private:
  Database();
  // Reads the stash's keys. The newest is taken as the master key until
  // use_meta() or select_master() picks the one the database or a dump
  // names.
  static DbStatus read_stash(const std::string &stash_path, Database &d,
                             std::string &error);
  DbStatus new_master_key();
  DbStatus write_new_stash(const std::string &stash_path);
  DbStatus init_realm(const char *realm);
  DbStatus check_meta();
  // Makes the key of `meta`'s current version the master key (a one-key
  // stash's key is of that version): wrong_master_key when the stash holds
  // none or its check value is not `meta`'s.
  DbStatus use_meta(const MetaRow &meta);
  // Makes the master key the stash's key whose check value is `check`
  // (what a dump names); false when there is none.
  bool select_master(const unsigned char check[8]);
  void use_key(int index);
  // Whether `check` is the check value of the master key held.
  bool master_matches(const unsigned char check[8]) const;
  DbStatus seal_key(const des_cblock key, unsigned char sealed[16]);
  DbStatus unseal_key(const unsigned char *sealed, std::uint8_t mkvno,
                      des_cblock key);
  DbStatus seal_row(const Principal &p, SealedRow &row);
  DbStatus unseal_row(const SealedRow &row, Principal &out);
  DbStatus get_row(const char *name, const char *instance, SealedRow &out,
                   bool fresh = false);
  // When the stash file changed since it was read (looked at once a second
  // at most): takes its keys with the realm record as it is now. True when
  // new keys were taken.
  bool reload_stash_if_changed();
  // Every write: the realm record's current master key must be the one
  // held (taken from the stash anew when another process changed it).
  DbStatus check_writer_master();
  DbStatus add_master_key(std::string *note);
  DbStatus reseal(std::string *note);
  DbStatus drop_old_keys(std::string *note);
  void forget_cache();
  // ok when `row` is sealed under `meta`'s current master key, which a
  // snapshot or a dump names for all its rows; refused otherwise.
  DbStatus same_master(const MetaRow &meta, const SealedRow &row);
  DbStatus write_row(const Principal &p, bool insert);
  // ok for a name and instance a principal may have; bad_name, said, else.
  DbStatus check_name(const char *name, const char *instance);
  // Takes the keys `fresh` read (after its use_meta()).
  void adopt_keys(Database &fresh);
  DbStatus write_stash_keys(const std::string &path, const StashKeys &keys);
  DbStatus load_rows(const MetaRow &meta, const std::vector<SealedRow> &rows);
  DbStatus fail(DbStatus s);

  // Two principals for each request of a group of 32.
  static constexpr std::size_t kGroupMemo = 64;
  void forget_group_memo();
  const Principal *memo_find(const char *name, const char *instance,
                             std::uint32_t hash) const;
  // The stash's key of version `mkvno`, or nullptr.
  const unsigned char *master_of(std::uint8_t mkvno) const;

  std::unique_ptr<Backend> backend_;
  std::function<void(const std::string &)> notice_;
  bool group_open_ = false;  // a read group this object began is open
  std::size_t group_memo_used_ = 0;
  Principal group_memo_[kGroupMemo];
  std::uint32_t group_memo_hash_[kGroupMemo] = {};  // of name and instance
  // What get_info read in the group (no key).
  std::size_t info_memo_used_ = 0;
  PrincipalInfo info_memo_[kGroupMemo];
  std::uint32_t info_memo_hash_[kGroupMemo] = {};
  std::unique_ptr<RowCache> cache_;
  std::size_t cache_limit_ = kDefaultCacheBytes;
  std::uint64_t hits_ = 0, misses_ = 0, queries_ = 0;
  // The names of the look-ups prefetch_begin sent (their own copies).
  struct Wanted {
    char name[NAME_SZ];
    char instance[NAME_SZ];
  };
  std::unique_ptr<Wanted[]> wanted_;
  std::unique_ptr<PrincipalName[]> wanted_names_;
  std::size_t wanted_count_ = 0;
  bool prefetch_sent_ = false;
  std::chrono::steady_clock::time_point prefetch_time_{};
  // The stash's keys (versions resolved once the realm record is read);
  // master_ is a copy of the current one. No schedule is kept: the lanes
  // take the keys as they are.
  std::unique_ptr<StashKeys> stash_;
  std::string stash_path_;
  std::chrono::steady_clock::time_point next_stash_look_{};
  des_cblock master_ = {};
  std::uint8_t master_kvno_ = 1;
  char realm_[NAME_SZ] = {};
  std::string error_;
};

}  // namespace kdc
