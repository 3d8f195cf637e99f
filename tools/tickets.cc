// parley_tickets: lists the user's ticket file (as text or JSON), checks it
// for a usable ticket-granting ticket, fetches a service's ticket into it,
// or destroys it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "constants.h"
#include "json_text.h"
#include "krb.h"
#include "parley_version.h"
#include "platform.h"
#include "secret.h"
#include "tool_common.h"

namespace {

using namespace parley::cli;

// A four-digit year gives 19 characters, as in "2001-02-03 04:05:06", which is the column width
// print_text uses. A time that cannot be converted shows as "?".
std::string local_time(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
  return buf;
}

// What the user should do about a ticket file that is not theirs.
constexpr char kNotYoursAdvice[] =
    "; remove it (or set TMP to a directory of your own), then run "
    "parley_login";

// A clear reason when the path is not the user's own regular file; empty
// when it is.
std::string refusal(const std::string &path) {
  switch (const plat::SecretFile c = check_own_file(path, ::getuid())) {
    case plat::SecretFile::ok:
      return {};
    case plat::SecretFile::missing:
      return "no ticket file at " + path + "; run parley_login to get tickets";
    case plat::SecretFile::error:
      return path + ": cannot examine the ticket file";
    default:
      return path + ": " + own_file_text(c, ::getuid(), "ticket file") +
             kNotYoursAdvice;
  }
}

// One ticket as the user sees it; the session key is never kept.
struct Ticket {
  char service[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  char realm[NAME_SZ] = {};
  std::time_t issued = 0, expires = 0;
};

struct TicketFile {
  char pname[NAME_SZ] = {};
  char pinst[NAME_SZ] = {};
  // Worked out by read_ticket_file from the tickets or the local realm; it stays empty when
  // neither gives one.
  std::string realm;  // the principal's
  std::vector<Ticket> tickets;
  // KRB_OK means the list is complete; with any other value the tickets before the damage are
  // still valid entries.
  int damage = KRB_OK;  // the status that ended the reading early
};

// Both the instance and the issuing realm must match. For realm A, a ticket with instance A issued
// by A counts; one with instance B issued by A, which leads to another realm, does not.
bool is_tgt_of(const Ticket &t, const std::string &realm) {
  return std::strcmp(t.service, krb::kTgsName) == 0 && t.instance == realm &&
         t.realm == realm;
}

// Reads the header and every ticket. The status of the header's reading;
// a damaged ticket ends the list and is kept in `damage`.
int read_ticket_file(const std::string &path, TicketFile &tf) {
  // The calls must keep this order, since the file is read front to back: name, instance, then
  // credentials. After a failure the later reads are skipped, but the file is still closed.
  int st = tf_init(path.c_str(), TF_MODE_READ);
  if (st == KRB_OK) st = tf_get_pname(tf.pname);
  if (st == KRB_OK) st = tf_get_pinst(tf.pinst);
  if (st != KRB_OK) {
    tf_close();
    return st;
  }
  credentials c{};
  // The library fills in the session key along with the rest, so this one reused buffer is wiped
  // on return; only names and times are copied out of it.
  krb::WipeOnExit wipe_c(c);
  while ((st = tf_get_cred(&c)) == KRB_OK) {
    Ticket t;
    std::memcpy(t.service, c.service, sizeof t.service);
    std::memcpy(t.instance, c.instance, sizeof t.instance);
    std::memcpy(t.realm, c.realm, sizeof t.realm);
    // A lifetime is one unsigned byte of 5-minute units.
    t.issued = static_cast<std::time_t>(c.issue_date);
    // The default of 96 units is 8 hours, so a ticket issued at 1000 expires at 29800. The cast
    // keeps the value in 0 to 255: a lifetime held as -56 counts as 200 units.
    t.expires = t.issued + static_cast<std::time_t>(krb::life_seconds(
                               static_cast<std::uint8_t>(c.lifetime)));
    tf.tickets.push_back(t);
  }
  tf_close();
  // A status of -1 is the regular end of the file. Anything else is kept for list to report, while
  // the return value stays KRB_OK so that the tickets already read can be shown.
  if (st != -1) tf.damage = st;
  // The file names no realm: parley_login writes the ticket-granting ticket
  // of the principal's own realm first, so that one tells it.
  for (const Ticket &t : tf.tickets)
    if (std::strcmp(t.service, krb::kTgsName) == 0 &&
        std::strcmp(t.instance, t.realm) == 0) {
      tf.realm = t.realm;
      break;
    }
  // Without such a ticket the local realm stands in. Failing to read that is no error here; the
  // principal is then shown with an empty realm.
  if (tf.realm.empty()) {
    char lrealm[NAME_SZ] = {};
    if (krb_get_lrealm(lrealm, 1) == KRB_OK) tf.realm = lrealm;
  }
  return KRB_OK;
}

enum class Output { text, json, check };

void print_text(const std::string &path, const TicketFile &tf,
                std::time_t now) {
  std::printf("Ticket file: %s\nPrincipal:   %s\n\n", path.c_str(),
              principal_text(tf.pname, tf.pinst, tf.realm.c_str()).c_str());
  std::printf("  %-19s  %-19s  %s\n", "Issued", "Expires", "Service");
  // A ticket counts as expired from the very second of its expiry; the check in list uses the same
  // boundary from the other side.
  for (const Ticket &t : tf.tickets)
    std::printf("  %-19s  %-19s  %s%s\n", local_time(t.issued).c_str(),
                local_time(t.expires).c_str(),
                principal_text(t.service, t.instance, t.realm).c_str(),
                t.expires <= now ? "  (expired)" : "");
  // An empty list from a damaged file is not called empty, because list reports the damage right
  // after.
  if (tf.tickets.empty() && tf.damage == KRB_OK)
    std::printf("  (no tickets)\n");
}

void print_json(const std::string &path, const TicketFile &tf,
                std::time_t now) {
  // Text values pass through json_string for quoting and escaping; times go out as whole seconds,
  // not local time. Damage has no field in the object and shows only on standard error and in the
  // exit status.
  std::printf(
      "{\"file\": %s, \"name\": %s, \"instance\": %s, "
      "\"realm\": %s, \"tickets\": [",
      json_string(path).c_str(), json_string(tf.pname).c_str(),
      json_string(tf.pinst).c_str(), json_string(tf.realm).c_str());
  // Empty before the first ticket and a comma before each later one, so no comma trails. With no
  // tickets the array closes on the same line as "[]".
  const char *sep = "";
  for (const Ticket &t : tf.tickets) {
    std::printf(
        "%s\n  {\"service\": %s, \"instance\": %s, \"realm\": %s, "
        "\"issued\": %lld, \"expires\": %lld, \"expired\": %s}",
        sep, json_string(t.service).c_str(), json_string(t.instance).c_str(),
        json_string(t.realm).c_str(), static_cast<long long>(t.issued),
        static_cast<long long>(t.expires), t.expires <= now ? "true" : "false");
    sep = ",";
  }
  std::printf("%s]}\n", tf.tickets.empty() ? "" : "\n");
}

// The path is checked before the library opens it. In check mode each failure is silent and the
// exit status is the whole answer.
int list(const std::string &path, Output output) {
  const bool quiet = output == Output::check;
  if (std::string why = refusal(path); !why.empty()) {
    if (!quiet) std::fprintf(stderr, "parley_tickets: %s\n", why.c_str());
    return kExitFailure;
  }
  TicketFile tf;
  if (int st = read_ticket_file(path, tf); st != KRB_OK) {
    if (!quiet)
      std::fprintf(stderr, "parley_tickets: %s: %s\n", path.c_str(),
                   status_text(st).c_str());
    return kExitFailure;
  }
  // Read once, so that all tickets are judged against the same moment.
  const std::time_t now = plat_time();
  if (quiet) {
    // Damage is not looked at here: a usable ticket read before the damaged spot is enough for
    // success.
    for (const Ticket &t : tf.tickets)
      if (is_tgt_of(t, tf.realm) && t.expires > now) return kExitOk;
    return kExitFailure;
  }
  if (output == Output::json)
    print_json(path, tf, now);
  else
    print_text(path, tf, now);
  // Comes after the listing, so standard output still holds what could be read, in JSON mode a
  // complete object, while the exit status tells scripts that it is not the whole file.
  if (tf.damage != KRB_OK) {
    std::fprintf(stderr, "parley_tickets: %s: %s after %zu ticket(s)\n",
                 path.c_str(), status_text(tf.damage).c_str(),
                 tf.tickets.size());
    return kExitFailure;
  }
  return kExitOk;
}

// Why a ticket-granting request failed, as the user can act on it.
std::string get_failure(int st, const std::string &who) {
  const std::string text = status_text(st);
  switch (st) {
    case ADTKT_NO_TGT:
      return "no ticket-granting ticket for " + who +
             "'s realm in the ticket file; run parley_login (" + text + ")";
    case KDC_PRINCIPAL_UNKNOWN:
      return who + ": unknown to the KDC, or no trust with its realm (" + text +
             ")";
    case RDREQ_EXPIRED:
    case MKREQ_TGT_EXPIRED:
      return "the ticket-granting ticket has expired; run parley_login (" +
             text + ")";
    default:
      return who + ": " + text;
  }
}

// Fetches a ticket for `principal` (its realm, else the local one) through
// the ticket-granting exchange, a cross-realm ticket first when the realm is
// another's, stores it in the ticket file and prints when it expires.
int get(const std::string &path, const std::string &principal) {
  PrincipalName want;
  if (int rc = principal_argument("parley_tickets", principal, want,
                                  krb::kMaxNameText);
      rc >= 0)
    return rc;
  if (std::string why = refusal(path); !why.empty()) {
    std::fprintf(stderr, "parley_tickets: %s\n", why.c_str());
    return kExitFailure;
  }
  const std::string who = principal_text(want.name, want.instance, want.realm);
  // The longest the KDC grants: it cuts the lifetime to what remains of the
  // ticket-granting ticket and to the service's maximum.
  if (int st = get_ad_tkt(want.name, want.instance, want.realm, 255);
      st != KRB_OK) {
    std::fprintf(stderr, "parley_tickets: %s\n", get_failure(st, who).c_str());
    return kExitFailure;
  }
  // The new ticket is the last of its name in the file.
  TicketFile tf;
  if (int st = read_ticket_file(path, tf); st != KRB_OK) {
    std::fprintf(stderr, "parley_tickets: %s: %s\n", path.c_str(),
                 status_text(st).c_str());
    return kExitFailure;
  }
  for (auto t = tf.tickets.rbegin(); t != tf.tickets.rend(); ++t)
    if (std::strcmp(t->service, want.name) == 0 &&
        std::strcmp(t->instance, want.instance) == 0 &&
        std::strcmp(t->realm, want.realm) == 0) {
      std::printf("Ticket for %s, expires %s\n", who.c_str(),
                  local_time(t->expires).c_str());
      return kExitOk;
    }
  std::fprintf(stderr, "parley_tickets: %s: the ticket was not stored\n",
               path.c_str());
  return kExitFailure;
}

int destroy(const std::string &path) {
  // Logging out twice is no failure: logout scripts call this blindly.
  if (check_own_file(path, ::getuid()) == plat::SecretFile::missing) {
    std::printf("No ticket file at %s; nothing to destroy\n", path.c_str());
    return kExitOk;
  }
  if (std::string why = refusal(path); !why.empty()) {
    std::fprintf(stderr, "parley_tickets: %s\n", why.c_str());
    return kExitFailure;
  }
  std::string error;
  if (!wipe_and_remove(path, ::getuid(), error)) {
    std::fprintf(stderr, "parley_tickets: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("Tickets destroyed: %s\n", path.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "parley_tickets: lists the tickets in your ticket file (its principal,\n"
      "then every ticket with its issue and expiry time in local time,\n"
      "expired ones marked), fetches a service's ticket into it (--get), or\n"
      "destroys the file. The file is /tmp/tkt<uid>,\n"
      "or tkt<uid> in the directory named by TMP."};
  app.set_version_flag("--version",
                       std::string("parley_tickets ") + PARLEY_VERSION_STRING);
  app.footer(
      "Exit status: 0 done, 1 failed (one line on standard error), 2 wrong "
      "command line.");
  bool destroy_file = false, check = false, json = false;
  auto *destroy_opt =
      app.add_flag("-d,--destroy", destroy_file,
                   "Overwrite the ticket file with zeros and remove it (no "
                   "file: says so, exit status 0)");
  auto *check_opt = app.add_flag(
      "-c,--check", check,
      "Print nothing; exit status 0 when the file holds an unexpired "
      "ticket-granting ticket, 1 otherwise");
  auto *json_opt =
      app.add_flag("--json", json, "List the tickets as one JSON object");
  std::string get_principal;
  auto *get_opt = app.add_option(
      "-g,--get", get_principal,
      "NAME[.INSTANCE][@REALM]: fetch a ticket for this service with your "
      "ticket-granting ticket (through a cross-realm ticket for another "
      "realm), store it, and print when it expires");
  destroy_opt->excludes(check_opt)->excludes(json_opt)->excludes(get_opt);
  get_opt->excludes(check_opt)->excludes(json_opt);
  check_opt->excludes(json_opt);
  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;

  krb_debug = 0;  // the library's progress lines are for the client program
  const char *name = tkt_string();
  if (!name) {
    if (check) return kExitFailure;
    std::fprintf(stderr,
                 "parley_tickets: the ticket file name is too long "
                 "(shorten TMP)\n");
    return kExitFailure;
  }
  std::string path = name;
  if (destroy_file) return destroy(path);
  if (get_opt->count() > 0) return get(path, get_principal);
  return list(path, check ? Output::check : json ? Output::json : Output::text);
}
