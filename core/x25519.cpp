#include "core/x25519.hpp"

#include <sodium.h>

#include "core/stop.hpp"

namespace qv {

X25519PublicKey x25519_public_key(X25519SecretView secret) {
  X25519PublicKey out{};
  if (crypto_scalarmult_curve25519_base(out.data(), secret.data()) != 0) {
    stop("X25519 base point multiplication cannot fail");
  }
  return out;
}

CoreResult<Key32> x25519(X25519SecretView secret,
                         std::span<const std::uint8_t, kX25519Bytes> peer) {
  Key32 out;
  // libsodium refuses an all-zero result, which only a small-order peer key gives.
  if (crypto_scalarmult_curve25519(out.data(), secret.data(), peer.data()) != 0) {
    return std::unexpected(CoreError::weak_dh());
  }
  return out;
}

}  // namespace qv
