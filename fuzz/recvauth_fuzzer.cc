// krb_recvauth, the server side of the handshake, reading fuzzed stream
// bytes from a socket pair (the peer's end is shut for writing, so a short
// stream ends in end-of-file rather than a wait). The key comes from a
// service key table in the scratch directory. First byte: bit 0 asks for
// mutual authentication, bit 1 turns the request tracer on.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_common.h"
#include "process_state.h"

using namespace parley::fuzz;

namespace {

bool write_srvtab() {
  const Bytes b = srvtab_bytes();
  return write_file(scratch_path("srvtab"), std::span<const unsigned char>(b));
}

bool init() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  return write_srvtab();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // The default socket buffer holds far more than the fuzzer's inputs.
  std::size_t done = 0;
  while (done < size - 1) {
    ssize_t n = write(sv[1], data + 1 + done, size - 1 - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);

  const std::int32_t options = (data[0] & 1u) ? AUTHOPT_MUTUAL : 0;
  krb_ap_req_debug = (data[0] & 2u) ? 1 : 0;
  ktext ticket;
  char instance[NAME_SZ] = "*";
  const sockaddr_in faddr = client_addr(), laddr = server_addr();
  auth_dat kdata;
  des_schedule sched;
  char version[9];
  const std::int16_t st =
      krb_recvauth(options, sv[0], &ticket, kService, instance, &faddr, &laddr,
                   &kdata, "", sched, version);
  // An accepted request is remembered as a replay would be; forgotten
  // again, so that every input meets the same state.
  if (st == KRB_OK || st == RDREQ_REPEAT) krb::state::reset_replay_cache();
  close(sv[0]);
  close(sv[1]);
  return 0;
}
