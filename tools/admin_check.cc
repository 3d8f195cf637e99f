/*
 * Diagnoses the Kerberos setup of a host and prints one line per finding, adding advice where
 * something is wrong. cmd_check runs the checks in order and hands them one shared Findings, whose
 * problem count decides the exit status. krb.cnf is parsed first because the local realm and the
 * entries it yields drive the KDC and admin server checks. The database is opened before the key
 * tables, since their records are compared with it. A failed check does not stop the later ones,
 * so one run reports as much as it can.
 */
#include "admin_check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "acl.h"
#include "admin_client.h"
#include "config.h"
#include "constants.h"
#include "database.h"
#include "db_backend.h"
#include "kdc_messages.h"
#include "key_table.h"
#include "krb.h"
#include "platform.h"
#include "posix_io.h"
#include "protocol.h"
#include "secret.h"
#include "srvtab.h"
#include "tool_common.h"

namespace parley::tools {

using namespace parley::cli;
namespace {

// Prints findings as they come and remembers only how many were problems. Checks take it by
// reference, since a copy would count problems that never reach the exit status. Ten ok lines and
// one problem still give kExitFailure.
class Findings {
 public:
  void ok(const std::string &what) { std::printf("ok: %s\n", what.c_str()); }
  void problem(const std::string &what, const std::string &todo) {
    std::printf("problem: %s; %s\n", what.c_str(), todo.c_str());
    ++problems_;
  }
  int status() const { return problems_ ? kExitFailure : kExitOk; }

