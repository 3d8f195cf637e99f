// The request check (the pure core of krb_rd_req) over a fuzzed application
// request, under the service key and at the clock kNow, both given as
// arguments. First byte: bit 0 picks the request as received (0) or the
// sealed form (1, see fuzz_common.h); bit 1 checks the client's address;
// bit 2 turns the request tracer on.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "verify.h"

using namespace parley::fuzz;

namespace {

des_cblock service_key;
des_schedule service_sched;

bool init() {
  silence_stdout();
  scratch_dir();
  key(Key::service, service_key);
  return des_key_sched(service_key, service_sched) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  const bool sealed = data[0] & 1u;
  krb::wire::Reader in(data + 1, size - 1);
  ktext req{};
  if (sealed) {
    if (!build_sealed_request(in, service_key, req)) return 0;
  } else {
    const std::size_t n = size - 1 < KTEXT_MAX ? size - 1 : KTEXT_MAX;
    std::memcpy(req.dat, data + 1, n);
    req.length = static_cast<std::int16_t>(n);
  }
  krb_ap_req_debug = (data[0] & 4u) ? 1 : 0;
  auth_dat ad;
  std::memset(&ad, 0xa5, sizeof ad);
  const std::uint32_t from = (data[0] & 2u) ? client_addr().sin_addr.s_addr : 0;
  // Exactly the request's bytes, so that any read past them is caught.
  std::vector<unsigned char> bytes(req.dat, req.dat + req.length);
  const int st = krb::check_request(bytes.data(), bytes.size(), service_key,
                                    service_sched, kNow, from, ad);
  if (st == KRB_OK) {
    // What a caller prints must be texts within their fields.
    if (!std::memchr(ad.pname, 0, NAME_SZ) ||
        !std::memchr(ad.pinst, 0, NAME_SZ) ||
        !std::memchr(ad.prealm, 0, NAME_SZ) || ad.reply.length != 0)
      __builtin_trap();
  }
  return 0;
}
