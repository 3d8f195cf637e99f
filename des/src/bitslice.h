// bitslice.h - the bitsliced cipher's entry points inside the library: jobs
// of at most kLanes64 or kLanes256 lanes, one per word width, and the choice
// between them made once at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "des.h"

namespace des_internal::bitslice {

constexpr std::size_t kLanes64 = 64;
constexpr std::size_t kLanes256 = 256;

// out[j] = DES(blocks[j]) for j < n, blocks as 64-bit values with the
// block's first byte most significant, under the 8-byte key at
// keys + j * key_stride (a stride of 0: one key for all).
// n <= kLanes64 / kLanes256.
void ecb_job64(const uint64_t *blocks, const unsigned char *keys,
               std::size_t key_stride, std::size_t n, uint64_t *out,
               bool encrypt);
void ecb_job256(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt);

// PCBC encryption of chains[0..n) in lock step (see des_pcbc_encrypt_lanes).
void pcbc_encrypt_job64(const des_chain *chains, std::size_t n);
void pcbc_encrypt_job256(const des_chain *chains, std::size_t n);

// True when the 256-bit jobs may run here (the processor has AVX2 and the
// library was built with them).
bool have_256();

// Any number of blocks, in jobs of the widest width that pays.
void ecb_blocks(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt);

// PCBC decryption of one message under `key` (8 bytes), as
// des_pcbc_encrypt_lanes does it: des_pcbc_encrypt's path for long ones.
void pcbc_decrypt_one(const unsigned char *in, unsigned char *out,
                      int32_t length, const unsigned char key[8],
                      const unsigned char iv[8]);

}  // namespace des_internal::bitslice
