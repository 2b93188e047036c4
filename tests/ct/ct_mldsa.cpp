// Constant-time check for ML-DSA-65, run under valgrind memcheck: the seed
// and the signing randomness are marked undefined, so any branch or memory
// index that depends on them is reported and fails the run. What the
// algorithm publishes (public key, signature) is marked defined before this
// program looks at it; the library itself declassifies rho, the public key,
// rejection-sampling decisions and the final hint vector.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "core/pq/ml_dsa.hpp"
#include "core/pq/vector_path.hpp"

namespace dsa = qv::pq::mldsa65;

namespace {

template <class T>
void mark_secret(T& buf) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(buf.data(), buf.size());
}

template <class T>
void mark_public(T& buf) {
  (void)VALGRIND_MAKE_MEM_DEFINED(buf.data(), buf.size());
}

// One pass of every operation on the current code path; returns the failures.
int run_all() {
  constexpr std::size_t kRounds = 3;
  const std::array<std::uint8_t, 5> message{'h', 'e', 'l', 'l', 'o'};
  const std::array<std::uint8_t, 3> context{'c', 't', 'x'};
  int failures = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::array<std::uint8_t, dsa::kSeedBytes> seed{};
    std::array<std::uint8_t, dsa::kRandomBytes> rnd{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
      seed[i] = static_cast<std::uint8_t>(31 * i + 7 * round + 1);
      rnd[i] = static_cast<std::uint8_t>(17 * i + round);
    }
    mark_secret(seed);
    mark_secret(rnd);

    std::array<std::uint8_t, dsa::kPublicKeyBytes> pk{};
    dsa::keygen(seed, pk);
    mark_public(pk);

    std::array<std::uint8_t, dsa::kPublicKeyBytes> pk2{};
    std::array<std::uint8_t, dsa::kSecretKeyBytes> sk{};
    dsa::keygen_expanded(seed, pk2, sk);
    mark_public(pk2);

    std::array<std::uint8_t, dsa::kSignatureBytes> sig{};
    const bool signed_ok = dsa::sign(seed, message, context, rnd, sig).has_value();
    mark_public(sig);

    std::array<std::uint8_t, dsa::kMuBytes> mu{};
    mu.fill(0x5A);
    std::array<std::uint8_t, dsa::kSignatureBytes> sig_mu{};
    dsa::sign_mu(seed, mu, rnd, sig_mu);
    mark_public(sig_mu);

    if (!signed_ok || pk != pk2 || !dsa::verify(pk, message, context, sig)) {
      std::fprintf(stderr, "round %zu: sign/verify failed\n", round);
      ++failures;
    }
  }
  return failures;
}

}  // namespace

// The vector path (where the processor has it), then the portable one.
int main() {
  std::fprintf(stderr, "vector path %s\n", qv::pq::vector_path() ? "on" : "unavailable");
  int failures = run_all();
  qv::pq::force_portable(true);
  failures += run_all();
  return failures == 0 ? 0 : 1;
}
