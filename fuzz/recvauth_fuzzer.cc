// krb_recvauth, the server side of the handshake, reading fuzzed stream
// bytes from a socket pair (the peer's end is shut for writing, so a short
// stream ends in end-of-file rather than a wait). The key comes from a
// service key table in the scratch directory. First byte: bit 0 asks for
// mutual authentication, bit 1 turns the request tracer on.
#include "fuzz_common.h"

using namespace parley::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init_server_side();
  if (!ready || size < 1) return 0;
  const std::int32_t options = (data[0] & 1u) ? AUTHOPT_MUTUAL : 0;
  krb_ap_req_debug = (data[0] & 2u) ? 1 : 0;
  recvauth_on_stream(std::span<const unsigned char>(data + 1, size - 1),
                     options, false);
  return 0;
}
