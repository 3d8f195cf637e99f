// PCBC and the CBC checksum.
//
// These convert the schedule once per call into two words per round with
// one 6-bit group per byte, which two rotations of a half line up with; the
// rounds are then shorter than those of a lone block.
#include "modes.h"

#include <cstring>

#include "bitslice.h"
#include "bitslice_circuits.h"
#include "core.h"

using namespace des_internal;

namespace {

struct RoundKey {
  uint32_t odd;   // groups 1, 3, 5, 7 in bytes 0..3
  uint32_t even;  // groups 2, 4, 6, 8 in bytes 0..3
};

// A schedule entry holds group k at bits 6(k-1)..6k-1, first bit lowest.
inline RoundKey convert_entry(const des_ks_struct &e) {
  const uint64_t v = load_le64(e._);
  const auto odd =
      static_cast<uint32_t>((v & 0x3F) | ((v >> 4) & 0x3F00) |
                            ((v >> 8) & 0x3F0000) | ((v >> 12) & 0x3F000000));
  const auto even =
      static_cast<uint32_t>(((v >> 6) & 0x3F) | ((v >> 10) & 0x3F00) |
                            ((v >> 14) & 0x3F0000) | ((v >> 18) & 0x3F000000));
  return {odd, even};
}

// The schedule converted, in the order of use. Lives on a mode's stack for
// one call and is wiped there.
struct ByteSchedule {
  RoundKey k[16];
  // rotr(odd, 4) ^ even: the lanes below derive b from a with it (see there).
  uint32_t b_from_a[16];
};

inline void make_byte_schedule(const des_schedule s, bool encrypt,
                               ByteSchedule &out) {
  for (int i = 0; i < 16; ++i) {
    out.k[i] = convert_entry(s[encrypt ? i : 15 - i]);
    out.b_from_a[i] = std::rotr(out.k[i].odd, 4) ^ out.k[i].even;
  }
}

// In the rounds of this form each half h is held as rotl(h, 1): then the
// odd groups are its bytes as they stand and the even groups those of a
// rotation right by 4. The table values are rotated to match (rotation is
// linear, so XORing rotated values is rotating XORs).
inline void to_round_form(uint32_t &l, uint32_t &r) {
  initial_permutation(l, r);
  l = std::rotl(l, 1);
  r = std::rotl(r, 1);
}

inline void from_round_form(uint32_t &l, uint32_t &r) {
  l = std::rotr(l, 1);
  r = std::rotr(r, 1);
  final_permutation(l, r);
}

// sp_table widened to 256 entries per S-box and rotated left by one, so that
// a byte cut from the key-mixed half indexes it directly: its top two bits
// (neighbouring bits of the half) select copies of the same value. Computed
// by the compiler.
struct WideSp {
  uint32_t v[8][256];
};
constexpr WideSp sp_wide = [] {
  WideSp w{};
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 256; ++x) {
      w.v[k][x] = std::rotl(sp_table[k][x & 0x3F], 1);
    }
  }
  return w;
}();

// f of the round whose key-mixed groups are a (1, 3, 5, 7) and b (2, 4, 6,
// 8), in round form. The look-ups are joined in the order their indices
// become ready (b's come one step after a's, and a byte from bits 16..23 one
// step after the others), two XORs after the last load.
template <class Index = uint32_t>
inline uint32_t f_bytes(uint32_t a32, uint32_t b32) {
  const auto &sp = sp_wide.v;
  const Index a = a32, b = b32;
  const uint32_t a0 = sp[0][a & 0xFF], a1 = sp[2][(a >> 8) & 0xFF],
                 a2 = sp[4][(a >> 16) & 0xFF], a3 = sp[6][a >> 24];
  const uint32_t b0 = sp[1][b & 0xFF], b1 = sp[3][(b >> 8) & 0xFF],
                 b2 = sp[5][(b >> 16) & 0xFF], b3 = sp[7][b >> 24];
  return keep(keep(b3 ^ keep(a0 ^ a1)) ^ keep(a3 ^ a2)) ^
         keep(keep(b0 ^ b1) ^ b2);
}

