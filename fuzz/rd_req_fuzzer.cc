// krb_rd_req over a fuzzed application request, with the service key set by
// krb_set_key (no key table). Bit 0 of the first byte: 0 the request as
// received, 1 the sealed form (see fuzz_common.h).
#include <cstring>

#include "fuzz_common.h"

using namespace parley::fuzz;

namespace {

des_cblock service_key;

bool init() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  key(Key::service, service_key);
  return krb_set_key(reinterpret_cast<const char *>(service_key), 0) == 0;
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
  char instance[NAME_SZ] = "*";
  auth_dat ad;
  std::memset(&ad, 0xa5, sizeof ad);
  const std::uint32_t from = (data[0] & 2u) ? client_addr().sin_addr.s_addr : 0;
  const int st = krb_rd_req(&req, kService, instance, from, &ad, nullptr);
  if (st == KRB_OK) {
    // What a caller prints must be texts within their fields.
    if (!std::memchr(ad.pname, 0, NAME_SZ) ||
        !std::memchr(ad.pinst, 0, NAME_SZ) ||
        !std::memchr(ad.prealm, 0, NAME_SZ) || ad.reply.length != 0)
      __builtin_trap();
  }
  return 0;
}
