// secret.h - wiping keys, schedules and plaintext on every path out.
#pragma once

#include <cstddef>
#include <cstring>

namespace krb {

// Overwrites n bytes with zeros in a way the compiler may not drop: the
// empty asm claims to read the memory, so the stores must happen. A plain
// memset runs at the machine's speed, where a volatile loop stores byte by
// byte (several kilobytes per handshake).
inline void wipe(void *p, std::size_t n) {
  if (!p || n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

template <class T>
inline void wipe_object(T &obj) {
  wipe(&obj, sizeof obj);
}

// Wipes the given bytes when the scope ends, whatever the way out.
class WipeOnExit {
 public:
  WipeOnExit(void *p, std::size_t n) : p_(p), n_(n) {}
  template <class T>
  explicit WipeOnExit(T &obj) : p_(&obj), n_(sizeof obj) {}
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;
  ~WipeOnExit() { wipe(p_, n_); }

 private:
  void *p_;
  std::size_t n_;
};

}  // namespace krb
