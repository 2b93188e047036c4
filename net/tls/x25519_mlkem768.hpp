// The TLS 1.3 hybrid key exchange X25519MLKEM768 (IANA group 0x11EC), as a
// key encapsulation: the client's share is an ML-KEM-768 encapsulation key
// followed by an X25519 public key, the server's share an ML-KEM-768
// ciphertext followed by the server's X25519 public key, and the shared
// secret the ML-KEM shared secret followed by the X25519 output. The ML-KEM
// part comes first in every field (draft-ietf-tls-ecdhe-mlkem).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/pq/ml_kem.hpp"
#include "core/secret.hpp"

namespace qv::net::tls {

inline constexpr char kHybridGroupName[] = "X25519MLKEM768";
inline constexpr unsigned kHybridGroupId = 0x11EC;
// ML-KEM-768 is a category 3 scheme: its strength counts as 192 bits.
inline constexpr unsigned kHybridSecurityBits = 192;

inline constexpr std::size_t kX25519Bytes = crypto_scalarmult_BYTES;
static_assert(kX25519Bytes == crypto_scalarmult_SCALARBYTES);
inline constexpr std::size_t kClientShareBytes =
    pq::mlkem768::kEncapsulationKeyBytes + kX25519Bytes;  // 1216
inline constexpr std::size_t kServerShareBytes =
    pq::mlkem768::kCiphertextBytes + kX25519Bytes;  // 1120
inline constexpr std::size_t kHybridSecretBytes =
    pq::mlkem768::kSharedSecretBytes + kX25519Bytes;  // 64

using ClientShare = std::array<std::uint8_t, kClientShareBytes>;
using ServerShare = std::array<std::uint8_t, kServerShareBytes>;
using HybridSecret = SecretArray<kHybridSecretBytes>;

enum class HybridError : std::uint8_t {
  BadLength,   // a share of the wrong size
  BadKemKey,   // the ML-KEM encapsulation key fails its input check
  WeakX25519,  // the X25519 output is all zeros (a low-order point)
};

// The client's half: an ML-KEM-768 seed and an X25519 secret, both fresh.
class HybridClientKey {
 public:
  // Draws both secrets from the operating system's random source.
  static HybridClientKey generate();
  // The same from given secrets; for known-answer tests.
  static HybridClientKey from_secrets(const SecretArray<pq::mlkem768::kSeedBytes>& kem_seed,
                                      const SecretArray<kX25519Bytes>& x25519_secret);

  const ClientShare& share() const noexcept { return share_; }

  // Completes the exchange with the server's share.
  std::expected<HybridSecret, HybridError> decapsulate(
      std::span<const std::uint8_t> server_share) const;

 private:
  HybridClientKey() = default;

  SecretArray<pq::mlkem768::kSeedBytes> kem_seed_;
  SecretArray<kX25519Bytes> x25519_secret_;
  ClientShare share_{};
};

struct HybridEncapsulation {
  ServerShare share;
  HybridSecret secret;
};

// The server's half: checks the client's share, answers with a fresh
// encapsulation and X25519 key, and returns the shared secret.
std::expected<HybridEncapsulation, HybridError> hybrid_encapsulate(
    std::span<const std::uint8_t> client_share);
// The same with given randomness; for known-answer tests.
std::expected<HybridEncapsulation, HybridError> hybrid_encapsulate_with(
    std::span<const std::uint8_t> client_share, const SecretArray<pq::mlkem768::kMessageBytes>& m,
    const SecretArray<kX25519Bytes>& x25519_secret);

}  // namespace qv::net::tls
