// Loops over the states or the columns of a small model have trip counts
// known at compile time, but an -O2 build keeps them as loops: the loop
// overhead then costs more than the arithmetic (bench/kernel-speed.R).
#ifndef TARNWICK_UNROLL_H
#define TARNWICK_UNROLL_H

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_UNROLL _Pragma("GCC unroll 8")
#else
#define TARNWICK_UNROLL
#endif

#endif
