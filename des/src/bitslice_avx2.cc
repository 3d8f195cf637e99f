// The bitsliced cipher's jobs compiled for AVX2 and BMI (see the build):
// the 256-bit ones, and the 64-bit ones again, which gain an instruction
// for each AND-NOT; bitslice.cc runs them only where the processor has both.
#include "bitslice_kernel.h"

namespace des_internal::bitslice {

using Wide = uint64_t __attribute__((vector_size(32)));

void ecb_job256_avx2(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt) {
  ecb_job<Wide>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job256_avx2(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<Wide>(chains, n);
}

void ecb_job64_avx2(const uint64_t *blocks, const unsigned char *keys,
                    std::size_t key_stride, std::size_t n, uint64_t *out,
                    bool encrypt) {
  ecb_job<uint64_t>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job64_avx2(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<uint64_t>(chains, n);
}

}  // namespace des_internal::bitslice
