// The principal database on a PostgreSQL server, through libpq.
//
// Values always travel as bound parameters of prepared statements (text for
// names and numbers, binary for the sealed keys); results come back in
// binary form and are checked for their exact lengths. Writers serialise on
// one transaction-scoped advisory lock, so a read-modify-write sees no other
// writer between its read and its commit. A read-only session (the KDC) is
// marked read only on the server and works on a hot standby too.
//
// A lost connection turns every call into `unavailable` at once; the next
// calls make a new connection without blocking (one attempt a second at
// most), so a KDC goes on answering from its cache meanwhile. Loss and
// recovery are reported once each through the notice callback.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_backend.h"
#include "pq_library.h"

namespace kdc {
namespace {

// libpq's functions: open_postgres has loaded them before any session
// exists.
const pq::Library &libpq() {
  return pq::loaded();
}

constexpr const char *kSchema =
    "CREATE TABLE meta("
    " id BIGINT PRIMARY KEY CHECK (id = 1),"
    " format BIGINT NOT NULL,"
    " realm TEXT NOT NULL,"
    " master_check BYTEA NOT NULL,"
    " master_kvno BIGINT NOT NULL);"
    "CREATE TABLE principal("
    " name TEXT COLLATE \"C\" NOT NULL,"
    " instance TEXT COLLATE \"C\" NOT NULL,"
    " key BYTEA NOT NULL,"
    " kvno BIGINT NOT NULL,"
    " max_life BIGINT NOT NULL,"
    " expiry BIGINT NOT NULL,"
    " attributes BIGINT NOT NULL,"
    " mkvno BIGINT NOT NULL,"
    " PRIMARY KEY (name, instance))";

// A database of format 1 gets master key versions: every row so far was
// sealed under version 1.
constexpr const char *kAddVersions =
    "ALTER TABLE principal ADD COLUMN mkvno BIGINT NOT NULL DEFAULT 1;"
    "ALTER TABLE meta ADD COLUMN master_kvno BIGINT NOT NULL DEFAULT 1;"
    "UPDATE meta SET format = 2 WHERE id = 1";

// The one lock every writer of a realm's database takes ("parley").
constexpr const char *kWriteLock = "SELECT pg_advisory_xact_lock(7377209461)";

// Each statement over rows comes in two forms: the first for a database of
// format 2, the second (the same place + 1) for one of format 1, whose rows
// are all of master key version 1. The reads of format 1 also read the
// realm record's format, so that a database converted by another process
// meanwhile is noticed by the very read that would take a row of version 2
// for one of version 1.
enum Stmt {
  kGet,
  kGet1,
  kGetMany,
  kGetMany1,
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
  kInsertMeta,
  kHasSchema,
  kStmtCount
};

// One prepared statement: its name within the server session, its text, and how many $n values it
// takes. A caller must bind exactly that many, in the order of the numbers.
struct StmtText {
  const char *name;
  const char *sql;
  int params;
};

constexpr StmtText kSql[kStmtCount] = {
    {"parley_get",
     "SELECT key, kvno, max_life, expiry, attributes, mkvno FROM principal"
     " WHERE name = $1 AND instance = $2",
     2},
    {"parley_get1",
     "SELECT p.key, p.kvno, p.max_life, p.expiry, p.attributes, 1::bigint,"
     " m.format FROM principal p, meta m"
     " WHERE m.id = 1 AND p.name = $1 AND p.instance = $2",
     2},
    {"parley_get_many",
     "SELECT n.i, p.key, p.kvno, p.max_life, p.expiry, p.attributes, p.mkvno"
     " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS n(name, instance,"
     " i) JOIN principal p ON p.name = n.name AND p.instance = n.instance",
     2},
    {"parley_get_many1",
     "SELECT n.i, p.key, p.kvno, p.max_life, p.expiry, p.attributes, 1::bigint,"
     " m.format FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS"
     " n(name, instance, i) JOIN principal p ON p.name = n.name AND"
     " p.instance = n.instance JOIN meta m ON m.id = 1",
     2},
    {"parley_insert",
     "INSERT INTO principal(name, instance, key, kvno, max_life, expiry,"
     " attributes, mkvno) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
     8},
    {"parley_insert1",
     "INSERT INTO principal(name, instance, key, kvno, max_life, expiry,"
     " attributes) VALUES ($1, $2, $3, $4, $5, $6, $7)",
     7},
    {"parley_update",
     "UPDATE principal SET key = $3, kvno = $4, max_life = $5, expiry = $6,"
     " attributes = $7, mkvno = $8 WHERE name = $1 AND instance = $2",
     8},
    {"parley_update1",
     "UPDATE principal SET key = $3, kvno = $4, max_life = $5, expiry = $6,"
     " attributes = $7 WHERE name = $1 AND instance = $2",
     7},
    {"parley_list",
     "SELECT name, instance, key, kvno, max_life, expiry, attributes, mkvno"
     " FROM principal ORDER BY name COLLATE \"C\", instance COLLATE \"C\"",
     0},
    {"parley_list1",
     "SELECT p.name, p.instance, p.key, p.kvno, p.max_life, p.expiry,"
     " p.attributes, 1::bigint, m.format FROM principal p, meta m"
     " WHERE m.id = 1"
     " ORDER BY p.name COLLATE \"C\", p.instance COLLATE \"C\"",
     0},
    // A page of a listing in the primary key's own order, so that each page
    // is a walk of its index: bytewise in the tables made since the columns
    // are of collation "C"; an older table's pages follow its database's
    // collation (still every row once) rather than sort the table each time.
    {"parley_list_after",
     "SELECT name, instance, key, kvno, max_life, expiry, attributes, mkvno"
     " FROM principal"
     " WHERE (name, instance) > ($1, $2) ORDER BY name, instance LIMIT $3",
     3},
    {"parley_list_after1",
     "SELECT p.name, p.instance, p.key, p.kvno, p.max_life, p.expiry,"
     " p.attributes, 1::bigint, m.format FROM principal p, meta m"
     " WHERE m.id = 1 AND"
     " (p.name, p.instance) > ($1, $2) ORDER BY p.name, p.instance LIMIT $3",
     3},
    {"parley_remove", "DELETE FROM principal WHERE name = $1 AND instance = $2",
     2},
    {"parley_meta", "SELECT format, realm, master_check FROM meta WHERE id = 1",
     0},
    {"parley_meta_version", "SELECT master_kvno FROM meta WHERE id = 1", 0},
    {"parley_set_master",
     "UPDATE meta SET master_check = $1, master_kvno = $2 WHERE id = 1", 2},
    {"parley_insert_meta",
     "INSERT INTO meta(id, format, realm, master_check, master_kvno)"
     " VALUES (1, $1, $2, $3, $4)",
     4},
    {"parley_has_schema",
     "SELECT CASE WHEN to_regclass('meta') IS NULL THEN 0 ELSE 1 END::bigint",
     0},
};

// Rows a streamed listing fetches at a time.
constexpr int kScanBatch = 4096;
// Bytes of COPY data handed to libpq at a time.
constexpr std::size_t kCopyChunk = 256 * 1024;

void put_be(std::string &out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One field of a binary COPY row: its length, then its bytes.
void put_field(std::string &out, const void *p, std::size_t n) {
  put_be(out, n, 4);
  out.append(static_cast<const char *>(p), n);
}

void put_int8_field(std::string &out, std::uint64_t v) {
  put_be(out, 8, 4);
  put_be(out, v, 8);
}

// A result cleared on every way out.
class Result {
 public:
  // Takes ownership of r. A null result is fine, since PQclear ignores it. A result does not
  // depend on its connection, so it may still be read and cleared after failure() has closed that
  // connection.
  explicit Result(PGresult *r = nullptr) : r_(r) {}
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  ~Result() { libpq().PQclear(r_); }
  PGresult *get() const { return r_; }
  void reset(PGresult *r) {
    libpq().PQclear(r_);
    r_ = r;
  }

 private:
  PGresult *r_;
};

// The bound values of one statement: texts as given, numbers as decimal
// text, the sealed key and check value as binary.
class Params {
 public:
  // Only the pointer is kept, so the string must live until the statement has run. The length 0 is
  // ignored by libpq for text values, which end at their NUL.
  void text(const char *s) { add(s, 0, 0); }
  // Each number is printed into the slot of its own parameter, because add() stores a pointer; one
  // shared buffer would make all of them read as the last number. The longest value,
  // -9223372036854775808, takes 20 characters and a NUL, which fits in 24. The pointers lead into
  // this object, so a copy of it would still refer to the original's buffers.
  void number(long long v) {
    std::snprintf(numbers_[count_], sizeof numbers_[count_], "%lld", v);
    add(numbers_[count_], 0, 0);
  }
  // Format 1 marks the value as binary: n is then its true length, and zero bytes within it are
  // kept.
  void blob(const unsigned char *p, int n) {
    add(reinterpret_cast<const char *>(p), n, 1);
  }
  int count() const { return count_; }
  const char *const *values() const { return values_; }
  const int *lengths() const { return lengths_; }
  const int *formats() const { return formats_; }

 private:
  static constexpr int kMax = 8;
  // Position count_ becomes parameter $(count_ + 1), so the order of the calls is the order of the
  // $n. At most kMax values may be bound; the longest statements here take seven.
  void add(const char *v, int len, int format) {
    values_[count_] = v;
    lengths_[count_] = len;
    formats_[count_] = format;
    ++count_;
  }
  const char *values_[kMax] = {};
  int lengths_[kMax] = {};
  int formats_[kMax] = {};
  char numbers_[kMax][24] = {};
  int count_ = 0;
};

// A binary BIGINT column: 8 bytes, big-endian.
bool read_int8(const PGresult *r, int row, int col, long long lo, long long hi,
               long long &out) {
  // The exact length matters: a four-byte INTEGER column would otherwise be read past its end.
  if (libpq().PQgetisnull(r, row, col) || libpq().PQgetlength(r, row, col) != 8)
    return false;
  const auto *p =
      reinterpret_cast<const unsigned char *>(libpq().PQgetvalue(r, row, col));
  unsigned long long v = 0;
  // The first byte is the most significant: bytes ending in 01 2C with zeros before them give 1 *
  // 256 + 44 = 300.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  // Eight FF bytes become -1 here, which the range check below refuses wherever lo is 0.
  out = static_cast<long long>(v);
  // out has been written even when the value is out of range, so a caller must not use it after
  // false.
  return out >= lo && out <= hi;
}

// Reads a text column into a fixed array as a C string, and leaves out untouched when it returns
// false. min_len is 1 for names and realms, and 0 for an instance, which may be empty.
bool read_text(const PGresult *r, int row, int col, std::size_t min_len,
               char (&out)[NAME_SZ]) {
  if (libpq().PQgetisnull(r, row, col)) return false;
  const int n = libpq().PQgetlength(r, row, col);
  // At most NAME_SZ - 1 bytes, so that the closing NUL still fits in the array.
  if (n < 0 || static_cast<std::size_t>(n) < min_len || n > NAME_SZ - 1)
    return false;
  const char *p = libpq().PQgetvalue(r, row, col);
  // A NUL inside the value would make the C string shorter than what is stored, and two different
  // rows could then look alike.
  if (std::memchr(p, '\0', static_cast<std::size_t>(n))) return false;
  std::memcpy(out, p, static_cast<std::size_t>(n));
  out[n] = '\0';
  return true;
}

// Requires exactly n bytes, so a true return means that all of out was filled; on false it is
// untouched.
bool read_blob(const PGresult *r, int row, int col, unsigned char *out, int n) {
  if (libpq().PQgetisnull(r, row, col) || libpq().PQgetlength(r, row, col) != n)
    return false;
  std::memcpy(out, libpq().PQgetvalue(r, row, col),
              static_cast<std::size_t>(n));
  return true;
}

// key, kvno, max_life, expiry, attributes, mkvno from column `at` on.
bool read_fields(const PGresult *r, int row, int at, SealedRow &out) {
  long long kvno, life, expiry, attributes, mkvno;
  if (!read_blob(r, row, at, out.key, 16) ||
      !read_int8(r, row, at + 1, 0, 255, kvno) ||
      !read_int8(r, row, at + 2, 0, 255, life) ||
      !read_int8(r, row, at + 3, 0, 0xffffffffLL, expiry) ||
      !read_int8(r, row, at + 4, 0, 0xffffffffLL, attributes) ||
      !read_int8(r, row, at + 5, 1, 255, mkvno))
    return false;
  out.mkvno = static_cast<std::uint8_t>(mkvno);
  out.kvno = static_cast<std::uint8_t>(kvno);
  out.max_life = static_cast<std::uint8_t>(life);
  out.expiry = static_cast<std::uint32_t>(expiry);
  out.attributes = static_cast<std::uint32_t>(attributes);
  return true;
}

// A one-dimensional array of texts in PostgreSQL's binary form: dimensions,
// no nulls, the element type text, then each element's length and bytes.
class TextArray {
 public:
  bool start(std::size_t count) {
    used_ = 0;
    return put32(1) && put32(0) && put32(kTextOid) &&
           put32(static_cast<std::uint32_t>(count)) && put32(1);
  }
  bool add(const char *s) {
    const std::size_t n = std::strlen(s);
    if (!put32(static_cast<std::uint32_t>(n)) || used_ + n > sizeof buf_)
      return false;
    std::memcpy(buf_ + used_, s, n);
    used_ += n;
    return true;
  }
  const unsigned char *data() const { return buf_; }
  int size() const { return static_cast<int>(used_); }

 private:
  static constexpr std::uint32_t kTextOid = 25;
  bool put32(std::uint32_t v) {
    if (used_ + 4 > sizeof buf_) return false;
    for (int i = 3; i >= 0; --i)
      buf_[used_++] = static_cast<unsigned char>(v >> (8 * i));
    return true;
  }
  unsigned char buf_[20 + kMaxLookupBatch * (4 + NAME_SZ)] = {};
  std::size_t used_ = 0;
};

void bind_row(Params &p, const SealedRow &row, bool versioned) {
  p.text(row.name);
  p.text(row.instance);
  p.blob(row.key, 16);
  p.number(row.kvno);
  p.number(row.max_life);
  p.number(row.expiry);
  p.number(row.attributes);
  if (versioned) p.number(row.mkvno);
}

// Replaces libpq's default notice processor, which prints server notices to stderr. It has C
// linkage because libpq calls it.
extern "C" void ignore_notice(void *, const char *) {}

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::string conninfo, bool read_only)
      : conninfo_(std::move(conninfo)), read_only_(read_only) {}
  ~PostgresBackend() override {
    if (pending_) libpq().PQfinish(pending_);
    if (conn_) libpq().PQfinish(conn_);
  }

