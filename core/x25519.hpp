// X25519 (RFC 7748) public keys and Diffie-Hellman.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"

namespace qv {

inline constexpr std::size_t kX25519Bytes = 32;

using X25519PublicKey = std::array<std::uint8_t, kX25519Bytes>;
using X25519SecretView = std::span<const std::uint8_t, kX25519Bytes>;

// The secret (clamped inside X25519) times the base point 9.
X25519PublicKey x25519_public_key(X25519SecretView secret);

// The shared secret of a secret and a peer's public key; WeakDh when the
// result is all zeros (a peer key of small order).
CoreResult<Key32> x25519(X25519SecretView secret, std::span<const std::uint8_t, kX25519Bytes> peer);

}  // namespace qv
