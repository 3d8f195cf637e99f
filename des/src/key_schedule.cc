// Key tests and the key schedule.
#include "core.h"

using namespace des_internal;

extern "C" int16_t des_check_key_parity(const des_cblock key) {
  for (int i = 0; i < 8; ++i) {
    if (key[i] != odd_parity[key[i]]) return 0;
  }
  return 1;
}

// Computed, not looked up, and with every listed key compared whole: the
// KDC makes its session keys with these two, so neither may index memory
// or branch by a key bit.
extern "C" void des_fixup_key_parity(des_cblock key) {
  for (int i = 0; i < 8; ++i) {
    unsigned v = key[i] & 0xFE;
    unsigned p = v ^ (v >> 4);
    p ^= p >> 2;
    p ^= p >> 1;
    key[i] = static_cast<unsigned char>(v | (~p & 1));
  }
}

// The 16 listed keys as 64-bit words, for the comparison below.
struct WeakWords {
  uint64_t w[16];
};
constexpr WeakWords weak_words = [] {
  WeakWords out{};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 8; ++j) out.w[i] = (out.w[i] << 8) | weak[i][j];
  }
  return out;
}();

inline uint64_t key_word(const des_cblock key) {
  uint64_t k = 0;
  for (int j = 0; j < 8; ++j) k = (k << 8) | key[j];
  return k;
}

extern "C" int16_t des_is_weak_key(const des_cblock key) {
  const uint64_t k = key_word(key);
  uint64_t hit = 0;
  for (uint64_t w : weak_words.w) {
    const uint64_t d = k ^ w;
    hit |= ((d | (0 - d)) >> 63) ^ 1;  // 1 when d == 0
  }
  return static_cast<int16_t>(hit);
}

// The reference form: one bit copy per round-key bit, driven by key_perm.
extern "C" void make_key_sched(const unsigned char Key[64],
                               des_schedule Schedule) {
  for (int r = 0; r < 16; ++r) {
    uint32_t low = 0, high = 0;
    for (int n = 0; n < 32; ++n) {
      if (Key[key_perm[r][n]] != 0) low |= uint32_t{1} << n;
    }
    for (int n = 32; n < 48; ++n) {
      if (Key[key_perm[r][n]] != 0) high |= uint32_t{1} << (n - 32);
    }
    store_le32(Schedule[r]._, low);
    store_le32(Schedule[r]._ + 4, high);
  }
}

// Gives the same schedule as unpacking the key and calling make_key_sched,
// without the unpacked copy: each key byte's two halves look up the OR of
// their contributions to all sixteen round keys. So no scratch outlives the
// call, and nothing holding key bits is left behind in static storage.
extern "C" int16_t des_key_sched(const des_cblock k, des_schedule schedule) {
  if (des_check_key_parity(k) == 0) return -1;
  if (des_is_weak_key(k) != 0) return -2;
  uint64_t entry[16] = {};
  for (int i = 0; i < 8; ++i) {
    const uint64_t *hi = ks_high[i][k[i] >> 4];
    const uint64_t *lo = ks_low[i][(k[i] >> 1) & 7];
    for (int r = 0; r < 16; ++r) entry[r] |= hi[r] | lo[r];
  }
  for (int r = 0; r < 16; ++r) store_le64(schedule[r]._, entry[r]);
  wipe(entry, sizeof entry);
  return 0;
}

// Every byte and every listed key is looked at, whatever the key: no branch
// and no address depends on it.
extern "C" int16_t des_key_check(const des_cblock key) {
  // Bit 0 of each byte becomes the parity of that byte.
  uint64_t x = key_word(key);
  x ^= x >> 4;
  x ^= x >> 2;
  x ^= x >> 1;
  const uint64_t even_bytes = ~x & 0x0101010101010101ull;
  const uint64_t even = ((even_bytes | (0 - even_bytes)) >> 63);  // 0 or 1
  const auto weak_hit = static_cast<uint64_t>(des_is_weak_key(key));
  // -1 when even, else -2 when weak, else 0.
  const int64_t bad = -static_cast<int64_t>(even);
  const int64_t weak_code = -2 * static_cast<int64_t>(weak_hit);
  return static_cast<int16_t>(bad | (~bad & weak_code));
}
