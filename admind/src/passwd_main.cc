// parley_passwd: changes one's own password through the realm's admin
// server. The admin ticket comes from an initial exchange with the old
// password and lives in memory only; the user's ticket file is not touched.
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "admin_client.h"
#include "krb.h"
#include "parley_version.h"
#include "password.h"
#include "tool_common.h"

namespace {

using namespace parley::cli;

// Goes by the real user id, not by an environment variable. Without a password database entry the
// result is empty, and principal_argument has to judge the empty name.
std::string login_name() {
  if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_name)
    return pw->pw_name;
  return {};
}

// What failed, as the user should read it.
std::string failure_text(const admind::ClientResult &r) {
  // A policy refusal is told apart because the user can cure it by choosing another password.
  // Errors not named here already carry a reason fit to print.
  switch (r.error) {
    case admind::ClientError::wrong_password:
      return "wrong old password";
    case admind::ClientError::refused:
      if (r.status == admind::Status::policy)
        return "new password refused: " + r.reason;
      return "the admin server refused: " + r.reason;
    default:
      return r.reason;
  }
}

}  // namespace

// Works through locating the server, proving the old password, reading the new one and asking for
// the change. Each step needs the one before, so the first failure prints one line and ends the
// program, and nothing is changed before the last call.
int main(int argc, char **argv) {
  CLI::App app{
      "parley_passwd: changes your password in the realm. Asks for the old\n"
      "password and checks it with the KDC, then asks for the new one\n"
      "twice, without echo (from the terminal);\n"
      "with --password-stdin reads the old and the new password as two\n"
      "lines of standard input. The admin server is the realm's krb.cnf\n"
      "entry whose third word is admin, else its first KDC host."};
  app.set_version_flag("--version",
                       std::string("parley_passwd ") + PARLEY_VERSION_STRING);
  app.footer(
      "krb.cnf and services are read from the directory named by ETC, else "
      "/etc.\nExit status: 0 changed, 1 failed (one line on standard error), "
      "2 wrong\ncommand line.");
  std::string principal;
  app.add_option("principal", principal,
                 "name[.instance][@realm]; default: your login name in the "
                 "local realm");
  bool password_stdin = false;
  app.add_flag("--password-stdin", password_stdin,
               "Read the old and the new password as two lines of standard "
               "input");
  std::string server;
  app.add_option("--server", server,
                 "Admin server HOST[:PORT] (default: from krb.cnf; port "
                 "parley-admin/tcp, else " +
                     std::to_string(admind::kDefaultPort) + ")");
  // A negative result means go on; anything else is the exit status to end with.
  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;
  krb_debug = 0;

  if (principal.empty()) principal = login_name();
  PrincipalName who;
  // Fills `who`, whose realm then decides both which admin server is looked up and where the
  // ticket comes from.
  if (int rc = principal_argument("parley_passwd", principal, who); rc >= 0)
    return rc;
  std::string error;
  const std::string text = principal_text(who.name, who.instance, who.realm);

  // The old password is proved (its initial exchange gives the admin
  // ticket) before the new one is asked: a mistyped old one costs no new
  // password typed twice.
  admind::ServerAddress where;
  // Located before any prompt, so an admin server that cannot be found costs the user no typing.
  admind::ClientResult r = admind::find_admin_server(who.realm, server, where);
  admind::AdminTicket ticket;
  Password old_password, new_password;
  if (r.ok()) {
    if (!read_password("Old password for " + text + ": ", password_stdin,
                       old_password, error)) {
      std::fprintf(stderr, "parley_passwd: %s\n", error.c_str());
      return kExitFailure;
    }
    r = admind::get_admin_ticket(who.name, who.instance, who.realm,
                                 old_password.c_str(), ticket);
  }
  // Catches both a failed lookup, where no password was asked for, and a failed exchange.
  if (!r.ok()) {
    std::fprintf(stderr, "parley_passwd: %s\n", failure_text(r).c_str());
    return kExitFailure;
  }
  // With --password-stdin this takes the second line, so it must come after the old password has
  // been read. The last argument is the prompt for typing it again.
  if (!read_password("New password: ", password_stdin, new_password, error,
                     "Verify new password: ")) {
    std::fprintf(stderr, "parley_passwd: %s\n", error.c_str());
    return kExitFailure;
  }
  int kvno = 0;
  // The ticket stands in for the old password, which is not passed again. The server judges the
  // new one: a policy refusal comes back in `r`, and failure_text words it.
  r = admind::change_own_password(ticket, where, new_password.c_str(), &kvno);
  if (!r.ok()) {
    std::fprintf(stderr, "parley_passwd: %s\n", failure_text(r).c_str());
    return kExitFailure;
  }
  // The version lets the user or an administrator check that the change arrived in the database.
  std::printf("Password of %s changed (key version %d)\n", text.c_str(), kvno);
  return kExitOk;
}
