/*
 * Routes ML-KEM-768 calls to one of two builds of the same algorithm source: the portable one
 * compiled here in its own namespace, or the AVX2 one. The path is asked for again on each
 * dispatched call, so keygen and decapsulation of one key may run on different builds, and both
 * must agree byte for byte. The key check stays on the portable build.
 */
#include "core/pq/ml_kem.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "core/pq/ct.hpp"
#include "core/pq/keccak.hpp"
#include "core/pq/keccak_x4.hpp"
#include "core/pq/ml_kem_paths.hpp"
#include "core/pq/vector_path.hpp"

namespace qv::pq::mlkem768 {

namespace portable {
// Must come before the include, whose text is compiled inside this namespace and finds the name
// here; the AVX2 build sets the same name to true before its own include.
constexpr bool kVectorUnits = false;
#include "core/pq/ml_kem_algorithms.inc"
}  // namespace portable

void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kEncapsulationKeyBytes> ek) noexcept {
  if (vector_path()) return avx2::keygen(seed, ek);
  portable::keygen(seed, ek);
}

void keygen_expanded(std::span<const std::uint8_t, kSeedBytes> seed,
                     std::span<std::uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<std::uint8_t, kDecapsulationKeyBytes> dk) noexcept {
  if (vector_path()) return avx2::keygen_expanded(seed, ek, dk);
  portable::keygen_expanded(seed, ek, dk);
}

// A check on public bytes, cheap on either path.
bool check_encapsulation_key(std::span<const std::uint8_t> ek) noexcept {
  return portable::check_encapsulation_key(ek);
}

// Draws no randomness itself: the same ek and m give the same ciphertext and secret, so callers
// need a fresh random m each time.
std::expected<void, Error> encapsulate(std::span<const std::uint8_t> ek,
                                       std::span<const std::uint8_t, kMessageBytes> m,
                                       std::span<std::uint8_t, kCiphertextBytes> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (vector_path()) return avx2::encapsulate(ek, m, ct, ss);
  return portable::encapsulate(ek, m, ct, ss);
}

// With implicit rejection, an altered ciphertext of the right length gives no error but an
// unrelated shared secret, so success here doesn't authenticate the sender.
std::expected<void, Error> decapsulate(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint8_t> ct,
                                       std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (vector_path()) return avx2::decapsulate(seed, ct, ss);
  return portable::decapsulate(seed, ct, ss);
}

std::expected<void, Error> decapsulate_expanded(
    std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
    std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (vector_path()) return avx2::decapsulate_expanded(dk, ct, ss);
  return portable::decapsulate_expanded(dk, ct, ss);
}

}  // namespace qv::pq::mlkem768
