// des_ecb_encrypt: one block under a schedule.
#include "core.h"

using namespace des_internal;

extern "C" int16_t des_ecb_encrypt(const des_cblock clear, des_cblock cipher,
                                   const des_schedule schedule,
                                   int16_t encrypt) {
  // The whole block is read before anything is written: clear may be
  // cipher.
  const uint64_t in = clear != nullptr ? load_le64(clear) : 0;
  store_le64(cipher, crypt_block_expanded(in, schedule, encrypt != 0));
  return 0;
}
