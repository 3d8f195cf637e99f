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
#include <sstream>
#include <string>
#include <vector>

#include "acl.h"
#include "admin_check.h"
#include "admin_client.h"
#include "admin_principals.h"
#include "admin_srvtab.h"
#include "config.h"
#include "constants.h"
#include "database.h"
#include "duration.h"
#include "krb.h"
#include "operations.h"
#include "parley_version.h"
#include "password.h"
#include "password_policy.h"
#include "platform.h"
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

// The instance of the realm's administrators (root.admin), as the ACL names
// them.
constexpr char kAdministratorInstance[] = "admin";
// Where create-realm --admin writes the ACL line unless told otherwise.
constexpr char kDefaultAclFile[] = "/etc/parley/admind.acl";
using krb::kTgsName;

struct Options {
  std::string realm, database, stash;
  std::string database_file;  // --database-file: the location is in it
  // --remote: parley_admind serves the subcommand.
  bool remote = false;
  std::string server;  // HOST[:PORT]; empty: the realm's rule in krb.cnf
  // Used by serve_remotely alone; main refuses --remote when it is empty.
  std::string principal;
  bool admin_password_stdin = false;
};

// Hands back an exit status, so a command can end with "return fail(...)". The status must not be
// negative: callers of open_db and of the serve functions take -1 to mean that all went well.
int fail(const std::string &message) {
  return admin_fail(message);
}

// Puts the detail, when there is one, in parentheses after the status text. Only a missing
// database gets the advice to create the realm, since for other failures a database is there.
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
    // An empty name is refused as well as a failed call: it would give paths such as kStateDir +
    // "/.db".
    if (krb_get_lrealm(lrealm, 1) != KRB_OK || !lrealm[0]) {
      error = "no local realm in krb.cnf; give --realm";
      return false;
    }
    o.realm = lrealm;
  }
  // Checked before the name becomes part of a file name below. An empty realm can get here only
  // when both paths were given, and then no path is built from it.
  if (!o.realm.empty() && !kdc::valid_realm(o.realm.c_str())) {
    error = o.realm + ": not a realm name";
    return false;
  }
  const std::string dir = kStateDir;
  // Each path is filled by itself. With --realm A.ORG and --stash /x/s, the database becomes
  // A.ORG.db in kStateDir while the stash stays /x/s.
  if (o.database.empty()) o.database = dir + "/" + o.realm + ".db";
  if (o.stash.empty()) o.stash = dir + "/" + o.realm + ".stash";
  return true;
}