 private:
  int problems_ = 0;
};

// The mask drops the file type bits, so a regular file's 0100644 becomes "0644". What is left has
// at most four octal digits, which fit the buffer with their terminator.
std::string octal(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// Mode bits a file must not have: `forbidden`; the chmod that fixes it.
void check_mode(Findings &f, const std::string &path, mode_t forbidden,
                const char *fix_mode, const char *why) {
  // lstat looks at the path itself; stat would follow a link and the test below would never see
  // one. A file that cannot be examined adds no finding here, so callers report a missing file
  // themselves where it matters.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // This has to come before the mode test: a link's own mode bits say nothing about the file it
  // points to, and on Linux they read 0777.
  if (S_ISLNK(st.st_mode)) {
    f.problem(path + " is a symbolic link",
              "the tools refuse it; put the file itself there");
    return;
  }
  // One forbidden bit is enough. With forbidden 077, mode 0640 leaves 040 and is a problem; with
  // 022, mode 0644 leaves 0 and passes.
  if (st.st_mode & forbidden)
    f.problem(path + " has mode " + octal(st.st_mode) + ", " + why,
              std::string("chmod ") + fix_mode + " " + path);
}

// One usable realm and host pair from krb.cnf. The line number is kept so that a later KDC finding
// can point back to the place to edit.
struct Entry {
  int line;
  std::string realm, host;
  bool admin = false;  // the third word names the realm's admin server
};

// Splits on whitespace of any length, a trailing carriage return included. A blank line gives an
// empty vector, and no word returned is ever empty, so callers may read w[0][0] once they know the
// vector has an element.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// krb.cnf as the library reads it: the first word is the local realm, and
// every later line of two words or more is an entry. Lines the reader takes
// as entries without the writer meaning them are problems.
std::vector<Entry> check_krb_cnf(Findings &f, const std::string &path,
                                 std::string &local_realm) {
  std::vector<Entry> entries;
  std::ifstream in(path);
  // Without the file, local_realm keeps the caller's value and no entries come back; cmd_check
  // then skips the checks that need a realm.
  if (!in) {
    f.problem("no krb.cnf at " + path + ": the realm is " +
                  std::string(krb::kDefaultRealm) +
                  " and its KDC the host \"kerberos\"",
              "write it: the local realm on the first line, then one line "
              "\"REALM kdc-host\" per KDC (or set ETC to its directory)");
    return entries;
  }
  f.ok("krb.cnf is " + path);
  check_mode(f, path, 022, "644", "so others can change the realm's KDCs");
  std::string line;
  int number = 0;
  bool have_realm = false;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the numbers reported match those an editor shows.
    ++number;
    if (line.size() > 511)
      f.problem("krb.cnf line " + std::to_string(number) +
                    " is longer than 511 characters, so it is read as "
                    "several lines",
                "shorten it");
    std::vector<std::string> w = words(line);
    if (!have_realm) {
      if (w.empty()) continue;
      have_realm = true;
      local_realm = w[0];
      if (!w[0].empty() && w[0][0] == '#')
        f.problem("krb.cnf line " + std::to_string(number) + " (\"" + line +
                      "\") makes the local realm \"" + w[0] + "\"",
                  "krb.cnf has no comments: put the realm's name first");
      // With the realm removed, the rest of this line has the shape of a later line and can share
      // the code below. "A B kdc1 admin" sets the local realm to A and leaves an entry for realm B
      // with host kdc1, marked as admin.
      w.erase(w.begin());
      if (w.size() >= 2)
        f.problem("krb.cnf line " + std::to_string(number) +
                      ": the words after the realm are read as an entry "
                      "for realm \"" +
                      w[0] + "\"",
                  "put the realm alone on the first line");
      else if (w.size() == 1)
        f.problem("krb.cnf line " + std::to_string(number) + ": \"" + w[0] +
                      "\" after the realm is ignored",
                  "put each KDC on a line \"REALM kdc-host\" of its own");
      // The usual case, a realm alone, ends here. The code after this chain reads w[0] and w[1],
      // so fewer than two words must not get past it.
      if (w.size() < 2) continue;
    } else if (w.size() == 1) {
      // A single word beginning with # is ignored by the reader as well and does no harm. "# old"
      // has two words, though, and is caught further down as an entry for realm "#".
      if (w[0][0] != '#')
        f.problem("krb.cnf line " + std::to_string(number) + ": \"" + w[0] +
                      "\" alone is ignored",
                  "write \"REALM kdc-host\", or remove the line");
      continue;
    } else if (w.empty()) {
      continue;
    }
    // The rfind call with position 0 is a prefix test. Such a line is reported once here and kept
    // out of the entries, so the KDC check does not report its made-up host a second time.
    if (w[0][0] == '#' || w[0][0] == ';' || w[0].rfind("//", 0) == 0) {
      f.problem("krb.cnf line " + std::to_string(number) + " (\"" + line +
                    "\") is read as a KDC \"" + w[1] + "\" of a realm \"" +
                    w[0] + "\"",
                "krb.cnf has no comments: remove the line");
      continue;
    }
    entries.push_back({number, w[0], w[1], w.size() > 2 && w[2] == krb::kAdminHostWord});
  }
  // Reached with an empty file or one of blank lines only; local_realm is then still as the caller
  // passed it.
  if (!have_realm)
    f.problem("krb.cnf at " + path + " names no realm",
              "write the local realm on its first line");
  return entries;
}

// Whether a KDC at `addr` answers a request on `port` (network order): an
// initial request of the admin service, which every realm made by
// create-realm holds, so that the KDC's log shows an ordinary answered
// request (its reply opens only under that service's key) and no error.
bool kdc_answers(const in_addr &addr, std::uint16_t port,
                 const std::string &realm, int wait_ms) {
  krb::InitialRequest q;
  plat::copy_bounded(q.pname, krb::kAdminService);
  plat::copy_bounded(q.pinst, krb::kAdminInstance);
  plat::copy_bounded(q.prealm, realm.c_str());
  plat::copy_bounded(q.sname, krb::kTgsName);
  plat::copy_bounded(q.sinst, realm.c_str());
  q.time = static_cast<std::uint32_t>(plat_time());
  q.life = 1;
  ktext req{};
  if (krb::build_initial_request(q, &req) != KRB_OK) return false;
  plat::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr = addr;
  // Connecting a UDP socket sends nothing, but it fixes the peer: recv then takes datagrams from
  // this address and port only, and a refused port can show up as an error instead of a silent
  // wait.
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      ::send(fd.get(), req.dat, static_cast<std::size_t>(req.length), 0) !=
          req.length)
    return false;
  // Zero or less means that nothing arrived within wait_ms or the wait failed. UDP does not report
  // a lost datagram, so this limit is what ends the wait for a silent host.
  if (plat_wait_readable(fd.get(), wait_ms) <= 0) return false;
  unsigned char answer[1500];
  const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  // The length test comes first because a failed recv returns -1 and leaves the buffer unset. Only
  // the version byte is compared, so a reply of any type with that version counts as an answer.
  return n >= 2 && answer[0] == KRB_PROT_VERSION;
}

void check_kdcs(Findings &f, const std::vector<Entry> &entries,
                const std::string &local_realm, int wait_ms) {
  const servent *sv = plat_getservbyname(krb::kKdcService, "udp");
  if (sv)
    f.ok("service kerberos/udp is port " +
         std::to_string(ntohs(static_cast<std::uint16_t>(sv->s_port))));
  else
    f.problem("no service kerberos/udp",
              "add \"kerberos 88/udp\" to /etc/services (or $ETC/services)");
  // Kept in network order, as sin_port wants it. Zero marks a missing service entry: the loop
  // still resolves the hosts but does not probe them.
  const std::uint16_t port = sv ? static_cast<std::uint16_t>(sv->s_port) : 0;
  bool local_has_kdc = false;
  for (const Entry &e : entries) {
    const std::string which = "KDC " + e.host + " of realm " + e.realm +
                              " (krb.cnf line " + std::to_string(e.line) + ")";
    // Noted before the name is resolved, so a local KDC with a bad host name is reported as
    // unresolvable and not also as missing from krb.cnf.
    local_has_kdc |= e.realm == local_realm;
    const hostent *h = plat_gethostbyname(e.host.c_str());
    // The copy below takes exactly four bytes, so an address of any other length is refused here
    // along with an empty list.
    if (!h || !h->h_addr_list || !h->h_addr_list[0] || h->h_length != 4) {
      f.problem(which + " does not resolve",
                "add it to /etc/hosts, $ETC/hosts or the DNS, or fix the "
                "name");
      continue;
    }
    in_addr addr;
    std::memcpy(&addr, h->h_addr_list[0], 4);
    char dotted[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    // The missing service has been reported once above; probing without a port would only repeat
    // it for each KDC.
    if (!port) continue;
    if (kdc_answers(addr, port, e.realm, wait_ms))
      f.ok(which + " at " + dotted + " answers");
    else
      f.problem(which + " at " + dotted + " does not answer",
                "start parley_kdc there, or check the port and the "
                "firewall");
  }
  if (!local_realm.empty() && !local_has_kdc)
    f.problem("krb.cnf names no KDC of the local realm " + local_realm,
              "add a line \"" + local_realm + " kdc-host\"");
}

// The realm's admin server: whether parley_admind accepts a connection
// (nothing is sent). It is a problem not to when it is expected: krb.cnf
// names an admin host, or its ACL file is being checked.
void check_admin_server(Findings &f, const std::string &realm, bool expected,
                        int wait_ms) {
  admind::ServerAddress where;
  const admind::ClientResult found =
      admind::find_admin_server(realm.c_str(), {}, where);
  // When no server can be found, the realm is left alone unless one was expected. The same flag
  // decides below whether an unanswered connection is a problem or just a remark.
  if (!found.ok()) {
    if (expected)
      f.problem(found.reason,
                "add a line \"" + realm + " admin-host admin\" to krb.cnf");
    return;
  }
  const std::string which = "admin server " + where.host + ":" +
                            std::to_string(where.port) + " of realm " + realm;
  admind::AdminConnection conn;
  const admind::ClientResult r = conn.open(where, wait_ms);
  if (r.ok())
    f.ok(which + " answers");
  else if (expected)
    f.problem(which + " does not answer (" + r.reason + ")",
              "start parley_admind there, or check the port and the "
              "firewall");
  else
    f.ok(which +
         " does not answer; only parley_passwd, parley_admin "
         "--remote and PAM password changes need it");
}

// The admin server's ACL file as parley_admind reads it.
void check_acl(Findings &f, const std::string &path) {
  admind::Acl acl;
  std::string error;
  if (admind::Acl::load(path, acl, error))
    f.ok("ACL " + path + " holds " + std::to_string(acl.size()) +
         " line(s) of rights");
  else
    f.problem("ACL " + error + ", so parley_admind refuses it",
              "fix it; parley_admind reads it again on SIGHUP");
}

// s_port is an int holding a 16-bit value in network order, hence the cast before ntohs. On a
// little-endian machine port 88 (0x0058) is stored as 22528 (0x5800), and that is what would be
// printed without the conversion.
std::string port_of(const servent *sv) {
  return std::to_string(ntohs(static_cast<std::uint16_t>(sv->s_port)));
}

void check_services(Findings &f) {
  const servent *sv = plat_getservbyname("parley", "tcp");
  if (sv)
    f.ok("service parley/tcp is port " +
         std::to_string(ntohs(static_cast<std::uint16_t>(sv->s_port))));
  else
    f.problem("no service parley/tcp (parley_c and parley_s need it)",
              "add \"parley PORT/tcp\" to /etc/services (or $ETC/services)");
  // The admin server and its clients take the default port when the entry
  // is missing, so only an entry meant for them that they do not read is a
  // problem.
  const std::string admin = admind::kTcpService;
  const std::string fallback = std::to_string(admind::kDefaultPort);
  // The tcp entry wins, and udp is looked up only when tcp is missing. sv is reassigned by each
  // test, so port_of prints the port of the entry that matched.
  if ((sv = plat_getservbyname(admind::kTcpService, "tcp"))) {
    f.ok("service " + admin + "/tcp is port " + port_of(sv));
  } else if ((sv = plat_getservbyname(admind::kTcpService, "udp"))) {
    f.problem("service " + admin + " is port " + port_of(sv) +
                  " for udp only, so parley_admind and parley_admin "
                  "--remote use port " +
                  fallback,
              "make it \"" + admin + " " + port_of(sv) + "/tcp\"");
  } else {
    f.ok("no service " + admin +
         "/tcp: parley_admind and parley_admin --remote use port " + fallback);
  }
  // Only files under $ETC are examined; with the variable unset this step adds nothing. A file
  // absent from that directory passes without a finding, as check_mode returns early.
  if (const char *etc = std::getenv("ETC"); etc) {
    for (const char *file : {"/services", "/hosts"}) {
      const std::string path = std::string(etc) + file;
      check_mode(f, path, 022, "644", "so others can redirect the realm");
    }
  }
}

std::string principal_of(const krb::SrvtabRecord &r) {
  return principal_text(r.service, r.instance, r.realm);
}

void check_srvtab(Findings &f, const std::string &path, kdc::Database *db) {
  KeyTable t;
  std::string error;
  if (!read_key_table(path, t, error)) {
    f.problem("key table " + error,
              "give the right path, or extract the "
              "keys with parley_admin srvtab");
    return;
  }
  check_mode(f, path, 077, "600", "so others can read the service keys");
  if (t.damaged)
    f.problem("key table " + path + " is damaged after " +
                  std::to_string(t.records.size()) + " record(s)",
              "extract the keys again into a new table");
  // A table damaged at its very start also has no records; the second condition keeps that from
  // being reported twice.
  if (t.records.empty() && !t.damaged)
    f.problem("key table " + path + " holds no key",
              "extract one with parley_admin srvtab SERVICE.INSTANCE");
  // The server asks for any instance of its service and takes the first
  // record of the key version the ticket names.
  std::map<std::string, std::set<std::string>> instances;
  // The set folds repeated instances, so versions 1 and 2 of one instance count once and are no
  // problem. Only two different instances of the same service are reported.
  for (const auto &r : t.records) instances[r.service].insert(r.instance);
  for (const auto &[service, insts] : instances)
    if (insts.size() > 1) {
      std::string list;
      for (const auto &i : insts) list += (list.empty() ? "" : ", ") + i;
      f.problem("key table " + path + " holds keys of several instances of " +
                    service + " (" + list +
                    "); a server takes the first one of the version asked",
                "give each host a table with its own keys only");
    }
  for (const auto &r : t.records) {
    const std::string who =
        principal_of(r) + " version " + std::to_string(r.kvno) + " in " + path;
    // Without a database there is nothing to compare with, so the records are simply listed.
    if (!db) {
      f.ok(who);
      continue;
    }
    // The lookup below passes only service and instance. Without this test a key of another realm
    // would be compared with a local principal that happens to share its name.
    if (std::strcmp(r.realm, db->realm()) != 0) {
      f.ok(who + " (realm not in this database)");
      continue;
    }
    kdc::Principal p;
    // Declared after p and so destroyed before it, while p still exists, on every way out of this
    // round of the loop. p receives the principal's key, so keep this order.
    krb::WipeOnExit wipe_p(p);
    const kdc::DbStatus s = db->get(r.service, r.instance, p);
    // Only not_found supports the advice to delete the record. Other failures say nothing about
    // the principal, so they get a branch of their own.
    if (s == kdc::DbStatus::not_found) {
      f.problem(who + ": no such principal in the database",
                "remove it with parley_admin srvtab --delete " +
                    principal_text(r.service, r.instance));
    } else if (s != kdc::DbStatus::ok) {
      f.problem(who + ": the database cannot be read (" + db->error() + ")",
                "check the database");
    } else if (p.kvno != r.kvno) {
      // Versions are compared before key bytes, because keys of different versions normally
      // differ. A table at version 2 against a database at 3 is thus reported as out of date, and
      // the branch below is left for differing keys under the same version.
      f.problem(
          who + ", but the database has version " + std::to_string(p.kvno),
          "extract the key again: parley_admin srvtab " +
              principal_text(r.service, r.instance) + " --file " + path +
              ", then parley_admin srvtab --prune " + path);
    } else if (std::memcmp(p.key, r.key, sizeof r.key) != 0) {
      f.problem(who + " is not the database's key of that version",
                "extract the key again with parley_admin srvtab " +
                    principal_text(r.service, r.instance));
    } else {
      f.ok(who + " matches the database");
    }
  }
}

}  // namespace

int cmd_check(const CheckArgs &a) {
  Findings f;
  std::string local_realm;
  const std::string cnf = krb::config_path();
  // Fills local_realm as well as returning the entries. An empty realm afterwards means krb.cnf
  // gave none, and the steps that need one are skipped.
  const std::vector<Entry> entries = check_krb_cnf(f, cnf, local_realm);
  if (!local_realm.empty()) {
    if (local_realm.size() > krb::kMaxNameText)
      f.problem("the local realm " + local_realm + " is longer than " +
                    std::to_string(krb::kMaxNameText) + " characters",
                "a ticket file cannot hold it: choose a shorter name");
    else
      f.ok("the local realm is " + local_realm);
  }
  check_kdcs(f, entries, local_realm, a.kdc_wait_ms);
  check_services(f);
  if (!local_realm.empty()) {
    bool named = false;
    // An admin entry of another realm does not count. Naming an ACL file also makes the server
    // expected, even when krb.cnf has no admin line for this realm.
    for (const Entry &e : entries) named |= e.admin && e.realm == local_realm;
    check_admin_server(f, local_realm, named || !a.acl.empty(), a.kdc_wait_ms);
  }
  if (!a.acl.empty()) check_acl(f, a.acl);

  // Owned here, so it outlives the key table checks, which borrow the plain pointer. It stays null
  // when no database was named.
  std::unique_ptr<kdc::Database> db;
  if (!a.database.empty()) {
    std::string detail;
    const kdc::DbStatus s =
        kdc::Database::open(a.database, a.stash, db, &detail, true);
    if (s == kdc::DbStatus::ok) {
      f.ok("database " + kdc::location_text(a.database) + " of realm " +
           db->realm());
      // Opening refuses a database others may write, not one they may
      // read; its sealed keys and names are still the realm's.
      if (!kdc::is_postgres_location(a.database))
        check_mode(f, a.database, 077, "600",
                   "so others can read the sealed keys");
      check_mode(f, a.stash, 077, "600", "so others can read the master key");
    } else if (s != kdc::DbStatus::no_file) {
      f.problem("database " + kdc::location_text(a.database) + ": " +
                    kdc::db_status_text(s) + " (" + detail + ")",
                "fix the file as said, or name the right one with "
                "--database and --stash");
    }
  }
  std::vector<std::string> tables = a.srvtabs;
  if (tables.empty()) {
    const char *def = krb::default_srvtab_path();
    // The default table is checked only if it exists, since a host may have none. A table named by
    // the caller goes straight to check_srvtab, where failing to read it is a problem.
    if (def && ::access(def, F_OK) == 0) tables.emplace_back(def);
  }
  for (const std::string &t : tables) check_srvtab(f, t, db.get());
  return f.status();
}

}  // namespace parley::tools
