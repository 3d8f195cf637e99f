/* des.h - the DES block cipher, its key schedule and key tests, PCBC mode,
 * the CBC checksum, string-to-key and a block printer.
 *
 * Plain C (C11 or C++). Blocks and keys are 8 bytes in storage order: byte 0
 * carries the standard's bits 1 to 8, most significant bit first, so the usual
 * hexadecimal form of a 64-bit block is the bytes in order. No byte is ever
 * reordered for the host's byte order.
 *
 * Threads: every working value (the unpacked key, the modes' working blocks,
 * string-to-key's fold and schedule) lives in the caller's frame and is wiped
 * before the call returns, so calls on different data may run at once.
 * Nothing is allocated.
 *
 * Timing. Constant-time (no memory address and no branch depends on a key
 * or data bit, so the time taken depends on the lengths and the number of
 * lanes alone): des_ecb_encrypt_lanes, des_pcbc_encrypt_lanes and
 * des_key_check, below, and des_fixup_key_parity and des_is_weak_key. The
 * lanes are bitsliced: each lane is one bit of every word (64-bit words, or
 * the 256-bit registers of AVX2 or the 128- and 512-bit ones of AVX-512
 * where the processor has them, chosen at run time), and the S-boxes are
 * boolean circuits. Assumed: the processor's AND, OR, XOR, NOT, shift and
 * vector instructions take a time that does not depend on their operands
 * (as on current x86-64 and ARMv8 processors), and the compiler turns no
 * data-dependent value into a branch or an index (the statistical timing
 * check of scripts/test and scripts/bench looks for it).
 *
 * Not constant-time: every other function. des_check_key_parity stops at
 * the first failing byte. The table cipher (des_key_sched,
 * des_ecb_encrypt, des_pcbc_encrypt, des_cbc_cksum, des_string_to_key)
 * indexes tables by key- and data-dependent bits, so its memory accesses,
 * and through the cache its timing, depend on the key and the data. Whoever
 * can measure them closely enough on a shared machine may learn key bits.
 * des_pcbc_encrypt decrypts a long message bitsliced (faster there), but its
 * schedule still comes from des_key_sched. */
#ifndef PARLEY_DES_H
#define PARLEY_DES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One DES block, key or initialisation vector. */
typedef unsigned char des_cblock[8];

/* One round key: round-key bit n (1..48) at byte (n-1)/8, bit value
 * 1 << ((n-1) % 8); bytes 6 and 7 are zero. */
typedef struct des_ks_struct {
  des_cblock _;
} des_ks_struct;

/* Sixteen round keys, entry r holding K(r+1): 128 bytes, a plain value. */
typedef des_ks_struct des_schedule[16];

/* Debug switch, initially 1. Gates nothing: the only diagnostic the library
 * could print would show key material, which is never printed. */
extern int16_t des_debug;

/* The refusals of a key by des_key_sched and des_key_check. */
#define DES_KEY_BAD_PARITY (-1) /* a byte lacks odd parity */
#define DES_KEY_WEAK (-2)       /* one of the 16 weak or semi-weak keys */

/* Fills `schedule` from key `k`. Returns 0; DES_KEY_BAD_PARITY (-1) when a
 * byte of `k` lacks odd parity; DES_KEY_WEAK (-2) when `k` is one of the 16
 * weak or semi-weak keys. On either the schedule is not written. */
int16_t des_key_sched(const des_cblock k, des_schedule schedule);

/* Worker of des_key_sched: `Key` is the 64-position unpacked key (position
 * 8i+j holds bit j, least significant first, of key byte i, as 0 or 1). */
void make_key_sched(const unsigned char Key[64], des_schedule Schedule);

/* Encrypts (`encrypt` nonzero) or decrypts (0) one block. `clear` may be
 * NULL (read as the all-zero block) and may be the same block as `cipher`.
 * Always returns 0. */
int16_t des_ecb_encrypt(const des_cblock clear, des_cblock cipher,
                        const des_schedule schedule, int16_t encrypt);

/* 1 when every byte of `key` has odd parity, else 0 (stops at the first
 * failing byte). */
int16_t des_check_key_parity(const des_cblock key);

