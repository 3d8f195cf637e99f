// bitslice.h - the bitsliced cipher's entry points inside the library:
// jobs of a fixed number of lanes, one set per word width and instruction
// set, and the choice between them made once at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "des.h"

namespace des_internal::bitslice {

// out[j] = DES(blocks[j]) for j < n, blocks as 64-bit values with the
// block's first byte most significant, under the 8-byte key at
// keys + j * key_stride (a stride of 0: one key for all). n <= the job's
// lanes.
using EcbJob = void (*)(const uint64_t *blocks, const unsigned char *keys,
                        std::size_t key_stride, std::size_t n, uint64_t *out,
                        bool encrypt);
// PCBC encryption of chains[0..n) in lock step (see des_pcbc_encrypt_lanes),
// n <= the job's lanes.
using PcbcJob = void (*)(const des_chain *chains, std::size_t n);

struct Job {
  const char *name;
  std::size_t lanes;
  EcbJob ecb;
  PcbcJob pcbc;
};

// Every job this processor can run, the plain 64-bit one first. The jobs
// of the files compiled for AVX2 (with BMI) and for AVX-512 (F, VL) are
// listed where the processor has those.
struct Jobs {
  const Job *job;
  std::size_t count;
};
Jobs jobs_here();

// What the processor offers the jobs: 64-bit words only, AVX2 (with BMI),
// or AVX-512 F and VL as well. Found once, at the first call.
enum class Isa { plain, avx2, avx512 };
Isa isa_here();
// The jobs a processor with `isa` may run (jobs_here is jobs_for(isa_here())).
Jobs jobs_for(Isa isa);
// The jobs a count of blocks is run in there: `small` up to its lanes,
// `large` beyond (either may be the other); both among jobs_for(isa).
struct Choice {
  const Job *small;
  const Job *large;
};
Choice choice_for(Isa isa);

// The jobs those files define (bitslice_avx2.cc, bitslice_avx512.cc).
void ecb_job64_avx2(const uint64_t *, const unsigned char *, std::size_t,
                    std::size_t, uint64_t *, bool);
void pcbc_encrypt_job64_avx2(const des_chain *, std::size_t);
void ecb_job256_avx2(const uint64_t *, const unsigned char *, std::size_t,
                     std::size_t, uint64_t *, bool);
void pcbc_encrypt_job256_avx2(const des_chain *, std::size_t);
void ecb_job128_avx512(const uint64_t *, const unsigned char *, std::size_t,
                       std::size_t, uint64_t *, bool);
void pcbc_encrypt_job128_avx512(const des_chain *, std::size_t);
void ecb_job512_avx512(const uint64_t *, const unsigned char *, std::size_t,
                       std::size_t, uint64_t *, bool);
void pcbc_encrypt_job512_avx512(const des_chain *, std::size_t);

// Any number of blocks, in jobs of the width that pays for the count.
void ecb_blocks(const uint64_t *blocks, const unsigned char *keys,
                std::size_t key_stride, std::size_t n, uint64_t *out,
                bool encrypt);

// From how many blocks on one message decrypts faster bitsliced than by
// the table cipher here.
std::size_t bitsliced_from();

// PCBC decryption of one message under `key` (8 bytes), as
// des_pcbc_encrypt_lanes does it: des_pcbc_encrypt's path for long ones.
void pcbc_decrypt_one(const unsigned char *in, unsigned char *out,
                      int32_t length, const unsigned char key[8],
                      const unsigned char iv[8]);

}  // namespace des_internal::bitslice
