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
using kdc::Database;
using kdc::DbStatus;

using krb::kStateDir;
using krb::kTgsName;

struct Options {
  std::string realm, database, stash;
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
  bool list_json = false;
  list->add_flag("--json", list_json, "As one JSON object");

  std::string show_name;
  auto *show =
      app.add_subcommand("show", "Show one principal's attributes (no key)");
  show->add_option("principal", show_name, "name[.instance]")->required();

  std::string delete_name;
  auto *del = app.add_subcommand("delete", "Delete a principal");
  del->add_option("principal", delete_name, "name[.instance]")->required();
  bool delete_force = false;
  del->add_flag("-f,--force", delete_force,
                "Do not ask for confirmation (asked only at a terminal)");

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

  std::string srvtab_name, srvtab_file, srvtab_delete_what;
  std::vector<std::string> srvtab_list_file, srvtab_prune_file;
  auto *srvtab = app.add_subcommand(
      "srvtab",
      "Append a principal's key to a service key table (created 0600); or "
      "list, prune or delete the keys in one");
  auto *srvtab_principal =
      srvtab->add_option("principal", srvtab_name, "name[.instance]");
  srvtab->add_option("-f,--file", srvtab_file,
                     "Key table (default: srvtab in the directory named by "
                     "ETC, else /etc/srvtab)");
  auto *srvtab_list_opt =
      srvtab
          ->add_option("--list", srvtab_list_file,
                       "Show each principal and key version in the table "
                       "(FILE, or --file, or the default); never a key")
          ->expected(0, 1);
  auto *srvtab_prune_opt =
      srvtab
          ->add_option("--prune", srvtab_prune_file,
                       "Keep only the newest key of each principal, in one "
                       "atomic rewrite")
          ->expected(0, 1);
  auto *srvtab_delete_opt = srvtab->add_option(
      "--delete", srvtab_delete_what,
      "Remove the keys of name[.instance][@realm][:kvno] (all versions "
      "without :kvno)");
  srvtab_list_opt->excludes(srvtab_prune_opt)
      ->excludes(srvtab_delete_opt)
      ->excludes(srvtab_principal);
  srvtab_prune_opt->excludes(srvtab_delete_opt)->excludes(srvtab_principal);
  srvtab_delete_opt->excludes(srvtab_principal);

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
      "stash; or one step of that change, for KDCs on several machines: "
      "--add-key, copy the stash to each, --reseal, --drop-old-key");
  bool master_add = false, master_reseal = false, master_drop = false;
  auto *master_add_opt = change_master->add_flag(
      "--add-key", master_add,
      "Step 1: add a new master key to the stash beside the current one "
      "(the database is not changed); copy the stash to every KDC machine");
  auto *master_reseal_opt = change_master->add_flag(
      "--reseal", master_reseal,
      "Step 2: re-seal every key under the stash's new master key");
  auto *master_drop_opt = change_master->add_flag(
      "--drop-old-key", master_drop,
      "Step 3: keep only the current master key in the stash");
  master_add_opt->excludes(master_reseal_opt)->excludes(master_drop_opt);
  master_reseal_opt->excludes(master_drop_opt);

  std::vector<std::string> check_srvtabs;
  auto *check = app.add_subcommand(
      "check",
      "Check the configuration: krb.cnf (its path, the local realm, each "
      "KDC: resolves? answers?), the services, the key tables and their key "
      "versions against the database, the files' modes; one line per "
      "finding, exit status 1 on any problem");
  check->add_option("--srvtab", check_srvtabs,
                    "A key table to check (again for more; default: the "
                    "default table when it exists)");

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
  if (*check) {
    CheckArgs a;
    a.srvtabs = check_srvtabs;
    // The database is compared with when it is at hand.
    std::string ignored;
    if (complete_paths(o, ignored)) {
      a.database = o.database;
      a.stash = o.stash;
    }
    return cmd_check(a);
  }
  o.remote = remote->count() > 0;
  if (o.remote) {
    if (*create || *trust || *dump || *load || *change_master) {
      std::fprintf(stderr,
                   "parley_admin: %s is not served remotely; run it where "
                   "the database is\n",
                   *create  ? "create-realm"
                   : *trust ? "trust"
                   : *dump  ? "dump"
                   : *load  ? "load"
                            : "change-master-key");
      return kExitMisuse;
    }
    if (!o.database.empty() || !o.stash.empty() || o.principal.empty()) {
      std::fprintf(stderr,
                   "parley_admin: --remote takes --principal NAME.admin and "
                   "no --database or --stash\n");
      return kExitMisuse;
    }
  }
  if (*create) return cmd_create(o, realm_arg);
  if (*trust) return cmd_trust(o, trust_args);
  if (*dump) return cmd_dump(o, dump_file);
  if (*load) return cmd_load(o, load_file);
  if (*change_master)
    return cmd_change_master_key(
        o, master_add      ? Database::MasterKeyStep::add
           : master_reseal ? Database::MasterKeyStep::reseal
           : master_drop   ? Database::MasterKeyStep::drop_old
                           : Database::MasterKeyStep::all);
  // The key table's own commands need no database, here or remote.
  if (*srvtab) {
    // --list FILE and --prune FILE name the table themselves.
    auto table = [&](const std::vector<std::string> &given) {
      return given.empty() || given[0].empty() ? srvtab_file : given[0];
    };
    if (*srvtab_list_opt) return srvtab_list(table(srvtab_list_file));
    if (*srvtab_prune_opt) return srvtab_prune(table(srvtab_prune_file));
    if (*srvtab_delete_opt)
      return srvtab_delete(srvtab_file, srvtab_delete_what);
    if (srvtab_name.empty()) {
      std::fprintf(stderr,
                   "parley_admin: srvtab: name the principal, or give "
                   "--list, --prune or --delete\n");
      return kExitMisuse;
    }
  }

  const std::size_t min_length = *add      ? add_args.min_password_length
                                 : *change ? change_args.min_password_length
                                           : kdc::kMinPasswordLength;
  Served served;
  if (int rc = o.remote ? serve_remotely(o, min_length, served)
                        : serve_locally(o, min_length, served);
      rc >= 0)
    return rc;
  admind::AdminOps &ops = *served.ops;
  if (*add) return cmd_add(ops, add_args);
  if (*change) return cmd_change(ops, change_args);
  if (*list) return cmd_list(ops, list_json);
  if (*show) return cmd_show(ops, show_name);
  if (*del)
    return cmd_delete(ops, delete_name,
                      !delete_force && ::isatty(STDIN_FILENO) == 1);
  if (*srvtab) return cmd_srvtab(ops, srvtab_name, srvtab_file);
  return kExitMisuse;
}
