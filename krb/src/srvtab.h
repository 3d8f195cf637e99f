// srvtab.h - the one writer and reader of a service key table record:
// service, instance and realm (each NUL-terminated, at most NAME_SZ - 1
// characters), the key version (1 byte) and the DES key (8 bytes). The table
// is such records one after another, with no header and no count.
// Internal to the project.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krb.h"
#include "parse_result.h"

namespace krb {

struct SrvtabRecord {
  char service[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  char realm[NAME_SZ] = {};
  std::uint8_t kvno = 0;
  des_cblock key = {};
};

// The longest record: three full texts, the version and the key.
inline constexpr std::size_t kSrvtabRecordMax = 3 * NAME_SZ + 1 + 8;

// Lays `r` out into out[cap]; the record's length, or 0 when a text is
// longer than NAME_SZ - 1 characters or the record does not fit.
std::size_t build_srvtab_record(const SrvtabRecord &r, unsigned char *out,
                                std::size_t cap);

// Reads one record from the start of data[len], every text within NAME_SZ
// - 1 characters and its NUL; `used` receives the bytes it took. Parse::ok,
// or malformed when they do not begin with a whole record (the key is then
// wiped).
Parse parse_srvtab_record(const unsigned char *data, std::size_t len,
                          SrvtabRecord &r, std::size_t &used);

enum class SrvtabRead { record, end, truncated };

// Reads the next record from `fd`. Each text is read with getst, at most
// NAME_SZ bytes, so a text of NAME_SZ or more characters puts the rest of
// the table out of step, as it always has. `end` when the table ends before
// a record, `truncated` when it ends inside one (the key is then wiped).
SrvtabRead read_srvtab_record(int fd, SrvtabRecord &r);

// The key table used when none is named: kDefaultSrvtab with its directory
// moved by ETC (res_path's static buffer, overwritten by its next call);
// NULL when that path is too long.
const char *default_srvtab_path();

}  // namespace krb
