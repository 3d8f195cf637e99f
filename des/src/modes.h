// modes.h - the CBC checksum over a length that may exceed int32_t, for
// string-to-key.
#pragma once

#include <cstddef>

#include "des.h"

namespace des_internal {

// The last block of DES-CBC over in[0..length) completed with zero bytes,
// written to out (which may be iv); iv itself when length is 0.
void cbc_mac(const unsigned char *in, std::size_t length,
             const des_schedule key, const des_cblock iv, des_cblock out);

}  // namespace des_internal
