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

#include "admin_check.h"
#include "admin_client.h"
#include "admin_principals.h"
#include "admin_srvtab.h"
#include "config.h"
#include "constants.h"
#include "database.h"
#include "krb.h"
#include "operations.h"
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
using namespace parley::cli;
using kdc::Database;
using kdc::DbStatus;

using krb::kStateDir;
using krb::kTgsName;

struct Options {
  std::string realm, database, stash;
  std::string database_file;  // --database-file: the location is in it
  // --remote: parley_admind serves the subcommand.
  bool remote = false;
  std::string server;  // HOST[:PORT]; empty: the realm's rule in krb.cnf
  std::string principal;
  bool admin_password_stdin = false;
};

int fail(const std::string &message) {
  return admin_fail(message);
}

std::string db_failure(DbStatus s, const std::string &detail) {
  std::string m = kdc::db_status_text(s);
  if (!detail.empty()) m += " (" + detail + ")";
  if (s == DbStatus::no_file)
    m += "; create the realm first with parley_admin create-realm" +
         krb::missing_config_note();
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
    return fail(kdc::location_text(o.database) + " holds realm " + db->realm() +
                ", not " + o.realm);
  return -1;
}

// ---- Commands ---------------------------------------------------------------

// Empty when `realm` is short enough for the ticket file to read back the
// tickets that name it, else the refusal.
std::string realm_too_long(const std::string &realm) {
  if (krb::fits_ticket_file(realm.c_str())) return {};
  return realm + ": a realm name has at most " +
         std::to_string(krb::kMaxNameText) +
         " characters (what a ticket file holds)";
}