// The sixteen rounds under a converted schedule, in round form (l and r as
// to_round_form leaves them, and ready for from_round_form). The modes chain
// in this form: the permutations and rotations are linear, so XORing before
// or after them is the same, and keeping them off the chain shortens what
// each block waits for.
inline void rounds_bytes(uint32_t &l, uint32_t &r, const ByteSchedule &ks) {
  uint32_t left = r, right = l;  // L0, R0
  uint32_t a = right ^ ks.k[0].odd, b = std::rotr(right, 4) ^ ks.k[0].even;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = f_bytes(a, b);
    if (i < 15) {
      // The next round's half is left ^ t: mix the key into `left` while t
      // is still being looked up, so that t meets it with one XOR.
      a = t ^ keep(left ^ ks.k[i + 1].odd);
      b = std::rotr(t, 4) ^ keep(std::rotr(left, 4) ^ ks.k[i + 1].even);
    }
    const uint32_t next = left ^ t;
    left = right;
    right = next;
  }
  // The output takes R16 as its left half: the last exchange is undone.
  l = left;
  r = right;
}

// The same rounds on N blocks at once, lane by lane within each round. The
// blocks share no chain, so their look-ups overlap: decryption has no
// dependency from one block's DES to the next, only the two XORs after it.
template <int N, class Index = uint32_t, bool kWhole = false>
inline void rounds_bytes_lanes(uint32_t (&l)[N], uint32_t (&r)[N],
                               const ByteSchedule &ks) {
  // Here the look-ups of several blocks overlap, so what counts is the
  // number of operations, not the length of one block's chain: b is derived
  // from a in two steps, since the even groups are the odd ones' half
  // rotated by 4: b = rotr(a ^ odd, 4) ^ even = rotr(a, 4) ^ b_from_a.
  uint32_t left[N], right[N], a[N];
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) {
    left[j] = r[j];
    right[j] = l[j];
    a[j] = right[j] ^ ks.k[0].odd;
  }
  auto round = [&](int i) __attribute__((always_inline)) {
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      const uint32_t t =
          f_bytes<Index>(a[j], std::rotr(a[j], 4) ^ ks.b_from_a[i]);
      const uint32_t next = left[j] ^ t;
      if (i < 15) a[j] = next ^ ks.k[i + 1].odd;
      left[j] = right[j];
      right[j] = next;
    }
  };
  // Short messages run the rounds as a loop of two: less code to fetch
  // for the few groups they have. Long ones have the sixteen written out.
  if constexpr (kWhole) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) round(i);
  } else {
#pragma GCC unroll 2
    for (int i = 0; i < 16; ++i) round(i);
  }
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) {
    l[j] = left[j];
    r[j] = right[j];
  }
}

// Reads the block at `in` with `remaining` bytes left (at least 1); bytes
// past the end count as zero and are not read.
inline void load_padded(const unsigned char *in, std::size_t remaining,
                        uint32_t &l, uint32_t &r) {
  if (remaining >= 8) {
    l = load_le32(in);
    r = load_le32(in + 4);
    return;
  }
  unsigned char last[8] = {};
  std::memcpy(last, in, remaining);
  l = load_le32(last);
  r = load_le32(last + 4);
  wipe(last, sizeof last);
}

// Decrypts PCBC groups of N blocks, from block `done` while N of the
// `blocks` remain. Returns where it stopped; x is the chaining value in
// round form, carried from block to block: P_i = D(Y_i) ^ X_i, X_{i+1} =
// P_i ^ Y_i. Each group is read whole before its output is written, so
// in == out works.
template <int N>
std::size_t pcbc_decrypt_lanes(const unsigned char *in, unsigned char *out,
                               std::size_t blocks, std::size_t done,
                               const ByteSchedule &ks, uint32_t &xl,
                               uint32_t &xr) {
  for (; blocks - done >= N; done += N) {
    const unsigned char *src = in + 8 * done;
    unsigned char *dst = out + 8 * done;
    uint32_t yl[N], yr[N], pl[N], pr[N];
    for (int j = 0; j < N; ++j) {
      yl[j] = load_le32(src + 8 * j);
      yr[j] = load_le32(src + 8 * j + 4);
      to_round_form(yl[j], yr[j]);
      pl[j] = yl[j];
      pr[j] = yr[j];
    }
    rounds_bytes_lanes<N>(pl, pr, ks);
    for (int j = 0; j < N; ++j) {
      pl[j] ^= xl;  // P, permuted
      pr[j] ^= xr;
      xl = pl[j] ^ yl[j];
      xr = pr[j] ^ yr[j];
      from_round_form(pl[j], pr[j]);
      store_le32(dst + 8 * j, pl[j]);
      store_le32(dst + 8 * j + 4, pr[j]);
    }
  }
  return done;
}

