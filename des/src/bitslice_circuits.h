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

// 93 operations.
template <class W>
[[gnu::always_inline]] inline void s1(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x4;
  const W t1 = t0 | ~x3;
  const W t2 = t1 & x5;
  const W t3 = t0 ^ t2;
  const W t4 = x4 ^ x5;
  const W t5 = t4 | ~x3;
  const W t6 = t5 & x2;
  const W t7 = t3 ^ t6;
  const W t8 = x3 | ~x2;
  const W t9 = t8 & x1;
  const W t10 = t7 ^ t9;
  const W t11 = andnot(t1, x1);
  const W t12 = ~x1;
  const W t13 = t12 | ~x5;
  const W t14 = t13 & x4;
  const W t15 = x1 ^ t14;
  const W t16 = andnot(t12, x5);
  const W t17 = x4 ^ t16;
  const W t18 = t17 & x3;
  const W t19 = t15 ^ t18;
  const W t20 = andnot(t19, x2);
  const W t21 = t11 ^ t20;
  const W t22 = t21 & x0;
  const W t23 = t10 ^ t22;
  const W t24 = andnot(t12, x5);
  const W t25 = x4 & x5;
  const W t26 = t24 | t25;
  const W t27 = t4 | x1;
  const W t28 = t27 & x3;
  const W t29 = t26 ^ t28;
  const W t30 = andnot(t0, x3);
  const W t31 = t12 ^ t30;
  const W t32 = t31 & x5;
  const W t33 = t0 ^ t32;
  const W t34 = t33 & x2;
  const W t35 = t29 ^ t34;
  const W t36 = t14 & x3;
  const W t37 = t27 ^ t36;
  const W t38 = x1 | x4;
  const W t39 = x1 ^ x4;
  const W t40 = t39 & x3;
  const W t41 = t38 ^ t40;
  const W t42 = andnot(t41, x5);
  const W t43 = t30 ^ t42;
  const W t44 = t43 & x2;
  const W t45 = t37 ^ t44;
  const W t46 = t45 & x0;
  const W t47 = t35 ^ t46;
  const W t48 = ~t4;
  const W t49 = t48 | x1;
  const W t50 = ~t39;
  const W t51 = t38 & x5;
  const W t52 = t50 ^ t51;
  const W t53 = t52 & x3;
  const W t54 = t49 ^ t53;
  const W t55 = t24 & x3;
  const W t56 = t27 ^ t55;
  const W t57 = t56 & x2;
  const W t58 = t54 ^ t57;
  const W t59 = andnot(x1, x4);
  const W t60 = andnot(t59, x5);
  const W t61 = t60 & x3;
  const W t62 = t52 ^ t61;
  const W t63 = t39 & x5;
  const W t64 = t12 ^ t63;
  const W t65 = t64 & x3;
  const W t66 = t60 ^ t65;
  const W t67 = t66 & x2;
  const W t68 = t62 ^ t67;
  const W t69 = t68 & x0;
  const W t70 = t58 ^ t69;
  const W t71 = t39 & x5;
  const W t72 = t59 ^ t71;
  const W t73 = t48 | ~x1;
  const W t74 = t73 & x3;
  const W t75 = t72 ^ t74;
  const W t76 = ~t13;
  const W t77 = t76 | x4;
  const W t78 = t77 & x2;
  const W t79 = t75 ^ t78;
  const W t80 = x5 | x3;
  const W t81 = t12 & x3;
  const W t82 = t24 ^ t81;
  const W t83 = t82 & x4;
  const W t84 = t80 ^ t83;
  const W t85 = ~t15;
  const W t86 = andnot(t50, x5);
  const W t87 = t86 & x3;
  const W t88 = t85 ^ t87;
  const W t89 = t88 & x2;
  const W t90 = t84 ^ t89;
  const W t91 = t90 & x0;
  const W t92 = t79 ^ t91;
  y0 ^= t23;
  y1 ^= t47;
  y2 ^= t70;
  y3 ^= t92;
}

