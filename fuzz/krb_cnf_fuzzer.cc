// krb.cnf reading over fuzzed file contents: the local realm, then the first
// KDC hosts of that realm and of a fixed one.
#include <cstring>

#include "fuzz_common.h"

using namespace parley::fuzz;

namespace {

std::string path;

bool init() {
  silence_stdout();
  path = scratch_path("krb.cnf");
  return true;
}

void check_text(const char *s, std::size_t cap) {
  if (!std::memchr(s, 0, cap)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready) return 0;
  if (!write_file(path, std::span<const unsigned char>(data, size))) return 0;
  char realm[REALM_SZ];
  const bool have_realm = krb_get_lrealm(realm, 1) == KRB_OK;
  if (have_realm) check_text(realm, sizeof realm);
  char host[KRB_HOST_SZ];
  for (int n = 0; n <= 3; ++n) {
    if (have_realm && krb_get_krbhst(host, realm, n) == KRB_OK)
      check_text(host, sizeof host);
    if (krb_get_krbhst(host, "LAB.REALM", n) == KRB_OK)
      check_text(host, sizeof host);
  }
  krb_get_lrealm(realm, 2);
  return 0;
}
