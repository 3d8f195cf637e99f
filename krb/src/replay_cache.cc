#include "replay_cache.h"

#include <array>
#include <cstring>

#include "constants.h"
#include "krb.h"
#include "posix_io.h"
#include "process_state.h"
#include "secret.h"
#include "wire.h"

namespace krb {
namespace {

constexpr std::size_t kSlotsPerGroup = 32;
constexpr std::size_t kGroups = KRB_REPLAY_CACHE_MAX / kSlotsPerGroup;
static_assert(kGroups * kSlotsPerGroup == KRB_REPLAY_CACHE_MAX);

struct Slot {
  std::uint64_t digest;
  std::uint32_t expires;  // last second of the window; 0: empty
};

std::array<Slot, KRB_REPLAY_CACHE_MAX> slots;
bool ready = false;
std::uint64_t hash_key[2];

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(std::uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

std::uint64_t load_le64(const unsigned char *p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

// SipHash-2-4 under hash_key: a keyed hash, so that no client can choose
// requests that crowd one group.
std::uint64_t siphash(const unsigned char *in, std::size_t len) {
  std::uint64_t v[4] = {
      hash_key[0] ^ 0x736f6d6570736575ull, hash_key[1] ^ 0x646f72616e646f6dull,
      hash_key[0] ^ 0x6c7967656e657261ull, hash_key[1] ^ 0x7465646279746573ull};
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(in + i);
    v[3] ^= m;
    sip_round(v);
    sip_round(v);
    v[0] ^= m;
  }
  unsigned char last[8] = {};
  std::memcpy(last, in + whole, len - whole);
  last[7] = static_cast<unsigned char>(len);
  const std::uint64_t m = load_le64(last);
  v[3] ^= m;
  sip_round(v);
  sip_round(v);
  v[0] ^= m;
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

void prepare() {
  if (ready) return;
  // Every slot is written once here, so the cache's memory is all in use
  // from the first request on and does not grow with the requests.
  std::memset(slots.data(), 0, sizeof slots);
  // On a failure the fields stay the same; the hash is then only unkeyed.
  plat::fill_random(hash_key, sizeof hash_key);
  ready = true;
}

bool live(const Slot &s, std::uint32_t now) {
  return s.expires != 0 && s.expires >= now;
}

std::uint64_t digest_of(const ReplayStamp &s) {
  unsigned char buf[3 * NAME_SZ + 13] = {};
  std::size_t at = 0;
  for (const char *name : {s.pname, s.pinst, s.prealm}) {
    std::memcpy(buf + at, name, strnlen(name, NAME_SZ - 1));
    at += NAME_SZ;
  }
  wire::store_be32(buf + at, s.time_sec);
  buf[at + 4] = s.time_5ms;
  wire::store_be32(buf + at + 5, s.checksum);
  std::memcpy(buf + at + 9, &s.address, 4);
  return siphash(buf, sizeof buf);
}

}  // namespace

ReplayVerdict replay_check_and_record(const ReplayStamp &stamp,
                                      std::uint32_t now) {
  prepare();
  const std::uint64_t d = digest_of(stamp);
  Slot *group = slots.data() + (d >> 32) % kGroups * kSlotsPerGroup;
  Slot *room = nullptr;
  for (std::size_t i = 0; i < kSlotsPerGroup; ++i) {
    Slot &s = group[i];
    if (!live(s, now)) {
      if (!room) room = &s;
    } else if (s.digest == d) {
      return ReplayVerdict::kRepeat;
    }
  }
  if (!room) return ReplayVerdict::kFull;
  room->digest = d;
  // Never 0, which marks an empty slot.
  const std::uint32_t expires = stamp.time_sec + kClockSkew;
  room->expires = expires != 0 ? expires : 1;
  return ReplayVerdict::kFresh;
}

std::uint32_t replay_cache_live(std::uint32_t now) {
  std::uint32_t n = 0;
  if (ready)
    for (const Slot &s : slots) n += live(s, now) ? 1 : 0;
  return n;
}

void state::reset_replay_cache() {
  if (ready) std::memset(slots.data(), 0, sizeof slots);
  wipe_object(hash_key);
  ready = false;
}

}  // namespace krb