// 78 operations.
template <class W>
[[gnu::always_inline]] inline void s2(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x0;
  const W t1 = t0 ^ x3;
  const W t2 = x0 | x3;
  const W t3 = t2 & x4;
  const W t4 = x0 ^ t3;
  const W t5 = t4 & x5;
  const W t6 = t1 ^ t5;
  const W t7 = t0 | x3;
  const W t8 = ~t2;
  const W t9 = ~t1;
  const W t10 = andnot(t9, x4);
  const W t11 = t8 ^ t10;
  const W t12 = andnot(t11, x5);
  const W t13 = t7 ^ t12;
  const W t14 = t13 & x1;
  const W t15 = t6 ^ t14;
  const W t16 = x5 | x1;
  const W t17 = t0 | x5;
  const W t18 = x0 | ~x5;
  const W t19 = t18 & x1;
  const W t20 = t17 ^ t19;
  const W t21 = andnot(t20, x4);
  const W t22 = t16 ^ t21;
  const W t23 = t22 & x2;
  const W t24 = t15 ^ t23;
  const W t25 = t2 | x4;
  const W t26 = andnot(t25, x2);
  const W t27 = t11 ^ t26;
  const W t28 = x3 & x2;
  const W t29 = andnot(t28, x0);
  const W t30 = x4 & x0;
  const W t31 = t29 | t30;
  const W t32 = t31 & x5;
  const W t33 = t27 ^ t32;
  const W t34 = ~t30;
  const W t35 = andnot(x0, x3);
  const W t36 = t34 ^ t35;
  const W t37 = t36 | x2;
  const W t38 = ~t25;
  const W t39 = andnot(t34, x2);
  const W t40 = t38 ^ t39;
  const W t41 = t40 & x5;
  const W t42 = t37 ^ t41;
  const W t43 = t42 & x1;
  const W t44 = t33 ^ t43;
  const W t45 = ~x4;
  const W t46 = t45 ^ x3;
  const W t47 = t45 | ~x3;
  const W t48 = andnot(t47, x2);
  const W t49 = t48 & x5;
  const W t50 = t46 ^ t49;
  const W t51 = t50 ^ x0;
  const W t52 = ~x2;
  const W t53 = t34 & x3;
  const W t54 = t30 & x2;
  const W t55 = t53 ^ t54;
  const W t56 = andnot(t55, x5);
  const W t57 = t52 ^ t56;
  const W t58 = t57 & x1;
  const W t59 = t51 ^ t58;
  const W t60 = t0 ^ x5;
  const W t61 = andnot(t35, x5);
  const W t62 = t1 ^ t61;
  const W t63 = t62 & x4;
  const W t64 = t60 ^ t63;
  const W t65 = ~t10;
  const W t66 = andnot(t30, x3);
  const W t67 = t0 ^ t66;
  const W t68 = andnot(t67, x5);
  const W t69 = t65 ^ t68;
  const W t70 = t69 & x1;
  const W t71 = t64 ^ t70;
  const W t72 = x0 | ~x1;
  const W t73 = andnot(t72, x5);
  const W t74 = t34 & x5;
  const W t75 = t73 | t74;
  const W t76 = t75 & x2;
  const W t77 = t71 ^ t76;
  y0 ^= t77;
  y1 ^= t59;
  y2 ^= t44;
  y3 ^= t24;
}

