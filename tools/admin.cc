// parley_admin: creates a realm and keeps its principal database: principals
// with a password or a random key, cross-realm trust, and service key tables.
// Keys are never shown; passwords are never taken from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "constants.h"
#include "database.h"
#include "krb.h"
#include "parley_version.h"
#include "password.h"
#include "password_policy.h"
#include "posix_io.h"
#include "secret.h"
#include "srvtab.h"
#include "tool_common.h"
#include "trust_key.h"

namespace {

using namespace parley::tools;
using kdc::Database;
using kdc::DbStatus;

using krb::kStateDir;
using krb::kTgsName;

struct Options {
  std::string realm, database, stash;
};

int fail(const std::string &message) {
  std::fprintf(stderr, "parley_admin: %s\n", message.c_str());
  return kExitFailure;
}

std::string db_failure(DbStatus s, const std::string &detail) {
  std::string m = kdc::db_status_text(s);
  if (!detail.empty()) m += " (" + detail + ")";
  if (s == DbStatus::no_file)
    m += "; create the realm first with parley_admin create-realm";
  return m;
}

// Fills the default paths, which are those parley_kdc uses. The realm is
// needed only for a default path (then it comes from krb.cnf when not given);
// with both paths given, the database names its own realm.
bool complete_paths(Options &o, std::string &error) {
  if (o.realm.empty() && (o.database.empty() || o.stash.empty())) {
    char lrealm[NAME_SZ] = {};
    if (krb_get_lrealm(lrealm, 1) != KRB_OK || !lrealm[0]) {
      error = "no local realm in krb.cnf; give --realm";
      return false;
    }
    o.realm = lrealm;
  }
  if (!o.realm.empty() && !kdc::valid_realm(o.realm.c_str())) {
    error = o.realm + ": not a realm name";
    return false;
  }
  const std::string dir = kStateDir;
  if (o.database.empty()) o.database = dir + "/" + o.realm + ".db";
  if (o.stash.empty()) o.stash = dir + "/" + o.realm + ".stash";
  return true;
}

int open_db(Options &o, std::unique_ptr<Database> &db) {
  std::string error;
  if (!complete_paths(o, error)) return fail(error);
  std::string detail;
  DbStatus s = Database::open(o.database, o.stash, db, &detail);
  if (s != DbStatus::ok) return fail(db_failure(s, detail));
  if (!o.realm.empty() && o.realm != db->realm())
    return fail(kdc::location_text(o.database) + " holds realm " + db->realm() + ", not " +
                o.realm);
  return -1;
}

// name[.instance], with an optional @realm that must be the database's.
bool principal_arg(const std::string &text, const Database &db,
                   PrincipalName &p, std::string &error) {
  if (!parse_principal(text, p, error)) {
    error = text + ": " + error;
    return false;
  }
  if (p.realm[0] && std::strcmp(p.realm, db.realm()) != 0) {
    error = text + ": not a principal of realm " + db.realm();
    return false;
  }
  if (!kdc::valid_name(p.name) || !kdc::valid_instance(p.instance)) {
    error = text + ": not a valid principal name";
    return false;
  }
  return true;
}

// "YYYY-MM-DD" (local midnight) or "never".
bool parse_expiry(const std::string &text, std::uint32_t &out) {
  if (text == "never") {
    out = kdc::PrincipalInfo::kNeverExpires;
    return true;
  }
  std::tm tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  if (!end || *end) return false;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t < 0 || t > static_cast<std::time_t>(kdc::PrincipalInfo::kNeverExpires))
    return false;
  out = static_cast<std::uint32_t>(t);
  return true;
}

std::string expiry_text(std::uint32_t t) {
  if (t >= kdc::PrincipalInfo::kNeverExpires) return "never";
  std::time_t tt = t;
  std::tm tm{};
  char buf[32];
  if (!localtime_r(&tt, &tm) ||
      !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm))
    return "?";
  return buf;
}

