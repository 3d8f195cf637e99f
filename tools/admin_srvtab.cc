/*
 * Lists, prunes and deletes keys in a key table, working on the file alone without the principal
 * database. Each command first settles the path, falling back to the default table, then either
 * reads the table or passes edit_key_table a function that changes the records. Errors go through
 * admin_fail, so they carry the line number of a shell session.
 */
#include "admin_srvtab.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin_principals.h"
#include "key_table.h"
#include "krb.h"
#include "srvtab.h"
#include "tool_common.h"

namespace parley::tools {

using namespace parley::cli;

namespace {

int fail(const std::string &message) {
  return admin_fail(message);
}

bool default_path(std::string &path) {
  if (!path.empty()) return true;
  const char *def = krb::default_srvtab_path();
  if (!def) return false;
  path = def;
  return true;
}

}  // namespace

int srvtab_list(std::string path) {
  if (!default_path(path))
    return fail("the key table path is too long (shorten ETC)");
  KeyTable table;
  std::string error;
  if (!read_key_table(path, table, error)) return fail(error);
  std::printf("Key table %s\n%4s  %s\n", path.c_str(), "Kvno", "Principal");
  for (const auto &r : table.records)
    std::printf("%4u  %s\n", static_cast<unsigned>(r.kvno),
                principal_text(r.service, r.instance, r.realm).c_str());
  // A table damaged at its first record is also empty, but must not be reported as having no keys.
  if (table.records.empty() && !table.damaged) std::printf("  (no keys)\n");
  // The readable records are already printed by now; the damage still makes the command fail.
  if (table.damaged)
    return fail(path + ": damaged after " +
                std::to_string(table.records.size()) +
                " record(s); extract the keys again with parley_admin srvtab");
  return kExitOk;
}

int srvtab_prune(std::string path) {
  if (!default_path(path))
    return fail("the key table path is too long (shorten ETC)");
  std::size_t removed = 0;
  std::string error;
  // Finding nothing to remove is a success here, unlike in srvtab_delete.
  if (!edit_key_table(path, keep_newest, removed, error)) return fail(error);
  std::printf("%zu old key(s) removed from %s\n", removed, path.c_str());
  return kExitOk;
}

int srvtab_delete(std::string path, const std::string &what) {
  if (!default_path(path))
    return fail("the key table path is too long (shorten ETC)");
  std::string name = what;
  int kvno = -1;
  // The last colon splits off the version: "rcmd.host:3" gives the name "rcmd.host" and kvno 3.
  // Without a colon kvno stays -1, meaning that no version was named.
  if (const std::size_t colon = what.rfind(':'); colon != std::string::npos) {
    const std::string v = what.substr(colon + 1);
    char *end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // strtol reads an empty string as 0, so "name:" needs its own test or it would select version
    // 0.
    if (v.empty() || *end || n < 0 || n > 255)
      return admin_fail(what + ": the key version is 0 to 255", kExitMisuse);
    kvno = static_cast<int>(n);
    name = what.substr(0, colon);
  }
  PrincipalName p;
  std::string error;
  if (!parse_principal(name, p, error))
    return admin_fail(what + ": " + error, kExitMisuse);
  std::size_t removed = 0;
  auto change = [&](KeyTable &t) {
    return remove_records(t, p.name, p.instance, p.realm, kvno);
  };
  if (!edit_key_table(path, change, removed, error)) return fail(error);
  if (removed == 0) return fail(what + ": no such key in " + path);
  std::printf("%zu key(s) of %s removed from %s\n", removed, what.c_str(),
              path.c_str());
  return kExitOk;
}

}  // namespace parley::tools
