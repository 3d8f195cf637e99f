// The servers' reading of a pending connection: how much of a framed request
// must have come before the handshake runs (frame_need). First byte: where
// the client stops sending, as a fraction of the rest (255: all of it).
//
// Checked on every input: over the growing prefixes of what was sent, the
// answer never goes from ready back to waiting, and a wait asks for more
// than is there and no more than a whole frame. And the answer is the
// handshake's own: on the bytes sent (the connection still open, nothing
// more coming), krb_recvauth with mutual authentication would have to wait
// (its read finds nothing: EAGAIN) exactly when frame_need says to wait.
#include <cerrno>
#include <cstdlib>

#include "fuzz_common.h"
#include "frame.h"

using namespace parley::fuzz;
using krb::frame_need;
using krb::FrameNeed;

namespace {

void check_prefixes(std::span<const unsigned char> sent) {
  bool was_ready = false;
  for (std::size_t k = 0; k <= sent.size(); ++k) {
    const FrameNeed need = frame_need(sent.first(k));
    if (was_ready && !need.ready) std::abort();
    if (!need.ready &&
        (need.bytes <= k || need.bytes > krb::kMaxFrame))
      std::abort();
    was_ready = need.ready;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init_server_side();
  if (!ready || size < 1) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  const std::size_t cut = rest.size() * data[0] / 255;
  const std::span<const unsigned char> sent = rest.first(cut);
  check_prefixes(sent);
  // The handshake on exactly these bytes, with more possibly to come.
  const bool would_wait =
      recvauth_on_stream(sent, AUTHOPT_MUTUAL, true) == EAGAIN;
  if (frame_need(sent).ready == would_wait) std::abort();
  return 0;
}
