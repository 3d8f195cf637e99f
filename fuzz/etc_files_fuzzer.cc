// The platform's own readers of $ETC/services and $ETC/hosts over fuzzed
// contents: a 16-bit (little-endian) count, that many bytes of services,
// the rest hosts. Only names the system's files also know are asked for, so
// that the fall-back to the system's databases never leaves the machine.
#include <cstring>

#include "fuzz_common.h"
#include "platform.h"

using namespace parley::fuzz;

namespace {

std::string services, hosts;

bool init() {
  silence_stdout();
  services = scratch_path("services");
  hosts = scratch_path("hosts");
  return true;
}

void check_host(const hostent *h) {
  if (!h) return;
  if (!h->h_name || !std::memchr(h->h_name, 0, 256) || h->h_length != 4 ||
      !h->h_addr_list || !h->h_addr_list[0])
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready) return 0;
  krb::wire::Reader in(data, size);
  std::uint16_t n = 0;
  std::span<const unsigned char> first, rest;
  if (!in.u16(n) || !in.view(n, first)) return 0;
  in.view(in.remaining(), rest);
  if (!write_file(services, first) || !write_file(hosts, rest)) return 0;

  for (const char *name : {"kerberos", "parley"}) {
    const servent *s = plat_getservbyname(name, name[0] == 'k' ? "udp" : "tcp");
    if (s && (!s->s_name || !s->s_proto)) __builtin_trap();
  }
  check_host(plat_gethostbyname("localhost"));
  const char *phost = krb_get_phost("localhost");
  if (!phost || !std::memchr(phost, 0, 256)) __builtin_trap();
  return 0;
}
