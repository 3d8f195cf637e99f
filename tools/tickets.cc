// parley_tickets: lists the user's ticket file, or destroys it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <string>

#include "constants.h"
#include "krb.h"
#include "parley_version.h"
#include "platform.h"
#include "secret.h"
#include "tool_common.h"

namespace {

using namespace parley::tools;

std::string local_time(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
  return buf;
}

// A clear reason when the path is not the user's own regular file; empty
// when it is.
std::string refusal(const std::string &path) {
  switch (check_own_file(path, ::getuid())) {
    case FileCheck::own_regular:
      return {};
    case FileCheck::missing:
      return "no ticket file at " + path;
    case FileCheck::not_regular:
      return path + ": ticket file not yours (not a regular file)";
    case FileCheck::not_yours:
      return path + ": ticket file not yours";
    case FileCheck::error:
      break;
  }
  return path + ": cannot examine the ticket file";
}

int list(const std::string &path) {
  if (std::string why = refusal(path); !why.empty()) {
    std::fprintf(stderr, "parley_tickets: %s\n", why.c_str());
    return kExitFailure;
  }
  int st = tf_init(path.c_str(), TF_MODE_READ);
  char pname[NAME_SZ] = {}, pinst[NAME_SZ] = {};
  if (st == KRB_OK) st = tf_get_pname(pname);
  if (st == KRB_OK) st = tf_get_pinst(pinst);
  if (st != KRB_OK) {
    tf_close();
    std::fprintf(stderr, "parley_tickets: %s: %s\n", path.c_str(),
                 status_text(st).c_str());
    return kExitFailure;
  }
  char lrealm[NAME_SZ] = {};
  if (krb_get_lrealm(lrealm, 1) != KRB_OK) lrealm[0] = '\0';
  std::printf("Ticket file: %s\nPrincipal:   %s\n\n", path.c_str(),
              principal_text(pname, pinst, lrealm).c_str());
  std::printf("  %-19s  %-19s  %s\n", "Issued", "Expires", "Service");

  const std::time_t now = plat_time();
  credentials c{};
  krb::WipeOnExit wipe_c(c);
  int count = 0;
  for (;;) {
    st = tf_get_cred(&c);
    if (st != KRB_OK) break;
    // A lifetime is one unsigned byte of 5-minute units.
    std::time_t issued = static_cast<std::time_t>(c.issue_date);
    std::time_t expires = issued + static_cast<std::time_t>(krb::life_seconds(
                                       static_cast<std::uint8_t>(c.lifetime)));
    std::printf("  %-19s  %-19s  %s%s\n", local_time(issued).c_str(),
                local_time(expires).c_str(),
                principal_text(c.service, c.instance, c.realm).c_str(),
                expires <= now ? "  (expired)" : "");
    ++count;
  }
  tf_close();
  if (st != -1) {
    std::fprintf(stderr, "parley_tickets: %s: %s after %d ticket(s)\n",
                 path.c_str(), status_text(st).c_str(), count);
    return kExitFailure;
  }
  if (count == 0) std::printf("  (no tickets)\n");
  return kExitOk;
}

int destroy(const std::string &path) {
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
      "expired ones marked), or destroys the file. The file is /tmp/tkt<uid>,\n"
      "or tkt<uid> in the directory named by TMP."};
  app.set_version_flag("--version",
                       std::string("parley_tickets ") + PARLEY_VERSION_STRING);
  app.footer(
      "Exit status: 0 done, 1 failed (one line on standard error), 2 wrong "
      "command line.");
  bool destroy_file = false;
  app.add_flag("-d,--destroy", destroy_file,
               "Overwrite the ticket file with zeros and remove it");
  if (int rc = parse_command_line(app, argc, argv); rc >= 0) return rc;

  krb_debug = 0;  // the library's progress lines are for the client program
  const char *name = tkt_string();
  if (!name) {
    std::fprintf(stderr,
                 "parley_tickets: the ticket file name is too long "
                 "(shorten TMP)\n");
    return kExitFailure;
  }
  std::string path = name;
  return destroy_file ? destroy(path) : list(path);
}
