// parley_login: obtains a ticket-granting ticket with the initial exchange
// and writes a new ticket file holding it. A person gives a password; a
// service or a cron job gives its key table (--srvtab), whose newest key for
// the principal opens the reply instead.
//
// The reply is believed only when it answers our request (same names, our
// time echoed), its sealed part opens under the password's key to the
// ticket-granting service of the realm, and the KDC's clock is within 300 s
// of ours. Only then is the old ticket file replaced, so a wrong password
// loses no tickets.
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "constants.h"
#include "duration.h"
#include "initial_exchange.h"
#include "kdc_transport.h"
#include "key_table.h"
#include "krb.h"
#include "new_ticket_file.h"
#include "parley_version.h"
#include "password.h"
#include "platform.h"
#include "secret.h"
#include "tool_common.h"

namespace {

using namespace parley::cli;

using krb::kTgsName;

// The KDC's error code as the user should read it.
std::string kdc_error_text(std::uint32_t code, const std::string &who) {
  std::string text = status_text(static_cast<int>(code));
  switch (code) {
    case KDC_PRINCIPAL_UNKNOWN:
      return who + ": unknown principal (" + text + ")";
    case KDC_PRINCIPAL_EXPIRED:
      return who + ": principal expired (" + text + ")";
    case KDC_PRINCIPAL_NULL_KEY:
      return who + ": principal has no key (" + text + ")";
    case RDREQ_TIME_SKEW:
      return "clock skew with the KDC exceeds " +
             std::to_string(krb::kClockSkew) + " s (" + text + ")";
    default:
      return "the KDC refused: " + text;
  }
}

// What the user reads when the exchange failed. `srvtab` names the key
// table the key came from, empty for a password.
std::string exchange_failure(const krb::InitialResult &r,
                             const PrincipalName &who,
                             const std::string &who_text,
                             const std::string &srvtab) {
  using krb::InitialFailure;
  const std::string text = status_text(r.status);
  switch (r.failure) {
    case InitialFailure::none:
    case InitialFailure::bad_request:
      return "cannot build the request";
    case InitialFailure::no_answer:
      return std::string("no KDC answers for realm ") + who.realm + " (" +
             text + ")" + krb::missing_config_note();
    case InitialFailure::no_kdc:
      return std::string("no KDC known for realm ") + who.realm +
             " in krb.cnf, or none resolves (" + text + ")" +
             krb::missing_config_note();
    case InitialFailure::malformed:
      return "malformed reply from the KDC (" + text + ")";
    case InitialFailure::refused:
      return kdc_error_text(r.kdc_error, who_text);
    case InitialFailure::not_our_request:
      return "the KDC's reply does not answer our request (" + text + ")";
    case InitialFailure::weak_key:
      return "this password gives a weak key; the KDC cannot have it";
    case InitialFailure::wrong_password:
      if (!srvtab.empty())
        return "the key for " + who_text + " in " + srvtab +
               " is not the KDC's (a newer key was set?); extract it again "
               "with parley_admin srvtab (" +
               text + ")";
      return "wrong password (" + text + ")";
    case InitialFailure::empty_ticket:
      return "the KDC sent an empty ticket (" + text + ")";
    case InitialFailure::clock_skew:
      return "the KDC's clock is " + std::to_string(r.clock_distance) +
             " s from ours, more than " + std::to_string(krb::kClockSkew) +
             " s (" + text + ")";
  }
  return text;
}

// Where the key comes from: a password (asked for) or a key table.
struct Secret {
  bool password_stdin = false;
  std::string srvtab;  // empty: a password
};

// Asks for the password (or takes the newest key for the principal from the
// key table), runs the initial exchange for the realm's ticket-granting
// ticket and only then replaces the ticket file. False with the message in
// `error` on any failure.
bool login(const PrincipalName &who, std::uint8_t life, const Secret &secret,
           const std::string &ticket_path, std::string &error) {
  const std::string who_text =
      principal_text(who.name, who.instance, who.realm);
  krb::InitialExchange q;
  q.name = who.name;
  q.instance = who.instance;
  q.realm = who.realm;
  q.service = kTgsName;
  q.service_instance = who.realm;
  q.life = life;
  credentials tgt;
  krb::WipeOnExit wipe_tgt(tgt);
  krb::InitialResult r;
  if (secret.srvtab.empty()) {
    Password password;
    if (!read_password("Password for " + who_text + ": ", secret.password_stdin,
                       password, error))
      return false;
    r = krb::initial_exchange(q, password.c_str(), tgt);
  } else {
    krb::SrvtabRecord record;
    krb::WipeOnExit wipe_record(record);
    if (!parley::tools::newest_key(secret.srvtab, who.name, who.instance,
                                   who.realm, record, error))
      return false;
    r = krb::initial_exchange_with_key(q, record.key, tgt);
  }
  if (r.status != KRB_OK) {
    error = exchange_failure(r, who, who_text, secret.srvtab);
    return false;
  }
  // The ticket-granting ticket is filed under its own realm, the one that
  // issued it (name@OTHER gets OTHER's), as the exchange filled it in.
  return write_new_ticket_file(ticket_path, tgt, error);
}

void say_failover(const char *host, const char *next) {
  std::fprintf(stderr, "parley_login: no answer from the KDC %s; trying %s\n",
               host, next);
}

std::string login_name() {
  if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_name)
    return pw->pw_name;
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "parley_login: asks the KDCs of the realm for a ticket-granting ticket\n"
      "and writes a new ticket file (/tmp/tkt<uid>, or tkt<uid> in the\n"
      "directory named by TMP) holding it. The KDCs come from krb.cnf (in\n"
      "the directory named by ETC, else /etc). The password is read from\n"
      "the terminal without echo, or from standard input with\n"
      "--password-stdin; a service or a cron job gives its key table with\n"
      "--srvtab FILE instead (its newest key for the principal)."};
  app.set_version_flag("--version",
                       std::string("parley_login ") + PARLEY_VERSION_STRING);
  app.footer(
      "Exit status: 0 logged in, 1 failed (one line on standard error), 2 "
      "wrong command line.");
  std::string principal;
  app.add_option("principal", principal,
                 "name[.instance][@realm]; default: your login name in the "
                 "local realm");
  Secret secret;
  auto *stdin_opt =
      app.add_flag("--password-stdin", secret.password_stdin,
                   "Read the password from the first line of standard input");
  app.add_option("--srvtab", secret.srvtab,
                 "Log in with the newest key for the principal in this key "
                 "table (yours, mode 0600) instead of a password; the "
                 "principal must be named")
      ->excludes(stdin_opt);
  int life = 96;
  app.add_option("-l,--lifetime", life,
                 "Lifetime wanted: a duration (90m, 10h, 1d; rounded up to "
                 "5 minutes, at most 21h15m) or a number of 5-minute units "
                 "(1-255); default 8h")
      ->transform(lifetime_units());
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "Show the library's lines about the KDC exchange");
  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;

  krb_debug = verbose ? 1 : 0;
  if (!secret.srvtab.empty() && principal.empty()) {
    std::fprintf(stderr,
                 "parley_login: --srvtab needs the principal to log in as "
                 "(NAME[.INSTANCE][@REALM])\n");
    return kExitMisuse;
  }
  if (principal.empty()) principal = login_name();
  PrincipalName who;
  std::string error;
  if (!parse_principal(principal, who, error, krb::kMaxNameText)) {
    std::fprintf(stderr, "parley_login: %s: %s\n", principal.c_str(),
                 error.c_str());
    return kExitMisuse;
  }
  char lrealm[NAME_SZ] = {};
  if (krb_get_lrealm(lrealm, 1) != KRB_OK) {
    std::fprintf(stderr,
                 "parley_login: cannot read the local realm from "
                 "krb.cnf\n");
    return kExitFailure;
  }
  if (!who.realm[0]) std::memcpy(who.realm, lrealm, sizeof who.realm);
  if (std::strlen(lrealm) > krb::kMaxNameText) {
    std::fprintf(stderr,
                 "parley_login: local realm %s is too long for the "
                 "ticket file (18 characters at most)\n",
                 lrealm);
    return kExitFailure;
  }
  const char *tf = tkt_string();
  if (!tf) {
    std::fprintf(stderr,
                 "parley_login: the ticket file name is too long "
                 "(shorten TMP)\n");
    return kExitFailure;
  }
  const std::string ticket_path = tf;
  // Say so before asking for a password: this file will not be replaced.
  if (const plat::SecretFile c = check_own_file(ticket_path, ::getuid());
      c != plat::SecretFile::ok && c != plat::SecretFile::missing &&
      c != plat::SecretFile::error) {
    std::fprintf(stderr,
                 "parley_login: %s: %s; remove it (or set TMP to a directory "
                 "of your own) and log in again\n",
                 ticket_path.c_str(),
                 own_file_text(c, ::getuid(), "ticket file").c_str());
    return kExitFailure;
  }

  // Someone waiting at a terminal learns why nothing happens for a while.
  if (::isatty(STDERR_FILENO) == 1) krb::set_kdc_failover_notice(&say_failover);
  if (!login(who, static_cast<std::uint8_t>(life), secret, ticket_path,
             error)) {
    std::fprintf(stderr, "parley_login: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("Logged in as %s; tickets in %s\n",
              principal_text(who.name, who.instance, who.realm).c_str(),
              ticket_path.c_str());
  return kExitOk;
}
