// replay_cache.h - the authenticators the server side of the stream
// handshake has accepted, so that a request captured on the wire and sent
// again is refused. Internal to the project.
//
// An authenticator is known by its client (name, instance, realm), its time
// and 5-ms byte, its checksum and the client's address. It is remembered
// until its time is more than the clock skew behind the clock: after that
// the request check refuses it anyway. At most KRB_REPLAY_CACHE_MAX are
// remembered; with no room left, a new request is refused rather than a live
// entry forgotten.
//
// Entries hold a 64-bit keyed hash of those fields (the key is random per
// process), kept in groups of slots: an entry goes into the group its hash
// picks, so a group can fill before the whole cache does.
#pragma once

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
  kFresh,   // not seen within the window; now remembered
  kRepeat,  // accepted before within the window
  kFull,    // no room to remember it
};

// Looks `stamp` up at the clock reading `now` and, when it is fresh,
// remembers it.
ReplayVerdict replay_check_and_record(const ReplayStamp &stamp,
                                      std::uint32_t now);

// The number of live entries at `now` (for tests).
std::uint32_t replay_cache_live(std::uint32_t now);

namespace state {
void reset_replay_cache();
}  // namespace state

}  // namespace krb
