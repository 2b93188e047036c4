// Runs a test once on each code path of core/pq: the vector units (skipped
// on a processor without them) and the portable code, forced.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/pq/vector_path.hpp"

namespace qv::pq::code_paths {

enum class CodePath { Vector, Portable };

class CodePathTest : public ::testing::TestWithParam<CodePath> {
 protected:
  void SetUp() override {
    force_portable(GetParam() == CodePath::Portable);
    if (GetParam() == CodePath::Portable) {
      // Otherwise the "portable" runs would quietly repeat the vector ones.
      ASSERT_FALSE(vector_path());
    } else if (!vector_path()) {
      GTEST_SKIP() << "no AVX2 and BMI2 on this processor";
    }
  }
  void TearDown() override { force_portable(false); }
};

inline void PrintTo(CodePath path, std::ostream* os) {
  *os << (path == CodePath::Vector ? "Vector" : "Portable");
}

inline std::string code_path_name(const ::testing::TestParamInfo<CodePath>& info) {
  return info.param == CodePath::Vector ? "Vector" : "Portable";
}

}  // namespace qv::pq::code_paths

// Instantiates a CodePathTest-derived suite for both paths.
#define QV_PQ_ON_BOTH_CODE_PATHS(suite)                                                 \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                \
                           ::testing::Values(::qv::pq::code_paths::CodePath::Vector,    \
                                             ::qv::pq::code_paths::CodePath::Portable), \
                           ::qv::pq::code_paths::code_path_name)