std::string life_text(unsigned units) {
  unsigned minutes = units * 5;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%uh%02um", minutes / 60, minutes % 60);
  return buf;
}

// krbtgt.* are the realm's own and the trust keys: always services.
bool ticket_granting(const char *name) {
  return std::strcmp(name, kTgsName) == 0;
}

void set_service(kdc::Principal &p, bool may_serve) {
  if (may_serve)
    p.attributes &= ~kdc::kAttrNotService;
  else
    p.attributes |= kdc::kAttrNotService;
}

// How a new key is made: a random one, or from a password (asked twice on a
// terminal) that the password rules accept for the principal.
struct KeySource {
  bool random = false;
  bool password_stdin = false;
  std::size_t min_length = kdc::kMinPasswordLength;
};

int new_key(const KeySource &k, const PrincipalName &n, const std::string &who,
            des_cblock key) {
  if (k.random) {
    if (kdc::random_key(key) != DbStatus::ok)
      return fail("the random source failed");
    return -1;
  }
  Password pw;
  std::string error;
  if (!read_password("Password for " + who + ": ", k.password_stdin, pw, error,
                     "Verify password: "))
    return fail(error);
  const std::string refusal = kdc::password_refusal(
      pw.c_str(), n.name, n.instance, nullptr, {k.min_length});
  if (!refusal.empty()) return fail(who + ": " + refusal);
  kdc::key_from_password(pw.c_str(), key);
  return -1;
}

// ---- Commands ---------------------------------------------------------------

int cmd_create(Options &o, const std::string &realm) {
  o.realm = realm;
  const bool default_dir = o.database.empty() || o.stash.empty();
  std::string error;
  if (!complete_paths(o, error)) return fail(error);
  // The default directory holds keys: made private when it is missing.
  if (default_dir && ::mkdir(kStateDir, 0700) != 0 && errno != EEXIST)
    return fail(std::string(kStateDir) + ": " + std::strerror(errno));
  std::unique_ptr<Database> db;
  std::string detail;
  DbStatus s =
      Database::create(o.database, o.stash, o.realm.c_str(), db, &detail);
  if (s != DbStatus::ok) return fail(db_failure(s, detail));
  // The admin service's key: parley_admind reads it from the database, so
  // it needs no key table. An older realm gets it with
  // "parley_admin add --random-key parley_admin.kerberos".
  kdc::Principal admin;
  std::strcpy(admin.name, "parley_admin");
  std::strcpy(admin.instance, "kerberos");
  s = kdc::random_key(admin.key);
  if (s == DbStatus::ok) s = db->add(admin);
  if (s != DbStatus::ok)
    return fail("parley_admin.kerberos: " + db_failure(s, db->error()));
  std::printf("Realm %s created: database %s, master key stash %s\n",
              o.realm.c_str(), kdc::location_text(o.database).c_str(),
              o.stash.c_str());
  return kExitOk;
}

struct PrincipalArgs {
  std::string name;
  bool random_key = false;
  bool password_stdin = false;
  bool new_password = false;
  bool service = false;     // may be a service though its key is a password's
  bool no_service = false;  // may no longer be a service (change only)
  int max_life = -1;
  std::string expires;
  std::size_t min_password_length = kdc::kMinPasswordLength;

  KeySource key_source() const {
    return {random_key, password_stdin, min_password_length};
  }
};

int apply_attributes(const PrincipalArgs &a, kdc::Principal &p) {
  if (a.max_life >= 0) p.max_life = static_cast<std::uint8_t>(a.max_life);
  if (!a.expires.empty() && !parse_expiry(a.expires, p.expiry)) {
    std::fprintf(stderr,
                 "parley_admin: %s: not a date (want YYYY-MM-DD or never)\n",
                 a.expires.c_str());
    return kExitMisuse;
  }
  return -1;
}