// Returns -1 with `db` open, or the exit status after the message has been printed; hence the "rc
// >= 0" test in the callers. On success the paths in `o` are filled too, which
// cmd_change_master_key relies on.
int open_db(Options &o, std::unique_ptr<Database> &db) {
  std::string error;
  if (!complete_paths(o, error)) return fail(error);
  std::string detail;
  DbStatus s = Database::open(o.database, o.stash, db, &detail);
  if (s != DbStatus::ok) return fail(db_failure(s, detail));
  // Catches a path that belongs to another realm, whether o.realm came from --realm or from
  // krb.cnf. It stays empty when both paths were given without --realm, and then the realm the
  // database names is taken as it is.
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

// create-realm's first administrator: NAME.admin with a password, and the
// ACL line that gives it every right.
struct CreateArgs {
  std::string realm;
  std::string admin;  // NAME; empty: none
  std::string acl = kDefaultAclFile;
  bool password_stdin = false;
};

// Appends `line` to the ACL file at `path`, made 0644 when missing (the
// server's user reads it; only its owner may write it) and never reached
// through a link. False with a reason.
bool append_acl_line(const std::string &path, const std::string &line,
                     std::string &error) {
  plat::Fd fd(plat::open_retry(
      path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
      0644));
  if (!fd.valid()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // A last line without its newline would swallow the new one.
  std::string text = line;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
    text.insert(text.begin(), '\n');
  if (!plat::write_all(fd.get(), text.data(), text.size()) || fd.close() != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int cmd_create(Options &o, const CreateArgs &a) {
  const std::string &realm = a.realm;
  if (const std::string e = realm_too_long(realm); !e.empty()) return fail(e);
  o.realm = realm;
  // Everything about the administrator is settled before the realm is
  // made: a refused password or ACL file leaves nothing behind.
  Password admin_pw;
  const std::string admin_who =
      principal_text(a.admin.c_str(), kAdministratorInstance, realm.c_str());
  if (!a.admin.empty()) {
    if (!kdc::valid_name(a.admin.c_str()) || a.admin.size() > krb::kMaxNameText)
      return fail(a.admin + ": not a principal name (at most " +
                  std::to_string(krb::kMaxNameText) +
                  " characters, no '.' or '@')");
    if (::access(a.acl.c_str(), F_OK) == 0) {
      admind::Acl acl;
      std::string error;
      if (!admind::Acl::load(a.acl, acl, error)) return fail(error);
    }
    std::string error;
    if (!read_password("Password for " + admin_who + ": ", a.password_stdin,
                       admin_pw, error, "Verify password: "))
      return fail(error);
    const std::string refusal = kdc::password_refusal(
        admin_pw.c_str(), a.admin.c_str(), kAdministratorInstance);
    if (!refusal.empty()) return fail(admin_who + ": " + refusal);
  }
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
  if (a.admin.empty()) return kExitOk;

  kdc::Principal first;
  std::memcpy(first.name, a.admin.c_str(), a.admin.size() + 1);
  std::strcpy(first.instance, kAdministratorInstance);
  kdc::key_from_password(admin_pw.c_str(), first.key);
  first.attributes |= kdc::kAttrNotService;  // a person's key
  s = db->add(first);
  if (s != DbStatus::ok)
    return fail(admin_who + ": " + db_failure(s, db->error()) +
                "; add it with parley_admin add " + a.admin + "." +
                kAdministratorInstance);
  std::printf("Principal %s added\n", admin_who.c_str());
  const std::string line = a.admin + "." + kAdministratorInstance + " all\n";
  if (!append_acl_line(a.acl, line, error))
    return fail(error + "; give parley_admind an ACL file with the line \"" +
                line.substr(0, line.size() - 1) + "\"");
  std::printf(
      "ACL line \"%s\" added to %s; start parley_admind with --acl %s\n",
      line.substr(0, line.size() - 1).c_str(), a.acl.c_str(), a.acl.c_str());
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
  // Empty means a name that cmd_trust builds from both realms.
  std::string output;    // write the new random key here
  // Either this or password_stdin selects the password branch; password_stdin also decides where
  // the password is read from.
  bool password = false;
  bool password_stdin = false;
};

// The key comes from one of three sources: an imported file, a shared password or the random
// source. All three fill the same Principal, which is then stored, and the stored record is read
// back. Only a random key is written to a file at the end, because the other realm has no other
// way to get it. The checks that can refuse the request stand before the first change to the
// database.
int cmd_trust(Options &o, const TrustArgs &a) {
  std::unique_ptr<Database> db;
  if (int rc = open_db(o, db); rc >= 0) return rc;
  const std::string &other = a.other;
  // The size limit also guards the copies below: at most NAME_SZ - 1 characters plus the ending
  // null fill a field of NAME_SZ bytes exactly.
  if (!kdc::valid_realm(other.c_str()) || other.size() > NAME_SZ - 1)
    return fail(other + ": not a realm name");
  // Both realms are named in the cross-realm tickets, so both must fit.
  for (const std::string &realm : {other, std::string(db->realm())})
    if (const std::string e = realm_too_long(realm); !e.empty()) return fail(e);
  if (other == db->realm())
    return fail(other + ": a realm does not need to trust itself");
  const std::string who = principal_text(kTgsName, other.c_str(), db->realm());
  kdc::Principal p;
  // sizeof counts the ending null too, which holds only while kTgsName is an array; for a pointer
  // it would give the pointer's size.
  std::memcpy(p.name, kTgsName, sizeof kTgsName);
  std::memcpy(p.instance, other.c_str(), other.size() + 1);
  // Both flags may be given together. The parser refuses either one beside --key-file or --output,
  // so at most one of the branches below is asked for.
  const bool from_password = a.password || a.password_stdin;
  const bool imported = !a.key_file.empty();
  std::string error;
  TrustKey made;
  std::string output = a.output;
  if (imported) {
    if (!read_trust_key(a.key_file, ::geteuid(), made, error))
      return fail(error);
    // The file says who made the key and for whom, and both must fit. In realm B, "trust A" takes
    // a file made by A for B; a file that B itself made for A is refused, as is one A made for C.
    if (other != made.maker || std::strcmp(made.importer, db->realm()) != 0)
      return fail(a.key_file + ": a key of realm " + made.maker +
                  " for realm " + made.importer + ", not of " + other +
                  " for " + db->realm());
    std::memcpy(p.key, made.key, sizeof p.key);
    // The version travels with the key, so that both realms know the same key by the same number.
    // The other two branches leave the version to the database.
    p.kvno = made.kvno;
  } else if (from_password) {
    Password pw;
    if (!read_password("Password shared with realm " + other + ": ",
                       a.password_stdin, pw, error, "Verify password: "))
      return fail(error);
    // The minimum is the one for trust passwords, not the --min-password-length of add and change,
    // which this command does not have.
    const std::string refusal =
        kdc::password_refusal(pw.c_str(), p.name, p.instance, nullptr,
                              {kdc::kMinTrustPasswordLength});
    if (!refusal.empty()) return fail(who + ": " + refusal);
    // Neither realm's name goes into the derivation, so the same password gives both realms the
    // same key.
    kdc::key_from_password(pw.c_str(), p.key);
  } else {
    // For realm A.ORG trusting B.ORG this is trust-A.ORG-B.ORG.key in the current directory: the
    // maker first, then the importer.
    if (output.empty())
      output = std::string("trust-") + db->realm() + "-" + other + ".key";
    // Refused before the database changes: a key file is never overwritten.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when it points
    // nowhere.
    if (::lstat(output.c_str(), &st) == 0)
      return fail(output +
                  ": already exists; a key file is never "
                  "overwritten");
    if (kdc::random_key(p.key) != DbStatus::ok)
      return fail("the random source failed");
  }

  kdc::Principal existing;
  // Tells a renewed trust from a first one: an existing krbtgt entry is changed, a missing one is
  // added. Any other status passes through the chain below untouched and is reported after it.
  DbStatus s = db->get(p.name, p.instance, existing);
  if (s == DbStatus::ok && imported)
    s = db->change(p);  // the maker's key version too
  else if (s == DbStatus::ok)
    s = db->change_key(p.name, p.instance, p.key);
  else if (s == DbStatus::not_found)
    s = db->add(p);
  // Read again because change_key was given no version. From here on `existing` holds the key and
  // version as stored, and these are what is printed and exported.
  if (s == DbStatus::ok) s = db->get(p.name, p.instance, existing);
  if (s != DbStatus::ok) return fail(who + ": " + db_failure(s, db->error()));
  std::printf("Realm %s trusts realm %s (key of %s set, version %u)\n",
              db->realm(), other.c_str(), who.c_str(),
              static_cast<unsigned>(existing.kvno));
  // An imported key came from a file the other realm made, and a password is known to both
  // administrators, so neither needs a file written here.
  if (imported || from_password) return kExitOk;

  // This realm is the maker and the other the importer, the pair that the other side's import
  // compares with its own view. The added 1 copies the ending null.
  std::memcpy(made.maker, db->realm(), std::strlen(db->realm()) + 1);
  std::memcpy(made.importer, other.c_str(), other.size() + 1);
  made.kvno = existing.kvno;
  // Taken from the record read back and not from `p`, so that key and version in the file belong
  // together.
  std::memcpy(made.key, existing.key, sizeof made.key);
  // The database already holds the new key at this point, and no file carries it. Another run
  // finds the principal, gives it a fresh key and tries the file again, hence the advice.
  if (!write_trust_key(output, made, error))
    return fail(error + "; run trust again for a new key");
  // The printed command is this one seen from the other side: -r names the other realm and the
  // realm to trust is this one.
  std::printf(
      "The key is in %s (mode 0600). Give it to the administrator of %s "
      "over a safe channel, who runs\n  parley_admin -r %s trust %s "
      "--key-file %s\nthen delete it.\n",
      output.c_str(), other.c_str(), other.c_str(), db->realm(),
      output.c_str());
  return kExitOk;
}

// Where the subcommands' principal operations come from: the database here,
// or parley_admind with --remote. A shell session keeps one for all its
// lines: the database stays open, the admin ticket stays in memory.
class OpsSource {
 public:
  virtual ~OpsSource() = default;
  // Makes `ops` ready for one subcommand: -1, else the exit status.
  virtual int get(std::size_t min_password_length,
                  std::unique_ptr<admind::AdminOps> &ops) = 0;
};

class LocalSource : public OpsSource {
 public:
  explicit LocalSource(Options &o) : o_(o) {}
  int get(std::size_t min_password_length,
          std::unique_ptr<admind::AdminOps> &ops) override {
    if (!db_)
      if (int rc = open_db(o_, db_); rc >= 0) return rc;
    ops = std::make_unique<admind::Operations>(
        *db_, kdc::PasswordRules{min_password_length});
    return -1;
  }

 private:
  Options &o_;
  std::unique_ptr<Database> db_;
};

// The admin ticket is had once, with the password of --principal, and
// kept in memory only; each subcommand gets a connection of its own,
// authenticated with it (the server ends idle connections).
class RemoteSource : public OpsSource {
 public:
  explicit RemoteSource(const Options &o) : o_(o) {}

  // The admin server and the ticket: -1, else the exit status.
  int begin() {
    std::string error;
    if (!parse_principal(o_.principal, admin_, error))
      return fail(o_.principal + ": " + error);
    if (!admin_.realm[0]) {
      if (!o_.realm.empty() && o_.realm.size() < NAME_SZ)
        std::memcpy(admin_.realm, o_.realm.c_str(), o_.realm.size() + 1);
      else if (krb_get_lrealm(admin_.realm, 1) != KRB_OK)
        return fail("no local realm in krb.cnf; give --realm");
    }
    who_ = principal_text(admin_.name, admin_.instance, admin_.realm);
    const admind::ClientResult r =
        admind::find_admin_server(admin_.realm, o_.server, where_);
    if (!r.ok()) return fail(r.reason);
    return new_ticket(o_.admin_password_stdin);
  }

  int get(std::size_t min_password_length,
          std::unique_ptr<admind::AdminOps> &ops) override {
    ops.reset();
    if (who_.empty())
      if (int rc = begin(); rc >= 0) return rc;
    // The ticket lasts one lifetime unit. A person at the terminal gives the
    // password again; a script's session ends its remote work here.
    if (expired()) {
      if (::isatty(STDIN_FILENO) != 1)
        return fail("the admin ticket of " + who_ +
                    " has expired (it lasts 5 minutes); start a new session");
      if (int rc = new_ticket(false); rc >= 0) return rc;
    }
    conn_ = std::make_unique<admind::AdminConnection>();
    admind::ClientResult r = conn_->open(where_);
    if (r.ok()) r = conn_->authenticate(ticket_);
    if (!r.ok()) return fail(r.reason);
    auto remote = std::make_unique<admind::RemoteOps>(
        *conn_, admin_.realm, kdc::PasswordRules{min_password_length});
    // A server that does not know the "may I" question ends the
    // connection; the same ticket opens another.
    remote->set_reconnect([this] {
      admind::ClientResult again = conn_->open(where_);
      if (again.ok()) again = conn_->authenticate(ticket_);
      return again;
    });
    ops = std::move(remote);
    return -1;
  }

 private:
  int new_ticket(bool from_stdin) {
    Password pw;
    std::string error;
    if (!read_password("Password for " + who_ + ": ", from_stdin, pw, error))
      return fail(error);
    const admind::ClientResult r = admind::get_admin_ticket(
        admin_.name, admin_.instance, admin_.realm, pw.c_str(), ticket_);
    if (r.error == admind::ClientError::wrong_password)
      return fail(who_ + ": wrong password");
    if (!r.ok()) return fail(r.reason);
    return -1;
  }

  // Expired, or about to be within a connection's handshake.
  bool expired() const {
    const std::int64_t ends =
        static_cast<std::int64_t>(ticket_.cred.issue_date) +
        krb::life_seconds(static_cast<std::uint8_t>(ticket_.cred.lifetime));
    return plat_time() + 10 >= ends;
  }

  const Options &o_;
  PrincipalName admin_;
  std::string who_;
  admind::ServerAddress where_;
  admind::AdminTicket ticket_;
  std::unique_ptr<admind::AdminConnection> conn_;
};

// A snapshot of the whole database, keys still sealed, in a 0600 file.
int cmd_dump(Options &o, const std::string &file) {
  // The database is opened first, which also checks it against the realm asked for, before the
  // dump file is touched.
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
  // A missing file is the dump or the stash, never a realm to create.
  if (::access(file.c_str(), F_OK) != 0)
    return fail(file + ": no such dump file (" + std::strerror(errno) + ")");
  std::string detail;
  DbStatus s = Database::load_from(file, o.database, o.stash, &detail);
  if (s == DbStatus::no_file)
    return fail(std::string(kdc::db_status_text(s)) + " (" + detail +
                "); the stash of the dump's realm goes along with the dump: "
                "copy it here and name it with --stash");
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
  CreateArgs create;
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
  std::string check_acl;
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
  CreateArgs &r = a.create;
  c.add_option("realm", r.realm, "Name of the new realm")->required();
  auto *admin = c.add_option(
      "--admin", r.admin,
      "Also add the first administrator NAME.admin with a password (asked "
      "twice) and give it every right in the ACL file");
  c.add_option("--acl", r.acl,
               std::string("With --admin: the ACL file of parley_admind that "
                           "gets the line (default: ") +
                   kDefaultAclFile + "; created 0644)")
      ->needs(admin);
  c.add_flag("--password-stdin", r.password_stdin,
             "With --admin: read its password from the first line of "
             "standard input")
      ->needs(admin);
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
               "Longest ticket: a duration (90m, 10h, 1d; rounded up to 5 "
               "minutes, at most 21h15m) or 5-minute units (default 21h15m)")
      ->transform(lifetime_units());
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
  c.add_option("--max-life", p.max_life,
               "Longest ticket: a duration (90m, 10h, 1d) or 5-minute units")
      ->transform(lifetime_units());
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
             "Do not ask for confirmation; without a terminal to ask at, "
             "delete refuses unless this is given");
}

// A deletion is asked for at a terminal; a script must say --force, so
// that a line fed by mistake deletes nothing.
const char *misuse_delete(const Args &a) {
  return !a.delete_force && ::isatty(STDIN_FILENO) != 1
             ? "delete asks for confirmation, and standard input is not a "
               "terminal; give --force to delete without asking"
             : nullptr;
}

void setup_trust(CLI::App &c, Args &a) {
  TrustArgs &t = a.trust;
  c.add_option("other-realm", t.other, "The other realm")->required();
  auto *key_file =
      c.add_option("--key-file", t.key_file,
                   "Import the key the other realm's trust wrote to this file");
  auto *output =
      c.add_option("-o,--output", t.output,
                   "Write the new key to this file (default: "
                   "trust-<realm>-<other realm>.key here); never overwritten");
  auto *password =
      c.add_flag("--password", t.password,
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
  if (*a.srvtab_delete)
    return srvtab_delete(a.srvtab_file, a.srvtab_delete_what);
  if (a.srvtab_name.empty())
    return admin_fail(
        "srvtab: name the principal, or give --list, --prune or --delete",
        kExitMisuse);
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
  auto *reseal =
      c.add_flag("--reseal", a.master_reseal,
                 "Step 2: re-seal every key under the stash's new master key");
  auto *drop =
      c.add_flag("--drop-old-key", a.master_drop,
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
  c.add_option("--acl", a.check_acl,
               "parley_admind's ACL file to check (and the admin server must "
               "answer)");
}
int run_check(Options &o, Args &a) {
  CheckArgs c;
  c.srvtabs = a.check_srvtabs;
  c.acl = a.check_acl;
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
     [](Options &o, Args &a) { return cmd_create(o, a.create); }, nullptr},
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
    {"show", "Show one principal's attributes (no key)", Serves::here_or_remote,
     setup_show, nullptr, nullptr,
     [](admind::AdminOps &ops, Args &a) { return cmd_show(ops, a.show_name); }},
    {"delete", "Delete a principal", Serves::here_or_remote, setup_delete,
     misuse_delete, nullptr,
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
     "KDC: resolves? answers?), the services, the admin server (answers?) "
     "and its ACL file, the key tables and their key versions against the "
     "database, the files' modes; one line per finding, exit status 1 on "
     "any problem",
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

// Runs the chosen subcommand, its principal operations from `source`.
int run(const Subcommand &c, Options &o, Args &a, OpsSource &source) {
  if (c.misuse)
    if (const char *why = c.misuse(a)) return admin_fail(why, kExitMisuse);
  if (c.serves == Serves::itself) return c.alone(o, a);
  if (o.remote && c.serves == Serves::here)
    return admin_fail(std::string(c.name) +
                          " is not served remotely; run it where the "
                          "database is",
                      kExitMisuse);
  if (c.alone)
    if (int rc = c.alone(o, a); rc >= 0 || c.serves == Serves::here) return rc;
  std::unique_ptr<admind::AdminOps> ops;
  if (int rc = source.get(a.principal.min_password_length, ops); rc >= 0)
    return rc;
  return c.with_ops(*ops, a);
}

// The subcommands, each with its own options, on `app`.
std::vector<std::pair<const Subcommand *, CLI::App *>> add_subcommands(
    CLI::App &app, Args &args) {
  std::vector<std::pair<const Subcommand *, CLI::App *>> subs;
  for (const Subcommand &c : kSubcommands) {
    CLI::App *sub = app.add_subcommand(c.name, c.help);
    c.setup(*sub, args);
    subs.emplace_back(&c, sub);
  }
  return subs;
}

// ---- The shell: one subcommand per line -------------------------------------

// Reads one line from `fd` a byte at a time, so that a subcommand's
// --password-stdin can take the next line itself. False at the end of the
// input; `too_long` for a line over the limit (read to its end, dropped).
bool read_command_line(int fd, std::string &line, bool &too_long) {
  constexpr std::size_t kMaxLine = 4096;
  line.clear();
  too_long = false;
  bool any = false;
  for (;;) {
    char c;
    const ssize_t n = plat::read_retry(fd, &c, 1);
    if (n <= 0) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxLine)
      line.push_back(c);
    else
      too_long = true;
  }
}

// The first word of a line, for its command.
std::string first_word(const std::string &line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return line.substr(start, line.find_first_of(" \t", start) - start);
}

// True when a quote of `line` is never closed: the word parser would take
// the rest of the line, quote and all, as one word without a sign.
bool has_unended_quote(const std::string &line) {
  char open = 0;
  for (const char c : line) {
    if (open) {
      if (c == open) open = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      open = c;
    }
  }
  return open != 0;
}

// One line of a session: its subcommand parsed from the words (quotes as a
// shell's) and run. The exit status.
int run_line(const std::string &line, Options &o, OpsSource &source) {
  const std::string command = first_word(line);
  const Subcommand *chosen = nullptr;
  for (const Subcommand &c : kSubcommands)
    if (command == c.name) chosen = &c;
  if (!chosen) {
    std::string names;
    for (const Subcommand &c : kSubcommands)
      names += (names.empty() ? "" : ", ") + std::string(c.name);
    return admin_fail("unknown command " + command + " (the commands: " +
                          names + "; exit or quit ends the session)",
                      kExitMisuse);
  }
  if (has_unended_quote(line))
    return admin_fail(command + ": a quote is not closed on this line",
                      kExitMisuse);
  CLI::App app{"parley_admin shell"};
  app.require_subcommand(1);
  Args args;
  const auto subs = add_subcommands(app, args);
  try {
    app.parse(line, false);
  } catch (const CLI::CallForHelp &) {
    for (const auto &[c, sub] : subs)
      if (c == chosen) std::fputs(sub->help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return kExitOk;
    return admin_fail(command + ": " + e.what(), kExitMisuse);
  }
  for (const auto &[c, sub] : subs)
    if (*sub) {
      const int rc = run(*c, o, args, source);
      // check reports its findings on standard output; the line that
      // failed is named all the same.
      if (rc != kExitOk && c->serves == Serves::itself)
        admin_fail(std::string(c->name) + " found problems (above)", rc);
      return rc;
    }
  return kExitMisuse;
}

// True when `line` has the word --password-stdin: its subcommand reads the
// next line.
bool takes_password_line(const std::string &line) {
  std::istringstream words(line);
  for (std::string w; words >> w;)
    if (w == "--password-stdin") return true;
  return false;
}

// Runs `line` with standard input reading only `password` and its newline,
// so that the line after a --password-stdin is a password whether or not the
// subcommand comes to read it: never a command, never in a message.
int run_with_password_line(const std::string &line, const std::string &password,
                           Options &o, OpsSource &source) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return admin_fail(std::string("pipe: ") + std::strerror(errno));
  plat::Fd read_end(fds[0]), write_end(fds[1]);
  // A password is at most 255 characters: far within a pipe's buffer.
  const bool written =
      plat::write_all(write_end.get(), password.data(), password.size()) &&
      plat::write_all(write_end.get(), "\n", 1);
  write_end.close();
  plat::Fd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!written || !saved.valid() || ::dup2(read_end.get(), STDIN_FILENO) < 0)
    return admin_fail(std::string("standard input: ") + std::strerror(errno));
  const int rc = run_line(line, o, source);
  ::dup2(saved.get(), STDIN_FILENO);
  return rc;
}

// parley_admin shell: one subcommand per line of standard input (blank
// lines and # comments skipped, exit or quit ends it), with a prompt at a
// terminal. The exit status is the first failure's; each failure is one
// line on standard error that names its line.
int run_shell(Options &o) {
  std::unique_ptr<OpsSource> source;
  if (o.remote) {
    auto remote = std::make_unique<RemoteSource>(o);
    if (int rc = remote->begin(); rc >= 0) return rc;
    source = std::move(remote);
  } else {
    source = std::make_unique<LocalSource>(o);
  }
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  int status = kExitOk;
  std::string line, password;
  bool too_long = false;
  // --admin-password-stdin took the first line.
  int number = o.remote && o.admin_password_stdin && !terminal ? 2 : 1;
  for (;; ++number) {
    if (terminal) {
      std::fflush(stdout);
      std::fputs("parley_admin> ", stderr);
      std::fflush(stderr);
    }
    if (!read_command_line(STDIN_FILENO, line, too_long)) break;
    set_admin_line(terminal ? 0 : number);
    const std::string word = first_word(line);
    int rc = kExitOk;
    if (too_long)
      rc = admin_fail("the line is longer than 4096 characters", kExitMisuse);
    else if (word == "exit" || word == "quit")
      break;
    else if (!word.empty() && word[0] != '#' && !terminal &&
             takes_password_line(line)) {
      // At a terminal the subcommand asks with echo off; from a file the
      // next line is the password.
      const int at = number;
      const bool have = read_command_line(STDIN_FILENO, password, too_long);
      ++number;
      set_admin_line(at);
      rc = have ? run_with_password_line(line, password, o, *source)
                : admin_fail("the password line is missing", kExitMisuse);
      krb::wipe(password.data(), password.size());
    } else if (!word.empty() && word[0] != '#')
      rc = run_line(line, o, *source);
    std::fflush(stdout);
    if (rc != kExitOk && status == kExitOk) status = rc;
  }
  set_admin_line(0);
  if (terminal) std::fputs("\n", stderr);
  return status;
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
  const auto subs = add_subcommands(app, args);
  app.add_subcommand(
      "shell",
      "Run subcommands read from standard input, one per line (a prompt at "
      "a terminal; # comments; exit or quit ends it), on one open database "
      "or, with --remote, one admin ticket kept in memory for the session; "
      "the exit status is the first failure's, each failure one line naming "
      "its line");

  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;
  krb_debug = 0;
  if (int rc = kdc::take_database_location(o.database, o.database_file,
                                           "parley_admin");
      rc >= 0)
    return rc;
  o.remote = remote->count() > 0;
  const bool shell = app.got_subcommand("shell");
  const Subcommand *chosen = nullptr;
  for (const auto &[c, sub] : subs)
    if (*sub) chosen = c;
  if (o.remote && (shell || chosen->serves != Serves::itself) &&
      (!o.database.empty() || !o.stash.empty() || o.principal.empty()))
    return admin_fail(
        "--remote takes --principal NAME.admin and no --database or --stash",
        kExitMisuse);
  if (shell) return run_shell(o);
  for (const auto &[c, sub] : subs)
    if (*sub) {
      if (o.remote && c->serves == Serves::here_or_remote) {
        RemoteSource source(o);
        return run(*c, o, args, source);
      }
      LocalSource source(o);
      return run(*c, o, args, source);
    }
  return kExitMisuse;
}
