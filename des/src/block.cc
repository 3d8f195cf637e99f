// des_ecb_encrypt: one block under a schedule.
#include "core.h"

using namespace des_internal;

extern "C" int16_t des_ecb_encrypt(const des_cblock clear, des_cblock cipher,
                                   const des_schedule schedule,
                                   int16_t encrypt) {
  // Both halves are read before anything is written: clear may be cipher.
  uint32_t l = 0, r = 0;
  if (clear != nullptr) {
    l = load_le32(clear);
    r = load_le32(clear + 4);
  }
  // One block does not pay for converting the whole schedule first: each
  // entry is converted as its round comes, off the data's critical path.
  if (encrypt != 0) {
    crypt_block(l, r, [schedule](int i) { return convert_entry(schedule[i]); });
  } else {
    crypt_block(l, r,
                [schedule](int i) { return convert_entry(schedule[15 - i]); });
  }
  store_le32(cipher, l);
  store_le32(cipher + 4, r);
  return 0;
}
