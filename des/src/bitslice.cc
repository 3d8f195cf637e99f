// The bitsliced cipher's plain 64-bit jobs, the choice of width, and the
// lanes' public operations; see des.h and bitslice_kernel.h.
#include "bitslice.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "bitslice_kernel.h"
#include "core.h"

namespace des_internal::bitslice {

namespace {

void ecb_job64(const uint64_t *blocks, const unsigned char *keys,
               std::size_t key_stride, std::size_t n, uint64_t *out,
               bool encrypt) {
  ecb_job<uint64_t>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job64(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<uint64_t>(chains, n);
}

}  // namespace

Isa isa_here() {
#if defined(PARLEY_DES_X86)
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi") == 0) return Isa::plain;
    if (__builtin_cpu_supports("avx512f") != 0 &&
        __builtin_cpu_supports("avx512vl") != 0)
      return Isa::avx512;
    if (__builtin_cpu_supports("avx2") != 0) return Isa::avx2;
    return Isa::plain;
  }();
  return isa;
#else
  return Isa::plain;
#endif
}

namespace {

constexpr Job kPlain = {"64-bit", 64, ecb_job64, pcbc_encrypt_job64};
#if defined(PARLEY_DES_X86)
constexpr Job kAvx2[] = {
    kPlain,
    {"64-bit (AVX2 build)", 64, ecb_job64_avx2, pcbc_encrypt_job64_avx2},
    {"256-bit AVX2", 256, ecb_job256_avx2, pcbc_encrypt_job256_avx2}};
constexpr Job kAvx512[] = {
    kPlain,
    {"64-bit (AVX2 build)", 64, ecb_job64_avx2, pcbc_encrypt_job64_avx2},
    {"256-bit AVX2", 256, ecb_job256_avx2, pcbc_encrypt_job256_avx2},
    {"128-bit AVX-512", 128, ecb_job128_avx512, pcbc_encrypt_job128_avx512},
    {"512-bit AVX-512", 512, ecb_job512_avx512, pcbc_encrypt_job512_avx512}};
#endif

}  // namespace

// A large job costs about what 1.3 small ones of a quarter of its lanes
// do, so it is chosen once a count needs more than one small job.
Choice choice_for(Isa isa) {
#if defined(PARLEY_DES_X86)
  switch (isa) {
    case Isa::avx512:
      return {&kAvx512[3], &kAvx512[4]};
    case Isa::avx2:
      return {&kAvx2[1], &kAvx2[2]};
    case Isa::plain:
      break;
  }
#else
  (void)isa;
#endif
  return {&kPlain, &kPlain};
}

Jobs jobs_here() { return jobs_for(isa_here()); }

Jobs jobs_for(Isa isa) {
#if defined(PARLEY_DES_X86)
  switch (isa) {
    case Isa::avx512:
      return {kAvx512, std::size(kAvx512)};
    case Isa::avx2:
      return {kAvx2, std::size(kAvx2)};
    case Isa::plain:
      break;
  }
#else
  (void)isa;
#endif
  return {&kPlain, 1};
}

// With vector lanes a long message's blocks go 256 or 512 at a time, in
// about the time 64 take one after the other by the table cipher; with
// 64-bit words only, the group costs about what 256 table blocks do.
std::size_t bitsliced_from() {
  return isa_here() == Isa::plain ? 256 : 64;
}

void ecb_blocks(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt) {
  const Choice c = choice_for(isa_here());
  while (n > 0) {
    const Job &job = n > c.small->lanes ? *c.large : *c.small;
    const std::size_t take = std::min(n, job.lanes);
    job.ecb(blocks, keys, key_stride, take, out, encrypt);
    blocks += take;
    keys += take * key_stride;
    out += take;
    n -= take;
  }
}

namespace {

std::size_t blocks_of(int32_t length) {
  return length > 0 ? (static_cast<std::size_t>(length) + 7) / 8 : 0;
}

// PCBC decryption: no block's DES waits for another's (P_i = D(Y_i) ^ X_i,
// X_{i+1} = P_i ^ Y_i), so the blocks of every chain are taken in batches
// as lanes, and the chaining runs over each batch's results in order. The
// batch keeps its own copy of each Y, so a chain's in may be its out.
void pcbc_decrypt_chains(const des_chain *chains, std::size_t n) {
  constexpr std::size_t kBatch = 512;
  uint64_t y[kBatch], d[kBatch];
  unsigned char keys[kBatch][8];
  std::size_t chain_of[kBatch], block_of[kBatch];
  uint64_t x = 0;  // chaining value of the chain being finished
  std::size_t x_chain = n;
  std::size_t c = 0, b = 0;  // next block to take
  while (c < n) {
    std::size_t count = 0;
    for (; c < n && count < kBatch;) {
      if (b >= blocks_of(chains[c].length)) {
        ++c;
        b = 0;
        continue;
      }
      y[count] = load_be64(chains[c].in + 8 * b);
      std::memcpy(keys[count], chains[c].key, 8);
      chain_of[count] = c;
      block_of[count] = b;
      ++count;
      ++b;
    }
    if (count == 0) break;
    ecb_blocks(y, keys[0], 8, count, d, false);
    for (std::size_t i = 0; i < count; ++i) {
      const des_chain &ch = chains[chain_of[i]];
      if (x_chain != chain_of[i]) {
        x_chain = chain_of[i];
        x = load_be64(ch.iv);
      }
      const uint64_t p = d[i] ^ x;
      x = p ^ y[i];
      store_be64(ch.out + 8 * block_of[i], p);
    }
  }
  wipe(d, sizeof d);
  wipe(keys, sizeof keys);
  wipe(&x, sizeof x);
}

}  // namespace

void pcbc_decrypt_one(const unsigned char *in, unsigned char *out,
                      int32_t length, const unsigned char key[8],
                      const unsigned char iv[8]) {
  const des_chain chain{in, out, length, key, iv};
  pcbc_decrypt_chains(&chain, 1);
}

}  // namespace des_internal::bitslice

using namespace des_internal::bitslice;

extern "C" void des_ecb_encrypt_lanes(const des_cblock *in, des_cblock *out,
                                      const des_cblock *keys, size_t n,
                                      int16_t encrypt) {
  constexpr std::size_t kBatch = 512;
  uint64_t blocks[kBatch], result[kBatch];
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(n - done, kBatch);
    for (std::size_t j = 0; j < take; ++j) blocks[j] = load_be64(in[done + j]);
    ecb_blocks(blocks, keys[done], 8, take, result, encrypt != 0);
    for (std::size_t j = 0; j < take; ++j) store_be64(out[done + j], result[j]);
    done += take;
  }
  des_internal::wipe(blocks, sizeof blocks);
  des_internal::wipe(result, sizeof result);
}

extern "C" void des_pcbc_encrypt_lanes(const des_chain *chains, size_t n,
                                       int16_t encrypt) {
  if (encrypt == 0) {
    pcbc_decrypt_chains(chains, n);
    return;
  }
  const Choice c = choice_for(isa_here());
  for (std::size_t done = 0; done < n;) {
    const Job &job = n - done > c.small->lanes ? *c.large : *c.small;
    const std::size_t take = std::min(n - done, job.lanes);
    job.pcbc(chains + done, take);
    done += take;
  }
}