// 79 operations.
template <class W>
[[gnu::always_inline]] inline void s3(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = x4 | x0;
  const W t1 = andnot(t0, x2);
  const W t2 = x4 ^ t1;
  const W t3 = ~x0;
  const W t4 = t3 & x5;
  const W t5 = t2 ^ t4;
  const W t6 = x5 | x4;
  const W t7 = ~x5;
  const W t8 = t7 ^ x4;
  const W t9 = t8 & x2;
  const W t10 = t6 ^ t9;
  const W t11 = t10 | ~x0;
  const W t12 = t11 & x1;
  const W t13 = t5 ^ t12;
  const W t14 = ~x4;
  const W t15 = x2 & x1;
  const W t16 = t15 | ~x5;
  const W t17 = andnot(t14, x0);
  const W t18 = t16 & x0;
  const W t19 = t17 | t18;
  const W t20 = t19 & x3;
  const W t21 = t13 ^ t20;
  const W t22 = x4 ^ x2;
  const W t23 = andnot(t3, x2);
  const W t24 = t0 & x2;
  const W t25 = t23 | t24;
  const W t26 = andnot(t25, x5);
  const W t27 = t22 ^ t26;
  const W t28 = andnot(t7, x2);
  const W t29 = andnot(t6, x0);
  const W t30 = t28 ^ t29;
  const W t31 = t30 & x1;
  const W t32 = t27 ^ t31;
  const W t33 = andnot(t28, x0);
  const W t34 = x2 & x0;
  const W t35 = t33 | t34;
  const W t36 = t35 | x4;
  const W t37 = x5 & x4;
  const W t38 = t28 ^ t37;
  const W t39 = andnot(t38, x0);
  const W t40 = t6 ^ t39;
  const W t41 = t40 & x1;
  const W t42 = t36 ^ t41;
  const W t43 = t42 & x3;
  const W t44 = t32 ^ t43;
  const W t45 = x5 ^ x0;
  const W t46 = t45 ^ x1;
  const W t47 = t33 & x1;
  const W t48 = x2 ^ t47;
  const W t49 = andnot(t48, x4);
  const W t50 = t46 ^ t49;
  const W t51 = andnot(t37, x2);
  const W t52 = t51 & x0;
  const W t53 = t6 ^ t52;
  const W t54 = t23 ^ x5;
  const W t55 = t54 & x1;
  const W t56 = t53 ^ t55;
  const W t57 = t56 & x3;
  const W t58 = t50 ^ t57;
  const W t59 = andnot(t14, x2);
  const W t60 = ~t37;
  const W t61 = t60 & x2;
  const W t62 = x5 ^ t61;
  const W t63 = t62 & x0;
  const W t64 = t59 ^ t63;
  const W t65 = x5 | ~x4;
  const W t66 = andnot(t3, x2);
  const W t67 = t65 & x2;
  const W t68 = t66 | t67;
  const W t69 = t68 & x1;
  const W t70 = t64 ^ t69;
  const W t71 = t60 & x2;
  const W t72 = t6 ^ t71;
  const W t73 = t65 ^ x2;
  const W t74 = t73 & x1;
  const W t75 = t72 ^ t74;
  const W t76 = t75 | x0;
  const W t77 = t76 & x3;
  const W t78 = t70 ^ t77;
  y0 ^= t78;
  y1 ^= t58;
  y2 ^= t44;
  y3 ^= t21;
}

