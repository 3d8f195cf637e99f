// acl.h - who may administer the realm through parley_admind.
//
// The file holds one line per principal pattern, then its rights:
//
//   # comments and blank lines are ignored
//   alice.admin          all
//   *.admin              add, change, modify, list, show
//   ops.backup@LAB.REALM list show extract
//
// A pattern is name[.instance][@realm]; a whole name or instance of "*"
// matches any (so "*.admin" is every principal with the instance admin).
// Without a realm it means the local realm. Rights: add, delete, change (a
// new password or random key for another principal), modify (maximum life,
// expiry, service flag), list, show, extract (a service key for a srvtab),
// and all (every right, and the only one that reaches the keys of krbtgt.*
// and parley_admin.kerberos). A principal holds the rights of every line it
// matches. Changing one's own password needs no line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krb.h"

namespace admind {

enum Right : std::uint32_t {
  kRightAdd = 1u << 0,
  kRightDelete = 1u << 1,
  kRightChange = 1u << 2,
  kRightModify = 1u << 3,
  kRightList = 1u << 4,
  kRightShow = 1u << 5,
  kRightExtract = 1u << 6,
  kRightProtected = 1u << 7,  // only through "all"
  kRightAll = (1u << 8) - 1,
};

class Acl {
 public:
  // Parses the file's text. False with "line N: reason" in `error` for an
  // unknown right, a malformed pattern or a line without rights.
  static bool parse(std::string_view text, Acl &out, std::string &error);

  // Reads and parses the file at `path`. Refused (false, with a reason)
  // when it is not a regular file, belongs to another user than root or the
  // effective one, or can be written by its group or by others: whoever can
  // write it holds every right.
  static bool load(const std::string &path, Acl &out, std::string &error);

  // The rights of name.instance@realm in a realm whose name is
  // `local_realm`.
  std::uint32_t rights(const char *name, const char *instance,
                       const char *realm, const char *local_realm) const;

  std::size_t size() const { return lines_.size(); }

 private:
  struct Line {
    std::string name, instance, realm;  // "*" matches any; realm "" = local
    std::uint32_t rights = 0;
  };
  std::vector<Line> lines_;
};

// True for the principals whose keys guard the realm itself: krbtgt.* and
// parley_admin.kerberos.
bool protected_principal(const char *name, const char *instance);

}  // namespace admind
