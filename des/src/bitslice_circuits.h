// bitslice_circuits.h - written by des/tools/gen_bitslice.py; do not edit.
//
// s1..s8: the S-boxes as circuits of AND, OR, XOR, AND-NOT and NOT over
// words whose bits are independent blocks. x0..x5 are the box's six input
// bits, first bit first; the four output bits, first bit first, are XORed
// into y0..y3. Found by decomposing the truth tables one input at a time
// (see the generator), checked against the tables when written.
#pragma once

#include <cstdint>

namespace des_internal::bitslice {

// Where the rounds read and write, in the numbering of the bitsliced state:
// word i holds bit i+1 (counted from the first, most significant, bit) of
// every lane's block or key.
//
// ip[i]: the block bit that the initial permutation puts at position i+1
// (left half 0..31, right half 32..63); the final permutation is its inverse.
inline constexpr uint8_t ip[64] = {
    57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
    56, 48, 40, 32, 24, 16, 8, 0, 58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
};
// e[j]: the half's bit that the expansion puts at position j+1.
inline constexpr uint8_t e[48] = {
    31, 0, 1, 2, 3, 4, 3, 4, 5, 6, 7, 8, 7, 8, 9, 10,
    11, 12, 11, 12, 13, 14, 15, 16, 15, 16, 17, 18, 19, 20, 19, 20,
    21, 22, 23, 24, 23, 24, 25, 26, 27, 28, 27, 28, 29, 30, 31, 0,
};
// p_dest[m]: where P sends S-box output bit m+1 (box m/4, bit m%4).
inline constexpr uint8_t p_dest[32] = {
    8, 16, 22, 30, 12, 27, 1, 17, 23, 15, 29, 5, 25, 19, 9, 0,
    7, 13, 24, 2, 3, 28, 10, 18, 31, 11, 21, 6, 4, 26, 14, 20,
};
// key_bit[r][n]: the key bit that supplies bit n+1 of round key r+1.
inline constexpr uint8_t key_bit[16][48] = {
    {
        9, 50, 33, 59, 48, 16, 32, 56, 1, 8, 18, 41, 2, 34, 25, 24,
        43, 57, 58, 0, 35, 26, 17, 40, 21, 27, 38, 53, 36, 3, 46, 29,
        4, 52, 22, 28, 60, 20, 37, 62, 14, 19, 44, 13, 12, 61, 54, 30,
    },
    {
        1, 42, 25, 51, 40, 8, 24, 48, 58, 0, 10, 33, 59, 26, 17, 16,
        35, 49, 50, 57, 56, 18, 9, 32, 13, 19, 30, 45, 28, 62, 38, 21,
        27, 44, 14, 20, 52, 12, 29, 54, 6, 11, 36, 5, 4, 53, 46, 22,
    },
    {
        50, 26, 9, 35, 24, 57, 8, 32, 42, 49, 59, 17, 43, 10, 1, 0,
        48, 33, 34, 41, 40, 2, 58, 16, 60, 3, 14, 29, 12, 46, 22, 5,
        11, 28, 61, 4, 36, 27, 13, 38, 53, 62, 20, 52, 19, 37, 30, 6,
    },
    {
        34, 10, 58, 48, 8, 41, 57, 16, 26, 33, 43, 1, 56, 59, 50, 49,
        32, 17, 18, 25, 24, 51, 42, 0, 44, 54, 61, 13, 27, 30, 6, 52,
        62, 12, 45, 19, 20, 11, 60, 22, 37, 46, 4, 36, 3, 21, 14, 53,
    },
    {
        18, 59, 42, 32, 57, 25, 41, 0, 10, 17, 56, 50, 40, 43, 34, 33,
        16, 1, 2, 9, 8, 35, 26, 49, 28, 38, 45, 60, 11, 14, 53, 36,
        46, 27, 29, 3, 4, 62, 44, 6, 21, 30, 19, 20, 54, 5, 61, 37,
    },
    {
        2, 43, 26, 16, 41, 9, 25, 49, 59, 1, 40, 34, 24, 56, 18, 17,
        0, 50, 51, 58, 57, 48, 10, 33, 12, 22, 29, 44, 62, 61, 37, 20,
        30, 11, 13, 54, 19, 46, 28, 53, 5, 14, 3, 4, 38, 52, 45, 21,
    },
    {
        51, 56, 10, 0, 25, 58, 9, 33, 43, 50, 24, 18, 8, 40, 2, 1,
        49, 34, 35, 42, 41, 32, 59, 17, 27, 6, 13, 28, 46, 45, 21, 4,
        14, 62, 60, 38, 3, 30, 12, 37, 52, 61, 54, 19, 22, 36, 29, 5,
    },
    {
        35, 40, 59, 49, 9, 42, 58, 17, 56, 34, 8, 2, 57, 24, 51, 50,
        33, 18, 48, 26, 25, 16, 43, 1, 11, 53, 60, 12, 30, 29, 5, 19,
        61, 46, 44, 22, 54, 14, 27, 21, 36, 45, 38, 3, 6, 20, 13, 52,
    },
    {
        56, 32, 51, 41, 1, 34, 50, 9, 48, 26, 0, 59, 49, 16, 43, 42,
        25, 10, 40, 18, 17, 8, 35, 58, 3, 45, 52, 4, 22, 21, 60, 11,
        53, 38, 36, 14, 46, 6, 19, 13, 28, 37, 30, 62, 61, 12, 5, 44,
    },
    {
        40, 16, 35, 25, 50, 18, 34, 58, 32, 10, 49, 43, 33, 0, 56, 26,
        9, 59, 24, 2, 1, 57, 48, 42, 54, 29, 36, 19, 6, 5, 44, 62,
        37, 22, 20, 61, 30, 53, 3, 60, 12, 21, 14, 46, 45, 27, 52, 28,
    },
    {
        24, 0, 48, 9, 34, 2, 18, 42, 16, 59, 33, 56, 17, 49, 40, 10,
        58, 43, 8, 51, 50, 41, 32, 26, 38, 13, 20, 3, 53, 52, 28, 46,
        21, 6, 4, 45, 14, 37, 54, 44, 27, 5, 61, 30, 29, 11, 36, 12,
    },
    {
        8, 49, 32, 58, 18, 51, 2, 26, 0, 43, 17, 40, 1, 33, 24, 59,
        42, 56, 57, 35, 34, 25, 16, 10, 22, 60, 4, 54, 37, 36, 12, 30,
        5, 53, 19, 29, 61, 21, 38, 28, 11, 52, 45, 14, 13, 62, 20, 27,
    },
    {
        57, 33, 16, 42, 2, 35, 51, 10, 49, 56, 1, 24, 50, 17, 8, 43,
        26, 40, 41, 48, 18, 9, 0, 59, 6, 44, 19, 38, 21, 20, 27, 14,
        52, 37, 3, 13, 45, 5, 22, 12, 62, 36, 29, 61, 60, 46, 4, 11,
    },
    {
        41, 17, 0, 26, 51, 48, 35, 59, 33, 40, 50, 8, 34, 1, 57, 56,
        10, 24, 25, 32, 2, 58, 49, 43, 53, 28, 3, 22, 5, 4, 11, 61,
        36, 21, 54, 60, 29, 52, 6, 27, 46, 20, 13, 45, 44, 30, 19, 62,
    },
    {
        25, 1, 49, 10, 35, 32, 48, 43, 17, 24, 34, 57, 18, 50, 41, 40,
        59, 8, 9, 16, 51, 42, 33, 56, 37, 12, 54, 6, 52, 19, 62, 45,
        20, 5, 38, 44, 13, 36, 53, 11, 30, 4, 60, 29, 28, 14, 3, 46,
    },
    {
        17, 58, 41, 2, 56, 24, 40, 35, 9, 16, 26, 49, 10, 42, 33, 32,
        51, 0, 1, 8, 43, 34, 25, 48, 29, 4, 46, 61, 44, 11, 54, 37,
        12, 60, 30, 36, 5, 28, 45, 3, 22, 27, 52, 21, 20, 6, 62, 38,
    },
};

// The circuits have internal linkage: each file that instantiates them
// (one per word width, one of them compiled for AVX2) keeps its own.
namespace {

template <class W>
[[gnu::always_inline]] inline W andnot(W a, W b) {
  return a & ~b;
}

// 99 operations.
template <class W>
[[gnu::always_inline]] inline void s1(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x5;
  const W t1 = t0 | x1;
  const W t2 = ~x1;
  const W t3 = t2 & x4;
  const W t4 = t1 ^ t3;
  const W t5 = x5 | x1;
  const W t6 = t2 & x4;
  const W t7 = t5 ^ t6;
  const W t8 = t7 & x2;
  const W t9 = t4 ^ t8;
  const W t10 = x5 | ~x1;
  const W t11 = t1 & x4;
  const W t12 = t10 ^ t11;
  const W t13 = ~t5;
  const W t14 = t13 & x2;
  const W t15 = t12 ^ t14;
  const W t16 = t15 & x3;
  const W t17 = t9 ^ t16;
  const W t18 = ~t10;
  const W t19 = andnot(t18, x4);
  const W t20 = t19 & x2;
  const W t21 = t12 ^ t20;
  const W t22 = x5 & x4;
  const W t23 = t10 ^ t22;
  const W t24 = t23 & x2;
  const W t25 = t19 ^ t24;
  const W t26 = t25 & x3;
  const W t27 = t21 ^ t26;
  const W t28 = t27 & x0;
  const W t29 = t17 ^ t28;
  const W t30 = t0 ^ x1;
  const W t31 = t30 ^ x4;
  const W t32 = t2 & x2;
  const W t33 = t31 ^ t32;
  const W t34 = t31 & x2;
  const W t35 = t22 ^ t34;
  const W t36 = t35 & x3;
  const W t37 = t33 ^ t36;
  const W t38 = x5 & x1;
  const W t39 = t38 | ~x4;
  const W t40 = andnot(t39, x2);
  const W t41 = t2 & x2;
  const W t42 = t40 | t41;
  const W t43 = x1 & x4;
  const W t44 = t13 ^ t43;
  const W t45 = andnot(t44, x2);
  const W t46 = t6 & x2;
  const W t47 = t45 | t46;
  const W t48 = t47 & x3;
  const W t49 = t42 ^ t48;
  const W t50 = t49 & x0;
  const W t51 = t37 ^ t50;
  const W t52 = ~t30;
  const W t53 = t52 & x4;
  const W t54 = t18 ^ t53;
  const W t55 = t38 | x4;
  const W t56 = t55 & x2;
  const W t57 = t54 ^ t56;
  const W t58 = ~t38;
  const W t59 = x1 & x4;
  const W t60 = t58 ^ t59;
  const W t61 = t60 & x3;
  const W t62 = t57 ^ t61;
  const W t63 = t13 & x4;
  const W t64 = x5 ^ t63;
  const W t65 = t58 & x4;
  const W t66 = t2 ^ t65;
  const W t67 = t66 & x2;
  const W t68 = t64 ^ t67;
  const W t69 = t2 & x4;
  const W t70 = t0 ^ t69;
  const W t71 = andnot(t70, x2);
  const W t72 = t54 & x2;
  const W t73 = t71 | t72;
  const W t74 = t73 & x3;
  const W t75 = t68 ^ t74;
  const W t76 = t75 & x0;
  const W t77 = t62 ^ t76;
  const W t78 = x5 & x4;
  const W t79 = t13 ^ t78;
  const W t80 = t0 & x4;
  const W t81 = t58 ^ t80;
  const W t82 = t81 & x2;
  const W t83 = t79 ^ t82;
  const W t84 = andnot(x5, x4);
  const W t85 = t84 & x2;
  const W t86 = t7 ^ t85;
  const W t87 = t86 & x3;
  const W t88 = t83 ^ t87;
  const W t89 = t5 & x4;
  const W t90 = t10 ^ t89;
  const W t91 = t90 & x2;
  const W t92 = t7 ^ t91;
  const W t93 = t23 & x2;
  const W t94 = t65 ^ t93;
  const W t95 = t94 & x3;
  const W t96 = t92 ^ t95;
  const W t97 = t96 & x0;
  const W t98 = t88 ^ t97;
  y0 ^= t51;
  y1 ^= t98;
  y2 ^= t29;
  y3 ^= t77;
}

// 80 operations.
template <class W>
[[gnu::always_inline]] inline void s2(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x5;
  const W t1 = t0 ^ x4;
  const W t2 = t0 | ~x4;
  const W t3 = t2 & x0;
  const W t4 = t1 ^ t3;
  const W t5 = t2 | ~x0;
  const W t6 = t5 & x2;
  const W t7 = t4 ^ t6;
  const W t8 = andnot(x5, x4);
  const W t9 = t8 & x0;
  const W t10 = x5 ^ t9;
  const W t11 = andnot(t0, x0);
  const W t12 = t11 & x2;
  const W t13 = t10 ^ t12;
  const W t14 = t13 & x1;
  const W t15 = t7 ^ t14;
  const W t16 = t0 & x4;
  const W t17 = t16 & x0;
  const W t18 = x4 ^ t17;
  const W t19 = t18 | x1;
  const W t20 = t19 & x3;
  const W t21 = t15 ^ t20;
  const W t22 = t1 ^ x0;
  const W t23 = x5 & x2;
  const W t24 = t22 ^ t23;
  const W t25 = t17 | ~x2;
  const W t26 = t25 & x1;
  const W t27 = t24 ^ t26;
  const W t28 = t2 | x2;
  const W t29 = t16 & x0;
  const W t30 = t0 ^ t29;
  const W t31 = t30 & x1;
  const W t32 = t28 ^ t31;
  const W t33 = t32 & x3;
  const W t34 = t27 ^ t33;
  const W t35 = ~x4;
  const W t36 = t2 & x0;
  const W t37 = t35 ^ t36;
  const W t38 = x4 | x0;
  const W t39 = t38 & x2;
  const W t40 = t37 ^ t39;
  const W t41 = t1 & x0;
  const W t42 = t2 ^ t41;
  const W t43 = ~t16;
  const W t44 = t43 & x0;
  const W t45 = x5 ^ t44;
  const W t46 = t45 & x2;
  const W t47 = t42 ^ t46;
  const W t48 = t47 & x1;
  const W t49 = t40 ^ t48;
  const W t50 = t35 | ~x0;
  const W t51 = andnot(t1, x0);
  const W t52 = t51 & x2;
  const W t53 = t50 ^ t52;
  const W t54 = t8 | x0;
  const W t55 = x0 & x2;
  const W t56 = t54 ^ t55;
  const W t57 = t56 & x1;
  const W t58 = t53 ^ t57;
  const W t59 = t58 & x3;
  const W t60 = t49 ^ t59;
  const W t61 = t8 | ~x0;
  const W t62 = andnot(t0, x4);
  const W t63 = t62 & x0;
  const W t64 = t1 ^ t63;
  const W t65 = t64 & x2;
  const W t66 = t61 ^ t65;
  const W t67 = t8 & x0;
  const W t68 = t16 ^ t67;
  const W t69 = t68 & x2;
  const W t70 = t45 ^ t69;
  const W t71 = t70 & x1;
  const W t72 = t66 ^ t71;
  const W t73 = t2 | x0;
  const W t74 = x5 & x0;
  const W t75 = t16 ^ t74;
  const W t76 = t75 & x1;
  const W t77 = t73 ^ t76;
  const W t78 = t77 & x3;
  const W t79 = t72 ^ t78;
  y0 ^= t21;
  y1 ^= t34;
  y2 ^= t60;
  y3 ^= t79;
}

// 87 operations.
template <class W>
[[gnu::always_inline]] inline void s3(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x5;
  const W t1 = t0 ^ x1;
  const W t2 = x5 | ~x1;
  const W t3 = t2 & x4;
  const W t4 = t1 ^ t3;
  const W t5 = t1 | x4;
  const W t6 = t5 & x3;
  const W t7 = t4 ^ t6;
  const W t8 = x5 | x1;
  const W t9 = t0 & x4;
  const W t10 = t8 ^ t9;
  const W t11 = t10 | x3;
  const W t12 = t11 & x2;
  const W t13 = t7 ^ t12;
  const W t14 = t0 | x1;
  const W t15 = andnot(t14, x4);
  const W t16 = t1 & x4;
  const W t17 = t15 | t16;
  const W t18 = ~t8;
  const W t19 = t14 & x4;
  const W t20 = t18 ^ t19;
  const W t21 = t20 & x3;
  const W t22 = t17 ^ t21;
  const W t23 = x5 & x4;
  const W t24 = t8 ^ t23;
  const W t25 = t24 & x3;
  const W t26 = t9 ^ t25;
  const W t27 = t26 & x2;
  const W t28 = t22 ^ t27;
  const W t29 = t28 & x0;
  const W t30 = t13 ^ t29;
  const W t31 = ~x1;
  const W t32 = t31 ^ x4;
  const W t33 = ~t1;
  const W t34 = t18 & x4;
  const W t35 = t33 ^ t34;
  const W t36 = t35 & x3;
  const W t37 = t32 ^ t36;
  const W t38 = ~t3;
  const W t39 = x5 & x4;
  const W t40 = t31 ^ t39;
  const W t41 = t40 & x3;
  const W t42 = t38 ^ t41;
  const W t43 = t42 & x2;
  const W t44 = t37 ^ t43;
  const W t45 = ~t35;
  const W t46 = t45 & x3;
  const W t47 = t33 ^ t46;
  const W t48 = andnot(t40, x3);
  const W t49 = t48 & x2;
  const W t50 = t47 ^ t49;
  const W t51 = t50 & x0;
  const W t52 = t44 ^ t51;
  const W t53 = ~x4;
  const W t54 = t53 & x3;
  const W t55 = t33 ^ t54;
  const W t56 = x4 & x2;
  const W t57 = t55 ^ t56;
  const W t58 = t2 & x4;
  const W t59 = t18 ^ t58;
  const W t60 = x5 ^ x4;
  const W t61 = t60 & x3;
  const W t62 = t59 ^ t61;
  const W t63 = t31 & x4;
  const W t64 = t2 ^ t63;
  const W t65 = x5 & x1;
  const W t66 = t65 & x3;
  const W t67 = t64 ^ t66;
  const W t68 = t67 & x2;
  const W t69 = t62 ^ t68;
  const W t70 = t69 & x0;
  const W t71 = t57 ^ t70;
  const W t72 = ~t17;
  const W t73 = t10 & x3;
  const W t74 = t72 ^ t73;
  const W t75 = andnot(t2, x4);
  const W t76 = x1 & x3;
  const W t77 = t75 ^ t76;
  const W t78 = t77 & x2;
  const W t79 = t74 ^ t78;
  const W t80 = t2 | x4;
  const W t81 = ~t40;
  const W t82 = t81 & x3;
  const W t83 = t80 ^ t82;
  const W t84 = t83 | x2;
  const W t85 = t84 & x0;
  const W t86 = t79 ^ t85;
  y0 ^= t52;
  y1 ^= t86;
  y2 ^= t30;
  y3 ^= t71;
}

// 81 operations.
template <class W>
[[gnu::always_inline]] inline void s4(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x4;
  const W t1 = t0 ^ x2;
  const W t2 = andnot(x4, x2);
  const W t3 = t2 & x0;
  const W t4 = t1 ^ t3;
  const W t5 = t2 | x0;
  const W t6 = t5 & x3;
  const W t7 = t4 ^ t6;
  const W t8 = t2 | ~x0;
  const W t9 = t1 & x0;
  const W t10 = x2 ^ t9;
  const W t11 = t10 & x3;
  const W t12 = t8 ^ t11;
  const W t13 = t12 & x1;
  const W t14 = t7 ^ t13;
  const W t15 = t1 & x0;
  const W t16 = t0 ^ t15;
  const W t17 = t0 | ~x2;
  const W t18 = andnot(t17, x0);
  const W t19 = x4 & x0;
  const W t20 = t18 | t19;
  const W t21 = t20 & x3;
  const W t22 = t16 ^ t21;
  const W t23 = t0 & x2;
  const W t24 = t23 & x0;
  const W t25 = t1 ^ t24;
  const W t26 = ~t1;
  const W t27 = t26 & x3;
  const W t28 = t25 ^ t27;
  const W t29 = t28 & x1;
  const W t30 = t22 ^ t29;
  const W t31 = t30 & x5;
  const W t32 = t14 ^ t31;
  const W t33 = t2 ^ x0;
  const W t34 = t23 | ~x0;
  const W t35 = t34 & x3;
  const W t36 = t33 ^ t35;
  const W t37 = x4 | x2;
  const W t38 = t2 & x0;
  const W t39 = t37 ^ t38;
  const W t40 = ~t16;
  const W t41 = t40 & x3;
  const W t42 = t39 ^ t41;
  const W t43 = t42 & x1;
  const W t44 = t36 ^ t43;
  const W t45 = andnot(t4, x3);
  const W t46 = t10 & x3;
  const W t47 = t45 | t46;
  const W t48 = ~t2;
  const W t49 = t48 | x0;
  const W t50 = t26 & x3;
  const W t51 = t49 ^ t50;
  const W t52 = t51 & x1;
  const W t53 = t47 ^ t52;
  const W t54 = t53 & x5;
  const W t55 = t44 ^ t54;
  const W t56 = ~x2;
  const W t57 = ~t23;
  const W t58 = t57 & x0;
  const W t59 = t56 ^ t58;
  const W t60 = t0 & x3;
  const W t61 = t59 ^ t60;
  const W t62 = t26 | x0;
  const W t63 = t40 & x3;
  const W t64 = t62 ^ t63;
  const W t65 = t64 & x1;
  const W t66 = t61 ^ t65;
  const W t67 = andnot(t66, x5);
  const W t68 = t14 & x5;
  const W t69 = t67 | t68;
  const W t70 = t48 & x0;
  const W t71 = t57 ^ t70;
  const W t72 = x4 & x3;
  const W t73 = t71 ^ t72;
  const W t74 = t10 & x3;
  const W t75 = t56 ^ t74;
  const W t76 = t75 & x1;
  const W t77 = t73 ^ t76;
  const W t78 = ~t53;
  const W t79 = t78 & x5;
  const W t80 = t77 ^ t79;
  y0 ^= t55;
  y1 ^= t80;
  y2 ^= t32;
  y3 ^= t69;
}

// 100 operations.
template <class W>
[[gnu::always_inline]] inline void s5(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = x5 | x4;
  const W t1 = x5 & x2;
  const W t2 = t0 ^ t1;
  const W t3 = ~x5;
  const W t4 = t3 & x4;
  const W t5 = t3 | x4;
  const W t6 = t5 & x2;
  const W t7 = t4 ^ t6;
  const W t8 = t7 & x0;
  const W t9 = t2 ^ t8;
  const W t10 = x5 ^ x4;
  const W t11 = ~t0;
  const W t12 = t11 & x2;
  const W t13 = t10 ^ t12;
  const W t14 = x4 & x2;
  const W t15 = x5 ^ t14;
  const W t16 = t15 & x0;
  const W t17 = t13 ^ t16;
  const W t18 = t17 & x3;
  const W t19 = t9 ^ t18;
  const W t20 = t5 | ~x2;
  const W t21 = x5 & x4;
  const W t22 = x5 & x2;
  const W t23 = t21 ^ t22;
  const W t24 = t23 & x0;
  const W t25 = t20 ^ t24;
  const W t26 = ~t10;
  const W t27 = t11 ^ x2;
  const W t28 = t27 & x0;
  const W t29 = t26 ^ t28;
  const W t30 = t29 & x3;
  const W t31 = t25 ^ t30;
  const W t32 = t31 & x1;
  const W t33 = t19 ^ t32;
  const W t34 = t5 & x2;
  const W t35 = t10 ^ t34;
  const W t36 = ~t21;
  const W t37 = t36 & x0;
  const W t38 = t35 ^ t37;
  const W t39 = x4 & x2;
  const W t40 = t4 ^ t39;
  const W t41 = t40 & x0;
  const W t42 = t20 ^ t41;
  const W t43 = t42 & x3;
  const W t44 = t38 ^ t43;
  const W t45 = x5 | x2;
  const W t46 = t45 & x0;
  const W t47 = t22 ^ t46;
  const W t48 = t47 | x3;
  const W t49 = t48 & x1;
  const W t50 = t44 ^ t49;
  const W t51 = ~t4;
  const W t52 = t10 & x2;
  const W t53 = t51 ^ t52;
  const W t54 = t26 & x2;
  const W t55 = t5 ^ t54;
  const W t56 = t55 & x0;
  const W t57 = t53 ^ t56;
  const W t58 = ~t13;
  const W t59 = andnot(t58, x0);
  const W t60 = x5 & x0;
  const W t61 = t59 | t60;
  const W t62 = t61 & x3;
  const W t63 = t57 ^ t62;
  const W t64 = t51 | x2;
  const W t65 = t36 & x2;
  const W t66 = t10 ^ t65;
  const W t67 = t66 & x0;
  const W t68 = t64 ^ t67;
  const W t69 = t3 & x2;
  const W t70 = t10 ^ t69;
  const W t71 = andnot(t70, x0);
  const W t72 = t11 & x0;
  const W t73 = t71 | t72;
  const W t74 = t73 & x3;
  const W t75 = t68 ^ t74;
  const W t76 = t75 & x1;
  const W t77 = t63 ^ t76;
  const W t78 = t11 & x2;
  const W t79 = t21 ^ t78;
  const W t80 = t45 & x0;
  const W t81 = t79 ^ t80;
  const W t82 = t0 & x2;
  const W t83 = x4 ^ t82;
  const W t84 = t83 | x0;
  const W t85 = t84 & x3;
  const W t86 = t81 ^ t85;
  const W t87 = x4 & x2;
  const W t88 = t0 ^ t87;
  const W t89 = andnot(t11, x2);
  const W t90 = t89 & x0;
  const W t91 = t88 ^ t90;
  const W t92 = ~x4;
  const W t93 = t92 ^ x2;
  const W t94 = t93 & x0;
  const W t95 = t5 ^ t94;
  const W t96 = t95 & x3;
  const W t97 = t91 ^ t96;
  const W t98 = t97 & x1;
  const W t99 = t86 ^ t98;
  y0 ^= t33;
  y1 ^= t50;
  y2 ^= t77;
  y3 ^= t99;
}

// 87 operations.
template <class W>
[[gnu::always_inline]] inline void s6(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = x1 & x2;
  const W t1 = x5 ^ t0;
  const W t2 = t1 ^ x3;
  const W t3 = x5 & x1;
  const W t4 = ~x1;
  const W t5 = t4 & x2;
  const W t6 = t3 ^ t5;
  const W t7 = x5 ^ x1;
  const W t8 = t7 & x3;
  const W t9 = t6 ^ t8;
  const W t10 = t9 & x4;
  const W t11 = t2 ^ t10;
  const W t12 = t7 | x2;
  const W t13 = andnot(x5, x1);
  const W t14 = t13 | ~x2;
  const W t15 = x5 | x1;
  const W t16 = t15 & x3;
  const W t17 = t14 ^ t16;
  const W t18 = t17 & x4;
  const W t19 = t12 ^ t18;
  const W t20 = t19 & x0;
  const W t21 = t11 ^ t20;
  const W t22 = t7 & x2;
  const W t23 = t4 ^ t22;
  const W t24 = ~t13;
  const W t25 = t24 & x2;
  const W t26 = x5 ^ t25;
  const W t27 = t26 & x3;
  const W t28 = t23 ^ t27;
  const W t29 = ~x5;
  const W t30 = t29 | x2;
  const W t31 = andnot(t30, x3);
  const W t32 = x2 & x3;
  const W t33 = t31 | t32;
  const W t34 = t33 & x4;
  const W t35 = t28 ^ t34;
  const W t36 = t3 & x2;
  const W t37 = t13 ^ t36;
  const W t38 = t37 & x3;
  const W t39 = t26 ^ t38;
  const W t40 = ~t26;
  const W t41 = t13 & x3;
  const W t42 = t40 ^ t41;
  const W t43 = t42 & x4;
  const W t44 = t39 ^ t43;
  const W t45 = t44 & x0;
  const W t46 = t35 ^ t45;
  const W t47 = andnot(x1, x2);
  const W t48 = t24 & x2;
  const W t49 = t47 | t48;
  const W t50 = t49 & x3;
  const W t51 = t5 ^ t50;
  const W t52 = t29 & x2;
  const W t53 = t24 ^ t52;
  const W t54 = t53 | ~x3;
  const W t55 = t54 & x4;
  const W t56 = t51 ^ t55;
  const W t57 = ~t37;
  const W t58 = andnot(t57, x3);
  const W t59 = t40 & x3;
  const W t60 = t58 | t59;
  const W t61 = t53 & x3;
  const W t62 = x2 ^ t61;
  const W t63 = t62 & x4;
  const W t64 = t60 ^ t63;
  const W t65 = t64 & x0;
  const W t66 = t56 ^ t65;
  const W t67 = ~t7;
  const W t68 = t67 ^ x2;
  const W t69 = t4 & x3;
  const W t70 = t68 ^ t69;
  const W t71 = ~x2;
  const W t72 = t3 ^ x2;
  const W t73 = t72 & x3;
  const W t74 = t71 ^ t73;
  const W t75 = t74 & x4;
  const W t76 = t70 ^ t75;
  const W t77 = t15 | ~x2;
  const W t78 = t36 & x3;
  const W t79 = t77 ^ t78;
  const W t80 = t15 & x2;
  const W t81 = t68 & x3;
  const W t82 = t80 ^ t81;
  const W t83 = t82 & x4;
  const W t84 = t79 ^ t83;
  const W t85 = t84 & x0;
  const W t86 = t76 ^ t85;
  y0 ^= t46;
  y1 ^= t86;
  y2 ^= t21;
  y3 ^= t66;
}

// 86 operations.
template <class W>
[[gnu::always_inline]] inline void s7(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x3;
  const W t1 = andnot(t0, x5);
  const W t2 = t1 & x4;
  const W t3 = x3 ^ t2;
  const W t4 = x3 | ~x5;
  const W t5 = x3 & x5;
  const W t6 = t5 & x4;
  const W t7 = t4 ^ t6;
  const W t8 = t7 & x2;
  const W t9 = t3 ^ t8;
  const W t10 = x5 | x4;
  const W t11 = andnot(t10, x2);
  const W t12 = t7 & x2;
  const W t13 = t11 | t12;
  const W t14 = t13 & x0;
  const W t15 = t9 ^ t14;
  const W t16 = t0 | x5;
  const W t17 = t16 | ~x4;
  const W t18 = t5 & x2;
  const W t19 = t17 ^ t18;
  const W t20 = andnot(x3, x4);
  const W t21 = andnot(t4, x4);
  const W t22 = t5 & x4;
  const W t23 = t21 | t22;
  const W t24 = t23 & x2;
  const W t25 = t20 ^ t24;
  const W t26 = t25 & x0;
  const W t27 = t19 ^ t26;
  const W t28 = t27 & x1;
  const W t29 = t15 ^ t28;
  const W t30 = x5 ^ x4;
  const W t31 = t17 & x2;
  const W t32 = t30 ^ t31;
  const W t33 = x3 ^ x5;
  const W t34 = t4 & x4;
  const W t35 = t33 ^ t34;
  const W t36 = t16 & x4;
  const W t37 = x5 ^ t36;
  const W t38 = t37 & x2;
  const W t39 = t35 ^ t38;
  const W t40 = t39 & x0;
  const W t41 = t32 ^ t40;
  const W t42 = t1 & x2;
  const W t43 = x3 ^ t42;
  const W t44 = ~t20;
  const W t45 = t1 ^ x4;
  const W t46 = t45 & x2;
  const W t47 = t44 ^ t46;
  const W t48 = t47 & x0;
  const W t49 = t43 ^ t48;
  const W t50 = t49 & x1;
  const W t51 = t41 ^ t50;
  const W t52 = t0 & x4;
  const W t53 = x5 ^ t52;
  const W t54 = t44 & x2;
  const W t55 = t53 ^ t54;
  const W t56 = ~t5;
  const W t57 = t56 | x4;
  const W t58 = t57 | x2;
  const W t59 = t58 & x0;
  const W t60 = t55 ^ t59;
  const W t61 = t57 ^ x2;
  const W t62 = x5 & x4;
  const W t63 = t5 ^ t62;
  const W t64 = x5 & x2;
  const W t65 = t63 ^ t64;
  const W t66 = t65 & x0;
  const W t67 = t61 ^ t66;
  const W t68 = t67 & x1;
  const W t69 = t60 ^ t68;
  const W t70 = t0 ^ x4;
  const W t71 = t22 & x2;
  const W t72 = t70 ^ t71;
  const W t73 = andnot(t72, x0);
  const W t74 = t32 & x0;
  const W t75 = t73 | t74;
  const W t76 = ~t33;
  const W t77 = t5 & x4;
  const W t78 = t76 ^ t77;
  const W t79 = t78 ^ x2;
  const W t80 = t33 & x2;
  const W t81 = t57 ^ t80;
  const W t82 = t81 & x0;
  const W t83 = t79 ^ t82;
  const W t84 = t83 & x1;
  const W t85 = t75 ^ t84;
  y0 ^= t51;
  y1 ^= t85;
  y2 ^= t29;
  y3 ^= t69;
}

// 91 operations.
template <class W>
[[gnu::always_inline]] inline void s8(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x4;
  const W t1 = t0 ^ x2;
  const W t2 = andnot(t1, x3);
  const W t3 = x2 & x3;
  const W t4 = t2 | t3;
  const W t5 = t0 | ~x3;
  const W t6 = t5 & x1;
  const W t7 = t4 ^ t6;
  const W t8 = andnot(x4, x2);
  const W t9 = andnot(t8, x3);
  const W t10 = t1 & x3;
  const W t11 = t9 | t10;
  const W t12 = ~t1;
  const W t13 = t12 & x1;
  const W t14 = t11 ^ t13;
  const W t15 = t14 & x5;
  const W t16 = t7 ^ t15;
  const W t17 = x4 | x2;
  const W t18 = t0 & x2;
  const W t19 = t0 & x3;
  const W t20 = t18 ^ t19;
  const W t21 = t20 & x1;
  const W t22 = t17 ^ t21;
  const W t23 = t0 | ~x2;
  const W t24 = t12 & x3;
  const W t25 = t23 ^ t24;
  const W t26 = ~x2;
  const W t27 = t26 & x3;
  const W t28 = t8 ^ t27;
  const W t29 = t28 & x1;
  const W t30 = t25 ^ t29;
  const W t31 = t30 & x5;
  const W t32 = t22 ^ t31;
  const W t33 = t32 & x0;
  const W t34 = t16 ^ t33;
  const W t35 = x4 & x3;
  const W t36 = t17 ^ t35;
  const W t37 = t36 ^ x1;
  const W t38 = t2 & x1;
  const W t39 = t38 & x5;
  const W t40 = t37 ^ t39;
  const W t41 = ~t8;
  const W t42 = t0 & x3;
  const W t43 = t41 ^ t42;
  const W t44 = t8 & x1;
  const W t45 = t43 ^ t44;
  const W t46 = x4 | x3;
  const W t47 = ~t23;
  const W t48 = x4 & x3;
  const W t49 = t47 ^ t48;
  const W t50 = t49 & x1;
  const W t51 = t46 ^ t50;
  const W t52 = t51 & x5;
  const W t53 = t45 ^ t52;
  const W t54 = t53 & x0;
  const W t55 = t40 ^ t54;
  const W t56 = t41 ^ x3;
  const W t57 = t4 & x1;
  const W t58 = t56 ^ t57;
  const W t59 = t58 ^ x5;
  const W t60 = t26 & x3;
  const W t61 = t18 ^ t60;
  const W t62 = ~t2;
  const W t63 = t62 & x1;
  const W t64 = t61 ^ t63;
  const W t65 = t3 & x1;
  const W t66 = t28 ^ t65;
  const W t67 = t66 & x5;
  const W t68 = t64 ^ t67;
  const W t69 = t68 & x0;
  const W t70 = t59 ^ t69;
  const W t71 = x2 & x3;
  const W t72 = t1 ^ t71;
  const W t73 = t1 & x3;
  const W t74 = x4 ^ t73;
  const W t75 = t74 & x1;
  const W t76 = t72 ^ t75;
  const W t77 = ~t73;
  const W t78 = t26 & x3;
  const W t79 = t0 ^ t78;
  const W t80 = t79 & x1;
  const W t81 = t77 ^ t80;
  const W t82 = t81 & x5;
  const W t83 = t76 ^ t82;
  const W t84 = t71 & x1;
  const W t85 = t25 ^ t84;
  const W t86 = andnot(t85, x5);
  const W t87 = t22 & x5;
  const W t88 = t86 | t87;
  const W t89 = t88 & x0;
  const W t90 = t83 ^ t89;
  y0 ^= t90;
  y1 ^= t70;
  y2 ^= t55;
  y3 ^= t34;
}

// 711 operations in all.

}  // namespace

}  // namespace des_internal::bitslice