// 54 operations.
template <class W>
[[gnu::always_inline]] inline void s4(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x2;
  const W t1 = x4 | ~x2;
  const W t2 = t1 & x0;
  const W t3 = t0 ^ t2;
  const W t4 = x4 ^ x2;
  const W t5 = t4 | x0;
  const W t6 = t5 & x1;
  const W t7 = t3 ^ t6;
  const W t8 = ~x4;
  const W t9 = ~t4;
  const W t10 = t9 & x0;
  const W t11 = x4 ^ t10;
  const W t12 = t11 & x1;
  const W t13 = t8 ^ t12;
  const W t14 = t13 & x3;
  const W t15 = t7 ^ t14;
  const W t16 = ~t1;
  const W t17 = t16 & x0;
  const W t18 = t9 ^ t17;
  const W t19 = t18 & x1;
  const W t20 = t11 ^ t19;
  const W t21 = t8 | x2;
  const W t22 = andnot(t21, x0);
  const W t23 = x4 ^ t22;
  const W t24 = t4 & x1;
  const W t25 = t23 ^ t24;
  const W t26 = t25 & x3;
  const W t27 = t20 ^ t26;
  const W t28 = t27 & x5;
  const W t29 = t15 ^ t28;
  const W t30 = ~t15;
  const W t31 = ~t27;
  const W t32 = andnot(t31, x5);
  const W t33 = t30 ^ t32;
  const W t34 = ~t23;
  const W t35 = andnot(t0, x1);
  const W t36 = t34 ^ t35;
  const W t37 = andnot(x4, x1);
  const W t38 = t5 & x1;
  const W t39 = t37 | t38;
  const W t40 = t39 & x3;
  const W t41 = t36 ^ t40;
  const W t42 = t21 | x0;
  const W t43 = andnot(t42, x1);
  const W t44 = t1 ^ t43;
  const W t45 = andnot(t4, x1);
  const W t46 = t3 ^ t45;
  const W t47 = t46 & x3;
  const W t48 = t44 ^ t47;
  const W t49 = t48 & x5;
  const W t50 = t41 ^ t49;
  const W t51 = ~t48;
  const W t52 = andnot(t51, x5);
  const W t53 = t41 ^ t52;
  y0 ^= t53;
  y1 ^= t50;
  y2 ^= t33;
  y3 ^= t29;
}

// 91 operations.
template <class W>
[[gnu::always_inline]] inline void s5(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = x4 | x5;
  const W t1 = t0 ^ x1;
  const W t2 = x4 ^ x5;
  const W t3 = t2 | x1;
  const W t4 = t3 & x3;
  const W t5 = t1 ^ t4;
  const W t6 = x4 | ~x1;
  const W t7 = t6 & x5;
  const W t8 = ~t0;
  const W t9 = t8 & x3;
  const W t10 = t7 ^ t9;
  const W t11 = t10 & x2;
  const W t12 = t5 ^ t11;
  const W t13 = ~x5;
  const W t14 = t13 | x1;
  const W t15 = t14 & x4;
  const W t16 = ~t6;
  const W t17 = t16 | x5;
  const W t18 = t17 & x3;
  const W t19 = t15 ^ t18;
  const W t20 = x4 ^ x1;
  const W t21 = t20 | ~x5;
  const W t22 = t20 & x3;
  const W t23 = t21 ^ t22;
  const W t24 = t23 & x2;
  const W t25 = t19 ^ t24;
  const W t26 = t25 & x0;
  const W t27 = t12 ^ t26;
  const W t28 = t2 ^ x3;
  const W t29 = x4 | ~x5;
  const W t30 = t29 | x3;
  const W t31 = t30 & x2;
  const W t32 = t28 ^ t31;
  const W t33 = andnot(t13, x3);
  const W t34 = x2 & x3;
  const W t35 = t33 | t34;
  const W t36 = t35 | ~x4;
  const W t37 = t36 & x0;
  const W t38 = t32 ^ t37;
  const W t39 = x5 & x2;
  const W t40 = x5 | x2;
  const W t41 = t40 & x0;
  const W t42 = t39 ^ t41;
  const W t43 = t42 | x3;
  const W t44 = t43 & x1;
  const W t45 = t38 ^ t44;
  const W t46 = andnot(t2, x3);
  const W t47 = t29 ^ t46;
  const W t48 = andnot(t47, x1);
  const W t49 = x3 ^ t48;
  const W t50 = ~x4;
  const W t51 = t50 | ~x1;
  const W t52 = ~t20;
  const W t53 = t52 & x3;
  const W t54 = t51 ^ t53;
  const W t55 = andnot(t54, x5);
  const W t56 = t50 ^ t55;
  const W t57 = t56 & x2;
  const W t58 = t49 ^ t57;
  const W t59 = ~t51;
  const W t60 = t59 & x3;
  const W t61 = t52 ^ t60;
  const W t62 = t61 & x5;
  const W t63 = t54 ^ t62;
  const W t64 = x4 | x1;
  const W t65 = andnot(t54, x5);
  const W t66 = t64 ^ t65;
  const W t67 = t66 & x2;
  const W t68 = t63 ^ t67;
  const W t69 = t68 & x0;
  const W t70 = t58 ^ t69;
  const W t71 = andnot(t0, x1);
  const W t72 = t2 ^ t71;
  const W t73 = t29 & x1;
  const W t74 = x4 ^ t73;
  const W t75 = t74 & x3;
  const W t76 = t72 ^ t75;
  const W t77 = andnot(t0, x3);
  const W t78 = t51 ^ t77;
  const W t79 = t78 & x2;
  const W t80 = t76 ^ t79;
  const W t81 = ~t64;
  const W t82 = t81 & x3;
  const W t83 = t17 ^ t82;
  const W t84 = ~t17;
  const W t85 = t1 & x3;
  const W t86 = t84 ^ t85;
  const W t87 = t86 & x2;
  const W t88 = t83 ^ t87;
  const W t89 = t88 & x0;
  const W t90 = t80 ^ t89;
  y0 ^= t27;
  y1 ^= t45;
  y2 ^= t70;
  y3 ^= t90;
}

