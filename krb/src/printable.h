// Bytes from the wire as a program's own output shows them.
#ifndef PARLEY_KRB_PRINTABLE_H
#define PARLEY_KRB_PRINTABLE_H

#include <cstddef>

namespace krb {

// Copies the text `in` into `out` (`size` bytes, at least 1, always
// terminated), with anything outside printable ASCII as '?', so that a peer
// cannot put control sequences or line breaks into a log.
inline void printable(const char *in, char *out, std::size_t size) {
  std::size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

}  // namespace krb

#endif
