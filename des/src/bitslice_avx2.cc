// The bitsliced cipher's 256-bit jobs, compiled for AVX2 (see the build);
// bitslice.cc runs them only where the processor has it.
#include "bitslice_kernel.h"

namespace des_internal::bitslice {

using Wide = uint64_t __attribute__((vector_size(32)));

void ecb_job256(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt) {
  ecb_job<Wide>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job256(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<Wide>(chains, n);
}

}  // namespace des_internal::bitslice