  // The first connection, made while the caller waits; later ones go through reconnect(), which
  // does not wait. A failure here is returned as unavailable and leaves conn_ null.
  DbStatus connect() {
    const char *keys[kParams], *values[kParams];
    fill_params(keys, values);
    conn_ = libpq().PQconnectdbParams(keys, values, 1);
    if (!conn_ || libpq().PQstatus(conn_) != CONNECTION_OK) {
      error_ =
          std::string("cannot connect to the PostgreSQL server: ") +
          (conn_ ? first_line(libpq().PQerrorMessage(conn_)) : "out of memory");
      if (conn_) libpq().PQfinish(conn_);
      conn_ = nullptr;
      return DbStatus::unavailable;
    }
    return setup();
  }

  bool remote() const override { return true; }

  DbStatus is_standby(bool &out) override {
    if (!conn_ && !reconnect()) return lost_already();
    out = hot_standby();
    return DbStatus::ok;
  }

  DbStatus has_schema(bool &out) override {
    Params p;
    Result r;
    DbStatus s = run(kHasSchema, p, PGRES_TUPLES_OK, r, "reading the schema");
    if (s != DbStatus::ok) return s;
    long long v = 0;
    // Anything but a single 0 or 1 is an unexpected answer.
    if (libpq().PQntuples(r.get()) != 1 || !read_int8(r.get(), 0, 0, 0, 1, v))
      return corrupt("unexpected answer reading the schema");
    out = v == 1;
    return DbStatus::ok;
  }

