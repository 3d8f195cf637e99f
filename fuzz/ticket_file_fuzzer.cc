// The ticket-file reader over fuzzed file contents: the header, then every
// record with tf_get_cred, then the credential look-up built on it.
#include "fuzz_common.h"

using namespace parley::fuzz;

namespace {

std::string path;

bool init() {
  silence_stdout();
  scratch_dir();
  const char *name = tkt_string();
  if (!name) return false;
  path = name;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready) return 0;
  if (!write_file(path, std::span<const unsigned char>(data, size))) return 0;

  if (tf_init(path.c_str(), TF_MODE_READ) == KRB_OK) {
    char pname[NAME_SZ], pinst[NAME_SZ];
    if (tf_get_pname(pname) == KRB_OK && tf_get_pinst(pinst) == KRB_OK) {
      credentials c;
      // A record is at least 21 bytes, so a file of the fuzzer's size holds
      // a bounded number of them; the bound here only guards against a
      // reader that stops advancing.
      for (int i = 0; i < 4096 && tf_get_cred(&c) == KRB_OK; ++i) {
        if (c.ticket_st.length < 1 || c.ticket_st.length > KTEXT_MAX)
          __builtin_trap();
      }
    }
    tf_close();
  }
  credentials c;
  krb_get_cred(kService, kInstance, kRealm, &c);
  return 0;
}
