// replay_cache.h - the authenticators the server side of the stream
// handshake has accepted, so that a request captured on the wire and sent
// again is refused. Internal to the project; krb.h has its C calls (limit,
// start floor, figures).
//
// An authenticator is known by its client (name, instance, realm), its time
// and 5-ms byte, its checksum and the client's address. It is remembered
// until its time is more than the clock skew behind the clock: after that
// the request check refuses it anyway. The window counts from the
// authenticator's own time, not from when it came.
//
// Entries are 64-bit keyed hashes (the key is random per process) in one
// open-addressed table that grows with the load up to the memory limit; no
// part of it fills before the whole. At the limit the oldest entries (by
// authenticator time) leave and a floor rises to the newest time that left:
// everything dated at or before the floor is refused. The clients holding
// more than a fair share of the room go first, each group of clients (by a
// keyed hash of the name) with a floor of its own, so one client that fills
// the cache narrows its own window, not everyone's. So a request is either
// remembered or refused, never forgotten while it could be replayed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krb {

struct ReplayStamp {
  const char *pname;
  const char *pinst;
  const char *prealm;
  std::uint32_t time_sec;
  std::uint8_t time_5ms;
  std::uint32_t checksum;
  std::uint32_t address;  // network order
};

enum class ReplayVerdict {
  kFresh,    // not seen within the window; now remembered
  kRepeat,   // accepted before within the window
  kStale,    // dated at or before the floor: it may have been forgotten
  kOutside,  // dated more than the clock skew away from the clock
};

// Looks `stamp` up at the clock reading `now` and, when it is fresh,
// remembers it. Lookups and insertions take constant time on average; the
// table is rebuilt (grown, tidied or trimmed at the limit) in one pass now
// and then, which the inserts between two rebuilds pay for.
ReplayVerdict replay_check_and_record(const ReplayStamp &stamp,
                                      std::uint32_t now);

// True once when the limit has begun to push the floor up (again, after a
// quiet spell of twice the clock skew), with the floor then: so a server
// says so once under a flood, not for every request.
bool replay_take_limit_notice(std::uint32_t &floor);

// The floor that holds for `stamp`'s client: the common one or its group's,
// whichever is higher; and that client's group (for tests).
std::uint32_t replay_floor(const ReplayStamp &stamp);
std::uint16_t replay_group(const ReplayStamp &stamp);

// The number of live entries at `now` (for tests and the figures).
std::uint32_t replay_cache_live(std::uint32_t now);

namespace state {
void reset_replay_cache();
}  // namespace state

}  // namespace krb