int cmd_create(Options &o, const std::string &realm) {
  if (const std::string e = realm_too_long(realm); !e.empty()) return fail(e);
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
  std::strcpy(admin.name, krb::kAdminService);
  std::strcpy(admin.instance, krb::kAdminInstance);
  s = kdc::random_key(admin.key);
  if (s == DbStatus::ok) s = db->add(admin);
  if (s != DbStatus::ok)
    return fail("parley_admin.kerberos: " + db_failure(s, db->error()));
  std::printf("Realm %s created: database %s, master key stash %s\n",
              o.realm.c_str(), kdc::location_text(o.database).c_str(),
              o.stash.c_str());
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
  // Both realms are named in the cross-realm tickets, so both must fit.
  for (const std::string &realm : {other, std::string(db->realm())})
    if (const std::string e = realm_too_long(realm); !e.empty()) return fail(e);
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

// The subcommand's operations: the database here, or parley_admind with
// --remote. Fills `ops` (and what it lives on); -1 to go on, else the exit
// status.
struct Served {
  std::unique_ptr<Database> db;
  admind::AdminTicket ticket;
  admind::AdminConnection conn;
  std::unique_ptr<admind::AdminOps> ops;
};

int serve_locally(Options &o, std::size_t min_password_length, Served &s) {
  if (int rc = open_db(o, s.db); rc >= 0) return rc;
  s.ops = std::make_unique<admind::Operations>(
      *s.db, kdc::PasswordRules{min_password_length});
  return -1;
}

int serve_remotely(const Options &o, std::size_t min_password_length,
                   Served &s) {
  PrincipalName admin;
  std::string error;
  if (!parse_principal(o.principal, admin, error))
    return fail(o.principal + ": " + error);
  if (!admin.realm[0]) {
    if (!o.realm.empty() && o.realm.size() < NAME_SZ)
      std::memcpy(admin.realm, o.realm.c_str(), o.realm.size() + 1);
    else if (krb_get_lrealm(admin.realm, 1) != KRB_OK)
      return fail("no local realm in krb.cnf; give --realm");
  }
  const std::string who =
      principal_text(admin.name, admin.instance, admin.realm);
  admind::ServerAddress where;
  admind::ClientResult r =
      admind::find_admin_server(admin.realm, o.server, where);
  if (!r.ok()) return fail(r.reason);
  Password pw;
  if (!read_password("Password for " + who + ": ", o.admin_password_stdin, pw,
                     error))
    return fail(error);
  r = admind::get_admin_ticket(admin.name, admin.instance, admin.realm,
                               pw.c_str(), s.ticket);
  if (r.error == admind::ClientError::wrong_password)
    return fail(who + ": wrong password");
  if (r.ok()) r = s.conn.open(where);
  if (r.ok()) r = s.conn.authenticate(s.ticket);
  if (!r.ok()) return fail(r.reason);
  s.ops = std::make_unique<admind::RemoteOps>(
      s.conn, admin.realm, kdc::PasswordRules{min_password_length});
  return -1;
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

int cmd_change_master_key(Options &o, Database::MasterKeyStep step) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  std::string note;
  DbStatus s = db->change_master_key(o.stash, step, &note);
  if (s != DbStatus::ok) return fail(db_failure(s, db->error()));
  std::printf("%s\n", note.c_str());
  return kExitOk;
}

// ---- The subcommand table --------------------------------------------------

// What the subcommands take; each binds only its own part. add and change
// share `principal`: one of them runs.
struct Args {
  std::string realm;  // create-realm
  PrincipalArgs principal;
  bool list_json = false;
  std::string show_name;
  std::string delete_name;
  bool delete_force = false;
  TrustArgs trust;
  std::string srvtab_name, srvtab_file, srvtab_delete_what;
  std::vector<std::string> srvtab_list_file, srvtab_prune_file;
  CLI::Option *srvtab_list = nullptr, *srvtab_prune = nullptr,
              *srvtab_delete = nullptr;
  std::string dump_file, load_file;
  bool master_add = false, master_reseal = false, master_drop = false;
  std::vector<std::string> check_srvtabs;
};

// Where a subcommand's work is done.
enum class Serves {
  itself,          // needs no database (a --remote is not looked at)
  here,            // the database here only: refused with --remote
  here_or_remote,  // over AdminOps: the database here, or parley_admind
};

struct Subcommand {
  const char *name;
  const char *help;
  Serves serves;
  // Adds the subcommand's own arguments and options.
  void (*setup)(CLI::App &sub, Args &a);
  // A usage error the options' own checks cannot express, or nullptr.
  const char *(*misuse)(const Args &a);
  // Work done without AdminOps: the exit status, or -1 to go on to
  // `with_ops` (here_or_remote only). nullptr: none.
  int (*alone)(Options &o, Args &a);
  // Work over the principal operations (here_or_remote only).
  int (*with_ops)(admind::AdminOps &ops, Args &a);
};

void setup_create(CLI::App &c, Args &a) {
  c.add_option("realm", a.realm, "Name of the new realm")->required();
}

// The options add and change have in common.
void setup_key_options(CLI::App &c, PrincipalArgs &p) {
  c.add_option("principal", p.name, "name[.instance]")->required();
  c.add_flag("--password-stdin", p.password_stdin,
             "Read the password from the first line of standard input");
}
void setup_min_password(CLI::App &c, PrincipalArgs &p) {
  c.add_option("--min-password-length", p.min_password_length,
               "Fewest characters a password may have (default 8)")
      ->check(CLI::Range(1, static_cast<int>(Password::kMax)));
}

void setup_add(CLI::App &c, Args &a) {
  PrincipalArgs &p = a.principal;
  setup_key_options(c, p);
  c.add_flag("--random-key", p.random_key,
             "A random key instead of a password (for services)");
  c.add_option("--max-life", p.max_life,
               "Longest ticket, in 5-minute units (default 255)")
      ->check(CLI::Range(1, 255));
  c.add_option("--expires", p.expires,
               "Expiry date of the principal: YYYY-MM-DD or never");
  c.add_flag("--service", p.service,
             "May be a service although its key comes from a password "
             "(random keys always may)");
  setup_min_password(c, p);
}
const char *misuse_add(const Args &a) {
  return a.principal.random_key && a.principal.password_stdin
             ? "--random-key and --password-stdin exclude each other"
             : nullptr;
}

void setup_change(CLI::App &c, Args &a) {
  PrincipalArgs &p = a.principal;
  setup_key_options(c, p);
  c.add_flag("--random-key", p.random_key, "A new random key");
  c.add_flag("--new-password", p.new_password,
             "A new password (asked even when attributes change too)");
  c.add_option("--max-life", p.max_life, "Longest ticket, in 5-minute units")
      ->check(CLI::Range(1, 255));
  c.add_option("--expires", p.expires, "Expiry date: YYYY-MM-DD or never");
  c.add_flag("--service", p.service,
             "May be a service although its key comes from a password");
  c.add_flag("--no-service", p.no_service,
             "May not be a service (for a user's principal)");
  setup_min_password(c, p);
}
const char *misuse_change(const Args &a) {
  if (a.principal.service && a.principal.no_service)
    return "--service and --no-service exclude each other";
  if (a.principal.random_key && a.principal.new_password)
    return "--random-key and --new-password exclude each other";
  return nullptr;
}

void setup_list(CLI::App &c, Args &a) {
  c.add_flag("--json", a.list_json, "As one JSON object");
}
void setup_show(CLI::App &c, Args &a) {
  c.add_option("principal", a.show_name, "name[.instance]")->required();
}
void setup_delete(CLI::App &c, Args &a) {
  c.add_option("principal", a.delete_name, "name[.instance]")->required();
  c.add_flag("-f,--force", a.delete_force,
             "Do not ask for confirmation (asked only at a terminal)");
}

void setup_trust(CLI::App &c, Args &a) {
  TrustArgs &t = a.trust;
  c.add_option("other-realm", t.other, "The other realm")->required();
  auto *key_file = c.add_option(
      "--key-file", t.key_file,
      "Import the key the other realm's trust wrote to this file");
  auto *output = c.add_option(
      "-o,--output", t.output,
      "Write the new key to this file (default: "
      "trust-<realm>-<other realm>.key here); never overwritten");
  auto *password = c.add_flag(
      "--password", t.password,
      "A key from a password of at least 20 characters that both "
      "administrators give, instead of a random key");
  auto *password_stdin =
      c.add_flag("--password-stdin", t.password_stdin,
                 "As --password, read from the first line of standard input");
  key_file->excludes(output)->excludes(password)->excludes(password_stdin);
  output->excludes(password)->excludes(password_stdin);
}

void setup_srvtab(CLI::App &c, Args &a) {
  auto *principal = c.add_option("principal", a.srvtab_name, "name[.instance]");
  c.add_option("-f,--file", a.srvtab_file,
               "Key table (default: srvtab in the directory named by "
               "ETC, else /etc/srvtab)");
  a.srvtab_list = c.add_option("--list", a.srvtab_list_file,
                               "Show each principal and key version in the "
                               "table (FILE, or --file, or the default); "
                               "never a key")
                      ->expected(0, 1);
  a.srvtab_prune = c.add_option("--prune", a.srvtab_prune_file,
                                "Keep only the newest key of each principal, "
                                "in one atomic rewrite")
                       ->expected(0, 1);
  a.srvtab_delete = c.add_option(
      "--delete", a.srvtab_delete_what,
      "Remove the keys of name[.instance][@realm][:kvno] (all versions "
      "without :kvno)");
  a.srvtab_list->excludes(a.srvtab_prune)
      ->excludes(a.srvtab_delete)
      ->excludes(principal);
  a.srvtab_prune->excludes(a.srvtab_delete)->excludes(principal);
  a.srvtab_delete->excludes(principal);
}
// The key table's own forms need no database, here or remote.
int srvtab_alone(Options &, Args &a) {
  // --list FILE and --prune FILE name the table themselves.
  auto table = [&](const std::vector<std::string> &given) {
    return given.empty() || given[0].empty() ? a.srvtab_file : given[0];
  };
  if (*a.srvtab_list) return srvtab_list(table(a.srvtab_list_file));
  if (*a.srvtab_prune) return srvtab_prune(table(a.srvtab_prune_file));
  if (*a.srvtab_delete) return srvtab_delete(a.srvtab_file, a.srvtab_delete_what);
  if (a.srvtab_name.empty()) {
    std::fprintf(stderr,
                 "parley_admin: srvtab: name the principal, or give "
                 "--list, --prune or --delete\n");
    return kExitMisuse;
  }
  return -1;
}

void setup_dump(CLI::App &c, Args &a) {
  c.add_option("file", a.dump_file, "Dump file (replaced whole)")->required();
}
void setup_load(CLI::App &c, Args &a) {
  c.add_option("file", a.load_file, "Dump file")->required();
}

void setup_change_master_key(CLI::App &c, Args &a) {
  auto *add = c.add_flag(
      "--add-key", a.master_add,
      "Step 1: add a new master key to the stash beside the current one "
      "(the database is not changed); copy the stash to every KDC machine");
  auto *reseal = c.add_flag(
      "--reseal", a.master_reseal,
      "Step 2: re-seal every key under the stash's new master key");
  auto *drop = c.add_flag(
      "--drop-old-key", a.master_drop,
      "Step 3: keep only the current master key in the stash");
  add->excludes(reseal)->excludes(drop);
  reseal->excludes(drop);
}
int run_change_master_key(Options &o, Args &a) {
  using Step = Database::MasterKeyStep;
  return cmd_change_master_key(o, a.master_add      ? Step::add
                                  : a.master_reseal ? Step::reseal
                                  : a.master_drop   ? Step::drop_old
                                                    : Step::all);
}

void setup_check(CLI::App &c, Args &a) {
  c.add_option("--srvtab", a.check_srvtabs,
               "A key table to check (again for more; default: the "
               "default table when it exists)");
}
int run_check(Options &o, Args &a) {
  CheckArgs c;
  c.srvtabs = a.check_srvtabs;
  // The database is compared with when it is at hand.
  std::string ignored;
  if (complete_paths(o, ignored)) {
    c.database = o.database;
    c.stash = o.stash;
  }
  return cmd_check(c);
}

const Subcommand kSubcommands[] = {
    {"create-realm",
     "Create the database and master key stash of a new realm, with "
     "krbtgt.<realm> under a random key",
     Serves::here, setup_create, nullptr,
     [](Options &o, Args &a) { return cmd_create(o, a.realm); }, nullptr},
    {"add", "Add a principal", Serves::here_or_remote, setup_add, misuse_add,
     nullptr,
     [](admind::AdminOps &ops, Args &a) { return cmd_add(ops, a.principal); }},
    {"change",
     "Change a principal: a new key (password, or --random-key), and/or "
     "its attributes; with no option, asks for a new password",
     Serves::here_or_remote, setup_change, misuse_change, nullptr,
     [](admind::AdminOps &ops, Args &a) {
       return cmd_change(ops, a.principal);
     }},
    {"list", "List the principals (no keys)", Serves::here_or_remote,
     setup_list, nullptr, nullptr,
     [](admind::AdminOps &ops, Args &a) { return cmd_list(ops, a.list_json); }},
    {"show", "Show one principal's attributes (no key)",
     Serves::here_or_remote, setup_show, nullptr, nullptr,
     [](admind::AdminOps &ops, Args &a) { return cmd_show(ops, a.show_name); }},
    {"delete", "Delete a principal", Serves::here_or_remote, setup_delete,
     nullptr, nullptr,
     [](admind::AdminOps &ops, Args &a) {
       return cmd_delete(ops, a.delete_name,
                         !a.delete_force && ::isatty(STDIN_FILENO) == 1);
     }},
    {"trust",
     "Trust another realm: sets krbtgt.<other realm> to a new random key, "
     "written to a file (0600) that the other realm imports with "
     "--key-file",
     Serves::here, setup_trust, nullptr,
     [](Options &o, Args &a) { return cmd_trust(o, a.trust); }, nullptr},
    {"srvtab",
     "Append a principal's key to a service key table (created 0600); or "
     "list, prune or delete the keys in one",
     Serves::here_or_remote, setup_srvtab, nullptr, srvtab_alone,
     [](admind::AdminOps &ops, Args &a) {
       return cmd_srvtab(ops, a.srvtab_name, a.srvtab_file);
     }},
    {"dump",
     "Write every principal, keys still sealed under the master key, to a "
     "0600 file (a consistent snapshot)",
     Serves::here, setup_dump, nullptr,
     [](Options &o, Args &a) { return cmd_dump(o, a.dump_file); }, nullptr},
    {"load",
     "Load a dump into a new or empty database (either backend) in one "
     "transaction; --stash names the stash of the dump's realm",
     Serves::here, setup_load, nullptr,
     [](Options &o, Args &a) { return cmd_load(o, a.load_file); }, nullptr},
    {"change-master-key",
     "Re-seal every key under a new random master key and rewrite the "
     "stash; or one step of that change, for KDCs on several machines: "
     "--add-key, copy the stash to each, --reseal, --drop-old-key",
     Serves::here, setup_change_master_key, nullptr, run_change_master_key,
     nullptr},
    {"check",
     "Check the configuration: krb.cnf (its path, the local realm, each "
     "KDC: resolves? answers?), the services, the key tables and their key "
     "versions against the database, the files' modes; one line per "
     "finding, exit status 1 on any problem",
     Serves::itself, setup_check, nullptr, run_check, nullptr},
};

// The options every subcommand takes. Returns --remote's option.
CLI::Option *setup_global_options(CLI::App &app, Options &o) {
  app.add_option("-r,--realm", o.realm,
                 "Realm (default: the local realm of krb.cnf)");
  app.add_option("-d,--database", o.database,
                 std::string("Principal database: an SQLite file (default: ") +
                     kStateDir +
                     "/<realm>.db), or a PostgreSQL URI (postgresql://...) or "
                     "connection string (host=... dbname=...), without a "
                     "password");
  app.add_option("--database-file", o.database_file,
                 "Read the database's location from the first line of this "
                 "file (yours, mode 0600), which may hold a password");
  app.add_option("-s,--stash", o.stash,
                 std::string("Master key stash (default: ") + kStateDir +
                     "/<realm>.stash)");
  auto *remote =
      app.add_option("--remote", o.server,
                     "Have parley_admind serve the subcommand (add, change, "
                     "list, show, delete, srvtab), at HOST[:PORT] or the "
                     "realm's admin server in krb.cnf")
          ->expected(0, 1);
  app.add_option("--principal", o.principal,
                 "With --remote: authenticate as this NAME.admin[@REALM]; "
                 "its password is asked once");
  app.add_flag("--admin-password-stdin", o.admin_password_stdin,
               "With --remote: read the password of --principal from the "
               "first line of standard input (before any other password)");
  return remote;
}

// Runs the chosen subcommand.
int run(const Subcommand &c, Options &o, Args &a) {
  if (c.misuse)
    if (const char *why = c.misuse(a)) {
      std::fprintf(stderr, "parley_admin: %s\n", why);
      return kExitMisuse;
    }
  if (c.serves == Serves::itself) return c.alone(o, a);
  if (o.remote) {
    if (c.serves == Serves::here) {
      std::fprintf(stderr,
                   "parley_admin: %s is not served remotely; run it where "
                   "the database is\n",
                   c.name);
      return kExitMisuse;
    }
    if (!o.database.empty() || !o.stash.empty() || o.principal.empty()) {
      std::fprintf(stderr,
                   "parley_admin: --remote takes --principal NAME.admin and "
                   "no --database or --stash\n");
      return kExitMisuse;
    }
  }
  if (c.alone)
    if (int rc = c.alone(o, a); rc >= 0 || c.serves == Serves::here)
      return rc;
  Served served;
  const std::size_t min_length = a.principal.min_password_length;
  if (int rc = o.remote ? serve_remotely(o, min_length, served)
                        : serve_locally(o, min_length, served);
      rc >= 0)
    return rc;
  return c.with_ops(*served.ops, a);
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
  // The global options may come after the subcommand too.
  app.fallthrough();
  app.footer(
      "Each command has its own --help (parley_admin add --help).\n"
      "krb.cnf and srvtab are read from the directory named by ETC, else "
      "/etc.\n"
      "Exit status: 0 done, 1 failed (one line on standard error), 2 wrong "
      "command line.");
  Options o;
  CLI::Option *remote = setup_global_options(app, o);
  Args args;
  std::vector<std::pair<const Subcommand *, CLI::App *>> subs;
  for (const Subcommand &c : kSubcommands) {
    CLI::App *sub = app.add_subcommand(c.name, c.help);
    c.setup(*sub, args);
    subs.emplace_back(&c, sub);
  }

  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;
  krb_debug = 0;
  if (int rc = kdc::take_database_location(o.database, o.database_file,
                                           "parley_admin");
      rc >= 0)
    return rc;
  o.remote = remote->count() > 0;
  for (const auto &[c, sub] : subs)
    if (*sub) return run(*c, o, args);
  return kExitMisuse;
}