// 80 operations.
template <class W>
[[gnu::always_inline]] inline void s6(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x1;
  const W t1 = t0 & x2;
  const W t2 = andnot(x1, x2);
  const W t3 = t2 | ~x5;
  const W t4 = t3 & x0;
  const W t5 = t1 ^ t4;
  const W t6 = ~x2;
  const W t7 = t6 | ~x0;
  const W t8 = t7 & x4;
  const W t9 = t5 ^ t8;
  const W t10 = andnot(x1, x0);
  const W t11 = t10 | x4;
  const W t12 = x1 ^ x2;
  const W t13 = t12 | x4;
  const W t14 = andnot(t13, x0);
  const W t15 = t2 ^ t14;
  const W t16 = andnot(t15, x5);
  const W t17 = t11 ^ t16;
  const W t18 = t17 & x3;
  const W t19 = t9 ^ t18;
  const W t20 = t0 | ~x4;
  const W t21 = t20 & x5;
  const W t22 = x1 | x4;
  const W t23 = t22 & x2;
  const W t24 = t21 ^ t23;
  const W t25 = x1 ^ x5;
  const W t26 = t25 | x2;
  const W t27 = t0 & x5;
  const W t28 = t27 | ~x2;
  const W t29 = t28 & x4;
  const W t30 = t26 ^ t29;
  const W t31 = t30 & x0;
  const W t32 = t24 ^ t31;
  const W t33 = ~t25;
  const W t34 = x1 | x5;
  const W t35 = t34 & x0;
  const W t36 = t33 ^ t35;
  const W t37 = t36 | ~x4;
  const W t38 = t37 & x3;
  const W t39 = t32 ^ t38;
  const W t40 = andnot(t6, x4);
  const W t41 = t25 ^ t40;
  const W t42 = andnot(t34, x4);
  const W t43 = t42 | ~x2;
  const W t44 = t43 & x0;
  const W t45 = t41 ^ t44;
  const W t46 = x1 & x5;
  const W t47 = t46 ^ x2;
  const W t48 = t47 & x4;
  const W t49 = t0 ^ t48;
  const W t50 = t46 & x2;
  const W t51 = t33 ^ x2;
  const W t52 = t51 & x4;
  const W t53 = t50 ^ t52;
  const W t54 = t53 & x0;
  const W t55 = t49 ^ t54;
  const W t56 = t55 & x3;
  const W t57 = t45 ^ t56;
  const W t58 = ~t2;
  const W t59 = t58 ^ x4;
  const W t60 = ~t40;
  const W t61 = t60 & x5;
  const W t62 = t59 ^ t61;
  const W t63 = ~t27;
  const W t64 = t63 & x2;
  const W t65 = x5 ^ t64;
  const W t66 = t65 | x4;
  const W t67 = t66 & x0;
  const W t68 = t62 ^ t67;
  const W t69 = ~t1;
  const W t70 = t6 & x4;
  const W t71 = t69 ^ t70;
  const W t72 = t0 & x4;
  const W t73 = t58 ^ t72;
  const W t74 = t73 & x0;
  const W t75 = t71 ^ t74;
  const W t76 = t75 & x5;
  const W t77 = t60 ^ t76;
  const W t78 = t77 & x3;
  const W t79 = t68 ^ t78;
  y0 ^= t79;
  y1 ^= t57;
  y2 ^= t39;
  y3 ^= t19;
}

