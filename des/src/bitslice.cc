// The bitsliced cipher's 64-bit jobs, the choice of width, and the lanes'
// public operations; see des.h and bitslice_kernel.h.
#include "bitslice.h"

#include <algorithm>
#include <cstring>

#include "bitslice_kernel.h"
#include "core.h"

namespace des_internal::bitslice {

void ecb_job64(const uint64_t *blocks, const unsigned char *keys,
               std::size_t key_stride, std::size_t n, uint64_t *out,
               bool encrypt) {
  ecb_job<uint64_t>(blocks, keys, key_stride, n, out, encrypt);
}

void pcbc_encrypt_job64(const des_chain *chains, std::size_t n) {
  pcbc_encrypt_job<uint64_t>(chains, n);
}

#if !defined(PARLEY_DES_AVX2)
// Built without the AVX2 file: the 256-bit jobs are never chosen.
void ecb_job256(const uint64_t *, const unsigned char *, std::size_t,
                std::size_t, uint64_t *, bool) {}
void pcbc_encrypt_job256(const des_chain *, std::size_t) {}
bool have_256() { return false; }
#else
bool have_256() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

// A 256-lane job costs about what two 64-lane jobs do, so it is chosen
// from 65 lanes on.
void ecb_blocks(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt) {
  const bool wide = have_256();
  while (n > 0) {
    std::size_t take;
    if (wide && n > kLanes64) {
      take = std::min(n, kLanes256);
      ecb_job256(blocks, keys, key_stride, take, out, encrypt);
    } else {
      take = std::min(n, kLanes64);
      ecb_job64(blocks, keys, key_stride, take, out, encrypt);
    }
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
  constexpr std::size_t kBatch = kLanes256;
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
  constexpr std::size_t kBatch = kLanes256;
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
  const bool wide = have_256();
  for (std::size_t done = 0; done < n;) {
    std::size_t take;
    if (wide && n - done > kLanes64) {
      take = std::min(n - done, kLanes256);
      pcbc_encrypt_job256(chains + done, take);
    } else {
      take = std::min(n - done, kLanes64);
      pcbc_encrypt_job64(chains + done, take);
    }
    done += take;
  }
}
