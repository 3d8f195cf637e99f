#include "replay_cache.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "constants.h"
#include "krb.h"
#include "platform.h"
#include "posix_io.h"
#include "process_state.h"
#include "secret.h"
#include "wire.h"

namespace krb {
namespace {

// Clients are told apart by a keyed hash of their name into this many
// groups, each with a floor of its own: at the limit the group holding the
// most room loses its oldest entries first, so one client that fills the
// cache (say with requests dated far ahead) narrows its own window, not
// everyone's.
constexpr std::size_t kGroups = 1024;
// The most groups one trim lowers to their share; the rest of what must
// leave goes by the common floor.
constexpr std::size_t kTrimGroups = 64;
// A group is lowered on its own only when it holds more than this part of
// what stays (sixteen times the average): a flood. The ups and downs of
// ordinary load leave by age alone, under the common floor, so a client's
// own second is never cut because a few requests happened to share its
// group.
constexpr std::size_t kHeavyPart = kGroups / 16;

// One remembered authenticator: its keyed hash, its time and its client's
// group. A time of 0 marks an empty slot (no request dated 1970 comes within
// the clock skew).
struct Slot {
  std::uint32_t lo;
  std::uint32_t hi;
  std::uint32_t time;
  std::uint16_t group;
};
static_assert(sizeof(Slot) == 16);

// The smallest table, and how full a table may get before it is rebuilt
// (live and dead entries together: a dead one is reused by a later insert
// that passes it, but a lookup walks over it).
constexpr std::size_t kSmallestSlots = 1024;
constexpr std::size_t fill_limit(std::size_t cap) {
  return cap / 4 * 3;
}
// The oldest seconds the trim at the limit tells apart; later ones share the
// last bucket.
constexpr std::uint32_t kTrimBuckets = 1024;

struct Cache {
  std::unique_ptr<Slot[]> slots;
  std::size_t cap = 0;   // slots
  std::size_t used = 0;  // slots not empty, live or dead
  std::uint64_t limit = KRB_REPLAY_CACHE_LIMIT;
  std::uint32_t floor = 0;
  std::uint32_t group_floor[kGroups] = {};
  std::uint64_t evictions = 0;
  std::uint32_t last_trim = 0;  // clock reading of the last trim
  bool trimmed = false;
  bool notice = false;
  bool keyed = false;
  std::uint64_t hash_key[2] = {};
};
Cache cache;

// The largest table the limit allows: growing to it holds the table it
// leaves as well, half its size, so 1.5 times its slots fit the limit.
std::size_t max_slots(std::uint64_t limit) {
  std::uint64_t n = limit / (sizeof(Slot) * 3 / 2);
  if (n > (std::uint64_t{1} << 31)) n = std::uint64_t{1} << 31;
  return static_cast<std::size_t>(n);
}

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

// SipHash-2-4 under the cache's key: a keyed hash, so that no client can
// choose requests that crowd one run of slots.
std::uint64_t siphash(const unsigned char *in, std::size_t len) {
  std::uint64_t v[4] = {cache.hash_key[0] ^ 0x736f6d6570736575ull,
                        cache.hash_key[1] ^ 0x646f72616e646f6dull,
                        cache.hash_key[0] ^ 0x6c7967656e657261ull,
                        cache.hash_key[1] ^ 0x7465646279746573ull};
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

// The client's names, each ending in a NUL (none holds one), so that no two
// clients give the same bytes; only the bytes in use are hashed, not whole
// name fields. Returns the length written (at most 3 * NAME_SZ).
std::size_t put_names(const ReplayStamp &s, unsigned char *buf) {
  std::size_t at = 0;
  for (const char *name : {s.pname, s.pinst, s.prealm}) {
    const std::size_t n = strnlen(name, NAME_SZ - 1);
    std::memcpy(buf + at, name, n);
    buf[at + n] = '\0';
    at += n + 1;
  }
  return at;
}

std::uint64_t digest_of(const ReplayStamp &s) {
  unsigned char buf[3 * NAME_SZ + 13];
  const std::size_t at = put_names(s, buf);
  wire::store_be32(buf + at, s.time_sec);
  buf[at + 4] = s.time_5ms;
  wire::store_be32(buf + at + 5, s.checksum);
  std::memcpy(buf + at + 9, &s.address, 4);
  return siphash(buf, at + 13);
}

std::uint16_t group_of(const ReplayStamp &s) {
  unsigned char buf[3 * NAME_SZ];
  return static_cast<std::uint16_t>(siphash(buf, put_names(s, buf)) % kGroups);
}

bool above_floors(std::uint32_t time, std::uint16_t group) {
  return time > cache.floor && time > cache.group_floor[group];
}

bool alive(const Slot &s, std::uint32_t now) {
  return s.time != 0 && above_floors(s.time, s.group) &&
         std::uint64_t{s.time} + kClockSkew >= now;
}

std::size_t home(std::uint32_t hi, std::size_t cap) {
  return static_cast<std::size_t>((std::uint64_t{hi} * cap) >> 32);
}

// Places s in the first empty slot from its home on.
void place(Slot *slots, std::size_t cap, const Slot &s) {
  std::size_t i = home(s.hi, cap);
  while (slots[i].time != 0)
    if (++i == cap) i = 0;
  slots[i] = s;
}

// Drops the dead entries and moves every live one as close to its home as
// it can go, in place. The walk starts after a slot that was empty before
// it, so that each entry's run from its home to its slot lies in the part
// already walked: put back, it lands at or before where it was.
void tidy(std::uint32_t now) {
  Slot *slots = cache.slots.get();
  const std::size_t cap = cache.cap;
  std::size_t e = 0;
  while (slots[e].time != 0) ++e;  // one exists: used < cap
  std::size_t kept = 0;
  for (std::size_t k = 1, j = e + 1; k < cap; ++k, ++j) {
    if (j == cap) j = 0;
    const Slot s = slots[j];
    if (s.time == 0) continue;
    slots[j] = Slot{};
    if (!alive(s, now)) continue;
    place(slots, cap, s);
    ++kept;
  }
  cache.used = kept;
}

bool grow(std::size_t cap, std::uint32_t now) {
  std::unique_ptr<Slot[]> bigger(new (std::nothrow) Slot[cap]());
  if (!bigger) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cache.cap; ++i) {
    if (!alive(cache.slots[i], now)) continue;
    place(bigger.get(), cap, cache.slots[i]);
    ++kept;
  }
  cache.slots = std::move(bigger);
  cache.cap = cap;
  cache.used = kept;
  return true;
}

// At the limit, first: the groups holding more than a fair share of `keep`
// (the most each may hold so that all of them together fit), and far more
// than the average (kHeavyPart), lose their
// oldest entries, whole seconds at a time, down to that share, each group's
// floor rising to the newest second it lost. The live entries that remain.
std::size_t trim_groups(std::size_t live, std::size_t keep,
                        std::uint32_t oldest, std::uint32_t now) {
  std::uint32_t held[kGroups] = {};
  for (std::size_t i = 0; i < cache.cap; ++i)
    if (alive(cache.slots[i], now)) ++held[cache.slots[i].group];
  // The largest share with every group held to it fitting `keep`.
  std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(keep);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo + 1) / 2;
    std::size_t sum = 0;
    for (std::uint32_t h : held) sum += h < mid ? h : mid;
    if (sum <= keep) lo = mid;
    else hi = mid - 1;
  }
  const std::uint32_t share = lo;
  // The heaviest groups over the share, at most kTrimGroups of them.
  std::uint16_t over[kGroups];
  std::size_t n_over = 0;
  const std::size_t heavy = keep / kHeavyPart;
  for (std::size_t g = 0; g < kGroups; ++g)
    if (held[g] > share && held[g] > heavy)
      over[n_over++] = static_cast<std::uint16_t>(g);
  std::sort(over, over + n_over, [&](std::uint16_t a, std::uint16_t b) {
    return held[a] > held[b];
  });
  n_over = std::min(n_over, kTrimGroups);
  if (n_over == 0) return live;
  // Each trimmed group's entries by second.
  std::unique_ptr<std::uint32_t[]> count(
      new (std::nothrow) std::uint32_t[n_over * kTrimBuckets]());
  if (!count) return live;
  std::int16_t slot_of[kGroups];
  std::fill(slot_of, slot_of + kGroups, std::int16_t{-1});
  for (std::size_t k = 0; k < n_over; ++k)
    slot_of[over[k]] = static_cast<std::int16_t>(k);
  for (std::size_t i = 0; i < cache.cap; ++i) {
    const Slot &s = cache.slots[i];
    if (slot_of[s.group] < 0 || !alive(s, now)) continue;
    const std::uint32_t b = s.time - oldest;
    ++count[static_cast<std::size_t>(slot_of[s.group]) * kTrimBuckets +
            (b < kTrimBuckets ? b : kTrimBuckets - 1)];
  }
  for (std::size_t k = 0; k < n_over; ++k) {
    const std::uint16_t g = over[k];
    const std::uint32_t must = held[g] - share;
    // The window's seconds all lie within kTrimBuckets of the oldest, so
    // the walk ends at a second that holds entries of the group.
    std::uint32_t left = 0, b = 0;
    for (; b + 1 < kTrimBuckets; ++b) {
      left += count[k * kTrimBuckets + b];
      if (left >= must) break;
    }
    const std::uint32_t cut = oldest + b;
    if (cut > cache.group_floor[g]) cache.group_floor[g] = cut;
    cache.evictions += left;
    live -= left;
  }
  return live;
}

