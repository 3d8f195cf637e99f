// db_backend.h - the storage under the principal database: rows with their
// keys still sealed, the realm record, and transactions. Two implementations:
// an SQLite file (db_sqlite.cc) and a PostgreSQL server (db_postgres.cc).
// Sealing, names and the master key are the Database's (database.cc); a
// backend never sees a key in the clear.
//
// Every statement is prepared with bound values; no outside text ever
// becomes SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "database.h"

namespace kdc {

// The realm record: one per database.
struct MetaRow {
  int format = 0;
  char realm[NAME_SZ] = {};
  unsigned char master_check[8] = {};  // of the current master key
  std::uint8_t master_kvno = 1;        // the current master key's version
};

// Format 1 has no master key versions (every row is of version 1); format 2
// keeps one per row and the current one in the realm record. New databases
// are made in format 2; a database of format 1 is converted by the first
// change of its master key.
inline constexpr int kFormatUnversioned = 1;
inline constexpr int kFormatVersioned = 2;

// A principal as stored: the key is the sealed 16 bytes.
struct SealedRow {
  char name[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  unsigned char key[16] = {};
  std::uint8_t mkvno = 1;  // the master key's version that sealed `key`
  std::uint8_t kvno = 1;
  std::uint8_t max_life = 255;
  std::uint32_t expiry = PrincipalInfo::kNeverExpires;
  std::uint32_t attributes = 0;
};

// A principal's name as a look-up gives it.
struct PrincipalName {
  const char *name;
  const char *instance;
};

// The most names one get_many call takes.
inline constexpr std::size_t kMaxLookupBatch = 64;

enum class Txn { read, write };

class Backend {
 public:
  virtual ~Backend() = default;

  // Whether the schema (the realm record) is there: false for a new file or
  // an empty PostgreSQL database, which create and load fill.
  virtual DbStatus has_schema(bool &out) = 0;
  // Makes the tables and writes the realm record (inside a write
  // transaction).
  virtual DbStatus create_schema(const MetaRow &meta) = 0;
  // Reads the realm record; the backend reads and writes rows in the
  // record's format from then on.
  virtual DbStatus read_meta(MetaRow &out) = 0;
  // Makes the database's current master key `meta`'s (a database of format
  // 1 is converted to format 2 first). Inside a write transaction.
  virtual DbStatus set_master(const MetaRow &meta) = 0;

  // not_found when there is no such row.
  virtual DbStatus get(const char *name, const char *instance,
                       SealedRow &out) = 0;
  // Looks up every one of `names` (at most kMaxLookupBatch, no two the
  // same): status[i] is ok (out[i] holds the row) or not_found. Returns ok,
  // or the failure that left them all unanswered. One get after another
  // here; a server answers them all in one round trip.
  DbStatus get_many(std::span<const PrincipalName> names,
                    std::span<SealedRow> out, std::span<DbStatus> status) {
    const DbStatus s = send_many(names);
    return s == DbStatus::ok ? receive_many(out, status) : s;
  }
  // get_many in two halves, for a caller with other work to do while a
  // server answers: send_many starts the look-ups (`names` must stay as
  // they are, and nothing else be asked of the backend, until
  // receive_many), receive_many waits for their answers, out and status
  // as long as `names`. Here send_many only keeps the names and
  // receive_many asks for one after another.
  virtual DbStatus send_many(std::span<const PrincipalName> names) {
    sent_ = names;
    return DbStatus::ok;
  }
  virtual DbStatus receive_many(std::span<SealedRow> out,
                                std::span<DbStatus> status) {
    const std::span<const PrincipalName> names = sent_;
    sent_ = {};
    for (std::size_t i = 0; i < names.size(); ++i) {
      status[i] = get(names[i].name, names[i].instance, out[i]);
      if (status[i] != DbStatus::ok && status[i] != DbStatus::not_found)
        return status[i];
    }
    return DbStatus::ok;
  }
  // exists when (name, instance) is taken.
  virtual DbStatus insert(const SealedRow &row) = 0;
  // not_found when there is no such row.
  virtual DbStatus update(const SealedRow &row) = 0;
  virtual DbStatus remove(const char *name, const char *instance) = 0;
  // Every row, sorted by name then instance (bytewise).
  virtual DbStatus list(std::vector<SealedRow> &out) = 0;
  // The same rows one at a time, without holding them: `each` is called
  // for every row in that order until it returns other than ok, which is
  // then returned. Inside a transaction, one snapshot.
  virtual DbStatus scan(
      const std::function<DbStatus(const SealedRow &)> &each) = 0;
  // The first `max` rows after (name, instance) in that order (all rows
  // sort after ("", "")): one page of a listing.
  virtual DbStatus list_after(const char *name, const char *instance,
                              std::size_t max, std::vector<SealedRow> &out) = 0;

