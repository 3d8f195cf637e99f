// ticket_file.h - the ticket file's fields as bytes: pure parsers beside the
// key table's (srvtab.h). tf_get_pname, tf_get_pinst and tf_get_cred (krb.h)
// are their shell over the open file's read buffer; tests and fuzz targets
// call them on bytes. Internal to the project.
//
// Layout: the principal's name and instance (NUL-terminated), then records
// of service, instance, realm (NUL-terminated), session key (8), lifetime
// (2), key version (2), ticket length (2), ticket, issue date (4); integers
// are the raw bytes of the writer's values (little-endian here). Each text
// is at most NAME_SZ - 1 bytes with its NUL.
#pragma once

#include <cstddef>
#include <span>

#include "krb.h"

namespace krb {

// The longest record: three full texts, the fixed fields, the longest
// ticket.
inline constexpr std::size_t kTfRecordMax =
    3 * (NAME_SZ - 1) + 8 + 2 + 2 + 2 + KTEXT_MAX + 4;

// What a parse of the bytes in hand found. `final` tells whether more bytes
// may follow them.
enum class TfParse {
  ok,         // a whole text or record: `used` bytes
  need_more,  // the bytes end inside it and more may follow (not final)
  end,        // the bytes end inside it (or before it) and nothing follows
  bad,        // a text without its NUL in NAME_SZ - 1 bytes, an empty
              // service or realm, a ticket length outside 1 to KTEXT_MAX,
              // or (records only) the bytes ending inside the fixed fields
};

// One text into out[NAME_SZ]: ok with `used` its bytes, NUL counted (so 1
// for an empty text).
TfParse parse_tf_text(std::span<const unsigned char> bytes, bool final,
                      char (&out)[NAME_SZ], std::size_t &used);

// One record into `c` (service, instance, realm, session, lifetime, kvno,
// ticket, issue date). `end` only when the bytes end within the names: the
// list of records is over. On anything but ok, `c` may hold part of the
// record; its session key is then wiped.
TfParse parse_tf_record(std::span<const unsigned char> bytes, bool final,
                        credentials &c, std::size_t &used);

}  // namespace krb
