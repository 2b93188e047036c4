/*
 * Measures ML-KEM-768 and the Keccak code beneath it, with one X25519 multiplication for scale.
 * The plain benchmarks time one operation in the usual loop. The comparing ones hand their work to
 * helpers that run it two ways under one benchmark: vector against portable path, or this SHAKE128
 * against OpenSSL's. KemFixture supplies a matching key pair and ciphertext, so encapsulation and
 * decapsulation can each be timed alone.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <vector>

#include "bench/pq_compare.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/ml_kem.hpp"

namespace {

namespace kem = qv::pq::mlkem768;

// A complete exchange with fixed inputs: the seed is 0, 1, 2, ... and m is constant, so runs can
// be compared with each other. Any benchmark can start from any stage, since keys, ciphertext and
// shared secret are all filled in.
struct KemFixture {
  std::array<std::uint8_t, kem::kSeedBytes> seed{};
  std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
  std::array<std::uint8_t, kem::kDecapsulationKeyBytes> dk{};
  std::array<std::uint8_t, kem::kMessageBytes> m{};
  std::array<std::uint8_t, kem::kCiphertextBytes> ct{};
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss{};

  KemFixture() {
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    m.fill(0x42);
    // The order matters: encapsulation needs ek, and the ciphertext it leaves in ct is what the
    // decapsulation benchmarks open with the seed or with dk.
    kem::keygen_expanded(seed, ek, dk);
    // A constructor has no result to return, and timing decapsulation without a proper ciphertext
    // would mean nothing, so a failure ends the program.
    if (!kem::encapsulate(ek, m, ct, ss)) std::abort();
  }
};

void BM_MlKem768KeyGen(benchmark::State& state) {
  KemFixture f;
  for (auto _ : state) {
    // Writes only ek; dk keeps the value from the constructor, which still matches because the
    // seed is the same.
    kem::keygen(f.seed, f.ek);
    benchmark::DoNotOptimize(f.ek);
  }
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  KemFixture f;
  for (auto _ : state) {
    // Key and message stay fixed, so each pass writes the same ciphertext and secret again.
    benchmark::DoNotOptimize(kem::encapsulate(f.ek, f.m, f.ct, f.ss));
  }
}
BENCHMARK(BM_MlKem768Encaps);

// Decapsulation as the application runs it: the key regenerated from its seed.
void BM_MlKem768DecapsFromSeed(benchmark::State& state) {
  KemFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kem::decapsulate(f.seed, f.ct, f.ss));
  }
}
BENCHMARK(BM_MlKem768DecapsFromSeed);

// FIPS 203 ML-KEM.Decaps on the 2400-byte expanded key, hash check included.
void BM_MlKem768DecapsExpanded(benchmark::State& state) {
  KemFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kem::decapsulate_expanded(f.dk, f.ct, f.ss));
  }
}
BENCHMARK(BM_MlKem768DecapsExpanded);

void BM_Shake128Squeeze(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  const std::array<std::uint8_t, 34> input{};
  for (auto _ : state) {
    qv::pq::shake128(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// SHAKE128 gives 168 bytes per permutation, so the first size is exactly one output block, while
// 4096 needs 25 (24 blocks make 4032).
BENCHMARK(BM_Shake128Squeeze)->Arg(168)->Arg(4096);

// Ours (one call, absorb and squeeze) against OpenSSL's EVP interface doing
// the same, with the digest fetched once as a caller that cares would.
void BM_Shake128SqueezeVsOpenSsl(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(length);
  const std::array<std::uint8_t, 34> input{};
  // The unique_ptr frees the digest on every way out, the early return included. The fetch gives
  // null if no loaded provider offers SHAKE128, which is checked below before use.
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (!md || !ctx) {
    state.SkipWithError("no SHAKE128 in OpenSSL");
    return;
  }
  // The names become the prefixes of the counters: "ours" is read back below as ours_ns, so a name
  // changed here must change there too.
  qv::bench::compare(
      state, {"ours", "openssl"},
      [&] {
        qv::pq::shake128(input, out);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        // The context is initialised anew on each call, because after the final XOF call it
        // accepts no more input. Reusing the allocated context keeps its allocation out of the
        // timing.
        if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
            EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
          std::abort();
        }
        benchmark::DoNotOptimize(out.data());
      });
  // Bytes per nanosecond times 1000 is megabytes per second: 4096 bytes in 8192 ns give 500. This
  // must come after compare, which sets the _ns counters; reading a missing counter would create
  // it as zero.
  state.counters["ours_MB/s"] = static_cast<double>(length) * 1e3 / state.counters["ours_ns"];
  state.counters["openssl_MB/s"] = static_cast<double>(length) * 1e3 / state.counters["openssl_ns"];
}
BENCHMARK(BM_Shake128SqueezeVsOpenSsl)->Arg(168)->Arg(4096)->Arg(65536);

void BM_KeccakF1600(benchmark::State& state) {
  std::array<std::uint64_t, 25> s{};
  for (auto _ : state) {
    // Permutes in place, so each pass starts from the output of the last and cannot begin before
    // it is complete.
    qv::pq::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

// The vector path against the portable one; portable/vector is the speed-up.
void BM_MlKem768KeyGenVsPortable(benchmark::State& state) {
  KemFixture f;
  qv::bench::compare_paths(state, [&] {
    kem::keygen(f.seed, f.ek);
    benchmark::DoNotOptimize(f.ek);
  });
}
BENCHMARK(BM_MlKem768KeyGenVsPortable);

void BM_MlKem768EncapsVsPortable(benchmark::State& state) {
  KemFixture f;
  // Both paths work from the same ek and m and write to the same ct and ss.
  qv::bench::compare_paths(
      state, [&] { benchmark::DoNotOptimize(kem::encapsulate(f.ek, f.m, f.ct, f.ss)); });
}
BENCHMARK(BM_MlKem768EncapsVsPortable);

void BM_MlKem768DecapsFromSeedVsPortable(benchmark::State& state) {
  KemFixture f;
  qv::bench::compare_paths(state,
                           [&] { benchmark::DoNotOptimize(kem::decapsulate(f.seed, f.ct, f.ss)); });
}
BENCHMARK(BM_MlKem768DecapsFromSeedVsPortable);

void BM_MlKem768DecapsExpandedVsPortable(benchmark::State& state) {
  KemFixture f;
  qv::bench::compare_paths(
      state, [&] { benchmark::DoNotOptimize(kem::decapsulate_expanded(f.dk, f.ct, f.ss)); });
}
BENCHMARK(BM_MlKem768DecapsExpandedVsPortable);

void BM_KeccakF1600VsPortable(benchmark::State& state) {
  std::array<std::uint64_t, 25> s{};
  qv::bench::compare_paths(state, [&] {
    qv::pq::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_KeccakF1600VsPortable);

// For scale: one X25519 scalar multiplication.
void BM_X25519(benchmark::State& state) {
  // Has to precede the other libsodium calls; it may have been done by an earlier benchmark, which
  // is not an error.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_scalarmult_BYTES> out{};
  std::array<std::uint8_t, crypto_scalarmult_SCALARBYTES> scalar{};
  std::array<std::uint8_t, crypto_scalarmult_BYTES> point{};
  scalar.fill(0x11);
  // Multiplying the base point gives a proper public key to work on. crypto_scalarmult returns -1
  // if its result is all zeros, as it would be for a point of small order.
  crypto_scalarmult_base(point.data(), scalar.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(out.data(), scalar.data(), point.data()));
  }
}
BENCHMARK(BM_X25519);

}  // namespace
