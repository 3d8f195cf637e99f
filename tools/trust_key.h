// trust_key.h - the file that carries a random key shared by two realms from
// one realm's administrator to the other's. Realm A's `parley_admin trust B`
// writes krbtgt.B of realm A into it; realm B's `parley_admin trust A
// --key-file FILE` stores the same key as krbtgt.A.
//
// Layout: one service key table record (service "krbtgt", instance the
// realm that imports it, realm the realm that made it, key version, 8 key
// bytes), so that the tools that list key tables can show it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "krb.h"

namespace parley::tools {

struct TrustKey {
  char maker[NAME_SZ] = {};     // the realm that made the key
  char importer[NAME_SZ] = {};  // the realm that is to import it
  std::uint8_t kvno = 1;
  des_cblock key = {};

  TrustKey() = default;
  TrustKey(const TrustKey &) = delete;
  TrustKey &operator=(const TrustKey &) = delete;
  ~TrustKey();
};

// Creates `path` 0600 (never over an existing file or through a link) and
// writes the record. On failure the file is removed and `error` says why.
bool write_trust_key(const std::string &path, const TrustKey &k,
                     std::string &error);

// Reads the record back. The file must be a regular file of `uid`, not a
// link, and closed to group and others (its key was secret all the way);
// it must hold exactly one record naming krbtgt.
bool read_trust_key(const std::string &path, uid_t uid, TrustKey &out,
                    std::string &error);

}  // namespace parley::tools
