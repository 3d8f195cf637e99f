// admin_check.h - parley_admin check: the configuration a realm's hosts
// read, looked at the way the library reads it. One line per finding,
// "ok: ..." or "problem: ... ; what to do"; a problem makes the exit
// status 1.
#pragma once

#include <string>
#include <vector>

namespace parley::tools {

struct CheckArgs {
  // The realm's database and stash, when they are at hand (empty: not
  // looked at). Key versions of key tables are compared with it.
  std::string database, stash;
  // Key tables to look at; empty: the default one, when it exists.
  std::vector<std::string> srvtabs;
  // parley_admind's ACL file (empty: not looked at).
  std::string acl;
  // How long each KDC, and the admin server, is given to answer,
  // milliseconds.
  int kdc_wait_ms = 2000;
};

int cmd_check(const CheckArgs &a);

}  // namespace parley::tools