  DbStatus create_schema(const MetaRow &meta) override {
    if (!conn_) return lost_already();
    {
      Result r(libpq().PQexec(conn_, kSchema));
      if (libpq().PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        return failure(r.get(), "creating the tables");
    }
    Params p;
    p.number(kFormatVersioned);
    p.text(meta.realm);
    p.blob(meta.master_check, 8);
    p.number(meta.master_kvno);
    Result r;
    DbStatus s =
        run(kInsertMeta, p, PGRES_COMMAND_OK, r, "writing the realm record");
    if (s == DbStatus::ok) format_ = kFormatVersioned;
    return s;
  }

  DbStatus read_meta(MetaRow &out) override {
    Params p;
    Result r;
    DbStatus s = run(kMeta, p, PGRES_TUPLES_OK, r, "reading the realm");
    if (s != DbStatus::ok) return s;
    if (libpq().PQntuples(r.get()) != 1) return corrupt("no realm record");
    long long format = 0;
    if (!read_int8(r.get(), 0, 0, 0, 1000000, format) ||
        !read_text(r.get(), 0, 1, 1, out.realm) ||
        !read_blob(r.get(), 0, 2, out.master_check, 8))
      return corrupt("malformed realm record");
    out.format = static_cast<int>(format);
    out.master_kvno = 1;
    if (out.format == kFormatVersioned) {
      Params none;
      Result v;
      s = run(kMetaVersion, none, PGRES_TUPLES_OK, v, "reading the realm");
      if (s != DbStatus::ok) return s;
      long long kvno = 0;
      if (libpq().PQntuples(v.get()) != 1 ||
          !read_int8(v.get(), 0, 0, 1, 255, kvno))
        return corrupt("malformed realm record");
      out.master_kvno = static_cast<std::uint8_t>(kvno);
    }
    format_ = out.format;
    return DbStatus::ok;
  }

  DbStatus set_master(const MetaRow &meta) override {
    if (format_ == kFormatUnversioned) {
      DbStatus s =
          exec(kAddVersions, PGRES_COMMAND_OK, "adding master key versions");
      if (s != DbStatus::ok) return s;
      format_ = kFormatVersioned;
    }
    Params p;
    p.blob(meta.master_check, 8);
    p.number(meta.master_kvno);
    Result r;
    return run(kSetMaster, p, PGRES_COMMAND_OK, r, "writing the realm record");
  }

  DbStatus get(const char *name, const char *instance,
               SealedRow &out) override {
    Params p;
    p.text(name);
    p.text(instance);
    Result r;
    DbStatus s =
        run(form(kGet), p, PGRES_TUPLES_OK, r, "looking a principal up");
    if (s != DbStatus::ok) return s;
    if (libpq().PQntuples(r.get()) == 0) {
      error_ = std::string(name) + "." + instance + " not found";
      return DbStatus::not_found;
    }
    if (converted(r, 6)) return get(name, instance, out);
    std::memcpy(out.name, name, std::strlen(name) + 1);
    std::memcpy(out.instance, instance, std::strlen(instance) + 1);
    if (libpq().PQntuples(r.get()) != 1 || !read_fields(r.get(), 0, 0, out))
      return corrupt(std::string(name) + "." + instance + ": malformed row");
    return DbStatus::ok;
  }

  DbStatus send_many(std::span<const PrincipalName> names) override {
    sent_ = 0;
    if (names.size() > kMaxLookupBatch)
      return corrupt("too many names at once");
    bool built =
        name_array_.start(names.size()) && instance_array_.start(names.size());
    for (std::size_t i = 0; built && i < names.size(); ++i)
      built = name_array_.add(names[i].name) &&
              instance_array_.add(names[i].instance);
    if (!built) return corrupt("a name too long for a look-up");
    if (names.empty()) return DbStatus::ok;
    if (!conn_ && !reconnect()) return lost_already();
    const Stmt id = form(kGetMany);
    DbStatus s = prepare(id, "looking principals up");
    if (s != DbStatus::ok) return s;
    Params p;
    p.blob(name_array_.data(), name_array_.size());
    p.blob(instance_array_.data(), instance_array_.size());
    if (!libpq().PQsendQueryPrepared(conn_, kSql[id].name, p.count(),
                                     p.values(), p.lengths(), p.formats(), 1))
      return failure(nullptr, "looking principals up");
    sent_names_ = names;
    sent_ = names.size();
    return DbStatus::ok;
  }

  DbStatus receive_many(std::span<SealedRow> out,
                        std::span<DbStatus> status) override {
    const std::span<const PrincipalName> names = sent_names_.first(sent_);
    sent_ = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      status[i] = DbStatus::not_found;
      std::memcpy(out[i].name, names[i].name, std::strlen(names[i].name) + 1);
      std::memcpy(out[i].instance, names[i].instance,
                  std::strlen(names[i].instance) + 1);
    }
    if (names.empty()) return DbStatus::ok;
    if (!conn_) return lost_already();
    // The answer, and then the end of the results, which must be taken
    // before the connection takes another statement.
    Result r(libpq().PQgetResult(conn_));
    for (Result more(libpq().PQgetResult(conn_)); more.get();
         more.reset(libpq().PQgetResult(conn_))) {
    }
    if (libpq().PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      return failure(r.get(), "looking principals up");
    if (converted(r, 7)) return get_many(names, out, status);
    const int rows = libpq().PQntuples(r.get());
    for (int row = 0; row < rows; ++row) {
      long long at = 0;
      if (!read_int8(r.get(), row, 0, 1, static_cast<long long>(names.size()),
                     at))
        return corrupt("unexpected answer looking principals up");
      const auto i = static_cast<std::size_t>(at - 1);
      if (!read_fields(r.get(), row, 1, out[i]))
        return corrupt(std::string(names[i].name) + "." + names[i].instance +
                       ": malformed row");
      status[i] = DbStatus::ok;
    }
    return DbStatus::ok;
  }

  std::uint64_t take_reconnects() override {
    const std::uint64_t n = reconnects_;
    reconnects_ = 0;
    return n;
  }

  DbStatus insert(const SealedRow &row) override {
    if (!fits_format(row)) return corrupt("a row of format 1 has version 1");
    Params p;
    bind_row(p, row, format_ != kFormatUnversioned);
    Result r;
    DbStatus s =
        run(form(kInsert), p, PGRES_COMMAND_OK, r, "adding a principal");
    if (s == DbStatus::io_error && r.get()) {
      const char *state = libpq().PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      if (state && std::strcmp(state, "23505") == 0) {  // unique_violation
        error_ = std::string(row.name) + "." + row.instance + " already exists";
        return DbStatus::exists;
      }
    }
    return s;
  }

  DbStatus update(const SealedRow &row) override {
    if (!fits_format(row)) return corrupt("a row of format 1 has version 1");
    Params p;
    bind_row(p, row, format_ != kFormatUnversioned);
    Result r;
    DbStatus s =
        run(form(kUpdate), p, PGRES_COMMAND_OK, r, "changing a principal");
    return s == DbStatus::ok ? found_row(r, row.name, row.instance) : s;
  }

  DbStatus remove(const char *name, const char *instance) override {
    Params p;
    p.text(name);
    p.text(instance);
    Result r;
    DbStatus s = run(kRemove, p, PGRES_COMMAND_OK, r, "deleting a principal");
    return s == DbStatus::ok ? found_row(r, name, instance) : s;
  }

  DbStatus list(std::vector<SealedRow> &out) override {
    out.clear();
    return scan([&](const SealedRow &row) {
      out.push_back(row);
      return DbStatus::ok;
    });
  }

  // Through a cursor, a batch at a time, inside the caller's transaction
  // (one snapshot) or a read transaction of its own.
  DbStatus scan(
      const std::function<DbStatus(const SealedRow &)> &each) override {
    const bool own = !in_transaction();
    DbStatus s = own ? begin(Txn::read) : DbStatus::ok;
    // A database of format 1 may have been converted meanwhile: the realm
    // record, read in the cursor's snapshot, says which form to read.
    if (s == DbStatus::ok && format_ == kFormatUnversioned) {
      MetaRow meta;
      s = read_meta(meta);
    }
    if (s == DbStatus::ok)
      s = exec(format_ == kFormatUnversioned
                   ? "DECLARE parley_scan NO SCROLL CURSOR FOR"
                     " SELECT name, instance, key, kvno, max_life, expiry,"
                     " attributes, 1::bigint FROM principal"
                     " ORDER BY name COLLATE \"C\", instance COLLATE \"C\""
                   : "DECLARE parley_scan NO SCROLL CURSOR FOR"
                     " SELECT name, instance, key, kvno, max_life, expiry,"
                     " attributes, mkvno FROM principal"
                     " ORDER BY name COLLATE \"C\", instance COLLATE \"C\"",
               PGRES_COMMAND_OK, "listing principals");
    const std::string fetch =
        "FETCH " + std::to_string(kScanBatch) + " FROM parley_scan";
    while (s == DbStatus::ok) {
      Result r(libpq().PQexecParams(conn_, fetch.c_str(), 0, nullptr, nullptr,
                                    nullptr, nullptr, 1));
      if (libpq().PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        s = failure(r.get(), "listing principals");
        break;
      }
      const int n = libpq().PQntuples(r.get());
      if (n == 0) break;
      for (int i = 0; s == DbStatus::ok && i < n; ++i) {
        SealedRow row;
        s = read_row(r.get(), i, row);
        if (s == DbStatus::ok) s = each(row);
      }
    }
    if (conn_ && libpq().PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
      Result r(libpq().PQexec(conn_, "CLOSE parley_scan"));
    }
    if (own) {
      if (s == DbStatus::ok) return commit();
      rollback();
    }
    return s;
  }

  DbStatus list_after(const char *name, const char *instance, std::size_t max,
                      std::vector<SealedRow> &out) override {
    out.clear();
    Params p;
    p.text(name);
    p.text(instance);
    p.number(static_cast<long long>(max));
    Result r;
    DbStatus s =
        run(form(kListAfter), p, PGRES_TUPLES_OK, r, "listing principals");
    if (s != DbStatus::ok) return s;
    const int n = libpq().PQntuples(r.get());
    if (n > 0 && converted(r, 8)) return list_after(name, instance, max, out);
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      SealedRow row;
      s = read_row(r.get(), i, row);
      if (s != DbStatus::ok) {
        out.clear();
        return s;
      }
      out.push_back(row);
    }
    return DbStatus::ok;
  }