// Then, when that was not enough: the oldest entries leave, whole seconds
// at a time, until at most `keep` are live, and the common floor rises to
// the newest second that left.
void trim(std::size_t live, std::size_t keep, std::uint32_t oldest,
          std::uint32_t newest, std::uint32_t now) {
  live = trim_groups(live, keep, oldest, now);
  // A new spell of trimming is told once.
  if (!cache.trimmed || now - cache.last_trim > 2 * kClockSkew)
    cache.notice = true;
  cache.trimmed = true;
  cache.last_trim = now;
  if (live <= keep) return;
  std::uint32_t count[kTrimBuckets] = {};
  for (std::size_t i = 0; i < cache.cap; ++i) {
    const Slot &s = cache.slots[i];
    if (!alive(s, now)) continue;
    const std::uint32_t b = s.time - oldest;
    ++count[b < kTrimBuckets ? b : kTrimBuckets - 1];
  }
  std::size_t left = 0;
  std::uint32_t b = 0;
  for (; b < kTrimBuckets; ++b) {
    left += count[b];
    if (live - left <= keep) break;
  }
  const std::uint32_t cut = b + 1 < kTrimBuckets ? oldest + b : newest;
  cache.floor = cut;
  cache.evictions += left;
}

// Makes room for one more entry: tidies a table with much dead in it, grows
// one that the live entries fill, and trims one that cannot grow.
void rebuild(std::uint32_t now) {
  std::size_t live = 0;
  std::uint32_t oldest = UINT32_MAX, newest = 0;
  for (std::size_t i = 0; i < cache.cap; ++i) {
    const Slot &s = cache.slots[i];
    if (!alive(s, now)) continue;
    ++live;
    if (s.time < oldest) oldest = s.time;
    if (s.time > newest) newest = s.time;
  }
  const std::size_t cap = cache.cap;
  // Tidied, the table is then at most half as full as a rebuild lets it get.
  if (live + 1 <= fill_limit(cap) / 2) return tidy(now);
  if (cap * 2 <= max_slots(cache.limit) && grow(cap * 2, now)) return;
  const std::size_t keep = cap / 2 - 1;
  if (live > keep) trim(live, keep, oldest, newest, now);
  tidy(now);
}

