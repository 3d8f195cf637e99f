// parley_s's reading of a pending connection: how much of a framed request
// must have come before the handshake runs (frame_need). First byte: where
// the client stops sending, as a fraction of the rest (255: all of it).
//
// Checked on every input: over the growing prefixes of what was sent, the
// answer never goes from ready back to waiting, and a wait asks for more
// than is there and no more than a whole frame. And the answer is the
// handshake's own: on the bytes sent (the connection still open, nothing
// more coming), krb_recvauth with mutual authentication would have to wait
// (its read finds nothing: EAGAIN) exactly when frame_need says to wait.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fuzz_common.h"
#include "replay_cache.h"
#include "request_frame.h"

using namespace parley::fuzz;
using parley::server::frame_need;
using parley::server::FrameNeed;

namespace {

bool init() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  const Bytes b = srvtab_bytes();
  return write_file(scratch_path("srvtab"), std::span<const unsigned char>(b));
}

void check_prefixes(std::span<const unsigned char> sent) {
  bool was_ready = false;
  for (std::size_t k = 0; k <= sent.size(); ++k) {
    const FrameNeed need = frame_need(sent.first(k));
    if (was_ready && !need.ready) std::abort();
    if (!need.ready &&
        (need.bytes <= k || need.bytes > parley::server::kMaxFrame))
      std::abort();
    was_ready = need.ready;
  }
}

// What the handshake does on exactly these bytes, with more possibly to
// come: true when it would have waited.
bool handshake_would_wait(std::span<const unsigned char> sent) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  std::size_t done = 0;
  while (done < sent.size()) {
    const ssize_t n = write(sv[1], sent.data() + done, sent.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  ktext ticket;
  char instance[NAME_SZ] = "*";
  const sockaddr_in faddr = client_addr(), laddr = server_addr();
  auth_dat kdata;
  des_schedule sched;
  char version[9];
  const std::int16_t st =
      krb_recvauth(AUTHOPT_MUTUAL, sv[0], &ticket, kService, instance, &faddr,
                   &laddr, &kdata, "", sched, version);
  close(sv[0]);
  close(sv[1]);
  // Every input meets the same state.
  if (st == KRB_OK || st == RDREQ_REPEAT) krb::state::reset_replay_cache();
  return st == EAGAIN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  const std::size_t cut = rest.size() * data[0] / 255;
  const std::span<const unsigned char> sent = rest.first(cut);
  check_prefixes(sent);
  if (frame_need(sent).ready == handshake_would_wait(sent)) std::abort();
  return 0;
}
