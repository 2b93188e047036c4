// ML-DSA-65 beside Ed25519 for scale. Signing includes regenerating the key
// from its seed, as every signature in this system does.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "bench/pq_compare.hpp"
#include "core/pq/ml_dsa.hpp"

namespace {

namespace dsa = qv::pq::mldsa65;

// Shared by both fixtures, so ML-DSA and Ed25519 sign messages of the same length.
constexpr std::size_t kMessageBytes = 64;

// Inputs and output buffers for one ML-DSA benchmark. The constructor fills the seed, the message
// and the public key; sig holds no signature until a benchmark calls sign. No expanded secret key
// is kept, because sign takes the seed.
struct DsaFixture {
  std::array<std::uint8_t, dsa::kSeedBytes> seed{};
  std::array<std::uint8_t, dsa::kRandomBytes> rnd{};
  std::array<std::uint8_t, dsa::kPublicKeyBytes> pk{};
  std::array<std::uint8_t, dsa::kSignatureBytes> sig{};
  std::array<std::uint8_t, kMessageBytes> message{};

  DsaFixture() {
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(message.data(), message.size());
    // Must follow the filling of the seed: verification only succeeds if pk belongs to the seed
    // that signs.
    dsa::keygen(seed, pk);
  }
};

void BM_MlDsa65KeyGen(benchmark::State& state) {
  DsaFixture f;
  for (auto _ : state) {
    // The seed stays the same, so each pass writes the same public key over the last one.
    dsa::keygen(f.seed, f.pk);
    benchmark::DoNotOptimize(f.pk);
  }
}
BENCHMARK(BM_MlDsa65KeyGen);

// A fresh rnd per signature, so the average covers the rejection loop's spread.
void BM_MlDsa65SignFromSeed(benchmark::State& state) {
  DsaFixture f;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // Spreads the counter over the first eight bytes of rnd, lowest byte first: 258 gives rnd[0] =
    // 2 and rnd[1] = 1. The remaining bytes do not change.
    for (std::size_t i = 0; i < 8; ++i) f.rnd[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    auto result = dsa::sign(f.seed, f.message, {}, f.rnd, f.sig);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(f.sig);
  }
}
BENCHMARK(BM_MlDsa65SignFromSeed);

void BM_MlDsa65Verify(benchmark::State& state) {
  DsaFixture f;
  // The signature is made once, outside the timing. After SkipWithError the loop below runs no
  // iterations, so a failed signing yields an error and not a time.
  if (!dsa::sign(f.seed, f.message, {}, f.rnd, f.sig)) state.SkipWithError("sign failed");
  for (auto _ : state) {
    bool ok = dsa::verify(f.pk, f.message, {}, f.sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65Verify);

// The vector path against the portable one; portable/vector is the speed-up.
void BM_MlDsa65KeyGenVsPortable(benchmark::State& state) {
  DsaFixture f;
  qv::bench::compare_paths(state, [&] {
    dsa::keygen(f.seed, f.pk);
    benchmark::DoNotOptimize(f.pk);
  });
}
BENCHMARK(BM_MlDsa65KeyGenVsPortable);

// Each path counts its own rnd values through the same sequence, so both see
// the same rejection loops.
void BM_MlDsa65SignFromSeedVsPortable(benchmark::State& state) {
  DsaFixture f;
  std::uint64_t vector_counter = 0;
  std::uint64_t portable_counter = 0;
  qv::bench::compare_paths(state, [&] {
    // The body runs on both paths, and vector_path() tells which one is active in this call. With
    // separate counters, the third call on either path uses the value 3, however the calls are
    // interleaved; a shared counter would hand the paths different values and so different numbers
    // of rejections.
    const std::uint64_t counter = qv::pq::vector_path() ? ++vector_counter : ++portable_counter;
    for (std::size_t i = 0; i < 8; ++i) f.rnd[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    auto result = dsa::sign(f.seed, f.message, {}, f.rnd, f.sig);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_MlDsa65SignFromSeedVsPortable);

void BM_MlDsa65VerifyVsPortable(benchmark::State& state) {
  DsaFixture f;
  if (!dsa::sign(f.seed, f.message, {}, f.rnd, f.sig)) state.SkipWithError("sign failed");
  qv::bench::compare_paths(state, [&] {
    bool ok = dsa::verify(f.pk, f.message, {}, f.sig);
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_MlDsa65VerifyVsPortable);

// The Ed25519 counterpart. It keeps the expanded secret key, so BM_Ed25519Sign does not derive it
// from the seed again, whereas the ML-DSA signing time includes that step.
struct EdFixture {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  std::array<std::uint8_t, kMessageBytes> message{};

  EdFixture() {
    // sodium_init returns 0 the first time and 1 when the library is already initialised, so later
    // fixtures pass this check too; only a negative value is a failure.
    if (sodium_init() < 0) return;
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(message.data(), message.size());
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

void BM_Ed25519KeyGen(benchmark::State& state) {
  EdFixture f;
  for (auto _ : state) {
    crypto_sign_seed_keypair(f.pk.data(), f.sk.data(), f.seed.data());
    benchmark::DoNotOptimize(f.pk);
  }
}
BENCHMARK(BM_Ed25519KeyGen);

void BM_Ed25519Sign(benchmark::State& state) {
  EdFixture f;
  for (auto _ : state) {
    // The null pointer leaves out the signature length, which for a detached signature is
    // crypto_sign_BYTES. Ed25519 signing is deterministic, so repeated passes do the same work and
    // need no varying input.
    crypto_sign_detached(f.sig.data(), nullptr, f.message.data(), f.message.size(), f.sk.data());
    benchmark::DoNotOptimize(f.sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  EdFixture f;
  crypto_sign_detached(f.sig.data(), nullptr, f.message.data(), f.message.size(), f.sk.data());
  for (auto _ : state) {
    // Returns 0 for a valid signature and -1 otherwise.
    int rc =
        crypto_sign_verify_detached(f.sig.data(), f.message.data(), f.message.size(), f.pk.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
