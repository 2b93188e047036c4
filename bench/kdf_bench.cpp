/*
 * Measures the symmetric building blocks: random bytes, key expansion from a label, sealing and
 * opening, and bucket padding. Where a benchmark needs a key or an input, it prepares them before
 * the timed loop, and the loop then repeats a single call on them. The result goes through
 * DoNotOptimize, so the compiler cannot drop the call as unused.
 */
#include <benchmark/benchmark.h>

#include <array>

#include "core/kdf.hpp"
#include "core/padding.hpp"
#include "core/rng.hpp"

namespace {

void BM_FillRandom32(benchmark::State& state) {
  std::array<std::uint8_t, 32> buf{};
  for (auto _ : state) {
    qv::fill_random(buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FillRandom32);

// Called outside the timed loops, so the cost of drawing the key stays out of the figures.
qv::Key32 bench_key() {
  qv::Key32 key;
  qv::fill_random(key.span());
  return key;
}

void BM_HkdfExpandLabel(benchmark::State& state) {
  const qv::Key32 key = bench_key();
  for (auto _ : state) {
    qv::Key32 out = qv::hkdf_expand_label(key.view(), qv::ascii("bench chain label"));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HkdfExpandLabel);

// Plaintext sizes of a short message and of the largest small bucket.
void BM_SealWithLabel(benchmark::State& state) {
  const qv::Key32 key = bench_key();
  const qv::Bytes pt(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    qv::Bytes sealed = qv::seal_with_label(key.view(), qv::ascii("bench body label"), pt, {});
    benchmark::DoNotOptimize(sealed.data());
  }
  // Counts plaintext bytes only: with Arg(256), 1000 iterations report 256000 bytes, whatever the
  // length of the sealed result.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealWithLabel)->Arg(256)->Arg(16384);

void BM_OpenWithLabel(benchmark::State& state) {
  const qv::Key32 key = bench_key();
  const qv::Bytes pt(static_cast<std::size_t>(state.range(0)), 0x61);
  const qv::Bytes sealed = qv::seal_with_label(key.view(), qv::ascii("bench body label"), pt, {});
  for (auto _ : state) {
    // Key, label and last argument repeat those used for sealing above; the one sealed input
    // serves all passes.
    auto opened = qv::open_with_label(key.view(), qv::ascii("bench body label"), sealed, {});
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenWithLabel)->Arg(256)->Arg(16384);

void BM_SealRandomNonce(benchmark::State& state) {
  const qv::Key32 key = bench_key();
  const qv::Bytes header(80, 0x61);
  for (auto _ : state) {
    qv::Bytes sealed = qv::seal_random_nonce(key.view(), header, {});
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_SealRandomNonce);

void BM_PadToBucket(benchmark::State& state) {
  const qv::Bytes data(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    qv::Bytes padded = qv::pad_to_bucket(data, 16384);
    benchmark::DoNotOptimize(padded.data());
  }
}
// The two sizes lie on either side of the 16384 passed above: 300 is below it, and 70000 is four
// times 16384 (65536) plus 4464.
BENCHMARK(BM_PadToBucket)->Arg(300)->Arg(70000);

}  // namespace
