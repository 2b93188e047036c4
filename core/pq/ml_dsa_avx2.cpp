// ML-DSA-65 on the vector path: the algorithms of ml_dsa_algorithms.inc
// compiled for AVX2 and BMI2, with the four-way Keccak for the expansions.
// Every standard header is included before the target changes, so that no
// inline function shared with the portable code is compiled for it.
#include <immintrin.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_dsa_paths.hpp"
#include "core/stop.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

namespace qv::pq::mldsa65::avx2 {
constexpr bool kVectorUnits = true;
#include "core/pq/ml_dsa_algorithms.inc"
}  // namespace qv::pq::mldsa65::avx2

#pragma GCC pop_options