bool prepare() {
  if (!cache.keyed) {
    // On a failure the key stays zero; the hash is then only unkeyed.
    plat::fill_random(cache.hash_key, sizeof cache.hash_key);
    cache.keyed = true;
  }
  if (cache.slots) return true;
  std::size_t cap = max_slots(cache.limit);
  while (cap / 2 >= kSmallestSlots) cap /= 2;
  cache.slots.reset(new (std::nothrow) Slot[cap]());
  if (!cache.slots) return false;
  cache.cap = cap;
  cache.used = 0;
  return true;
}

}  // namespace

ReplayVerdict replay_check_and_record(const ReplayStamp &stamp,
                                      std::uint32_t now) {
  const std::uint32_t t = stamp.time_sec;
  if (t <= cache.floor) return ReplayVerdict::kStale;
  // Without a table nothing can be remembered, so nothing is accepted.
  if (!prepare()) return ReplayVerdict::kStale;
  const std::uint16_t group = group_of(stamp);
  if (t <= cache.group_floor[group]) return ReplayVerdict::kStale;
  if (std::uint64_t{t} + kClockSkew < now ||
      t > std::uint64_t{now} + kClockSkew)
    return ReplayVerdict::kOutside;
  const std::uint64_t d = digest_of(stamp);
  const Slot entry{static_cast<std::uint32_t>(d),
                   static_cast<std::uint32_t>(d >> 32), t, group};
  Slot *slots = cache.slots.get();
  Slot *dead = nullptr;
  std::size_t i = home(entry.hi, cache.cap);
  for (; slots[i].time != 0; i = i + 1 == cache.cap ? 0 : i + 1) {
    const Slot &s = slots[i];
    // The same hash means the same time: it is live, or refused above.
    if (s.lo == entry.lo && s.hi == entry.hi) return ReplayVerdict::kRepeat;
    if (!dead && !alive(s, now)) dead = &slots[i];
  }
  if (dead) {
    *dead = entry;
    return ReplayVerdict::kFresh;
  }
  if (cache.used + 1 > fill_limit(cache.cap)) {
    rebuild(now);
    // The trim may have taken this request's own second.
    if (!above_floors(t, group)) return ReplayVerdict::kStale;
  }
  place(cache.slots.get(), cache.cap, entry);
  ++cache.used;
  return ReplayVerdict::kFresh;
}