// 79 operations.
template <class W>
[[gnu::always_inline]] inline void s7(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = x2 | ~x0;
  const W t1 = t0 & x5;
  const W t2 = x2 ^ t1;
  const W t3 = x0 & x5;
  const W t4 = t0 ^ t3;
  const W t5 = t4 & x4;
  const W t6 = t2 ^ t5;
  const W t7 = x2 | x0;
  const W t8 = andnot(t7, x5);
  const W t9 = x0 ^ t8;
  const W t10 = t9 & x4;
  const W t11 = x0 ^ t10;
  const W t12 = t11 & x3;
  const W t13 = t6 ^ t12;
  const W t14 = andnot(x2, x5);
  const W t15 = t14 | x3;
  const W t16 = ~x2;
  const W t17 = t16 ^ x3;
  const W t18 = t17 | ~x4;
  const W t19 = andnot(t15, x0);
  const W t20 = t18 & x0;
  const W t21 = t19 | t20;
  const W t22 = t21 & x1;
  const W t23 = t13 ^ t22;
  const W t24 = t4 ^ x4;
  const W t25 = ~x0;
  const W t26 = andnot(x2, x0);
  const W t27 = t14 ^ t26;
  const W t28 = t27 & x4;
  const W t29 = t25 ^ t28;
  const W t30 = t29 & x3;
  const W t31 = t24 ^ t30;
  const W t32 = t16 | ~x0;
  const W t33 = andnot(t32, x5);
  const W t34 = t7 ^ t33;
  const W t35 = x0 | x4;
  const W t36 = t35 & x5;
  const W t37 = t32 ^ t36;
  const W t38 = t37 & x3;
  const W t39 = t34 ^ t38;
  const W t40 = t39 & x1;
  const W t41 = t31 ^ t40;
  const W t42 = ~t0;
  const W t43 = ~t26;
  const W t44 = andnot(t0, x4);
  const W t45 = t43 ^ t44;
  const W t46 = andnot(t45, x5);
  const W t47 = t42 ^ t46;
  const W t48 = t26 | ~x5;
  const W t49 = andnot(t48, x4);
  const W t50 = x5 ^ t49;
  const W t51 = t50 & x3;
  const W t52 = t47 ^ t51;
  const W t53 = t32 | x5;
  const W t54 = t53 | x4;
  const W t55 = t25 ^ x5;
  const W t56 = andnot(t55, x4);
  const W t57 = t48 ^ t56;
  const W t58 = t57 & x3;
  const W t59 = t54 ^ t58;
  const W t60 = t59 & x1;
  const W t61 = t52 ^ t60;
  const W t62 = ~t55;
  const W t63 = t62 ^ x2;
  const W t64 = t63 ^ x4;
  const W t65 = t3 | x2;
  const W t66 = t65 | x4;
  const W t67 = t66 & x3;
  const W t68 = t64 ^ t67;
  const W t69 = ~t35;
  const W t70 = t25 ^ x4;
  const W t71 = andnot(t70, x3);
  const W t72 = t69 ^ t71;
  const W t73 = x0 & x2;
  const W t74 = t72 ^ t73;
  const W t75 = t74 & x5;
  const W t76 = t16 ^ t75;
  const W t77 = t76 & x1;
  const W t78 = t68 ^ t77;
  y0 ^= t23;
  y1 ^= t41;
  y2 ^= t61;
  y3 ^= t78;
}

