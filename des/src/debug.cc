// The DES library's debug switch. Nothing is gated by it: the only
// diagnostic the library could print would show key material.
#include "des.h"

extern "C" {
int16_t des_debug = 1;
}