  // The rows go in with COPY in binary form: one stream, no statement per
  // row. A duplicate is refused by the server at the end of the stream.
  DbStatus load_begin() override {
    if (!conn_) return lost_already();
    Result r(libpq().PQexec(conn_,
                            "COPY principal(name, instance, key, kvno,"
                            " max_life, expiry, attributes, mkvno)"
                            " FROM STDIN (FORMAT binary)"));
    if (libpq().PQresultStatus(r.get()) != PGRES_COPY_IN)
      return failure(r.get(), "loading principals");
    copying_ = true;
    copy_.clear();
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    copy_.append(kSignature, sizeof kSignature);
    put_be(copy_, 0, 4);  // flags
    put_be(copy_, 0, 4);  // header extension length
    return DbStatus::ok;
  }

  DbStatus load_row(const SealedRow &row) override {
    put_be(copy_, 8, 2);
    put_field(copy_, row.name, strnlen(row.name, NAME_SZ - 1));
    put_field(copy_, row.instance, strnlen(row.instance, NAME_SZ - 1));
    put_field(copy_, row.key, sizeof row.key);
    put_int8_field(copy_, row.kvno);
    put_int8_field(copy_, row.max_life);
    put_int8_field(copy_, row.expiry);
    put_int8_field(copy_, row.attributes);
    put_int8_field(copy_, row.mkvno);
    return copy_.size() >= kCopyChunk ? send_copy() : DbStatus::ok;
  }

