// The bitsliced cipher's jobs compiled for AVX-512 (F and VL, see the
// build): the compiler joins the circuits' two-input operations into
// three-input ones (vpternlog) and has 32 vector registers, so each step
// takes far fewer instructions. bitslice.cc runs them only where the
// processor has AVX-512.
// The plain words are transposed in 512-bit registers too (eight rows in
// each).
#define PARLEY_DES_VECTOR_TRANSPOSE 1
#include "bitslice_kernel.h"

namespace des_internal::bitslice {

using W128 = uint64_t __attribute__((vector_size(16)));
using W512 = uint64_t __attribute__((vector_size(64)));

void ecb_job128_avx512(const uint64_t *blocks, const unsigned char *keys,
                       std::size_t key_stride, std::size_t n, uint64_t *out,
                       bool encrypt) {
  ecb_job<W128>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job128_avx512(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<W128>(chains, n);
}

void ecb_job512_avx512(const uint64_t *blocks, const unsigned char *keys,
                       std::size_t key_stride, std::size_t n, uint64_t *out,
                       bool encrypt) {
  ecb_job<W512>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job512_avx512(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<W512>(chains, n);
}

}  // namespace des_internal::bitslice
