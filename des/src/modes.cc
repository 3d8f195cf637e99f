// PCBC and the CBC checksum.
#include "modes.h"

#include <cstring>

#include "core.h"

using namespace des_internal;

namespace {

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

}  // namespace

// Every chaining value below (X, V) is held in the permuted form, after
// the initial permutation: IP(P ^ X) = IP(P) ^ IP(X), and the rounds' output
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
    initial_permutation(vl, vr);
    for (std::size_t done = 0; done < length; done += 8) {
      uint32_t pl, pr;
      load_padded(in + done, length - done, pl, pr);
      initial_permutation(pl, pr);
      vl ^= pl;
      vr ^= pr;
      rounds_bytes(vl, vr, ks);
    }
    final_permutation(vl, vr);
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
  ByteSchedule ks;
  make_byte_schedule(key, encrypt != 0, ks);
  // The chaining value stays in registers; each input block is read whole
  // before its output is written, so in == out works.
  uint32_t xl = load_le32(iv), xr = load_le32(iv + 4);
  initial_permutation(xl, xr);
  if (encrypt != 0) {
    for (std::size_t done = 0; done < n; done += 8) {
      uint32_t pl, pr;  // P
      load_padded(in + done, n - done, pl, pr);
      initial_permutation(pl, pr);
      uint32_t yl = pl ^ xl, yr = pr ^ xr;
      rounds_bytes(yl, yr, ks);  // Y, permuted
      xl = pl ^ yl;
      xr = pr ^ yr;
      final_permutation(yl, yr);
      store_le32(out + done, yl);
      store_le32(out + done + 4, yr);
    }
  } else {
    for (std::size_t done = 0; done < n; done += 8) {
      uint32_t yl = load_le32(in + done), yr = load_le32(in + done + 4);
      initial_permutation(yl, yr);
      uint32_t pl = yl, pr = yr;
      rounds_bytes(pl, pr, ks);
      pl ^= xl;  // P, permuted
      pr ^= xr;
      xl = pl ^ yl;
      xr = pr ^ yr;
      final_permutation(pl, pr);
      store_le32(out + done, pl);
      store_le32(out + done + 4, pr);
    }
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
