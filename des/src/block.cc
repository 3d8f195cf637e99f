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
  crypt_block_expanded(l, r, schedule, encrypt != 0);
  store_le32(cipher, l);
  store_le32(cipher + 4, r);
  return 0;
}
