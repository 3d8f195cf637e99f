// The principal database: names, sealing, the master key and the KDC's
// cache, over a storage backend; see database.h for the contract.
#include "database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "constants.h"
#include "db_backend.h"
#include "db_files.h"
#include "posix_io.h"
#include "row_cache.h"
#include "secret.h"
#include "stash.h"

namespace kdc {
namespace {

// The rows a change of master key reads and writes at once.
constexpr std::size_t kResealPage = 1024;

// The characters a name part may hold: printable, no space, none of the
// separators the part may not contain. A table, since every look-up of the
// KDC checks its names (a search of `banned` for each character was a
// visible share of a request).
struct Allowed {
  bool ok[256] = {};
};

// Starts from the printable range without the space and takes the banned characters out. NUL,
// control bytes and bytes from 0x7f up stay refused because the table begins all false.
constexpr Allowed allowed_except(const char *banned) {
  Allowed a;
  for (int c = 0x21; c <= 0x7e; ++c) a.ok[c] = true;
  for (const char *b = banned; *b; ++b) a.ok[static_cast<unsigned char>(*b)] = false;
  return a;
}

// A name may not hold a '.', while an instance may. In the name.instance form used in messages the
// first dot therefore ends the name: "rcmd.host.sub" can be nothing but name "rcmd" and instance
// "host.sub".
constexpr Allowed kNameChars = allowed_except(".@");
constexpr Allowed kInstanceChars = allowed_except("@");

// Reads at most NAME_SZ bytes. A text with no NUL among them ends with n equal to NAME_SZ and is
// refused, so a text that passes fits a NAME_SZ field together with its NUL. The copies of strlen
// + 1 bytes elsewhere in this class rely on that.
bool printable_text(const char *s, std::size_t min_len, const Allowed &chars) {
  if (!s) return false;
  std::size_t n = 0;
  for (; n < NAME_SZ && s[n]; ++n)
    if (!chars.ok[static_cast<unsigned char>(s[n])]) return false;
  return n >= min_len && n <= NAME_SZ - 1;
}

// The master key's check value: the zero block sealed under it, kept in the
// database so that a wrong stash is noticed before any key is unsealed.
// Every use of a master key goes through the constant-time lanes: the KDC
// unseals a row for each look-up anyone may ask for, so the table cipher's
// cache footprint would be a channel to the realm's master key.
void master_check(const des_cblock master, des_cblock out) {
  const des_cblock zero = {};
  des_ecb_encrypt_lanes(&zero, reinterpret_cast<des_cblock *>(out),
                        reinterpret_cast<const des_cblock *>(master), 1, 1);
}

// Looks at all eight bytes whatever their values, so that the time taken says nothing about a key.
bool all_zero(const des_cblock k) {
  unsigned char acc = 0;
  for (int i = 0; i < 8; ++i) acc |= k[i];
  return acc == 0;
}

std::chrono::steady_clock::time_point now_monotonic() {
  return std::chrono::steady_clock::now();
}

// How create and open end: `out` receives the database when `s` is ok;
// otherwise `detail` (when given) receives what went wrong.
DbStatus hand_over(DbStatus s, std::unique_ptr<Database> &d,
                   std::unique_ptr<Database> &out, std::string *detail) {
  // On failure `out` is left as it was and `d` stays with the caller, whose return destroys the
  // half-built database. That is why the error text has to be copied out here.
  if (s == DbStatus::ok)
    out = std::move(d);
  else if (detail)
    *detail = d->error();
  return s;
}

}  // namespace

DbStatus open_backend(const std::string &location, bool create, bool read_only,
                      std::unique_ptr<Backend> &out, std::string &error) {
  // Creating needs to write, so `create` overrides `read_only` for PostgreSQL.
  if (is_postgres_location(location))
    return open_postgres(location, read_only && !create, out, error);
  return open_sqlite(location, create, read_only, out, error);
}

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
    case DbStatus::unavailable:
      return "database server unreachable";
    case DbStatus::not_empty:
      return "the database already holds a realm";
    case DbStatus::no_access:
      return "permission denied";
    case DbStatus::read_only:
      return "the database is a read-only standby: writes go to the primary";
    case DbStatus::refused:
      return "refused";
  }
  return "unknown database status";
}

// The key is copied separately from the base fields. Each copy then owns key bytes of its own,
// which its own destructor wipes; locals such as the one in modify need no extra step for that.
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
  return printable_text(name, 1, kNameChars);
}
// A minimum length of 0 lets the empty instance through, while a null pointer is still refused.
bool valid_instance(const char *instance) {
  return printable_text(instance, 0, kInstanceChars);
}
bool valid_realm(const char *realm) {
  return printable_text(realm, 1, kInstanceChars);
}