// Four 32-bit lanes, one half of a block each; the compiler maps it to the
// vector registers (SSE2 on x86-64) or to plain words.
using Lanes = uint32_t __attribute__((vector_size(16)));

// The lanes' round form, as to_round_form and from_round_form make it.
inline void to_round_form_lanes(Lanes &l, Lanes &r) {
  initial_permutation(l, r);
  l = (l << 1) | (l >> 31);
  r = (r << 1) | (r >> 31);
}

inline void from_round_form_lanes(Lanes &l, Lanes &r) {
  l = (l >> 1) | (l << 31);
  r = (r >> 1) | (r << 31);
  final_permutation(l, r);
}

// Long messages, three blocks at a time, leaving the last eight or so: the
// permutations of the three run side by side in vector lanes, off the
// integer units that the rounds keep busy. Out of line: inlined beside the
// four-block rounds, the three-block ones made short messages about 5%
// slower.
[[gnu::noinline]] std::size_t pcbc_decrypt_long(const unsigned char *in,
                                                unsigned char *out,
                                                std::size_t blocks,
                                                const ByteSchedule &ks,
                                                uint32_t &xl, uint32_t &xr) {
  std::size_t done = 0;
  for (; blocks - done >= 3 + 8; done += 3) {
    const unsigned char *src = in + 8 * done;
    unsigned char *dst = out + 8 * done;
    Lanes yl = {load_le32(src), load_le32(src + 8), load_le32(src + 16), 0};
    Lanes yr = {load_le32(src + 4), load_le32(src + 12), load_le32(src + 20),
                0};
    to_round_form_lanes(yl, yr);
    uint32_t pl[3] = {yl[0], yl[1], yl[2]}, pr[3] = {yr[0], yr[1], yr[2]};
    rounds_bytes_lanes<3, uint64_t, true>(pl, pr, ks);
    for (int j = 0; j < 3; ++j) {
      pl[j] ^= xl;  // P, permuted
      pr[j] ^= xr;
      xl = pl[j] ^ yl[j];
      xr = pr[j] ^ yr[j];
    }
    Lanes ol = {pl[0], pl[1], pl[2], 0}, orr = {pr[0], pr[1], pr[2], 0};
    from_round_form_lanes(ol, orr);
    for (int j = 0; j < 3; ++j) {
      store_le32(dst + 8 * j, ol[j]);
      store_le32(dst + 8 * j + 4, orr[j]);
    }
  }
  return done;
}

// Where each key bit sits in the first two round keys, which between them
// hold all 56: the bitsliced path takes the key back from a schedule.
struct KeySource {
  uint8_t entry = 0, bit = 0;
  bool used = false;
};
struct KeySources {
  KeySource of[64];
};
constexpr KeySources key_sources = [] {
  KeySources s{};
  for (uint8_t r = 0; r < 2; ++r) {
    for (uint8_t n = 0; n < 48; ++n)
      s.of[bitslice::key_bit[r][n]] = {r, n, true};
  }
  return s;
}();

// The key (parity bits zero) whose schedule `s` is, read at fixed places.
void key_of_schedule(const des_schedule s, unsigned char key[8]) {
  std::memset(key, 0, 8);
  for (int b = 0; b < 64; ++b) {
    const KeySource &k = key_sources.of[b];
    if (!k.used) continue;
    const unsigned bit = (s[k.entry]._[k.bit / 8] >> (k.bit % 8)) & 1;
    key[b / 8] = static_cast<unsigned char>(key[b / 8] | (bit << (7 - b % 8)));
  }
}

}  // namespace

