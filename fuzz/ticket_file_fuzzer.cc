// The ticket file's parsers over fuzzed file contents, on the bytes
// themselves: the header's two texts, then every record.
//
// Checked on every input: each ok takes at least one byte, stays inside
// the bytes and within the longest record, leaves NUL-terminated texts and
// a ticket length of 1 to KTEXT_MAX; and a record reads the same, to the
// byte, when more bytes may follow it.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "ticket_file.h"

using krb::TfParse;

namespace {

bool terminated(const char (&s)[NAME_SZ]) {
  return std::memchr(s, 0, NAME_SZ - 1) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  const std::span<const unsigned char> file(data, size);
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    char text[NAME_SZ];
    std::size_t used = 0;
    if (krb::parse_tf_text(file.subspan(at), true, text, used) != TfParse::ok)
      return 0;
    if (used < 1 || used > NAME_SZ - 1 || at + used > size ||
        text[used - 1] != '\0')
      std::abort();
    at += used;
  }
  for (;;) {
    credentials c{};
    std::size_t used = 0;
    if (krb::parse_tf_record(file.subspan(at), true, c, used) != TfParse::ok)
      break;
    if (used < 1 || used > krb::kTfRecordMax || at + used > size ||
        !terminated(c.service) || !terminated(c.instance) ||
        !terminated(c.realm) || c.ticket_st.length < 1 ||
        c.ticket_st.length > KTEXT_MAX)
      std::abort();
    credentials again{};
    std::size_t used_again = 0;
    if (krb::parse_tf_record(file.subspan(at, used), false, again,
                             used_again) != TfParse::ok ||
        used_again != used ||
        std::memcmp(again.ticket_st.dat, c.ticket_st.dat,
                    static_cast<std::size_t>(c.ticket_st.length)) != 0)
      std::abort();
    at += used;
  }
  return 0;
}