/* Sets the low bit of each byte so that it has odd parity, in place. */
void des_fixup_key_parity(des_cblock key);

/* 1 when `key` equals one of the 16 listed weak or semi-weak keys byte for
 * byte (parity bits included), else 0. */
int16_t des_is_weak_key(const des_cblock key);

/* PCBC over ceil(length/8) blocks; length <= 0 processes nothing. When
 * encrypting, bytes of `in` beyond `length` count as zero and are not read;
 * when decrypting, `in` must hold the whole blocks. `out` must hold `length`
 * rounded up to 8. `in` and `out` may be the same buffer; `iv` is only read.
 * Always returns 0. */
int16_t des_pcbc_encrypt(const unsigned char *in, unsigned char *out,
                         int32_t length, const des_schedule key,
                         const des_cblock iv, int16_t encrypt);

/* CBC-MAC: the last block of DES-CBC over `in` completed with zero bytes
 * (bytes beyond `length` are not read). Writes it to `out` (which may be
 * `iv`) and returns its bytes 4 to 7 as a host-order uint32. With no block
 * `out` receives `iv`. */
uint32_t des_cbc_cksum(const unsigned char *in, des_cblock out, int32_t length,
                       const des_schedule key, const des_cblock iv);

/* Many independent blocks or chains at once, in constant time (see above).
 * A lane's key is 8 bytes used as given: its parity bits are ignored and a
 * weak key is not refused (des_key_check tells). Its round keys are fixed
 * selections of its bits, taken by the position of a word, so the key
 * schedule costs nothing and looks nothing up. The results equal those of
 * des_key_sched followed by des_ecb_encrypt or des_pcbc_encrypt. Working
 * values are wiped before return; nothing is allocated. */

/* Encrypts (`encrypt` nonzero) or decrypts n blocks: in[i] to out[i] under
 * keys[i]. in and out may be the same array. */
void des_ecb_encrypt_lanes(const des_cblock *in, des_cblock *out,
                           const des_cblock *keys, size_t n, int16_t encrypt);

/* One message of des_pcbc_encrypt_lanes: `length` bytes at `in` to `out`
 * (which must hold `length` rounded up to 8) under `key`, from `iv`, with
 * des_pcbc_encrypt's rules for padding and lengths <= 0. `in` may be `out`;
 * for other overlaps see des_pcbc_encrypt_lanes. */
typedef struct des_chain {
  const unsigned char *in;
  unsigned char *out;
  int32_t length;
  const unsigned char *key; /* 8 bytes */
  const unsigned char *iv;  /* 8 bytes */
} des_chain;

/* PCBC over chains[0..n), each as des_pcbc_encrypt would do it. Decryption
 * takes the blocks of all chains as lanes, since none waits for another.
 * Encryption runs the chains in lock step, in groups taken in order of at
 * least 64 chains each (more where wider registers serve), so that a call
 * of at most 64 chains is one group: step s reads block s of every chain of
 * the group, then writes output block s of each. So within a group one
 * chain's input may hold another's output, when each byte of it is written
 * at an earlier step than the one that reads it (a block written at least 8
 * bytes ahead of where the reading chain stands): a sealed message may thus
 * carry another sealed under a different key, both in one call. Otherwise
 * chains must not overlap. */
void des_pcbc_encrypt_lanes(const des_chain *chains, size_t n,
                            int16_t encrypt);

/* des_key_sched's checks, in constant time: 0 for a usable key,
 * DES_KEY_BAD_PARITY (-1) when a byte of `key` lacks odd parity,
 * DES_KEY_WEAK (-2) for a weak or semi-weak key. */
int16_t des_key_check(const des_cblock key);

/* Derives a key from the NUL-terminated password `str`. Always returns 0.
 * The key is never printed. */
int16_t des_string_to_key(const char *str, des_cblock key);

/* Writes " 0x { b0, b1, ... b7 }" in lower-case hexadecimal, no newline.
 * Never give it key material. */
void des_cblock_print_file(const des_cblock x, FILE *fp);

#ifdef __cplusplus
}
#endif

#endif /* PARLEY_DES_H */
