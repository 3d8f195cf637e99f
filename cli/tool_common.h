// tool_common.h - what the realm tools share: exit statuses, the command-line
// parse, principal names as users type them, and the checks and removal of a
// user's own private files (ticket files, key tables).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "krb.h"
#include "posix_io.h"
#include "printable.h"
#include "status_text.h"

namespace CLI {
class App;
}

namespace parley::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitMisuse = 2;

// Parses the command line. Returns -1 when the tool should go on, otherwise
// the exit status: 0 after --help or --version, kExitMisuse after a usage
// error (CLI11's message is on standard error).
int parse_command_line(CLI::App &app, int argc, char **argv);

// A principal as users write it: name[.instance][@realm]. The name ends at
// the first '.', so an instance may hold dots (krbtgt.OTHER.REALM).
struct PrincipalName {
  char name[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  char realm[NAME_SZ] = {};  // empty when the text names none
};

// False, with a one-line reason, for an empty name, a component longer than
// `max_chars`, an empty realm after '@', or a second '@'.
bool parse_principal(std::string_view text, PrincipalName &out,
                     std::string &error, std::size_t max_chars = NAME_SZ - 1);

// A principal named on `program`'s command line, its realm the local one
// (krb.cnf) when the text names none. -1 to go on, else the exit status
// (kExitMisuse for a text parse_principal refuses, kExitFailure when the
// local realm cannot be read), the reason on standard error after
// "<program>: ".
int principal_argument(const char *program, const std::string &text,
                       PrincipalName &out,
                       std::size_t max_chars = NAME_SZ - 1);

// name[.instance][@realm], for messages (bytes outside printable ASCII as
// '?').
using krb::principal_text;

// The status text for any status value (the table has rows 0 to 255 only).
using krb::status_text;

// What is at a path that should be the user's own private file, looked at
// without following a link: ok for a regular file owned by `uid`; missing,
// link, not_regular, not_owner, or error (errno kept).
plat::SecretFile check_own_file(const std::string &path, uid_t uid);
// The one wording of what check_own_file found (plat::file_check_text):
// "<what> not yours (...)", or the system's text for missing and error.
std::string own_file_text(plat::SecretFile verdict, uid_t uid,
                          std::string_view what);

// Overwrites the user's own regular file at `path` with zeros and removes
// it, without following a link. A file with further hard links keeps its
// bytes: only this name is removed. False with a reason otherwise; a missing
// file is not an error when `missing_ok`.
bool wipe_and_remove(const std::string &path, uid_t uid, std::string &error,
                     bool missing_ok = false);

}  // namespace parley::cli