  DbStatus load_end() override {
    put_be(copy_, 0xffff, 2);  // the end of the rows
    DbStatus s = send_copy();
    if (s != DbStatus::ok) return s;
    copying_ = false;
    if (libpq().PQputCopyEnd(conn_, nullptr) != 1)
      return failure(nullptr, "loading principals");
    s = DbStatus::ok;
    bool first = true;
    while (PGresult *got = libpq().PQgetResult(conn_)) {
      Result r(got);
      if (first && libpq().PQresultStatus(got) != PGRES_COMMAND_OK) {
        const char *state = libpq().PQresultErrorField(got, PG_DIAG_SQLSTATE);
        s = failure(got, "loading principals");
        if (s == DbStatus::io_error && state &&
            std::strcmp(state, "23505") == 0)  // unique_violation
          s = DbStatus::exists;
      }
      first = false;
    }
    return s;
  }

  // A read transaction is REPEATABLE READ, so all its statements see one snapshot. A write
  // transaction opens with a plain BEGIN and then waits for the advisory lock. Under READ
  // COMMITTED, PostgreSQL's usual default, each later statement takes a new snapshot, so a read
  // made after the lock is granted sees what the previous holder committed. The lock needs no
  // unlock: it ends with the transaction.
  DbStatus begin(Txn kind) override {
    if (kind == Txn::read)
      return exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                  PGRES_COMMAND_OK, "starting a transaction");
    DbStatus s = exec("BEGIN", PGRES_COMMAND_OK, "starting a transaction");
    if (s == DbStatus::ok)
      s = exec(kWriteLock, PGRES_TUPLES_OK, "waiting for other writers");
    // When BEGIN worked but the lock did not, the transaction is still open and has to be ended
    // here, since the caller sees only a failed begin.
    if (s != DbStatus::ok) rollback();
    return s;
  }