// Every chaining value below (X, V) is held in round form, after the
// initial permutation: IP(P ^ X) = IP(P) ^ IP(X), and the rounds' output
// before the final permutation is IP of the cipher block. So the chain from
// one block to the next is the rounds and two XORs; each block's own
// permutations run beside it.
namespace des_internal {

void cbc_mac(const unsigned char *in, std::size_t length,
             const des_schedule key, const des_cblock iv, des_cblock out) {
  uint32_t vl = load_le32(iv), vr = load_le32(iv + 4);
  if (length > 0) {
    ByteSchedule ks;
    make_byte_schedule(key, true, ks);
    to_round_form(vl, vr);
    for (std::size_t done = 0; done < length; done += 8) {
      uint32_t pl, pr;
      load_padded(in + done, length - done, pl, pr);
      to_round_form(pl, pr);
      vl ^= pl;
      vr ^= pr;
      rounds_bytes(vl, vr, ks);
    }
    from_round_form(vl, vr);
    wipe(&ks, sizeof ks);
  }
  store_le32(out, vl);
  store_le32(out + 4, vr);
}

}  // namespace des_internal

extern "C" int16_t des_pcbc_encrypt(const unsigned char *in, unsigned char *out,
                                    int32_t length, const des_schedule key,
                                    const des_cblock iv, int16_t encrypt) {
  if (length <= 0) return 0;
  const auto n = static_cast<std::size_t>(length);
  if (encrypt == 0 && (n + 7) / 8 >= bitslice::bitsliced_from()) {
    unsigned char k[8];
    key_of_schedule(key, k);
    bitslice::pcbc_decrypt_one(in, out, length, k, iv);
    wipe(k, sizeof k);
    return 0;
  }
  ByteSchedule ks;
  make_byte_schedule(key, encrypt != 0, ks);
  // The chaining value stays in registers; each input block is read whole
  // before its output is written, so in == out works.
  uint32_t xl = load_le32(iv), xr = load_le32(iv + 4);
  to_round_form(xl, xr);
  if (encrypt != 0) {
    for (std::size_t done = 0; done < n; done += 8) {
      uint32_t pl, pr;  // P
      load_padded(in + done, n - done, pl, pr);
      to_round_form(pl, pr);
      uint32_t yl = pl ^ xl, yr = pr ^ xr;
      rounds_bytes(yl, yr, ks);  // Y, permuted
      xl = pl ^ yl;
      xr = pr ^ yr;
      from_round_form(yl, yr);
      store_le32(out + done, yl);
      store_le32(out + done + 4, yr);
    }
  } else {
    // Decryption reads whole blocks. Long messages go three blocks at a
    // time: four blocks' halves no longer fit the registers, and their
    // spills cost more than the fourth lane gains (about 117 against 105
    // cycles a block, 102 with the permutations in vector lanes). The last
    // eight or so go four at a time, then two, then one, which measured
    // faster for short messages: a 64-byte ticket decrypts as two groups
    // of four.
    const std::size_t blocks = (n + 7) / 8;
    std::size_t done = pcbc_decrypt_long(in, out, blocks, ks, xl, xr);
    done = pcbc_decrypt_lanes<4>(in, out, blocks, done, ks, xl, xr);
    done = pcbc_decrypt_lanes<2>(in, out, blocks, done, ks, xl, xr);
    pcbc_decrypt_lanes<1>(in, out, blocks, done, ks, xl, xr);
  }
  wipe(&ks, sizeof ks);
  return 0;
}

extern "C" uint32_t des_cbc_cksum(const unsigned char *in, des_cblock out,
                                  int32_t length, const des_schedule key,
                                  const des_cblock iv) {
  cbc_mac(in, length > 0 ? static_cast<std::size_t>(length) : 0, key, iv, out);
  uint32_t result;
  std::memcpy(&result, out + 4, 4);  // host order, as callers read it
  return result;
}
