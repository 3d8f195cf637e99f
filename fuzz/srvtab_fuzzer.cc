// read_service_key over fuzzed service-key-table contents. The first byte
// picks the key version asked for (bits 0-1, 0 = any) and whether the
// instance is the wildcard "*" (bit 2). The same bytes go through the
// in-memory record reader too (what a trust key file is read with): a
// record it takes must build again to the bytes it took.
#include <cstring>

#include "fuzz_common.h"
#include "srvtab.h"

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
  krb::SrvtabRecord rec;
  std::size_t used = 0;
  if (krb::parse_srvtab_record(data + 1, size - 1, rec, used) ==
      krb::Parse::ok) {
    unsigned char again[krb::kSrvtabRecordMax];
    if (used > size - 1 ||
        krb::build_srvtab_record(rec, again, sizeof again) != used ||
        std::memcmp(again, data + 1, used) != 0)
      __builtin_trap();
  }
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