int cmd_add(Options &o, const PrincipalArgs &a) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  PrincipalName n;
  std::string error;
  if (!principal_arg(a.name, *db, n, error)) return fail(error);
  kdc::Principal p;
  std::memcpy(p.name, n.name, sizeof p.name);
  std::memcpy(p.instance, n.instance, sizeof p.instance);
  if (int rc = apply_attributes(a, p); rc >= 0) return rc;
  const std::string who = principal_text(n.name, n.instance, db->realm());
  kdc::Principal existing;
  if (db->get(n.name, n.instance, existing) == DbStatus::ok)
    return fail(who + ": principal already exists");
  if (int rc = new_key(a.key_source(), n, who, p.key); rc >= 0) return rc;
  set_service(p, a.random_key || a.service || ticket_granting(n.name));
  DbStatus s = db->add(p);
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  std::printf("Principal %s added\n", who.c_str());
  return kExitOk;
}

int cmd_change(Options &o, const PrincipalArgs &a) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  PrincipalName n;
  std::string error;
  if (!principal_arg(a.name, *db, n, error)) return fail(error);
  const std::string who = principal_text(n.name, n.instance, db->realm());
  kdc::Principal p;
  DbStatus s = db->get(n.name, n.instance, p);
  if (s == DbStatus::not_found) return fail(who + ": unknown principal");
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));

  if (a.no_service && ticket_granting(n.name))
    return fail(who + ": a ticket-granting key is always a service");
  const bool attributes =
      a.max_life >= 0 || !a.expires.empty() || a.service || a.no_service;
  const bool key_change = a.random_key || a.new_password || !attributes;
  if (int rc = apply_attributes(a, p); rc >= 0) return rc;

  // The key is made (a password typed) before the write begins: no lock is
  // held while someone types.
  des_cblock key;
  krb::WipeOnExit wipe_key(key);
  if (key_change) {
    if (int rc = new_key(a.key_source(), n, who, key); rc >= 0) return rc;
  }
  // The change is made to the row as it is when the write begins, all in
  // one write transaction, so that concurrent changes never undo each other
  // or hand one key version out twice.
  s = db->modify(n.name, n.instance, [&](kdc::Principal &row) {
    if (a.max_life >= 0) row.max_life = p.max_life;
    if (!a.expires.empty()) row.expiry = p.expiry;
    // Whether it may be a service follows how its key is made, unless said.
    if (a.service || a.no_service)
      set_service(row, a.service);
    else if (key_change)
      set_service(row, a.random_key || ticket_granting(n.name));
    if (key_change) {
      std::memcpy(row.key, key, sizeof row.key);
      row.kvno = kdc::next_kvno(row.kvno);
    }
    return DbStatus::ok;
  });
  if (s == DbStatus::not_found) return fail(who + ": unknown principal");
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  std::printf("Principal %s changed%s\n", who.c_str(),
              key_change ? " (new key version)" : "");
  return kExitOk;
}

int cmd_list(Options &o) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  std::vector<kdc::PrincipalInfo> all;
  DbStatus s = db->list(all);
  if (s != DbStatus::ok) return fail(db_failure(s, db->error()));
  std::printf("Realm %s\n%-40s %4s %9s  %s\n", db->realm(), "Principal", "Kvno",
              "Max life", "Expires");
  for (const auto &p : all)
    std::printf("%-40s %4u %9s  %s\n",
                principal_text(p.name, p.instance).c_str(),
                static_cast<unsigned>(p.kvno), life_text(p.max_life).c_str(),
                expiry_text(p.expiry).c_str());
  return kExitOk;
}

int cmd_delete(Options &o, const std::string &name) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  PrincipalName n;
  std::string error;
  if (!principal_arg(name, *db, n, error)) return fail(error);
  const std::string who = principal_text(n.name, n.instance, db->realm());
  if (std::strcmp(n.name, kTgsName) == 0 &&
      std::strcmp(n.instance, db->realm()) == 0)
    return fail(who +
                ": the realm's own ticket-granting key cannot be "
                "deleted");
  DbStatus s = db->remove(n.name, n.instance);
  if (s == DbStatus::not_found) return fail(who + ": unknown principal");
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  std::printf("Principal %s deleted\n", who.c_str());
  return kExitOk;
}

