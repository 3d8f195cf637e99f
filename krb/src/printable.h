// Bytes from outside (the wire, files) as the programs' own output shows
// them, and principal names as messages and logs write them.
#ifndef PARLEY_KRB_PRINTABLE_H
#define PARLEY_KRB_PRINTABLE_H

#include <cstddef>
#include <string>

namespace krb {

// Anything outside printable ASCII is shown as '?', so that a peer cannot
// put control sequences or line breaks into a log or a terminal. In a
// field of a log line (Shown::field) a space is shown as '?' too, so that a
// name cannot split its field or forge the next one.
enum class Shown { text, field };

inline char shown_byte(char byte, Shown how) {
  const auto c = static_cast<unsigned char>(byte);
  const unsigned char lowest = how == Shown::field ? 0x21 : 0x20;
  return c >= lowest && c < 0x7f ? byte : '?';
}

// Copies the text `in` into `out` (`size` bytes, at least 1, always
// terminated, cut to fit).
inline void printable(const char *in, char *out, std::size_t size,
                      Shown how = Shown::text) {
  std::size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i) out[i] = shown_byte(in[i], how);
  out[i] = '\0';
}

// The text `in` as shown.
inline std::string printable(const char *in, Shown how = Shown::text) {
  std::string out;
  for (; *in; ++in) out += shown_byte(*in, how);
  return out;
}

// name[.instance][@realm] into out[size] (at least 1; always terminated,
// cut to fit), each part as shown: the instance and the realm appear when
// given and not empty.
inline void principal_name(char *out, std::size_t size, const char *name,
                           const char *instance, const char *realm,
                           Shown how = Shown::text) {
  std::size_t at = 0;
  const auto put = [&](const char *s) {
    for (; *s && at + 1 < size; ++s) out[at++] = shown_byte(*s, how);
  };
  put(name);
  if (instance && *instance) {
    put(".");
    put(instance);
  }
  if (realm && *realm) {
    put("@");
    put(realm);
  }
  out[at] = '\0';
}

// The same, whole, as a string (for messages).
inline std::string principal_text(const char *name, const char *instance,
                                  const char *realm = "",
                                  Shown how = Shown::text) {
  std::string s = printable(name, how);
  // Appended piece by piece: "." + printable(...) trips GCC 12's false
  // -Wrestrict at -O3.
  if (instance && *instance) (s += '.') += printable(instance, how);
  if (realm && *realm) (s += '@') += printable(realm, how);
  return s;
}

}  // namespace krb

#endif
