// Constant-time check of ML-KEM-768 under valgrind memcheck: every secret
// input is marked undefined, so a branch or a memory index that depends on it
// is reported as a use of an uninitialised value and fails the run. Values
// that are public by construction (the encapsulation key, the ciphertext) are
// marked defined again as soon as they are produced.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/pq/ml_kem.hpp"
#include "core/pq/vector_path.hpp"

namespace {

namespace kem = qv::pq::mlkem768;

template <class T>
void secret(T& v) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size());
}
template <class T>
void secret(T* p, std::size_t n) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <class T>
void published(T& v) {
  (void)VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size());
}
template <class T>
void published(T* p, std::size_t n) {
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_mlkem: %s\n", what);
    ++failures;
  }
}

// One pass of every operation on the current code path.
void run_all() {
  // Offsets inside the expanded key dk_pke || ek || H(ek) || z.
  constexpr std::size_t kDkPkeBytes = 1152;
  constexpr std::size_t kZOffset = kem::kDecapsulationKeyBytes - 32;

  std::array<std::uint8_t, kem::kSeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::array<std::uint8_t, kem::kMessageBytes> m{};
  m.fill(0xC3);

  // Key generation: the seed is secret, ek is published.
  std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
  std::array<std::uint8_t, kem::kDecapsulationKeyBytes> dk{};
  secret(seed);
  kem::keygen_expanded(seed, ek, dk);
  published(ek);
  // The copy of ek inside dk and its hash are as public as ek itself.
  published(dk.data() + kDkPkeBytes, kZOffset - kDkPkeBytes);
  kem::keygen(seed, ek);
  published(ek);

  // Encapsulation: m is secret, the ciphertext is published.
  std::array<std::uint8_t, kem::kCiphertextBytes> ct{};
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss_sent{};
  secret(m);
  check(kem::encapsulate(ek, m, ct, ss_sent).has_value(), "encapsulate failed");
  published(ct);

  // Decapsulation from the seed, of the genuine ciphertext and of a changed
  // one (implicit rejection): neither may branch on the secret outcome.
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss_seed{};
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss_rejected{};
  check(kem::decapsulate(seed, ct, ss_seed).has_value(), "decapsulate failed");
  auto bad = ct;
  bad[100] ^= 0x04;
  check(kem::decapsulate(seed, bad, ss_rejected).has_value(), "decapsulate (changed) failed");

  // Decapsulation with the expanded key: s-hat and z stay secret, the
  // embedded ek and its hash are public.
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss_expanded{};
  check(kem::decapsulate_expanded(dk, ct, ss_expanded).has_value(), "decapsulate_expanded failed");

  // Functional sanity, on values declared public only for this comparison.
  published(ss_sent);
  published(ss_seed);
  published(ss_rejected);
  published(ss_expanded);
  check(ss_seed == ss_sent, "seed decapsulation disagrees");
  check(ss_expanded == ss_sent, "expanded decapsulation disagrees");
  check(ss_rejected != ss_sent, "changed ciphertext accepted");
}

}  // namespace

// The vector path (where the processor has it), then the portable one.
int main() {
  std::fprintf(stderr, "vector path %s\n", qv::pq::vector_path() ? "on" : "unavailable");
  run_all();
  qv::pq::force_portable(true);
  run_all();
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
