// Brackets code compiled for AVX2 and BMI2 inside a file whose other code,
// like the rest of the library, targets baseline x86-64. Used only in the
// vector path's files, after every header whose inline functions the
// portable code shares, and only reached where vector_path() holds.
#pragma once

// clang-format off
#if defined(__clang__)
#define QV_PQ_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2\"))), apply_to = function)")
#define QV_PQ_END_AVX2 _Pragma("clang attribute pop")
#else
#define QV_PQ_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2\")")
#define QV_PQ_END_AVX2 _Pragma("GCC pop_options")
#endif
// clang-format on
