// admin_principals.h - parley_admin's subcommands on principals (add,
// change, list, show, delete, srvtab), written once over the AdminOps
// interface: the same code, options and output whether the database is
// opened here or parley_admind serves the request (--remote).
#pragma once

#include <cstddef>
#include <string>

#include "admin_ops.h"
#include "password_policy.h"

namespace parley::tools {

inline constexpr int kAdminFailure = 1;

// Prints "parley_admin: <message>" on standard error, "parley_admin: line
// N: <message>" for line N of a shell session; returns `status`.
int admin_fail(const std::string &message, int status = kAdminFailure);
// The shell session's line the messages name; 0 outside a session.
void set_admin_line(int line);

// What add and change take from the command line.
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
};

int cmd_add(admind::AdminOps &ops, const PrincipalArgs &a);
int cmd_change(admind::AdminOps &ops, const PrincipalArgs &a);
// With `json`, one JSON object: the realm and every principal's attributes.
int cmd_list(admind::AdminOps &ops, bool json = false);
int cmd_show(admind::AdminOps &ops, const std::string &name);
// With `confirm`, asks on standard error and reads the answer from
// standard input (a terminal) first; anything but yes keeps the principal.
int cmd_delete(admind::AdminOps &ops, const std::string &name,
               bool confirm = false);
// Appends the principal's key to the key table `file` (default: srvtab in
// ETC): created 0600, or the user's own file that nobody else can read,
// one whole record under a lock.
int cmd_srvtab(admind::AdminOps &ops, const std::string &name,
               std::string file);

}  // namespace parley::tools