  DbStatus commit() override {
    return exec("COMMIT", PGRES_COMMAND_OK, "committing");
  }

  void rollback() override {
    if (conn_ && copying_) {
      // A load given up part way: the server drops what it took.
      copying_ = false;
      libpq().PQputCopyEnd(conn_, "load abandoned");
      while (PGresult *r = libpq().PQgetResult(conn_)) libpq().PQclear(r);
    }
    if (conn_ && libpq().PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      Result r(libpq().PQexec(conn_, "ROLLBACK"));
    }
  }

  bool in_transaction() const override {
    return conn_ && libpq().PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

 private:
  // Earlier entries are defaults that the connection string overrides.
  // Over TCP a server that stops answering without closing the connection
  // is given up within seconds (unacknowledged data 3 s, an idle peer after
  // about 9 s of keepalives), so that a KDC falls back on its cache rather
  // than hang; a Unix socket ignores them.
  static constexpr int kParams = 8;
  // Fills both arrays with six defaults, the connection string and the null terminator, which is
  // exactly kParams entries; another default needs a larger kParams. The pointers into conninfo_
  // stay good as long as this object does.
  void fill_params(const char **keys, const char **values) {
    const char *const defaults[][2] = {
        {"connect_timeout", "5"},
        {"application_name", read_only_ ? "parley_kdc" : "parley_admin"},
        {"tcp_user_timeout", "3000"},
        {"keepalives_idle", "5"},
        {"keepalives_interval", "2"},
        {"keepalives_count", "2"},
    };
    int n = 0;
    for (const auto &d : defaults) {
      keys[n] = d[0];
      values[n++] = d[1];
    }
    // With the expand flag of 1 that both connecting calls pass, libpq parses a dbname value that
    // is a connection string or URI into its separate settings. These override entries before
    // them, so this one must come after the defaults.
    keys[n] = "dbname";
    values[n++] = conninfo_.c_str();
    keys[n] = nullptr;
    values[n] = nullptr;
  }

  // The form of a statement over rows for the database's format.
  Stmt form(Stmt id) const {
    return format_ == kFormatUnversioned ? static_cast<Stmt>(id + 1) : id;
  }
  // Whether a read of format 1 found the database converted to format 2
  // (its format in column `col` of the first row): the read is then made
  // again.
  bool converted(const Result &r, int col) {
    long long format = 0;
    if (format_ != kFormatUnversioned ||
        !read_int8(r.get(), 0, col, 0, 1000000, format) ||
        format != kFormatVersioned)
      return false;
    format_ = kFormatVersioned;
    return true;
  }
  // A database of format 1 holds rows of master key version 1 only.
  bool fits_format(const SealedRow &row) const {
    return format_ != kFormatUnversioned || row.mkvno == 1;
  }

  // libpq's messages end in a newline and may run over several lines, while errors and notices
  // here are a single line. A null message gives an empty string.
  static std::string first_line(const char *message) {
    std::string m = message ? message : "";
    const std::size_t nl = m.find('\n');
    if (nl != std::string::npos) m.resize(nl);
    return m;
  }

  // What every new connection needs before use.
  DbStatus setup() {
    libpq().PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    for (bool &p : prepared_) p = false;
    if (!read_only_) return DbStatus::ok;
    // The KDC's look-ups have one plan whatever the names: planning each
    // anew took about a third of the server's time for a group's.
    DbStatus s = exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
                      PGRES_COMMAND_OK, "making the session read only");
    if (s == DbStatus::ok)
      s = exec("SET plan_cache_mode = force_generic_plan", PGRES_COMMAND_OK,
               "choosing plans");
    return s;
  }

