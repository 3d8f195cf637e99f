// read_service_key over fuzzed service-key-table contents. The first byte
// picks the key version asked for (bits 0-1, 0 = any) and whether the
// instance is the wildcard "*" (bit 2).
#include <cstring>

#include "fuzz_common.h"

using namespace parley::fuzz;

namespace {

std::string path;

bool init() {
  silence_stdout();
  path = scratch_path("srvtab");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  if (!write_file(path, std::span<const unsigned char>(data + 1, size - 1)))
    return 0;
  char instance[NAME_SZ];
  std::strcpy(instance, (data[0] & 4u) ? "*" : kInstance);
  char key[8];
  const int st = read_service_key(kService, instance, kRealm, data[0] & 3u,
                                  path.c_str(), key);
  // The instance written back is a text within its field.
  if (st == KRB_OK && !std::memchr(instance, 0, sizeof instance))
    __builtin_trap();
  return 0;
}