// Parity is set before the weak-key test, so the test sees the key in its final form. A weak key
// is thrown away and drawn again; a failing random source wipes the buffer and ends the loop.
DbStatus random_key(des_cblock key) {
  for (;;) {
    if (!plat::fill_random(key, sizeof(des_cblock))) {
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

Database::Database() = default;

Database::~Database() {
  backend_.reset();
  cache_.reset();
  krb::wipe(master_, sizeof master_);
}

// Replaces error_ with the backend's text. Use it for a status the backend returned: after a
// refusal made by this class, which has already set error_, it would overwrite the reason. Such
// refusals return their status directly instead.
DbStatus Database::fail(DbStatus s) {
  if (backend_) error_ = backend_->error();
  return s;
}

void Database::set_notice(std::function<void(const std::string &)> fn) {
  // Copied first and moved afterwards, since the move may leave `fn` empty. Both this class and
  // the backend report through it.
  notice_ = fn;
  if (backend_) backend_->set_notice(std::move(fn));
}

DbStatus Database::is_standby(bool &out) {
  DbStatus s = backend_->is_standby(out);
  return s == DbStatus::ok ? s : fail(s);
}

// Names a server without showing its connection string, which may hold a password.
std::string location_text(const std::string &location) {
  return is_postgres_location(location) ? "the PostgreSQL database" : location;
}

namespace {

bool keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// A URI's user information holds a password after a ':'; its parameters
// may name one.
bool uri_has_password(std::string_view uri) {
  uri.remove_prefix(uri.find("://") + 3);
  const std::size_t query = uri.find('?');
  const std::string_view authority = uri.substr(0, uri.find_first_of("/?"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos &&
      authority.substr(0, at).find(':') != std::string_view::npos)
    return true;
  if (query == std::string_view::npos) return false;
  std::string_view params = uri.substr(query + 1);
  // Walks the parameters between '&' signs and compares the whole key, so
  // "sslmode=require&password=x" is found at its second parameter while a longer key that merely
  // begins with "password" is not.
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    const std::string_view p = params.substr(0, amp);
    if (p.substr(0, p.find('=')) == "password") return true;
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

bool location_has_password(const std::string &location) {
  if (!is_postgres_location(location)) return false;
  if (location.find("://") != std::string::npos &&
      location.rfind("postgres", 0) == 0)
    return uri_has_password(location);
  // keyword = value pairs; a value is a word or 'quoted' with \ escapes.
  std::string_view rest = location;
  // Values have to be stepped over exactly, or their text would be read as keywords. In "host=db
  // password=x" the value "db" is skipped and the next keyword matches; in "application_name='a
  // password=b'" the quoted part is passed as one value and nothing matches.
  while (!rest.empty()) {
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && keyword_char(rest[n])) ++n;
    const std::string_view keyword = rest.substr(0, n);
    rest.remove_prefix(n);
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return false;  // libpq refuses
    rest.remove_prefix(1);
    if (keyword == "password") return true;
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '\'') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '\'') {
        // A backslash takes the following character with it, so \' does not end a quoted value. In
        // the unquoted branch below the same step keeps an escaped space inside the word.
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        rest.remove_prefix(1);
      }
      if (!rest.empty()) rest.remove_prefix(1);
    } else {
      while (!rest.empty() && !space(rest.front())) {
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        rest.remove_prefix(1);
      }
    }
  }
  return false;
}

// Answers -1 to go on or 2 as an exit status, with the reason already printed. A location read
// from the file may hold a password; one given on the command line may not, because other users
// can see it there.
int take_database_location(std::string &database, const std::string &file,
                           const char *program) {
  if (!file.empty()) {
    if (!database.empty()) {
      std::fprintf(stderr,
                   "%s: --database and --database-file exclude each other\n",
                   program);
      return 2;
    }
    Fd fd;
    std::string error;
    DbStatus s = open_checked(file, O_RDONLY, true, fd, error,
                              "file of the database's location");
    // One byte more than the longest text accepted: a read that fills all 4097 bytes means the
    // file is too long, so 4096 bytes still pass. The buffer is wiped on each way out, as it may
    // hold a password.
    char buf[4097];
    krb::WipeOnExit wipe_buf(buf);
    ssize_t n =
        s == DbStatus::ok ? plat::read_retry(fd.get(), buf, sizeof buf) : -1;
    if (s == DbStatus::ok && n < 0) error = errno_text(file);
    if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) {
      std::fprintf(stderr, "%s: --database-file: %s\n", program,
                   n < 0
                       ? error.c_str()
                       : (file + ": longer than a connection string").c_str());
      return 2;
    }
    std::string_view text(buf, static_cast<std::size_t>(n));
    // Just the first line counts, without its trailing white space, so a carriage return at its
    // end does no harm. An empty file or a blank first line is refused below.
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) {
      std::fprintf(stderr, "%s: --database-file: %s holds no location\n",
                   program, file.c_str());
      return 2;
    }
    database.assign(text);
    return -1;
  }
  if (location_has_password(database)) {
    std::fprintf(
        stderr,
        "%s: --database: a password in a connection string on the command "
        "line can be read by every local user (ps, /proc); refused. Give it "
        "in libpq's password file (~/.pgpass, or the file PGPASSFILE names), "
        "in a service file (service=NAME, ~/.pg_service.conf), or put the "
        "whole connection string in a file of mode 0600 and give "
        "--database-file FILE\n",
        program);
    return 2;
  }
  return -1;
}

// ---- The master key and its stash --------------------------------------

DbStatus Database::read_stash(const std::string &stash_path, Database &d,
                              std::string &error) {
  // Filled apart from `d`, so a stash that cannot be read leaves the keys and path of `d`
  // unchanged.
  auto keys = std::make_unique<StashKeys>();
  DbStatus s = read_stash_file(stash_path, *keys, error);
  if (s != DbStatus::ok) return s;
  d.stash_ = std::move(keys);
  d.stash_path_ = stash_path;
  // The last key is a provisional choice, made before the database has been asked. use_meta or
  // select_master settles which key is current.
  d.use_key(d.stash_->count - 1);
  return DbStatus::ok;
}

void Database::use_key(int index) {
  const StashKeys::Key &k = stash_->keys[index];
  std::memcpy(master_, k.key, sizeof master_);
  // Version 0 marks a key whose stash gives no version; it counts as 1 until use_meta learns the
  // real number from the database.
  master_kvno_ = k.version ? k.version : 1;
}

DbStatus Database::use_meta(const MetaRow &meta) {
  // The database decides which key is current, not the order in the stash. With versions 1 and 2
  // in the stash and a database still at 1, index 0 is taken, although read_stash had started with
  // index 1. A key without a version matches whatever the database says.
  int found = -1;
  for (int i = 0; i < stash_->count; ++i) {
    const std::uint8_t v = stash_->keys[i].version;
    if (v == meta.master_kvno || v == 0) found = i;
  }
  if (found < 0) {
    error_ = stash_path_ + " holds no master key of version " +
             std::to_string(meta.master_kvno) + ", the database's current";
    return DbStatus::wrong_master_key;
  }
  use_key(found);
  // A matching version number does not prove that the key is the right one, as two realms can both
  // be at version 1. The check value is compared with the key itself.
  if (!master_matches(meta.master_check)) {
    error_ = "master key check failed";
    return DbStatus::wrong_master_key;
  }
  // A one-key stash holds the current version.
  stash_->keys[found].version = meta.master_kvno;
  // Needed after use_key, which read an unversioned key as 1: if the database says 4, rows must be
  // sealed and labelled as 4.
  master_kvno_ = meta.master_kvno;
  return DbStatus::ok;
}

// Finds the key by its check value instead of its version, for when there is no realm record to
// name one. If no key fits, it returns false and the key in use stays.
bool Database::select_master(const unsigned char check[8]) {
  for (int i = 0; i < stash_->count; ++i) {
    des_cblock c;
    master_check(stash_->keys[i].key, c);
    if (std::memcmp(c, check, 8) == 0) {
      // A one-key stash's key, taken for a new database, is version 1.
      if (stash_->keys[i].version == 0) stash_->keys[i].version = 1;
      use_key(i);
      return true;
    }
  }
  return false;
}

DbStatus Database::new_master_key() {
  auto keys = std::make_unique<StashKeys>();
  keys->count = 1;
  keys->keys[0].version = 1;
  if (random_key(keys->keys[0].key) != DbStatus::ok) {
    error_ = "random source failed";
    return DbStatus::io_error;
  }
  stash_ = std::move(keys);
  use_key(0);
  return DbStatus::ok;
}