// 80 operations.
template <class W>
[[gnu::always_inline]] inline void s8(W x0, W x1, W x2, W x3, W x4, W x5,
                                    W &y0, W &y1, W &y2, W &y3) {
  const W t0 = ~x2;
  const W t1 = t0 | x0;
  const W t2 = x2 | ~x0;
  const W t3 = t2 & x4;
  const W t4 = t1 ^ t3;
  const W t5 = t0 | ~x0;
  const W t6 = t5 | x4;
  const W t7 = t6 & x1;
  const W t8 = t4 ^ t7;
  const W t9 = ~x4;
  const W t10 = x0 | x4;
  const W t11 = t10 & x1;
  const W t12 = t9 ^ t11;
  const W t13 = t12 & x3;
  const W t14 = t8 ^ t13;
  const W t15 = t1 & x4;
  const W t16 = x0 ^ t15;
  const W t17 = andnot(t1, x4);
  const W t18 = t2 & x4;
  const W t19 = t17 | t18;
  const W t20 = t19 & x3;
  const W t21 = t16 ^ t20;
  const W t22 = t2 & x4;
  const W t23 = x2 ^ t22;
  const W t24 = ~t2;
  const W t25 = t24 & x3;
  const W t26 = t23 ^ t25;
  const W t27 = t26 & x1;
  const W t28 = t21 ^ t27;
  const W t29 = t28 & x5;
  const W t30 = t14 ^ t29;
  const W t31 = ~x0;
  const W t32 = t31 ^ x1;
  const W t33 = andnot(x0, x1);
  const W t34 = t33 | ~x4;
  const W t35 = andnot(t34, x2);
  const W t36 = t32 ^ t35;
  const W t37 = t10 & x3;
  const W t38 = t36 ^ t37;
  const W t39 = x4 | x3;
  const W t40 = t39 & x0;
  const W t41 = andnot(t0, x3);
  const W t42 = t31 & x3;
  const W t43 = t5 ^ t42;
  const W t44 = t43 & x4;
  const W t45 = t41 ^ t44;
  const W t46 = t45 & x1;
  const W t47 = t40 ^ t46;
  const W t48 = t47 & x5;
  const W t49 = t38 ^ t48;
  const W t50 = andnot(t2, x3);
  const W t51 = t16 ^ t50;
  const W t52 = x2 ^ x0;
  const W t53 = t31 & x4;
  const W t54 = t2 ^ t53;
  const W t55 = andnot(t54, x3);
  const W t56 = t52 ^ t55;
  const W t57 = t56 & x1;
  const W t58 = t51 ^ t57;
  const W t59 = andnot(x2, x1);
  const W t60 = t59 | ~x3;
  const W t61 = t0 & x4;
  const W t62 = t60 ^ t61;
  const W t63 = t62 | ~x0;
  const W t64 = t63 & x5;
  const W t65 = t58 ^ t64;
  const W t66 = ~t14;
  const W t67 = t1 & x3;
  const W t68 = t2 ^ t67;
  const W t69 = x0 | x3;
  const W t70 = t69 & x4;
  const W t71 = t68 ^ t70;
  const W t72 = x0 & x3;
  const W t73 = t5 ^ t72;
  const W t74 = andnot(t73, x4);
  const W t75 = t67 ^ t74;
  const W t76 = t75 & x1;
  const W t77 = t71 ^ t76;
  const W t78 = andnot(t77, x5);
  const W t79 = t66 ^ t78;
  y0 ^= t79;
  y1 ^= t65;
  y2 ^= t49;
  y3 ^= t30;
}

// 634 operations in all.

}  // namespace

}  // namespace des_internal::bitslice