// krbtgt.<other> holds the key both realms share, so that each side's KDC
// opens the other's cross-realm tickets. By default it is a random key,
// written to a 0600 file that the other realm imports with --key-file; from
// a password (both sides give the same one) only when it is long, since the
// key guards every principal of the other realm.
struct TrustArgs {
  std::string other;
  std::string key_file;  // import this file
  std::string output;    // write the new random key here
  bool password = false;
  bool password_stdin = false;
};

int cmd_trust(Options &o, const TrustArgs &a) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  const std::string &other = a.other;
  if (!kdc::valid_realm(other.c_str()) || other.size() > NAME_SZ - 1)
    return fail(other + ": not a realm name");
  if (other == db->realm())
    return fail(other + ": a realm does not need to trust itself");
  const std::string who = principal_text(kTgsName, other.c_str(), db->realm());
  kdc::Principal p;
  std::memcpy(p.name, kTgsName, sizeof kTgsName);
  std::memcpy(p.instance, other.c_str(), other.size() + 1);
  const bool from_password = a.password || a.password_stdin;
  const bool imported = !a.key_file.empty();
  std::string error;
  TrustKey made;
  std::string output = a.output;
  if (imported) {
    if (!read_trust_key(a.key_file, ::geteuid(), made, error))
      return fail(error);
    if (other != made.maker || std::strcmp(made.importer, db->realm()) != 0)
      return fail(a.key_file + ": a key of realm " + made.maker +
                  " for realm " + made.importer + ", not of " + other +
                  " for " + db->realm());
    std::memcpy(p.key, made.key, sizeof p.key);
    p.kvno = made.kvno;
  } else if (from_password) {
    Password pw;
    if (!read_password("Password shared with realm " + other + ": ",
                       a.password_stdin, pw, error, "Verify password: "))
      return fail(error);
    const std::string refusal =
        kdc::password_refusal(pw.c_str(), p.name, p.instance, nullptr,
                              {kdc::kMinTrustPasswordLength});
    if (!refusal.empty()) return fail(who + ": " + refusal);
    kdc::key_from_password(pw.c_str(), p.key);
  } else {
    if (output.empty())
      output = std::string("trust-") + db->realm() + "-" + other + ".key";
    // Refused before the database changes: a key file is never overwritten.
    struct stat st;
    if (::lstat(output.c_str(), &st) == 0)
      return fail(output +
                  ": already exists; a key file is never "
                  "overwritten");
    if (kdc::random_key(p.key) != DbStatus::ok)
      return fail("the random source failed");
  }

  kdc::Principal existing;
  DbStatus s = db->get(p.name, p.instance, existing);
  if (s == DbStatus::ok && imported)
    s = db->change(p);  // the maker's key version too
  else if (s == DbStatus::ok)
    s = db->change_key(p.name, p.instance, p.key);
  else if (s == DbStatus::not_found)
    s = db->add(p);
  if (s == DbStatus::ok) s = db->get(p.name, p.instance, existing);
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  std::printf("Realm %s trusts realm %s (key of %s set, version %u)\n",
              db->realm(), other.c_str(), who.c_str(),
              static_cast<unsigned>(existing.kvno));
  if (imported || from_password) return kExitOk;

  std::memcpy(made.maker, db->realm(), std::strlen(db->realm()) + 1);
  std::memcpy(made.importer, other.c_str(), other.size() + 1);
  made.kvno = existing.kvno;
  std::memcpy(made.key, existing.key, sizeof made.key);
  if (!write_trust_key(output, made, error))
    return fail(error + "; run trust again for a new key");
  std::printf(
      "The key is in %s (mode 0600). Give it to the administrator of %s "
      "over a safe channel, who runs\n  parley_admin -r %s trust %s "
      "--key-file %s\nthen delete it.\n",
      output.c_str(), other.c_str(), other.c_str(), db->realm(),
      output.c_str());
  return kExitOk;
}

