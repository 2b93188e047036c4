/*
 * Sends each ML-DSA-65 call to one of two builds of the same algorithm text, the portable one
 * compiled here or the AVX2 one. The choice is made anew on every call through vector_path(), and
 * arguments and results pass through unchanged. No state is kept here, so a changed signature must
 * be matched in both namespaces.
 */
#include "core/pq/ml_dsa.hpp"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_dsa_paths.hpp"
#include "core/pq/vector_path.hpp"
#include "core/stop.hpp"

namespace qv::pq::mldsa65 {

namespace portable {
// Has to precede the include, whose text is also compiled in the avx2 namespace with this constant
// true.
constexpr bool kVectorUnits = false;
#include "core/pq/ml_dsa_algorithms.inc"
}  // namespace portable

void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept {
  // Returning the void call ends the function here, so the portable build does not run as well and
  // overwrite pk.
  if (vector_path()) return avx2::keygen(seed, pk);
  portable::keygen(seed, pk);
}

void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  if (vector_path()) return avx2::keygen_expanded(seed, pk, sk);
  portable::keygen_expanded(seed, pk, sk);
}

std::expected<void, Error> sign(std::span<const std::uint8_t> seed,
                                std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t, kRandomBytes> rnd,
                                std::span<std::uint8_t, kSignatureBytes> sig) {
  if (vector_path()) return avx2::sign(seed, message, context, rnd, sig);
  return portable::sign(seed, message, context, rnd, sig);
}

// Fixed-size spans leave no length error to report, hence void; without noexcept, qv::Stop from
// the rejection bound can still reach the caller.
void sign_mu(std::span<const std::uint8_t, kSeedBytes> seed,
             std::span<const std::uint8_t, kMuBytes> mu,
             std::span<const std::uint8_t, kRandomBytes> rnd,
             std::span<std::uint8_t, kSignatureBytes> sig) {
  if (vector_path()) return avx2::sign_mu(seed, mu, rnd, sig);
  portable::sign_mu(seed, mu, rnd, sig);
}

bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> sig) noexcept {
  if (vector_path()) return avx2::verify(pk, message, context, sig);
  return portable::verify(pk, message, context, sig);
}

}  // namespace qv::pq::mldsa65