DbStatus Database::write_new_stash(const std::string &stash_path) {
  // O_EXCL makes an existing stash an error rather than overwriting it, as it may be the one copy
  // of another realm's master key. O_NOFOLLOW refuses a symbolic link as the last part of the
  // path, and the file is made with mode 0600 from the start.
  Fd fd(::open(stash_path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error_ = errno_text(stash_path);
    return errno == EEXIST ? DbStatus::exists : DbStatus::io_error;
  }
  // The fsync puts the key on disk before create goes on to store rows sealed under it. If the
  // write or the sync fails, the partial file is removed.
  if (!plat::write_all(fd.get(), master_, sizeof master_) ||
      ::fsync(fd.get()) != 0) {
    error_ = errno_text(stash_path);
    ::unlink(stash_path.c_str());
    return DbStatus::io_error;
  }
  stash_path_ = stash_path;
  // Remembers which file these keys stand for, so that reload_stash_if_changed does not take the
  // process's own file for a changed one.
  stash_->source = stash_identity(stash_path);
  return DbStatus::ok;
}

DbStatus Database::check_meta() {
  MetaRow meta;
  DbStatus s = backend_->read_meta(meta);
  if (s != DbStatus::ok) return fail(s);
  if (meta.format != kFormatUnversioned && meta.format != kFormatVersioned) {
    error_ = "unknown database format";
    return DbStatus::corrupt;
  }
  // The key is proved against the record before the realm name is taken from it, so realm_ is not
  // set from a database that this stash does not fit.
  s = use_meta(meta);
  if (s != DbStatus::ok) return s;
  if (!valid_realm(meta.realm)) {
    error_ = "malformed realm name";
    return DbStatus::corrupt;
  }
  std::memcpy(realm_, meta.realm, sizeof realm_);
  return DbStatus::ok;
}

bool Database::master_matches(const unsigned char check[8]) const {
  des_cblock expect;
  master_check(master_, expect);
  return std::memcmp(expect, check, 8) == 0;
}

// Takes over keys that use_meta has already accepted in `fresh`. The current version moves along
// with the key, because write_row labels its rows with it. Cached rows are dropped, since they may
// be sealed under a master key no longer held.
void Database::adopt_keys(Database &fresh) {
  stash_ = std::move(fresh.stash_);
  std::memcpy(master_, fresh.master_, sizeof master_);
  master_kvno_ = fresh.master_kvno_;
  forget_cache();
}

// Called when a row does not unseal. True means that new keys were adopted and the look-up is
// worth one more try; false covers an unchanged file, a refused one and a look made too soon.
bool Database::reload_stash_if_changed() {
  if (!stash_ || stash_path_.empty()) return false;
  const auto now = now_monotonic();
  // At most one look at the file per second: a burst of look-ups for rows that do not unseal costs
  // one check of the file, not one each.
  if (now < next_stash_look_) return false;
  next_stash_look_ = now + std::chrono::seconds(1);
  const StashIdentity id = stash_identity(stash_path_);
  // Skips the file already in use as well as a version of it that was refused before. A newly
  // written file has another identity and gets its turn.
  if (id == stash_->source || id == stash_->rejected) return false;
  // The new keys are tried in a separate object, and the keys in use are replaced only after every
  // check has passed. `fresh` has no backend of its own, so the realm record is read through this
  // one.
  Database fresh;
  std::string why;
  MetaRow meta;
  DbStatus s = read_stash(stash_path_, fresh, why);
  if (s == DbStatus::ok) {
    s = backend_->read_meta(meta);
    if (s != DbStatus::ok) why = backend_->error();
  }
  if (s == DbStatus::ok) {
    s = fresh.use_meta(meta);
    if (s != DbStatus::ok) why = fresh.error_;
  }
  if (s != DbStatus::ok) {
    // Said once per version of the file, not once a second.
    stash_->rejected = id;
    if (notice_)
      notice_("master key stash " + stash_path_ +
              " changed but its keys cannot be used (" + why +
              "); the keys in use stay");
    return false;
  }
  adopt_keys(fresh);
  if (notice_) {
    std::string versions;
    for (int i = 0; i < stash_->count; ++i)
      versions += (i ? ", " : "") + std::to_string(stash_->keys[i].version);
    notice_("master key stash " + stash_path_ + " taken again: versions " +
            versions + ", current " + std::to_string(master_kvno_));
  }
  return true;
}

DbStatus Database::check_writer_master() {
  MetaRow meta;
  DbStatus s = backend_->read_meta(meta);
  if (s != DbStatus::ok) return fail(s);
  // The usual case ends here without touching the stash file. Both the version and the check value
  // must agree, and as the record is read inside the caller's transaction, the answer fits the
  // rows that transaction goes on to handle.
  if (meta.master_kvno == master_kvno_ && master_matches(meta.master_check))
    return DbStatus::ok;
  // Another process changed the master key since this one read the stash.
  Database fresh;
  // On failure the keys in use stay, and the caller returns before it commits.
  s = read_stash(stash_path_, fresh, error_);
  if (s != DbStatus::ok) return s;
  s = fresh.use_meta(meta);
  if (s != DbStatus::ok) {
    error_ = "the master key was changed to version " +
             std::to_string(meta.master_kvno) + ": " + fresh.error_;
    return s;
  }
  adopt_keys(fresh);
  return DbStatus::ok;
}

DbStatus Database::write_stash_keys(const std::string &path,
                                    const StashKeys &keys) {
  // The file is written first; the keys in memory follow once that has succeeded, so a failed
  // write leaves the process with the keys it had.
  DbStatus s = write_stash_file(path, keys, error_);
  if (s != DbStatus::ok) return s;
  auto held = std::make_unique<StashKeys>(keys);
  held->source = stash_identity(path);
  // The master key in use is the same; only its place in the list moves.
  int current = 0;
  // For example, when versions 1 and 2 shrink to 2 alone, the current key moves from index 1 to
  // index 0.
  for (int i = 0; i < held->count; ++i)
    if (held->keys[i].version == master_kvno_) current = i;
  stash_ = std::move(held);
  stash_path_ = path;
  use_key(current);
  return DbStatus::ok;
}

// ---- Making, opening and loading a realm ------------------------------------

// The realm record and krbtgt.<realm> under a random key, in one
// transaction.
DbStatus Database::init_realm(const char *realm) {
  // `realm` must have passed valid_realm, as create sees to: the copies below take strlen + 1
  // bytes into fields of NAME_SZ.
  MetaRow meta;
  meta.format = kFormatVersioned;
  meta.master_kvno = master_kvno_;
  std::memcpy(meta.realm, realm, std::strlen(realm) + 1);
  master_check(master_, meta.master_check);
  std::memcpy(realm_, realm, std::strlen(realm) + 1);

  Principal tgs;
  std::memcpy(tgs.name, krb::kTgsName, sizeof krb::kTgsName);
  std::memcpy(tgs.instance, realm, std::strlen(realm) + 1);
  if (random_key(tgs.key) != DbStatus::ok) {
    error_ = "random source failed";
    return DbStatus::io_error;
  }
  SealedRow row;
  DbStatus s = seal_row(tgs, row);
  if (s != DbStatus::ok) return s;
  // A new realm is the load of its one row into an empty database.
  s = load_rows(meta, {row});
  // load_rows speaks of a database that is not empty; whoever creates a realm is told that it
  // already exists.
  return s == DbStatus::not_empty ? DbStatus::exists : s;
}

DbStatus Database::create(const std::string &location,
                          const std::string &stash_path, const char *realm,
                          std::unique_ptr<Database> &out, std::string *detail) {
  std::unique_ptr<Database> d(new Database());
  // Checked before anything is made, so a bad name leaves neither a database nor a stash behind.
  if (!valid_realm(realm)) {
    d->error_ = "bad realm name";
    return hand_over(DbStatus::bad_name, d, out, detail);
  }
  DbStatus s = open_backend(location, true, false, d->backend_, d->error_);
  if (s != DbStatus::ok) return hand_over(s, d, out, detail);
  s = d->new_master_key();
  // The stash comes before the first row: if the process dies in between, there is a key without a
  // realm, but not a realm whose key is lost.
  if (s == DbStatus::ok) s = d->write_new_stash(stash_path);
  if (s != DbStatus::ok) {
    // The stash is not removed on this path. When write_new_stash found a file already there, it
    // belongs to someone else, and when its own write failed it has cleaned up itself. Further
    // down, the stash is known to be this call's and is removed.
    d->backend_->discard();
    return hand_over(s, d, out, detail);
  }
  s = d->init_realm(realm);
  if (s != DbStatus::ok) {
    d->backend_->discard();
    ::unlink(stash_path.c_str());
  }
  return hand_over(s, d, out, detail);
}

DbStatus Database::open(const std::string &location,
                        const std::string &stash_path,
                        std::unique_ptr<Database> &out, std::string *detail,
                        bool read_only) {
  std::unique_ptr<Database> d(new Database());
  // The stash is read first, so an unreadable one is reported without opening the database or
  // connecting to a server.
  DbStatus s = read_stash(stash_path, *d, d->error_);
  if (s != DbStatus::ok) return hand_over(s, d, out, detail);
  s = open_backend(location, false, read_only, d->backend_, d->error_);
  if (s != DbStatus::ok) return hand_over(s, d, out, detail);
  s = d->check_meta();
  if (s != DbStatus::ok) {
    d->error_ = location_text(location) + ": " + d->error_;
    // This looks at whether the file exists and does not open it; the hint is added just when the
    // stash in place does not fit the database.
    if (s == DbStatus::wrong_master_key &&
        ::access((stash_path + ".new").c_str(), F_OK) == 0)
      d->error_ += "; " + stash_path +
                   ".new holds the key of an interrupted change-master-key: "
                   "move it into place";
    return hand_over(s, d, out, detail);
  }
  // Cached rows suit a process that reads from a server. A writer goes without them, so its reads
  // inside a transaction come from the database and not from an older answer.
  if (read_only && d->backend_->remote())
    d->cache_ = std::make_unique<RowCache>(kDefaultCacheBytes);
  return hand_over(DbStatus::ok, d, out, detail);
}

DbStatus Database::load_rows(const MetaRow &meta,
                             const std::vector<SealedRow> &rows) {
  DbStatus s = backend_->begin(Txn::write);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  bool present = false;
  // Asked inside the write transaction that then fills the database, so the check and the load
  // belong together. On a refusal nothing is committed.
  s = backend_->has_schema(present);
  if (s != DbStatus::ok) return fail(s);
  if (present) {
    error_ = "the database already holds a realm";
    return DbStatus::not_empty;
  }
  s = backend_->create_schema(meta);
  for (std::size_t i = 0; s == DbStatus::ok && i < rows.size(); ++i) {
    SealedRow row = rows[i];
    // Each row is labelled with the version in `meta`, whatever it said before, so the rows handed
    // in must all be sealed under that master key; snapshot refuses to give out others. The copy
    // leaves the caller's row untouched, and its key is wiped after the insert.
    row.mkvno = meta.master_kvno;
    s = backend_->insert(row);
    krb::wipe(row.key, sizeof row.key);
  }
  if (s == DbStatus::ok) s = txn.commit();
  return s == DbStatus::ok ? s : fail(s);
}

// ---- Sealing
// -----------------------------------------------------------------

DbStatus Database::seal_key(const des_cblock key, unsigned char sealed[16]) {
  // The clear text is 8 random bytes followed by the 8 bytes of the key. As PCBC carries the first
  // block into the second, the same key sealed twice gives different bytes, and equal keys cannot
  // be spotted in the database. The master key serves as both the key and the initial vector.
  unsigned char clear[16];
  krb::WipeOnExit wipe_clear(clear);
  if (!plat::fill_random(clear, 8)) {
    error_ = "random source failed";
    return DbStatus::io_error;
  }
  std::memcpy(clear + 8, key, 8);
  const des_chain chain = {clear, sealed, 16, master_, master_};
  des_pcbc_encrypt_lanes(&chain, 1, 1);
  return DbStatus::ok;
}

DbStatus Database::unseal_key(const unsigned char *sealed, std::uint8_t mkvno,
                              des_cblock key) {
  // The row's own version picks the master key, so rows under the old and the new key can both be
  // read while a change is under way. The match is exact: an unversioned key must have been given
  // its number by use_meta or select_master first.
  int index = -1;
  for (int i = 0; i < stash_->count; ++i)
    if (stash_->keys[i].version == mkvno) index = i;
  if (index < 0) {
    krb::wipe(key, 8);
    error_ = "sealed under master key version " + std::to_string(mkvno) +
             ", which the stash does not hold";
    return DbStatus::wrong_master_key;
  }
  unsigned char clear[16];
  krb::WipeOnExit wipe_clear(clear);
  const unsigned char *master = stash_->keys[index].key;
  const des_chain chain = {sealed, clear, 16, master, master};
  des_pcbc_encrypt_lanes(&chain, 1, 0);
  // The first 8 bytes are the random block put there by seal_key and are ignored.
  std::memcpy(key, clear + 8, 8);
  // A key sealed under another master key unseals to noise, which almost
  // never has odd parity in all eight bytes. Checked without an early exit,
  // as the key is a principal's.
  if (!all_zero(key) && des_key_check(key) == DES_KEY_BAD_PARITY) {
    // Noise does not reach the caller: after a failure `key` holds no bytes that could be mistaken
    // for a key.
    krb::wipe(key, 8);
    error_ = "key does not unseal under the master key";
    return DbStatus::corrupt;
  }
  return DbStatus::ok;
}

// For names that come from a caller, hence bad_name. A bad name found in a stored row is reported
// as corrupt instead, by unseal_row and get_info.
DbStatus Database::check_name(const char *name, const char *instance) {
  if (valid_name(name) && valid_instance(instance)) return DbStatus::ok;
  error_ = "bad principal name";
  return DbStatus::bad_name;
}

DbStatus Database::seal_row(const Principal &p, SealedRow &row) {
  if (DbStatus s = check_name(p.name, p.instance); s != DbStatus::ok) return s;
  copy_principal_fields(p, row);
  // The version label and the key that seals the row must be from the same master key; use_key
  // sets both members together.
  row.mkvno = master_kvno_;
  return seal_key(p.key, row.key);
}

DbStatus Database::unseal_row(const SealedRow &row, Principal &out) {
  if (!valid_name(row.name) || !valid_instance(row.instance)) {
    error_ = "malformed principal name";
    return DbStatus::corrupt;
  }
  // The key comes first: if it does not unseal, the other fields of `out` are left as they were
  // and its key is wiped.
  DbStatus s = unseal_key(row.key, row.mkvno, out.key);
  if (s != DbStatus::ok) return s;
  copy_principal_fields(row, out);
  return DbStatus::ok;
}

// ---- Principals
// ----------------------------------------------------------------

// A row is sealed under the database's current master key, checked under
// the write lock: a writer that read the stash before the master key was
// changed must not seal a row under a key that is being dropped.
DbStatus Database::write_row(const Principal &p, bool insert) {
  if (DbStatus s = check_name(p.name, p.instance); s != DbStatus::ok) return s;
  // True when no transaction is open, or when the open group is one of reads. Inside modify and
  // reseal a write transaction is already open: the row joins it, and its beginning, master key
  // check and commit are left to them.
  const bool own_txn = !backend_->in_transaction() || group_open_;
  if (group_open_) end_reads();
  std::optional<TxnGuard> txn;
  if (own_txn) {
    DbStatus s = backend_->begin(Txn::write);
    if (s != DbStatus::ok) return fail(s);
    txn.emplace(*backend_);
    s = check_writer_master();
    if (s != DbStatus::ok) return s;
  }
  SealedRow row;
  DbStatus s = seal_row(p, row);
  if (s == DbStatus::ok) {
    // The sealed row goes straight to the backend. A failure calls fail for its effect on error_,
    // and the status itself is returned further down, after the wipe.
    s = insert ? backend_->insert(row) : backend_->update(row);
    if (s != DbStatus::ok) fail(s);
  }
  krb::wipe(row.key, sizeof row.key);
  if (s == DbStatus::ok && txn) {
    s = txn->commit();
    if (s != DbStatus::ok) fail(s);
  }
  return s;
}

DbStatus Database::add(const Principal &p) {
  return write_row(p, true);
}

DbStatus Database::change(const Principal &p) {
  return write_row(p, false);
}

DbStatus Database::modify(const char *name, const char *instance,
                          const std::function<DbStatus(Principal &)> &edit) {
  if (DbStatus s = check_name(name, instance); s != DbStatus::ok) return s;
  // Ends a group of reads, since a write transaction is to begin. This also empties the memo, so
  // that get below reads the row itself and not a copy remembered before the lock was taken.
  if (backend_->in_transaction()) end_reads();
  DbStatus s = backend_->begin(Txn::write);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  s = check_writer_master();
  if (s != DbStatus::ok) return s;
  Principal p;
  // Read and written back under one write transaction, so a change made by another writer cannot
  // fall in between and be lost.
  s = get(name, instance, p);
  if (s != DbStatus::ok) return s;
  // The edit may refuse with a status of its own, which is handed on; nothing has been written by
  // then.
  s = edit(p);
  if (s != DbStatus::ok) return s;
  // Whatever the edit did to the name, the row written is the one that was read.
  std::memcpy(p.name, name, std::strlen(name) + 1);
  std::memcpy(p.instance, instance, std::strlen(instance) + 1);
  // write_row finds the transaction open and joins it; the commit happens here.
  s = change(p);
  if (s != DbStatus::ok) return s;
  s = txn.commit();
  return s == DbStatus::ok ? s : fail(s);
}

DbStatus Database::change_key(const char *name, const char *instance,
                              const des_cblock key) {
  // The key and its version change in the same write, so no reader meets a new key under the old
  // number.
  return modify(name, instance, [&](Principal &p) {
    std::memcpy(p.key, key, sizeof p.key);
    p.kvno = next_kvno(p.kvno);
    return DbStatus::ok;
  });
}

namespace {

// Whether a cache entry answers a look-up at `now` without the server: a
// row it confirmed within kCacheFreshSeconds; a name it said was missing
// only for the one look-up it was fetched ahead for, so that a principal
// just added is found at once.
bool answers(const RowCache::Entry *e,
             std::chrono::steady_clock::time_point now) {
  return e && (e->found || e->fetched_ahead) &&
         now - e->confirmed < std::chrono::seconds(kCacheFreshSeconds);
}

}  // namespace

// The row of a principal: from the server, or from the cache while it is
// fresh, or while the server cannot be reached and it is not too old.
DbStatus Database::get_row(const char *name, const char *instance,
                           SealedRow &out, bool fresh) {
  if (!cache_) {
    DbStatus s = backend_->get(name, instance, out);
    return s == DbStatus::ok ? s : fail(s);
  }
  // Taken before the server is asked, so the age of the cached answer counts from the question and
  // not from a late reply.
  const auto now = now_monotonic();
  RowCache::Entry *e = cache_->find(name, instance);
  // Captures `e` by reference, so the second call below judges the entry found after prefetch_end
  // and not the earlier one.
  const auto cached = [&] { return !fresh && answers(e, now); };
  if (!cached() && prefetch_sent_) {
    // The server may be answering for this one already.
    prefetch_end();
    e = cache_->find(name, instance);
  }
  if (cached()) {
    // A row fetched ahead for this look-up was the server's answer to it.
    ++(e->fetched_ahead ? misses_ : hits_);
    // The mark is used up by this look-up. For a name the server said was missing, the first
    // look-up after a prefetch is answered from the cache and the next one asks the server again.
    e->fetched_ahead = false;
    if (!e->found) {
      error_ = std::string(name) + "." + instance + " not found";
      return DbStatus::not_found;
    }
    out = e->row;
    return DbStatus::ok;
  }
  ++misses_;
  ++queries_;
  DbStatus s = backend_->get(name, instance, out);
  if (s == DbStatus::ok || s == DbStatus::not_found) {
    // There is no row to take the name from, yet the cache needs one to file the answer under.
    if (s == DbStatus::not_found) {
      std::memcpy(out.name, name, std::strlen(name) + 1);
      std::memcpy(out.instance, instance, std::strlen(instance) + 1);
    }
    cache_->put(out, s == DbStatus::ok, now);
    return s == DbStatus::ok ? s : fail(s);
  }
  // While the server cannot be reached, rows it confirmed lately are still
  // served; a name it said was missing is not.
  if (s == DbStatus::unavailable && e && e->found &&
      now - e->confirmed <= std::chrono::seconds(kCacheStaleSeconds)) {
    out = e->row;
    return DbStatus::ok;
  }
  return fail(s);
}

void Database::prefetch(std::span<const PrincipalName> names) {
  prefetch_begin(names);
  prefetch_end();
}

void Database::prefetch_begin(std::span<const PrincipalName> names) {
  // One batch is on its way at a time: an earlier one is collected before the buffers it used are
  // filled again.
  prefetch_end();
  if (!cache_) return;
  // The names are copied into members, so those handed to send_many stay in place until
  // prefetch_end even if the caller's strings are gone by then. The buffers are made at the first
  // use and kept.
  if (!wanted_) {
    wanted_ = std::make_unique<Wanted[]>(kMaxLookupBatch);
    wanted_names_ = std::make_unique<PrincipalName[]>(kMaxLookupBatch);
  }
  const auto now = now_monotonic();
  std::size_t n = 0;
  // Sends what a later look-up would have to ask for. With the names a, b and a again, and b fresh
  // in the cache, one name goes out. A malformed name is passed over, and the look-up itself will
  // refuse it.
  for (const PrincipalName &p : names) {
    if (n == kMaxLookupBatch) break;  // the rest are looked up one by one
    if (!valid_name(p.name) || !valid_instance(p.instance)) continue;
    if (answers(cache_->find(p.name, p.instance), now)) continue;
    bool twice = false;
    for (std::size_t i = 0; i < n && !twice; ++i)
      twice = std::strcmp(wanted_[i].name, p.name) == 0 &&
              std::strcmp(wanted_[i].instance, p.instance) == 0;
    if (twice) continue;
    plat::copy_bounded(wanted_[n].name, p.name);
    plat::copy_bounded(wanted_[n].instance, p.instance);
    wanted_names_[n] = {wanted_[n].name, wanted_[n].instance};
    ++n;
  }
  if (n == 0) return;
  wanted_count_ = n;
  prefetch_time_ = now;
  // A failed send is no error here: the flag stays false and each look-up asks for its own row.
  prefetch_sent_ =
      backend_->send_many({wanted_names_.get(), n}) == DbStatus::ok;
  // Adds 1 for a whole batch that was sent and 0 for a failed one, since the flag is a bool.
  queries_ += prefetch_sent_;
}

void Database::prefetch_end() {
  if (!prefetch_sent_) return;
  // Cleared before the answers are read, so a failed receive is not tried again; its names are
  // then looked up one by one.
  prefetch_sent_ = false;
  const std::size_t n = wanted_count_;
  SealedRow rows[kMaxLookupBatch];
  DbStatus status[kMaxLookupBatch];
  // The server's answer stands for the moment it was asked.
  if (backend_->receive_many({rows, n}, {status, n}) == DbStatus::ok) {
    for (std::size_t i = 0; i < n; ++i)
      if (RowCache::Entry *e =
              cache_->put(rows[i], status[i] == DbStatus::ok, prefetch_time_))
        e->fetched_ahead = true;
  }
  // Runs after a failed receive as well, as some rows may have been filled in by then.
  for (SealedRow &r : std::span(rows, n)) krb::wipe(r.key, sizeof r.key);
}

void Database::set_cache_limit(std::size_t bytes) {
  // Remembered for later: forget_cache builds each new cache with this limit. Changing it drops
  // what was cached.
  cache_limit_ = bytes;
  forget_cache();
}

CacheCounters Database::take_counters() {
  CacheCounters c;
  if (!cache_) return c;
  c.hits = hits_;
  c.misses = misses_;
  c.queries = queries_;
  // The counts start again from zero, so each call reports what happened since the last. The
  // entries and bytes below are present amounts and not sums.
  hits_ = misses_ = queries_ = 0;
  c.evictions = cache_->take_evictions();
  c.reconnects = backend_->take_reconnects();
  c.entries = cache_->entries();
  c.bytes = cache_->bytes();
  return c;
}

namespace {

// FNV-1a over name, a separator and instance: what the group's memo is
// searched by before the names are compared.
std::uint32_t name_hash(const char *name, const char *instance) {
  std::uint32_t h = 2166136261u;
  for (const char *p = name; *p; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  // Keeps "ab" + "c" apart from "a" + "bc". The separator 0xff cannot be part of a checked name,
  // whose characters end at 0x7e.
  h = (h ^ 0xffu) * 16777619u;
  for (const char *p = instance; *p; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return h;
}

}  // namespace

// The hash sorts out nearly all of the misses and the two comparisons decide, so a collision
// cannot return another principal. The pointer is good until the group ends and the memo is wiped.
const Principal *Database::memo_find(const char *name, const char *instance,
                                     std::uint32_t hash) const {
  for (std::size_t i = 0; i < group_memo_used_; ++i) {
    const Principal &m = group_memo_[i];
    if (group_memo_hash_[i] == hash && std::strcmp(m.name, name) == 0 &&
        std::strcmp(m.instance, instance) == 0)
      return &m;
  }
  return nullptr;
}

// Follows the same rule as unseal_key, but answers null without setting error_, because
// unseal_ahead merely skips such a row.
const unsigned char *Database::master_of(std::uint8_t mkvno) const {
  const unsigned char *key = nullptr;
  for (int i = 0; i < stash_->count; ++i)
    if (stash_->keys[i].version == mkvno) key = stash_->keys[i].key;
  return key;
}

// Fetches and unseals several principals for the look-ups that follow in the same group. It
// reports nothing: whatever it cannot prepare is left out, and get meets the problem itself and
// gives the status. Without an open group there is no memo to fill, so it returns at once.
void Database::unseal_ahead(std::span<const PrincipalName> names) {
  if (!group_open_) return;
  SealedRow rows[kGroupMemo];
  std::uint32_t hashes[kGroupMemo];
  des_chain chains[kGroupMemo];
  unsigned char clear[kGroupMemo][16];
  krb::WipeOnExit wipe_clear(clear);
  std::size_t n = 0;
  for (const PrincipalName &p : names) {
    // Counts both the entries already remembered and those being prepared, so that each result
    // finds a place in the memo.
    if (group_memo_used_ + n == kGroupMemo) break;
    if (!valid_name(p.name) || !valid_instance(p.instance)) continue;
    const std::uint32_t h = name_hash(p.name, p.instance);
    if (memo_find(p.name, p.instance, h)) continue;
    bool twice = false;
    for (std::size_t j = 0; j < n && !twice; ++j)
      twice = hashes[j] == h && std::strcmp(rows[j].name, p.name) == 0 &&
              std::strcmp(rows[j].instance, p.instance) == 0;
    // A skipped name does not advance n, so the next one uses the same slot.
    if (twice || get_row(p.name, p.instance, rows[n]) != DbStatus::ok)
      continue;
    // As unseal_row: a malformed row is the look-up's to refuse.
    const unsigned char *master = master_of(rows[n].mkvno);
    if (!master || !valid_name(rows[n].name) ||
        !valid_instance(rows[n].instance)) {
      krb::wipe(rows[n].key, sizeof rows[n].key);
      continue;
    }
    hashes[n] = h;
    // The chain points into the arrays of this call, whose elements stay where they are until the
    // unsealing below is done.
    chains[n] = {rows[n].key, clear[n], 16, master, master};
    ++n;
  }
  // One call for all of them lets the cipher work on several keys side by side.
  if (n > 0) des_pcbc_encrypt_lanes(chains, n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned char *key = clear[j] + 8;
    // As unseal_key: noise (a key sealed under another master key) is left
    // to the look-up, which refuses it.
    if (all_zero(key) || des_key_check(key) != DES_KEY_BAD_PARITY) {
      // The memo has its own index: where row j turned out to be noise, the following one takes
      // the free place and no gap is left.
      Principal &m = group_memo_[group_memo_used_];
      copy_principal_fields(rows[j], m);
      std::memcpy(m.key, key, 8);
      group_memo_hash_[group_memo_used_++] = hashes[j];
    }
    krb::wipe(rows[j].key, sizeof rows[j].key);
  }
}

// Gives the fields without the key. Nothing is unsealed, so it also answers for a row whose master
// key version the stash does not hold.
DbStatus Database::get_info(const char *name, const char *instance,
                            PrincipalInfo &out) {
  if (DbStatus s = check_name(name, instance); s != DbStatus::ok) return s;
  const std::uint32_t hash = name_hash(name, instance);
  if (const Principal *m = memo_find(name, instance, hash)) {
    // Copies just the PrincipalInfo part of the remembered principal; its key stays in the memo.
    out = *m;
    return DbStatus::ok;
  }
  for (std::size_t i = 0; i < info_memo_used_; ++i) {
    const PrincipalInfo &m = info_memo_[i];
    if (info_memo_hash_[i] == hash && std::strcmp(m.name, name) == 0 &&
        std::strcmp(m.instance, instance) == 0) {
      out = m;
      return DbStatus::ok;
    }
  }
  SealedRow row;
  DbStatus s = get_row(name, instance, row);
  // Wiped before the status is looked at, so the sealed key goes on failures too.
  krb::wipe(row.key, sizeof row.key);
  if (s != DbStatus::ok) return s;
  if (!valid_name(row.name) || !valid_instance(row.instance)) {
    error_ = "malformed principal name";
    return DbStatus::corrupt;
  }
  copy_principal_fields(row, out);
  // Kept apart from the memo of whole principals, since there is no key here and get must not find
  // such an entry. When the memo is full, the answer is given but not remembered.
  if (group_open_ && info_memo_used_ < kGroupMemo) {
    info_memo_hash_[info_memo_used_] = hash;
    info_memo_[info_memo_used_++] = out;
  }
  return DbStatus::ok;
}

DbStatus Database::get(const char *name, const char *instance, Principal &out) {
  if (DbStatus s = check_name(name, instance); s != DbStatus::ok) return s;
  const std::uint32_t hash = name_hash(name, instance);
  if (const Principal *m = memo_find(name, instance, hash)) {
    out = *m;
    return DbStatus::ok;
  }
  SealedRow row;
  DbStatus s = get_row(name, instance, row);
  if (s == DbStatus::ok) s = unseal_row(row, out);
  // A row of a master key this process does not hold: the stash may have
  // been changed since it was read.
  if ((s == DbStatus::corrupt || s == DbStatus::wrong_master_key) &&
      reload_stash_if_changed()) {
    // The second try goes past the cache and happens once: a row that still does not unseal is
    // reported as it is.
    s = get_row(name, instance, row, true);
    if (s == DbStatus::ok) s = unseal_row(row, out);
  }
  krb::wipe(row.key, sizeof row.key);
  // Just successes are remembered, so a missing name is looked up again within the same group.
  if (s == DbStatus::ok && group_open_ && group_memo_used_ < kGroupMemo) {
    group_memo_hash_[group_memo_used_] = hash;
    group_memo_[group_memo_used_++] = out;
  }
  return s;
}

DbStatus Database::list(std::vector<PrincipalInfo> &out) {
  out.clear();
  std::vector<SealedRow> rows;
  DbStatus s = backend_->list(rows);
  if (s != DbStatus::ok) return fail(s);
  for (const SealedRow &row : rows) {
    PrincipalInfo info;
    copy_principal_fields(row, info);
    out.push_back(info);
  }
  return DbStatus::ok;
}

// Continues after the given name and instance, so a caller goes through the realm by passing those
// of the last entry it got. Neither this nor list unseals a key.
DbStatus Database::list_page(const char *after_name, const char *after_instance,
                             std::size_t max, std::vector<PrincipalInfo> &out) {
  out.clear();
  std::vector<SealedRow> rows;
  DbStatus s = backend_->list_after(after_name, after_instance, max, rows);
  if (s != DbStatus::ok) return fail(s);
  out.reserve(rows.size());
  for (const SealedRow &row : rows) {
    PrincipalInfo info;
    copy_principal_fields(row, info);
    out.push_back(info);
  }
  return DbStatus::ok;
}

DbStatus Database::remove(const char *name, const char *instance) {
  if (DbStatus s = check_name(name, instance); s != DbStatus::ok) return s;
  DbStatus s = backend_->remove(name, instance);
  return s == DbStatus::ok ? s : fail(s);
}

DbStatus Database::snapshot(
    MetaRow &meta, const std::function<DbStatus(const SealedRow &)> &each) {
  if (backend_->in_transaction()) end_reads();
  // One read transaction holds the realm record and the rows together, so a change of master key
  // cannot fall between them.
  DbStatus s = backend_->begin(Txn::read);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  s = backend_->read_meta(meta);
  if (s == DbStatus::ok)
    s = backend_->scan([&](const SealedRow &row) {
      // Tested before `each` sees the row, so the receiver is not handed a key sealed under
      // another version than the one in `meta`.
      DbStatus st = same_master(meta, row);
      return st == DbStatus::ok ? each(row) : st;
    });
  if (s == DbStatus::ok) s = txn.commit();
  // A refusal has its reason in error_ already, set by same_master or by the caller's function;
  // for other failures the backend's text is taken.
  return s == DbStatus::ok || s == DbStatus::refused ? s : fail(s);
}

DbStatus Database::same_master(const MetaRow &meta, const SealedRow &row) {
  if (row.mkvno == meta.master_kvno) return DbStatus::ok;
  error_ = std::string(row.name) + "." + row.instance +
           " is sealed under master key version " + std::to_string(row.mkvno) +
           ", not the current " + std::to_string(meta.master_kvno) +
           ": run parley_admin change-master-key --reseal first";
  return DbStatus::refused;
}

DbStatus Database::change_master_key(const std::string &stash_path,
                                     MasterKeyStep step, std::string *note) {
  if (backend_->in_transaction()) end_reads();
  stash_path_ = stash_path;
  std::string said;
  DbStatus s = DbStatus::ok;
  switch (step) {
    case MasterKeyStep::add:
      s = add_master_key(&said);
      break;
    case MasterKeyStep::reseal:
      s = reseal(&said);
      break;
    case MasterKeyStep::drop_old:
      s = drop_old_keys(&said);
      break;
    case MasterKeyStep::all: {
      // A new key left waiting by an earlier step is the one taken.
      const StashKeys before = *stash_;
      // With one key in the stash a new one has to be added. With two, an earlier --add-key has
      // already done so, and that key must then stay if this run fails.
      const bool added = stash_->count == 1;
      if (added) s = add_master_key(nullptr);
      if (s != DbStatus::ok) return s;
      s = reseal(nullptr);
      if (s != DbStatus::ok) {
        // Nothing was re-sealed: the stash goes back to what it was.
        if (added) {
          // Saved because write_stash_keys may set error_ itself, and the reason worth reporting
          // is that of the failed reseal.
          const std::string why = error_;
          write_stash_keys(stash_path, before);
          error_ = why;
        }
        return s;
      }
      // A failure from here on is not undone: the rows are sealed under the new key already, and
      // the old one left in the stash does not stop them from being read.
      s = drop_old_keys(nullptr);
      if (s != DbStatus::ok) {
        error_ = "every key is sealed under master key version " +
                 std::to_string(master_kvno_) +
                 ", but the old key stays in the stash (" + error_ +
                 "); run parley_admin change-master-key --drop-old-key";
        return s;
      }
      said = "Master key of realm " + std::string(realm_) +
             " changed to version " + std::to_string(master_kvno_) + " and " +
             stash_path +
             " rewritten. Every parley_kdc on this machine takes it by "
             "itself; copy " +
             stash_path +
             " to every other machine whose parley_kdc serves this database "
             "(to change the key there without an outage, take the steps "
             "--add-key, copy, --reseal, --drop-old-key instead).";
      break;
    }
  }
  if (s == DbStatus::ok && note) *note = said;
  return s;
}

DbStatus Database::add_master_key(std::string *note) {
  DbStatus s = backend_->begin(Txn::read);
  if (s != DbStatus::ok) return fail(s);
  {
    // The transaction serves to compare this process's master key with the database's; its scope
    // ends before the stash is written.
    TxnGuard txn(*backend_);
    s = check_writer_master();
    if (s != DbStatus::ok) return s;
  }
  // A second key waiting means that a change is already under way. Adding a third would leave
  // reseal to take the last and pass over the one that may have been copied to other machines.
  if (stash_->count > 1) {
    error_ =
        stash_path_ + " already holds master key version " +
        std::to_string(stash_->keys[stash_->count - 1].version) +
        " beside the current " + std::to_string(master_kvno_) +
        ": run parley_admin change-master-key --reseal (or --drop-old-key)";
    return DbStatus::refused;
  }
  // Works on a copy, so the stash in memory stays as it is until the file has been written.
  StashKeys keys = *stash_;
  StashKeys::Key &fresh = keys.keys[keys.count];
  // Numbered after the current key and placed last, where reseal looks for it. The current key
  // does not change here: rows go on being sealed under it, which leaves time to copy the stash to
  // the other machines.
  fresh.version = next_kvno(master_kvno_);
  if (random_key(fresh.key) != DbStatus::ok) {
    error_ = "random source failed";
    return DbStatus::io_error;
  }
  ++keys.count;
  s = write_stash_keys(stash_path_, keys);
  if (s != DbStatus::ok) return s;
  if (note)
    *note = "Master key version " + std::to_string(fresh.version) +
            " added to " + stash_path_ + " beside the current version " +
            std::to_string(master_kvno_) + ". Copy " + stash_path_ +
            " to every machine whose parley_kdc serves this database, then "
            "run parley_admin change-master-key --reseal.";
  return DbStatus::ok;
}

DbStatus Database::reseal(std::string *note) {
  DbStatus s = backend_->begin(Txn::write);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  s = check_writer_master();
  if (s != DbStatus::ok) return s;
  const int old_index = [&] {
    for (int i = 0; i < stash_->count; ++i)
      if (stash_->keys[i].version == master_kvno_) return i;
    return 0;
  }();
  const int new_index = stash_->count - 1;
  // Both indexes are 0 when the stash holds one key. They are also equal after a reseal that has
  // finished, when the last key is the current one and just the old key remains to be dropped.
  if (new_index == old_index) {
    error_ = stash_path_ +
             " holds no new master key: run parley_admin change-master-key "
             "--add-key first";
    return DbStatus::refused;
  }
  // Every row is unsealed before any is written: one that does not unseal
  // stops the change with every row as it was. Row by row, and written a
  // page at a time: a realm of millions is never held in memory.
  bool refused = false;
  // The flag records who stopped the scan. When a row did not unseal, error_ already names it;
  // otherwise the backend's own text has to be fetched by fail.
  s = backend_->scan([&](const SealedRow &row) {
    Principal clear;
    krb::WipeOnExit wipe(clear.key);
    const DbStatus st = unseal_row(row, clear);
    if (st != DbStatus::ok) {
      refused = true;
      error_ = std::string(row.name) + "." + row.instance + ": " + error_ +
               "; no key was re-sealed";
    }
    return st;
  });
  if (s != DbStatus::ok) return refused ? s : fail(s);
  // From here on seal_row uses the new key and version, while unseal_row still finds the old key
  // in the stash through each row's label. Both are needed in the loop below.
  use_key(new_index);
  MetaRow meta;
  meta.format = kFormatVersioned;
  meta.master_kvno = master_kvno_;
  std::memcpy(meta.realm, realm_, sizeof meta.realm);
  master_check(master_, meta.master_check);
  // A database without versions gets them first, so that the rows below
  // are written with theirs.
  s = backend_->set_master(meta);
  std::vector<SealedRow> page;
  char after_name[NAME_SZ] = "", after_instance[NAME_SZ] = "";
  // Pages follow one another by name, which a reseal does not change, so no row is met twice or
  // missed. 2500 rows come as 1024, 1024 and 452, and the short page ends the loop; 2048 rows take
  // a third, empty page to end it.
  while (s == DbStatus::ok) {
    s = backend_->list_after(after_name, after_instance, kResealPage, page);
    // The loop goes on after a failure without writing more, so that the sealed keys of the whole
    // page are still wiped.
    for (SealedRow &row : page) {
      if (s == DbStatus::ok) {
        Principal clear;
        krb::WipeOnExit wipe(clear.key);
        s = unseal_row(row, clear);
        // Joins the transaction begun above, so the rows and the new master record are committed
        // together or not at all.
        if (s == DbStatus::ok) s = change(clear);
      }
      krb::wipe(row.key, sizeof row.key);
    }
    if (s != DbStatus::ok || page.size() < kResealPage) break;
    plat::copy_bounded(after_name, page.back().name);
    plat::copy_bounded(after_instance, page.back().instance);
  }
  if (s == DbStatus::ok) s = txn.commit();
  if (s != DbStatus::ok) {
    DbStatus failed = fail(s);
    // The database keeps its old key when the change fails, so the key in use must go back too, or
    // later rows would be sealed under a version the database does not call current.
    use_key(old_index);
    return failed;
  }
  forget_cache();
  if (note)
    *note = "Every key of realm " + std::string(realm_) +
            " is sealed under master key version " +
            std::to_string(master_kvno_) +
            " now. Once no machine needs the old key, run parley_admin "
            "change-master-key --drop-old-key.";
  return DbStatus::ok;
}

DbStatus Database::drop_old_keys(std::string *note) {
  // Under the write lock, so that no writer seals a row meanwhile; nothing
  // is written to the database.
  DbStatus s = backend_->begin(Txn::write);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  s = check_writer_master();
  if (s != DbStatus::ok) return s;
  auto done = [&] {
    if (note)
      *note = stash_path_ + " holds master key version " +
              std::to_string(master_kvno_) + " alone. Copy it to every other " +
              "machine whose parley_kdc serves this database.";
    return DbStatus::ok;
  };
  // With one key there is nothing to drop, and repeating the step succeeds.
  if (stash_->count == 1) return done();
  // A single row under another version is enough to refuse: without the old key it could no longer
  // be unsealed. The message names that row.
  s = backend_->scan([&](const SealedRow &row) {
    if (row.mkvno == master_kvno_) return DbStatus::ok;
    error_ = std::string(row.name) + "." + row.instance +
             " is still sealed under master key version " +
             std::to_string(row.mkvno) +
             ": run parley_admin change-master-key --reseal";
    return DbStatus::refused;
  });
  if (s == DbStatus::refused) return s;
  if (s != DbStatus::ok) return fail(s);
  StashKeys keys;
  keys.count = 1;
  const StashKeys::Key *current = stash_->find(master_kvno_);
  if (!current) {
    error_ = "the stash does not hold the current master key";
    return DbStatus::wrong_master_key;
  }
  keys.keys[0] = *current;
  // The write transaction is still open here, so the result of the scan holds until the old key is
  // gone from the file. It ends without a commit, as no row was changed.
  s = write_stash_keys(stash_path_, keys);
  if (s != DbStatus::ok) return s;
  return done();
}

void Database::forget_cache() {
  // Outstanding answers are collected into the old cache, which is then thrown away, so that they
  // cannot turn up in the new one.
  prefetch_end();
  if (cache_) cache_ = std::make_unique<RowCache>(cache_limit_);
}

DbStatus Database::begin_reads() {
  // With a cache no transaction is opened. The group then stands just for the memos, which get,
  // get_info and unseal_ahead fill while it is open.
  if (cache_) {
    group_open_ = true;
    return DbStatus::ok;
  }
  // Inside someone else's transaction the reads simply join it. group_open_ stays as it is, so
  // write_row does not mistake that transaction for a group of reads and end it.
  if (backend_->in_transaction()) return DbStatus::ok;
  DbStatus s = backend_->begin(Txn::read);
  if (s != DbStatus::ok) return fail(s);
  group_open_ = true;
  return s;
}

void Database::end_reads() {
  // Comes first and in each case, so that remembered keys are wiped even when there is no
  // transaction to end.
  forget_group_memo();
  // With the cache no read group is ever begun, and the server may be
  // answering look-ups sent ahead, which a commit would throw away.
  if (!cache_ && backend_->in_transaction()) backend_->commit();
}

void Database::forget_group_memo() {
  for (std::size_t i = 0; i < group_memo_used_; ++i)
    krb::wipe_object(group_memo_[i].key);
  // The entries stay in place and are overwritten later; the counts alone say which are valid. The
  // second memo has no keys, so resetting its count is enough.
  group_memo_used_ = 0;
  info_memo_used_ = 0;
  group_open_ = false;
}

}  // namespace kdc