// The key of principal `name` as a key table record, refused when null.
// -1 to go on, else the exit status.
int srvtab_record_of(Options &o, const std::string &name,
                     krb::SrvtabRecord &rec, std::string &who) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  PrincipalName n;
  std::string error;
  if (!principal_arg(name, *db, n, error)) return fail(error);
  who = principal_text(n.name, n.instance, db->realm());
  kdc::Principal p;
  DbStatus s = db->get(n.name, n.instance, p);
  if (s == DbStatus::not_found) return fail(who + ": unknown principal");
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  static const des_cblock kNull = {};
  if (std::memcmp(p.key, kNull, 8) == 0)
    return fail(who + ": principal has a null key");
  if (!plat::copy_bounded(rec.service, p.name) ||
      !plat::copy_bounded(rec.instance, p.instance) ||
      !plat::copy_bounded(rec.realm, db->realm()))
    return fail(who + ": name too long for a key table");
  rec.kvno = p.kvno;
  std::memcpy(rec.key, p.key, sizeof rec.key);
  return -1;
}

// Opens the key table for appending. A new table is created 0600 without
// following a link; an existing one must be the user's own regular file
// that nobody else can read. -1 to go on, else the exit status.
int open_key_table(const std::string &file, plat::Fd &fd) {
  fd.reset(plat::open_retry(
      file.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) return -1;
  if (errno != EEXIST) return fail(file + ": " + std::strerror(errno));
  switch (plat::open_secret_file(file.c_str(), O_WRONLY | O_APPEND,
                                 {::geteuid(), false, 077}, fd)) {
    case plat::SecretFile::ok:
      return -1;
    case plat::SecretFile::not_owner:
      return fail(file + ": key table not yours; left alone");
    case plat::SecretFile::link:
    case plat::SecretFile::not_regular:
      return fail(file + ": not a regular file; left alone");
    case plat::SecretFile::open_to_others:
      // A key is never written where others can read it.
      return fail(file +
                  ": key table can be read or written by others; "
                  "chmod 600 it first");
    case plat::SecretFile::missing:
    case plat::SecretFile::error:
      break;
  }
  return fail(file + ": " + std::strerror(errno));
}

// Appends the principal's record (service, instance, realm with their NULs,
// key version, key) to the key table, whole or not at all.
int cmd_srvtab(Options &o, const std::string &name, std::string file) {
  krb::SrvtabRecord rec;
  krb::WipeOnExit wipe_rec(rec);
  std::string who;
  if (int rc = srvtab_record_of(o, name, rec, who); rc >= 0) return rc;
  if (file.empty()) {
    const char *def = res_path("/etc/srvtab", "ETC");
    if (!def) return fail("the key table path is too long (shorten ETC)");
    file = def;
  }
  unsigned char record[krb::kSrvtabRecordMax];
  krb::WipeOnExit wipe_record(record);
  const std::size_t len = krb::build_srvtab_record(rec, record, sizeof record);
  if (len == 0) return fail(who + ": name too long for a key table");

  plat::Fd fd;
  if (int rc = open_key_table(file, fd); rc >= 0) return rc;
  const bool wrote =
      plat::append_record(fd.get(), record, len) == plat::Append::ok;
  if (fd.close() != 0 || !wrote)
    return fail(file + ": cannot write the key table");
  std::printf("Key of %s (version %u) written to %s\n", who.c_str(),
              static_cast<unsigned>(rec.kvno), file.c_str());
  return kExitOk;
}

// A snapshot of the whole database, keys still sealed, in a 0600 file.
int cmd_dump(Options &o, const std::string &file) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  DbStatus s = db->dump_to(file);
  if (s != DbStatus::ok) return fail(db_failure(s, db->error()));
  std::printf("Realm %s dumped to %s\n", db->realm(), file.c_str());
  return kExitOk;
}