std::uint32_t replay_floor(const ReplayStamp &stamp) {
  if (!prepare()) return cache.floor;
  return std::max(cache.floor, cache.group_floor[group_of(stamp)]);
}

std::uint16_t replay_group(const ReplayStamp &stamp) {
  prepare();
  return group_of(stamp);
}

bool replay_take_limit_notice(std::uint32_t &floor) {
  if (!cache.notice) return false;
  cache.notice = false;
  floor = cache.floor;
  return true;
}

std::uint32_t replay_cache_live(std::uint32_t now) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < cache.cap; ++i)
    n += alive(cache.slots[i], now) ? 1 : 0;
  return n;
}

void state::reset_replay_cache() {
  wipe_object(cache.hash_key);
  cache = Cache{};
}

}  // namespace krb

extern "C" int krb_replay_cache_set_limit(uint64_t bytes) {
  using krb::cache;
  if (bytes < KRB_REPLAY_CACHE_LIMIT_MIN || cache.used > 0) return -1;
  cache.limit = bytes;
  // An empty table made under the old limit goes; the next request makes
  // one under this one.
  cache.slots.reset();
  cache.cap = 0;
  return 0;
}

extern "C" void krb_replay_cache_start(void) {
  using krb::cache;
  const auto now = static_cast<std::uint32_t>(plat_time());
  if (now > cache.floor) cache.floor = now;
  // Every request made after the return is dated in a later second. The
  // clock's seconds may turn a tick after the fine clock's (it is read
  // coarsely): just past a turn, it is asked again shortly.
  constexpr long kSecond = 1000000000L, kTick = 20000000L;
  while (static_cast<std::uint32_t>(plat_time()) <= cache.floor) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long rest = kSecond - ts.tv_nsec;
    if (rest > kSecond - kTick) rest = kTick / 10;
    const timespec wait{0, rest};
    nanosleep(&wait, nullptr);
  }
}

extern "C" void krb_replay_cache_get_stats(
    struct krb_replay_cache_stats *stats) {
  using krb::cache;
  if (!stats) return;
  *stats = {};
  stats->entries =
      krb::replay_cache_live(static_cast<std::uint32_t>(plat_time()));
  stats->evictions = cache.evictions;
  stats->bytes = cache.cap * sizeof(krb::Slot);
  stats->limit = cache.limit;
  stats->floor = cache.floor;
}
