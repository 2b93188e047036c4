#include "core/pq/keccak.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pq/keccak_x4.hpp"
#include "core/pq/vector_path.hpp"
#include "tests/core/pq/code_paths.hpp"
#include "tests/support/vectors.hpp"

namespace qv::pq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The FIPS 202 example messages: the empty string and 1600 bits of 0xA3.
const Bytes kEmpty;
const Bytes kA3x200(200, 0xA3);

struct HashCase {
  const char* name;
  const Bytes* input;
  std::function<Bytes(const Bytes&)> hash;
  const char* expected;
};

Bytes run_sha3_256(const Bytes& in) {
  Bytes out(32);
  sha3_256(in, std::span<std::uint8_t, 32>(out));
  return out;
}
Bytes run_sha3_512(const Bytes& in) {
  Bytes out(64);
  sha3_512(in, std::span<std::uint8_t, 64>(out));
  return out;
}
Bytes run_shake128_32(const Bytes& in) {
  Bytes out(32);
  shake128(in, out);
  return out;
}
Bytes run_shake256_64(const Bytes& in) {
  Bytes out(64);
  shake256(in, out);
  return out;
}

// The known answers on both permutations (BMI2 on the vector path).
class KeccakPathTest : public code_paths::CodePathTest {};
QV_PQ_ON_BOTH_CODE_PATHS(KeccakPathTest);

TEST_P(KeccakPathTest, Fips202KnownAnswers) {
  const HashCase cases[] = {
      {"SHA3-256 empty", &kEmpty, run_sha3_256,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"SHA3-256 A3x200", &kA3x200, run_sha3_256,
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"SHA3-512 empty", &kEmpty, run_sha3_512,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"SHA3-512 A3x200", &kA3x200, run_sha3_512,
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {"SHAKE128 empty", &kEmpty, run_shake128_32,
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"SHAKE128 A3x200", &kA3x200, run_shake128_32,
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {"SHAKE256 empty", &kEmpty, run_shake256_64,
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"SHAKE256 A3x200", &kA3x200, run_shake256_64,
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::tohex(c.hash(*c.input)), c.expected) << c.name;
  }
}

// Chunk sizes that straddle lanes and both SHAKE rates (136 and 168 bytes).
const std::vector<std::size_t> kChunks = {1, 7, 8, 3, 160, 168, 5, 136, 200, 13, 1, 298};

TEST(KeccakTest, IncrementalSqueezeMatchesOneShotAcrossBlocks) {
  constexpr std::size_t kTotal = 1000;
  for (const bool wide : {false, true}) {
    Bytes one_shot(kTotal);
    if (wide) {
      shake256(kA3x200, one_shot);
    } else {
      shake128(kA3x200, one_shot);
    }
    KeccakSponge sponge(wide ? kShake256Rate : kShake128Rate, kShakeDomain);
    sponge.absorb(kA3x200);
    Bytes pieces;
    for (const std::size_t n : kChunks) {
      Bytes part(n);
      sponge.squeeze(part);
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    ASSERT_EQ(pieces.size(), kTotal);
    EXPECT_EQ(pieces, one_shot) << (wide ? "SHAKE256" : "SHAKE128");
  }
  // The tail of the 1000-byte SHAKE128 output pins down the later blocks.
  Bytes out(1000);
  shake128(kA3x200, out);
  EXPECT_EQ(test::tohex(std::span(out).last(32)),
            "e5c14cc7671da868e470a592eb38d8d9878f16fed03a4678a046571559a3182d");
}

TEST(KeccakTest, IncrementalAbsorbMatchesOneShot) {
  Bytes message(1000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
  Bytes expected(64);
  shake256(message, expected);

  Shake256 sponge;
  std::size_t at = 0;
  for (const std::size_t n : kChunks) {
    sponge.absorb(std::span(message).subspan(at, n));
    at += n;
  }
  Bytes got(64);
  sponge.squeeze(got);
  EXPECT_EQ(got, expected);

  // reset() gives a fresh sponge.
  sponge.reset();
  sponge.absorb(message);
  sponge.squeeze(got);
  EXPECT_EQ(got, expected);
}

// Each of the four sponges gives exactly what a single sponge gives for the
// same input, block after block, at both rates and for inputs that fill a
// block all but its last byte (where the padding's two ends meet).
TEST(KeccakTest, FourWayMatchesSingleSponges) {
  if (!vector_path()) GTEST_SKIP() << "no AVX2 on this processor";
  constexpr std::size_t kBlocks = 5;
  struct Case {
    std::size_t rate;
    std::size_t prefix_length;
  };
  const Case cases[] = {
      {kShake128Rate, 32}, {kShake256Rate, 64}, {kShake128Rate, 0}, {kShake256Rate, 133}};
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " prefix " + std::to_string(c.prefix_length));
    Bytes prefix(c.prefix_length);
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(5 * i);
    const std::array<std::array<std::uint8_t, 2>, kKeccakWays> suffixes = {
        {{0, 0}, {1, 0}, {0, 1}, {0xFF, 0xFE}}};
    KeccakX4 x4(c.rate, kShakeDomain);
    x4.absorb_once(prefix, {suffixes[0], suffixes[1], suffixes[2], suffixes[3]});
    std::array<Bytes, kKeccakWays> got;
    for (auto& g : got) g.resize(kBlocks * c.rate);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      x4.squeeze_block(
          {&got[0][b * c.rate], &got[1][b * c.rate], &got[2][b * c.rate], &got[3][b * c.rate]});
    }
    for (std::size_t w = 0; w < kKeccakWays; ++w) {
      KeccakSponge one(c.rate, kShakeDomain);
      one.absorb(prefix);
      one.absorb(suffixes[w]);
      Bytes expected(kBlocks * c.rate);
      one.squeeze(expected);
      EXPECT_EQ(got[w], expected) << "sponge " << w;
    }
  }
}

// The permutation on the vector path (BMI2) and the portable one agree with
// the FIPS 202 answers above; here they agree with each other over a chain.
TEST(KeccakTest, PermutationSameOnBothPaths) {
  std::array<std::uint64_t, 25> vector_state{};
  for (std::size_t i = 0; i < vector_state.size(); ++i) vector_state[i] = 0x9E3779B97F4A7C15u * i;
  std::array<std::uint64_t, 25> portable_state = vector_state;
  for (int i = 0; i < 100; ++i) keccak_f1600(vector_state);
  force_portable(true);
  for (int i = 0; i < 100; ++i) keccak_f1600(portable_state);
  force_portable(false);
  EXPECT_EQ(vector_state, portable_state);
}

}  // namespace
}  // namespace qv::pq
