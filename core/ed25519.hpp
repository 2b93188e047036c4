// Ed25519 (RFC 8032) on libsodium's edwards25519 arithmetic: seed expansion,
// signing with an expanded key (seed-derived or blinded), strict verification,
// and the point checks that the blinded day keys need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/secret.hpp"

namespace qv {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kEd25519ScalarBytes = 32;
inline constexpr std::size_t kEd25519PrefixBytes = 32;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;
using Ed25519SeedView = std::span<const std::uint8_t, kEd25519SeedBytes>;
using Ed25519PointView = std::span<const std::uint8_t, kEd25519PublicKeyBytes>;

// An expanded Ed25519 signing key: the secret scalar (reduced modulo the group
// order L), the nonce prefix and the public point scalar*B. It is held in
// memory only and wipes its secret halves when dropped.
struct ExpandedSigningKey {
  SecretArray<kEd25519ScalarBytes> scalar;
  SecretArray<kEd25519PrefixBytes> prefix;
  Ed25519PublicKey public_key{};

  [[nodiscard]] ExpandedSigningKey copy() const {
    return ExpandedSigningKey{scalar.copy(), prefix.copy(), public_key};
  }
};

// RFC 8032, 5.1.5: SHA-512 of the seed, the clamped first half reduced modulo
// L as the scalar, the second half as the prefix.
ExpandedSigningKey ed25519_expand_seed(Ed25519SeedView seed);
// The public key of a seed; the expanded secret is wiped at once.
Ed25519PublicKey ed25519_public_key(Ed25519SeedView seed);

// RFC 8032, 5.1.6 (pure Ed25519) with the expanded key used directly.
Ed25519Signature ed25519_sign(const ExpandedSigningKey& key, ByteView message);
// Signing with a seed: expansion, signature, and the expansion wiped.
Ed25519Signature ed25519_sign_seed(Ed25519SeedView seed, ByteView message);

// Strict verification. Refuses a public key or R that is not a canonical
// encoding of a curve point or that has small order, an S that is not below
// L, and wrong lengths; the check is the cofactorless equation
// encode([S]B - [k]A) == R.
bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature);

// Whether the 32 bytes are the canonical RFC 8032 encoding of a curve point
// (any order, torsion included).
bool ed25519_point_is_valid(Ed25519PointView point);
// Whether a valid point (see above) has small order (8*P is the neutral
// element); meaningless for bytes that are no valid point.
bool ed25519_point_has_small_order(Ed25519PointView point);
// Whether the 32 bytes, read little-endian, are below the group order L.
bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, kEd25519ScalarBytes> scalar);

}  // namespace qv