  // A whole row of a listing: name, instance, then the fields.
  DbStatus read_row(const PGresult *r, int i, SealedRow &row) {
    if (!read_text(r, i, 0, 1, row.name) ||
        !read_text(r, i, 1, 0, row.instance) || !read_fields(r, i, 2, row))
      return corrupt("malformed principal row");
    return DbStatus::ok;
  }

  DbStatus send_copy() {
    if (!conn_) return lost_already();
    const int rc = libpq().PQputCopyData(conn_, copy_.data(),
                                         static_cast<int>(copy_.size()));
    copy_.clear();
    return rc == 1 ? DbStatus::ok : failure(nullptr, "loading principals");
  }

  // Whether the server is in recovery, taking no writes. Servers report it
  // at connection and on promotion (in_hot_standby, PostgreSQL 14 on);
  // older ones are asked.
  bool hot_standby() {
    if (!conn_) return false;
    if (const char *v = libpq().PQparameterStatus(conn_, "in_hot_standby"))
      return std::strcmp(v, "on") == 0;
    if (libpq().PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    Result r(libpq().PQexec(conn_, "SELECT pg_is_in_recovery()"));
    return libpq().PQresultStatus(r.get()) == PGRES_TUPLES_OK &&
           libpq().PQntuples(r.get()) == 1 &&
           std::strcmp(libpq().PQgetvalue(r.get(), 0, 0), "t") == 0;
  }

  // After an UPDATE or DELETE of one principal: not_found when it touched
  // no row.
  DbStatus found_row(const Result &r, const char *name, const char *instance) {
    // PQcmdTuples gives the number of affected rows as text. The primary key allows one row at
    // most, so the answer is "0" or "1".
    if (std::strcmp(libpq().PQcmdTuples(r.get()), "0") != 0)
      return DbStatus::ok;
    error_ = std::string(name) + "." + instance + " not found";
    return DbStatus::not_found;
  }

  DbStatus corrupt(const std::string &what) {
    error_ = what;
    return DbStatus::corrupt;
  }

  // Sends no notice: failure() already sent one when the connection was lost, and repeating it for
  // each call during an outage would flood the log.
  DbStatus lost_already() {
    error_ = "the PostgreSQL server cannot be reached";
    return DbStatus::unavailable;
  }

  // A failed call: either the connection is gone (unavailable, reported
  // once) or the server refused the statement (io_error with its reason).
  DbStatus failure(const PGresult *r, const char *what) {
    if (libpq().PQstatus(conn_) == CONNECTION_BAD) {
      error_ = std::string(what) + ": lost the PostgreSQL server: " +
               first_line(libpq().PQerrorMessage(conn_));
      if (!quiet_) notice("database: " + error_);
      libpq().PQfinish(conn_);
      conn_ = nullptr;
      return DbStatus::unavailable;
    }
    const char *m =
        r ? libpq().PQresultErrorMessage(r) : libpq().PQerrorMessage(conn_);
    error_ = std::string(what) + ": " + first_line(m);
    // A write refused by a hot standby (not by a read-only session of
    // ours on a primary) is the server's role, not a fault.
    const char *state =
        r ? libpq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "25006") == 0 && hot_standby())
      return DbStatus::read_only;
    return DbStatus::io_error;
  }

  // Runs fixed SQL without parameters. want depends on the statement: BEGIN answers with
  // PGRES_COMMAND_OK, but the SELECT that takes the lock returns a row and so PGRES_TUPLES_OK.
  DbStatus exec(const char *sql, ExecStatusType want, const char *what) {
    if (!conn_ && !reconnect()) return lost_already();
    Result r(libpq().PQexec(conn_, sql));
    if (libpq().PQresultStatus(r.get()) != want) return failure(r.get(), what);
    return DbStatus::ok;
  }

  DbStatus run(Stmt id, const Params &p, ExecStatusType want, Result &out,
               const char *what) {
    if (!conn_ && !reconnect()) return lost_already();
    DbStatus s = prepare(id, what);
    if (s != DbStatus::ok) return s;
    out.reset(libpq().PQexecPrepared(conn_, kSql[id].name, p.count(),
                                     p.values(), p.lengths(), p.formats(), 1));
    if (libpq().PQresultStatus(out.get()) != want)
      return failure(out.get(), what);
    return DbStatus::ok;
  }

  // Prepares the statement on this connection once.
  DbStatus prepare(Stmt id, const char *what) {
    if (prepared_[id]) return DbStatus::ok;
    Result r(libpq().PQprepare(conn_, kSql[id].name, kSql[id].sql,
                               kSql[id].params, nullptr));
    if (libpq().PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return failure(r.get(), what);
    prepared_[id] = true;
    return DbStatus::ok;
  }

  // Drives a new connection without waiting: one attempt a second at most,
  // each step taken only when its socket is ready. True once connected.
  bool reconnect() {
    using clock = std::chrono::steady_clock;
    if (!pending_) {
      const auto now = clock::now();
      if (now < next_attempt_) return false;
      next_attempt_ = now + std::chrono::seconds(1);
      const char *keys[kParams], *values[kParams];
      fill_params(keys, values);
      pending_ = libpq().PQconnectStartParams(keys, values, 1);
      if (!pending_) return false;
      if (libpq().PQstatus(pending_) == CONNECTION_BAD) {
        libpq().PQfinish(pending_);
        pending_ = nullptr;
        return false;
      }
      want_ = PGRES_POLLING_WRITING;
    }
    for (int step = 0; step < 32; ++step) {
      pollfd p{
          libpq().PQsocket(pending_),
          static_cast<short>(want_ == PGRES_POLLING_READING ? POLLIN : POLLOUT),
          0};
      // Not ready yet: the next call goes on from here.
      if (p.fd >= 0 && ::poll(&p, 1, 0) <= 0) return false;
      want_ = libpq().PQconnectPoll(pending_);
      if (want_ == PGRES_POLLING_OK) {
        conn_ = pending_;
        pending_ = nullptr;
        // A connection lost before it was ever said to be back is part of
        // the same outage: its loss is not said again.
        quiet_ = true;
        const DbStatus s = setup();
        quiet_ = false;
        if (s != DbStatus::ok) {
          if (conn_) libpq().PQfinish(conn_);
          conn_ = nullptr;
          return false;
        }
        notice("database: connected to the PostgreSQL server again");
        ++reconnects_;
        return true;
      }
      if (want_ == PGRES_POLLING_FAILED) {
        libpq().PQfinish(pending_);
        pending_ = nullptr;
        return false;
      }
    }
    return false;
  }

  std::string conninfo_;
  bool read_only_;
  int format_ = kFormatVersioned;
  PGconn *conn_ = nullptr;
  PGconn *pending_ = nullptr;
  PostgresPollingStatusType want_ = PGRES_POLLING_WRITING;
  std::chrono::steady_clock::time_point next_attempt_{};
  bool prepared_[kStmtCount] = {};
  std::uint64_t reconnects_ = 0;
  bool quiet_ = false;  // while a new connection is set up by reconnect()
  TextArray name_array_, instance_array_;
  std::span<const PrincipalName> sent_names_;
  std::size_t sent_ = 0;  // look-ups sent whose answer is still to be read
  bool copying_ = false;  // inside a COPY of load_begin
  std::string copy_;
};

bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

// "host=/run/postgresql dbname=parley" reads "host", meets '=' and is a connection string; spaces
// before the keyword or the '=' are allowed. "realm.db" stops at the dot and "/var/realm.db" has
// no keyword at all, so both are file paths.
bool is_postgres_location(const std::string &location) {
  if (location.rfind("postgresql://", 0) == 0 ||
      location.rfind("postgres://", 0) == 0)
    return true;
  // "keyword=value ...": a path that starts like that can be written ./...
  std::size_t i = 0;
  while (i < location.size() && location[i] == ' ') ++i;
  const std::size_t start = i;
  while (i < location.size() && is_keyword_char(location[i])) ++i;
  // An empty keyword, as in "=x" or an empty location, does not count.
  if (i == start) return false;
  while (i < location.size() && location[i] == ' ') ++i;
  return i < location.size() && location[i] == '=';
}

DbStatus open_postgres(const std::string &conninfo, bool read_only,
                       std::unique_ptr<Backend> &out, std::string &error) {
  if (!pq::library(error)) return DbStatus::io_error;
  auto backend = std::make_unique<PostgresBackend>(conninfo, read_only);
  DbStatus s = backend->connect();
  if (s != DbStatus::ok) {
    error = backend->error();
    return s;
  }
  out = std::move(backend);
  return DbStatus::ok;
}

}  // namespace kdc
