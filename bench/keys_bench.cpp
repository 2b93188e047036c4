/*
 * Measures the public-key work around identities: generating one, hybrid signing and verifying,
 * building and checking prekey bundles, and deriving blinded keys for a day. Apart from the
 * generation benchmark, they share one identity from identity(), made on first use. Bodies,
 * signatures and encoded bundles that serve only as input are made before the loops, so the loops
 * time just the operation under test. Times are reported in microseconds.
 */
#include <benchmark/benchmark.h>

#include "core/bundle.hpp"
#include "core/day_keys.hpp"
#include "core/identity.hpp"
#include "core/signing.hpp"

namespace {

// One fixed time for the identity, the prekey store and the bundles, so that they agree with each
// other and runs do not depend on the system clock.
constexpr std::uint64_t kTs = 1'700'000'000;

// The static is initialised once, on the first call; later calls return the same object, so the
// reference stays valid until the program ends.
const qv::Identity& identity() {
  static const qv::Identity id = qv::Identity::generate(kTs);
  return id;
}

void BM_IdentityGenerate(benchmark::State& state) {
  for (auto _ : state) {
    qv::Identity id = qv::Identity::generate(kTs);
    benchmark::DoNotOptimize(id.cert.sig.mldsa.data());
  }
}
BENCHMARK(BM_IdentityGenerate)->Unit(benchmark::kMicrosecond);

void BM_HybridSign(benchmark::State& state) {
  // Serialised once here, so the loop times the signature and not the encoding of the certificate
  // body.
  const qv::Bytes body = identity().cert.body();
  for (auto _ : state) {
    qv::HybridSignature sig = qv::hybrid_sign(identity().device_keys, qv::bundle_context(), body);
    benchmark::DoNotOptimize(sig.mldsa.data());
  }
}
BENCHMARK(BM_HybridSign)->Unit(benchmark::kMicrosecond);

void BM_HybridVerify(benchmark::State& state) {
  const qv::Bytes body = identity().cert.body();
  // Signed with the same context and body that the loop verifies; a difference in either would
  // measure a rejected signature instead.
  const qv::HybridSignature sig =
      qv::hybrid_sign(identity().device_keys, qv::bundle_context(), body);
  const qv::PublicSigningKey key = identity().device_keys.public_key();
  for (auto _ : state) {
    auto ok = qv::hybrid_verify(key, qv::bundle_context(), body, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HybridVerify)->Unit(benchmark::kMicrosecond);

void BM_BundleBuild(benchmark::State& state) {
  qv::PrekeyStore store = qv::PrekeyStore::create(1, kTs);
  // One prekey is generated up front and its id reused, so the loop leaves out prekey generation.
  const std::uint32_t id = store.generate_one_time_prekey();
  for (auto _ : state) {
    qv::PrekeyBundle b = qv::build_bundle(store, identity(), kTs, id);
    benchmark::DoNotOptimize(b.sig.mldsa.data());
  }
}
BENCHMARK(BM_BundleBuild)->Unit(benchmark::kMicrosecond);

// What an invitee does with fetched bytes: decode, then check the
// certificate and the bundle signature (two hybrid verifications).
void BM_BundleDecodeAndVerify(benchmark::State& state) {
  qv::PrekeyStore store = qv::PrekeyStore::create(1, kTs);
  const std::uint32_t id = store.generate_one_time_prekey();
  const qv::Bytes bytes = qv::build_bundle(store, identity(), kTs, id).to_bytes();
  for (auto _ : state) {
    auto b = qv::PrekeyBundle::from_bytes(bytes);
    auto ok = b->verify();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BundleDecodeAndVerify)->Unit(benchmark::kMicrosecond);

void BM_BlindedSigningKey(benchmark::State& state) {
  std::uint64_t day = 20'000;
  for (auto _ : state) {
    // The day moves on with each pass (20000, 20001, ...), so no pass asks for the same key as the
    // one before.
    qv::BlindedSigningKey key = identity().blinded_inbox_key(day++);
    benchmark::DoNotOptimize(key.public_key.data());
  }
}
BENCHMARK(BM_BlindedSigningKey)->Unit(benchmark::kMicrosecond);

void BM_BlindedPublicKey(benchmark::State& state) {
  const qv::Ed25519PublicKey inbox = identity().inbox_key();
  std::uint64_t day = 20'000;
  for (auto _ : state) {
    // Walks the same days as the signing-key benchmark, but starts from the public inbox key
    // alone.
    auto key = qv::blinded_public_key(inbox, day++);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BlindedPublicKey)->Unit(benchmark::kMicrosecond);

}  // namespace
