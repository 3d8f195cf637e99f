// des_ecb_encrypt: one block under a schedule.
//
// Through the sixteen rounds each half is kept expanded by E into 48 bits
// laid out as a schedule entry is, and the combined S-box/P tables give their
// results expanded too (E is linear, so XORing expansions is expanding XORs).
// A round is one XOR with the entry as stored and eight look-ups: a lone
// block pays for no conversion of the schedule.
#include "core.h"

using namespace des_internal;

namespace {

// spe_table[k][v]: the expansion of sp_table[k][v], so that halves stay
// expanded through all sixteen rounds and a schedule entry, read as a
// little-endian word, is XORed in as it stands. Computed by the compiler.
struct ExpandedSp {
  uint64_t v[8][64];
};
constexpr ExpandedSp spe_table = [] {
  ExpandedSp t{};
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 64; ++v) t.v[k][v] = expand(sp_table[k][v]);
  }
  return t;
}();

// XOR of v[0..n) as a balanced tree of depth log2(n).
template <std::size_t N>
inline uint64_t xor_tree(const uint64_t *v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    return keep(xor_tree<N / 2>(v) ^ xor_tree<N - N / 2>(v + N / 2));
  }
}

// f on an expanded, key-mixed half, E(P(S(x))), XORed with `extra`. The
// first group is cut one step sooner than the others, so `extra` joins it
// without lengthening the tree.
inline uint64_t f_expanded(uint64_t x, uint64_t extra) {
  const auto &sp = spe_table.v;
  // The mask on the last group matters: a schedule that des_key_sched
  // refused to fill may hold anything in bytes 6 and 7.
  const uint64_t s0 = sp[0][x & 63], s1 = sp[1][(x >> 6) & 63],
                 s2 = sp[2][(x >> 12) & 63], s3 = sp[3][(x >> 18) & 63],
                 s4 = sp[4][(x >> 24) & 63], s5 = sp[5][(x >> 30) & 63],
                 s6 = sp[6][(x >> 36) & 63], s7 = sp[7][(x >> 42) & 63];
  return keep(keep(keep(s0 ^ extra) ^ s1) ^ keep(s2 ^ s3)) ^
         keep(keep(s4 ^ s5) ^ keep(s6 ^ s7));
}

// A schedule entry as the rounds use it.
inline uint64_t entry(const des_schedule s, int i) {
  return load_le64(s[i]._);
}

// For single blocks the initial permutation and the expansion are one table
// step, and so are the compression and the final permutation: each nibble
// of the input block, or of a half, looks up its share of the result. That
// costs more operations than the bit exchanges but far less latency, which
// is what a lone block pays. Both tables are computed by the compiler from
// the exchanges above.
struct EntryTables {
  uint64_t left[16][16];   // [nibble of the block][value] -> expanded L0
  uint64_t right[16][16];  // ... -> expanded R0
};
constexpr EntryTables ip_expand = [] {
  EntryTables t{};
  for (int i = 0; i < 16; ++i) {
    for (int v = 0; v < 16; ++v) {
      const uint64_t block = uint64_t(v) << (4 * i);
      auto l = static_cast<uint32_t>(block),
           r = static_cast<uint32_t>(block >> 32);
      initial_permutation(l, r);
      t.left[i][v] = expand(r);
      t.right[i][v] = expand(l);
    }
  }
  return t;
}();

struct ExitTables {
  uint64_t v[2][8][16];  // [R16, L16][nibble j][value] -> output block
};
constexpr ExitTables compress_fp = [] {
  ExitTables t{};
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 8; ++j) {
      for (int v = 0; v < 16; ++v) {
        uint32_t l = h == 0 ? uint32_t(v) << (4 * j) : 0;
        uint32_t r = h == 1 ? uint32_t(v) << (4 * j) : 0;
        final_permutation(l, r);
        t.v[h][j][v] = l | (uint64_t{r} << 32);
      }
    }
  }
  return t;
}();

// The sixteen rounds on expanded halves (L0, R0 in; L16, R16 out); round i
// uses schedule entry i when encrypting and 15 - i otherwise.
template <bool Encrypt>
inline void expanded_rounds(uint64_t &left, uint64_t &right,
                            const des_schedule ks) {
  auto key = [ks](int i) { return entry(ks, Encrypt ? i : 15 - i); };
  // x is the key-mixed right half. The next one, (left ^ t) ^ k, is one
  // tree with left ^ k as a leaf, so t needs no XOR of its own; the new
  // half itself is then x ^ k, off the chain.
  uint64_t x = right ^ key(0);
#pragma GCC unroll 15
  for (int i = 0; i < 15; ++i) {
    const uint64_t k = key(i + 1);
    x = f_expanded(x, keep(left ^ k));
    left = right;
    right = x ^ k;
  }
  const uint64_t last = f_expanded(x, left);
  left = right;
  right = last;
}

// One block given as bytes 0..7 read little-endian; round i uses schedule
// entry i when encrypting and 15 - i otherwise.
inline uint64_t crypt_block_expanded(uint64_t block, const des_schedule ks,
                                     bool encrypt) {
  uint64_t lparts[16], rparts[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const auto v = (block >> (4 * i)) & 15;
    lparts[i] = ip_expand.left[i][v];
    rparts[i] = ip_expand.right[i][v];
  }
  uint64_t left = xor_tree<16>(lparts), right = xor_tree<16>(rparts);
  if (encrypt) {
    expanded_rounds<true>(left, right, ks);
  } else {
    expanded_rounds<false>(left, right, ks);
  }
  // The output takes R16 as its left half: the last exchange is undone.
  // Nibble j of a half is bits 1..4 of its expanded group j + 1.
  uint64_t parts[16];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    parts[2 * j] = compress_fp.v[0][j][(left >> (6 * j + 1)) & 15];
    parts[2 * j + 1] = compress_fp.v[1][j][(right >> (6 * j + 1)) & 15];
  }
  const uint64_t out = xor_tree<16>(parts);
  return out;
}

}  // namespace

extern "C" int16_t des_ecb_encrypt(const des_cblock clear, des_cblock cipher,
                                   const des_schedule schedule,
                                   int16_t encrypt) {
  // The whole block is read before anything is written: clear may be
  // cipher.
  const uint64_t in = clear != nullptr ? load_le64(clear) : 0;
  store_le64(cipher, crypt_block_expanded(in, schedule, encrypt != 0));
  return 0;
}