  // Loading many rows inside the write transaction that made the schema:
  // load_begin, load_row for each, load_end. Faster than insert where the
  // server has a way (PostgreSQL's COPY); a duplicate may be reported only
  // by load_end (exists).
  virtual DbStatus load_begin() { return DbStatus::ok; }
  virtual DbStatus load_row(const SealedRow &row) { return insert(row); }
  virtual DbStatus load_end() { return DbStatus::ok; }

  // A write transaction excludes every other writer until it ends; a read
  // transaction sees one snapshot. No nesting.
  virtual DbStatus begin(Txn kind) = 0;
  virtual DbStatus commit() = 0;
  virtual void rollback() = 0;
  virtual bool in_transaction() const = 0;

  // Removes what a failed create left behind (the file of a new SQLite
  // database; nothing for a server, where the transaction did not commit).
  virtual void discard() {}

  // Whether the server takes no writes: a hot standby (PostgreSQL).
  virtual DbStatus is_standby(bool &out) {
    out = false;
    return DbStatus::ok;
  }

  // Whether the storage is a server reached over a connection (PostgreSQL):
  // then the KDC keeps a cache of principals and rides out short outages.
  virtual bool remote() const { return false; }
  // Connections to the server made again after one was lost, since the
  // last call.
  virtual std::uint64_t take_reconnects() { return 0; }
  // Where notices of a lost and a regained server go.
  void set_notice(std::function<void(const std::string &)> fn) {
    notice_ = std::move(fn);
  }

  const std::string &error() const { return error_; }

 protected:
  void notice(const std::string &line) const {
    if (notice_) notice_(line);
  }
  std::string error_;

 private:
  std::function<void(const std::string &)> notice_;
  std::span<const PrincipalName> sent_;
};

// Ends a transaction on every way out that did not commit it.
class TxnGuard {
 public:
  explicit TxnGuard(Backend &b) : b_(b) {}
  TxnGuard(const TxnGuard &) = delete;
  TxnGuard &operator=(const TxnGuard &) = delete;
  ~TxnGuard() {
    if (!done_) b_.rollback();
  }
  DbStatus commit() {
    done_ = true;
    return b_.commit();
  }

 private:
  Backend &b_;
  bool done_ = false;
};

// The backend of a location: `create` makes a new SQLite file or takes an
// empty PostgreSQL database; `read_only` for the KDC.
DbStatus open_backend(const std::string &location, bool create, bool read_only,
                      std::unique_ptr<Backend> &out, std::string &error);

// A location names a PostgreSQL database when it is a postgresql:// or
// postgres:// URI or a libpq "keyword=value" connection string; anything
// else is the path of an SQLite file.
bool is_postgres_location(const std::string &location);

// The SQLite file at `path`: `create` makes a new one (O_EXCL, 0600; an
// existing empty file is taken too, for load), otherwise the file and its
// directory are checked and opened (`read_only` for the KDC).
DbStatus open_sqlite(const std::string &path, bool create, bool read_only,
                     std::unique_ptr<Backend> &out, std::string &error);

// The PostgreSQL database of a connection string. `read_only` sessions
// never write (the KDC, on a primary or a hot standby).
DbStatus open_postgres(const std::string &conninfo, bool read_only,
                       std::unique_ptr<Backend> &out, std::string &error);

}  // namespace kdc
