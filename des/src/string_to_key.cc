// des_string_to_key: a password to a key.
#include <cstring>

#include "core.h"
#include "modes.h"

using namespace des_internal;

extern "C" int16_t des_string_to_key(const char *str, des_cblock key) {
  const auto *s = reinterpret_cast<const unsigned char *>(str);
  const std::size_t length = std::strlen(str);

  // Fold the seven low bits of every character into 56 positions, running
  // up for characters 1-8, down for 9-16, up again, and so on. Each run of
  // eight characters covers the 56 positions exactly, so p stays in 0..56.
  // The scratch is local rather than static: no call can see another's.
  unsigned char k_char[64] = {};
  std::size_t p = 0;
  bool forward = true;
  for (std::size_t c = 0; c < length; ++c) {
    for (int j = 0; j < 7; ++j) {
      const unsigned char bit = (s[c] >> j) & 1;
      if (forward) {
        k_char[p++] ^= bit;
      } else {
        k_char[--p] ^= bit;
      }
    }
    if ((c + 1) % 8 == 0) forward = !forward;
  }
  for (int i = 0; i < 8; ++i) {
    unsigned char b = 0;
    for (int j = 0; j < 7; ++j) b |= k_char[7 * i + j] << (j + 1);
    key[i] = b;
  }
  wipe(k_char, sizeof k_char);
  des_fixup_key_parity(key);

  // A weak folded key is refused and leaves the schedule all zero; the
  // checksum then runs under that schedule, as stored keys rely on.
  des_schedule key_sked = {};
  (void)des_key_sched(key, key_sked);
  cbc_mac(s, length, key_sked, key, key);
  wipe(key_sked, sizeof key_sked);
  des_fixup_key_parity(key);
  return 0;
}