// Loads a dump into a new or empty database; the stash must be the one of
// the dump's realm.
int cmd_load(Options &o, const std::string &file) {
  std::string error;
  if (!complete_paths(o, error)) return fail(error);
  std::string detail;
  DbStatus s = Database::load_from(file, o.database, o.stash, &detail);
  if (s != DbStatus::ok) return fail(db_failure(s, detail));
  std::printf("%s loaded into %s\n", file.c_str(),
              kdc::location_text(o.database).c_str());
  return kExitOk;
}

int cmd_change_master_key(Options &o) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  DbStatus s = db->change_master_key(o.stash);
  if (s != DbStatus::ok) return fail(db_failure(s, db->error()));
  std::printf(
      "Master key of realm %s changed and %s written. Copy it to every "
      "machine whose parley_kdc serves this database, then restart them or "
      "send them SIGHUP.\n",
      db->realm(), o.stash.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "parley_admin: creates a realm and keeps its principal database.\n"
      "Principals are name[.instance]; passwords are read from the terminal\n"
      "without echo (twice), or from standard input with --password-stdin.\n"
      "Keys are never shown."};
  app.set_version_flag("--version",
                       std::string("parley_admin ") + PARLEY_VERSION_STRING);
  app.require_subcommand(1);
  app.footer(
      "Each command has its own --help (parley_admin add --help).\n"
      "krb.cnf and srvtab are read from the directory named by ETC, else "
      "/etc.\n"
      "Exit status: 0 done, 1 failed (one line on standard error), 2 wrong "
      "command line.");
  Options o;
  app.add_option("-r,--realm", o.realm,
                 "Realm (default: the local realm of krb.cnf)");
  app.add_option("-d,--database", o.database,
                 std::string("Principal database: an SQLite file (default: ") +
                     kStateDir +
                     "/<realm>.db), or a PostgreSQL URI (postgresql://...) or "
                     "connection string (host=... dbname=...)");
  app.add_option("-s,--stash", o.stash,
                 std::string("Master key stash (default: ") + kStateDir +
                     "/<realm>.stash)");

  std::string realm_arg;
  auto *create = app.add_subcommand(
      "create-realm",
      "Create the database and master key stash of a new realm, with "
      "krbtgt.<realm> under a random key");
  create->add_option("realm", realm_arg, "Name of the new realm")->required();

  PrincipalArgs add_args;
  auto *add = app.add_subcommand("add", "Add a principal");
  add->add_option("principal", add_args.name, "name[.instance]")->required();
  add->add_flag("--random-key", add_args.random_key,
                "A random key instead of a password (for services)");
  add->add_flag("--password-stdin", add_args.password_stdin,
                "Read the password from the first line of standard input");
  add->add_option("--max-life", add_args.max_life,
                  "Longest ticket, in 5-minute units (default 255)")
      ->check(CLI::Range(1, 255));
  add->add_option("--expires", add_args.expires,
                  "Expiry date of the principal: YYYY-MM-DD or never");
  add->add_flag("--service", add_args.service,
                "May be a service although its key comes from a password "
                "(random keys always may)");
  add->add_option("--min-password-length", add_args.min_password_length,
                  "Fewest characters a password may have (default 8)")
      ->check(CLI::Range(1, static_cast<int>(Password::kMax)));

  PrincipalArgs change_args;
  auto *change = app.add_subcommand(
      "change",
      "Change a principal: a new key (password, or --random-key), and/or "
      "its attributes; with no option, asks for a new password");
  change->add_option("principal", change_args.name, "name[.instance]")
      ->required();
  change->add_flag("--random-key", change_args.random_key, "A new random key");
  change->add_flag("--new-password", change_args.new_password,
                   "A new password (asked even when attributes change too)");
  change->add_flag("--password-stdin", change_args.password_stdin,
                   "Read the password from the first line of standard input");
  change
      ->add_option("--max-life", change_args.max_life,
                   "Longest ticket, in 5-minute units")
      ->check(CLI::Range(1, 255));
  change->add_option("--expires", change_args.expires,
                     "Expiry date: YYYY-MM-DD or never");
  change->add_flag("--service", change_args.service,
                   "May be a service although its key comes from a password");
  change->add_flag("--no-service", change_args.no_service,
                   "May not be a service (for a user's principal)");
  change
      ->add_option("--min-password-length", change_args.min_password_length,
                   "Fewest characters a password may have (default 8)")
      ->check(CLI::Range(1, static_cast<int>(Password::kMax)));

  auto *list = app.add_subcommand("list", "List the principals (no keys)");

  std::string delete_name;
  auto *del = app.add_subcommand("delete", "Delete a principal");
  del->add_option("principal", delete_name, "name[.instance]")->required();

  TrustArgs trust_args;
  auto *trust = app.add_subcommand(
      "trust",
      "Trust another realm: sets krbtgt.<other realm> to a new random key, "
      "written to a file (0600) that the other realm imports with "
      "--key-file");
  trust->add_option("other-realm", trust_args.other, "The other realm")
      ->required();
  auto *key_file = trust->add_option(
      "--key-file", trust_args.key_file,
      "Import the key the other realm's trust wrote to this file");
  auto *output = trust->add_option(
      "-o,--output", trust_args.output,
      "Write the new key to this file (default: "
      "trust-<realm>-<other realm>.key here); never overwritten");
  auto *trust_password = trust->add_flag(
      "--password", trust_args.password,
      "A key from a password of at least 20 characters that both "
      "administrators give, instead of a random key");
  auto *trust_stdin = trust->add_flag(
      "--password-stdin", trust_args.password_stdin,
      "As --password, read from the first line of standard input");
  key_file->excludes(output)->excludes(trust_password)->excludes(trust_stdin);
  output->excludes(trust_password)->excludes(trust_stdin);

  std::string srvtab_name, srvtab_file;
  auto *srvtab = app.add_subcommand(
      "srvtab",
      "Append a principal's key to a service key table (created 0600)");
  srvtab->add_option("principal", srvtab_name, "name[.instance]")->required();
  srvtab->add_option("-f,--file", srvtab_file,
                     "Key table (default: srvtab in the directory named by "
                     "ETC, else /etc/srvtab)");

  std::string dump_file;
  auto *dump = app.add_subcommand(
      "dump",
      "Write every principal, keys still sealed under the master key, to a "
      "0600 file (a consistent snapshot)");
  dump->add_option("file", dump_file, "Dump file (replaced whole)")->required();

  std::string load_file;
  auto *load = app.add_subcommand(
      "load",
      "Load a dump into a new or empty database (either backend) in one "
      "transaction; --stash names the stash of the dump's realm");
  load->add_option("file", load_file, "Dump file")->required();

  auto *change_master = app.add_subcommand(
      "change-master-key",
      "Re-seal every key under a new random master key and rewrite the "
      "stash");

  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;
  krb_debug = 0;

  if (add_args.random_key && add_args.password_stdin) {
    std::fprintf(stderr,
                 "parley_admin: --random-key and --password-stdin "
                 "exclude each other\n");
    return kExitMisuse;
  }
  if (change_args.service && change_args.no_service) {
    std::fprintf(stderr,
                 "parley_admin: --service and --no-service exclude each "
                 "other\n");
    return kExitMisuse;
  }
  if (change_args.random_key && change_args.new_password) {
    std::fprintf(stderr,
                 "parley_admin: --random-key and --new-password "
                 "exclude each other\n");
    return kExitMisuse;
  }
  if (*create) return cmd_create(o, realm_arg);
  if (*add) return cmd_add(o, add_args);
  if (*change) return cmd_change(o, change_args);
  if (*list) return cmd_list(o);
  if (*del) return cmd_delete(o, delete_name);
  if (*trust) return cmd_trust(o, trust_args);
  if (*srvtab) return cmd_srvtab(o, srvtab_name, srvtab_file);
  if (*dump) return cmd_dump(o, dump_file);
  if (*load) return cmd_load(o, load_file);
  if (*change_master) return cmd_change_master_key(o);
  return kExitMisuse;
}
