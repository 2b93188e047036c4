// The account's identity on this device: the account key pair, the device
// keys, the inbox seed, and the device certificate in which the account key
// vouches for the device's public keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/day_keys.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/prekey.hpp"
#include "core/secret.hpp"
#include "core/signing.hpp"
#include "core/wire.hpp"
#include "core/x25519.hpp"

namespace qv {

inline constexpr std::size_t kDeviceIdBytes = 16;
inline constexpr std::size_t kInboxSeedBytes = kEd25519SeedBytes;

// Encoded sizes with valid keys and a creation time of five varint bytes
// (any time from 1978 to 3058).
inline constexpr std::size_t kDeviceCertBodyEncodedBytes = 5211;
inline constexpr std::size_t kDeviceCertEncodedBytes = 8587;

using DeviceId = std::array<std::uint8_t, kDeviceIdBytes>;

// Fields in wire order; the signed body is the first six. The decoder checks
// no lengths: verify() checks the KEM key, the signature check the rest.
struct DeviceCert {
  PublicSigningKey identity;  // the account's key
  DeviceId device_id{};
  X25519PublicKey device_dh{};
  Bytes device_kem;  // 1184 bytes when valid
  PublicSigningKey device_signing;
  std::uint64_t created = 0;
  HybridSignature sig;

  void encode_body(Writer& w) const;
  Bytes body() const;

  // Malformed "device KEM key length", or BadSignature when the account key
  // it names did not sign it.
  CoreResult<void> verify() const;

  void encode(Writer& w) const;
  static Decoded<DeviceCert> decode(Reader& r);
  bool operator==(const DeviceCert&) const = default;
};

struct Identity {
  std::optional<SigningKeyPair> account_keys;  // always present once generated
  SecretArray<kX25519Bytes> device_dh_secret;
  KemKeyPair device_kem;
  SigningKeyPair device_keys;
  SecretArray<kInboxSeedBytes> inbox_seed;
  DeviceCert cert;

  // Draws, in order: the account key pair (32, 32), the device X25519 secret
  // (32), the device KEM seed (64), the device key pair (32, 32), the device
  // id (16), the certificate signature's randomness (32), the inbox seed (32).
  static Identity generate();
  static Identity generate(std::uint64_t now);

  // The unblinded inbox key, announced to contacts at first contact.
  Ed25519PublicKey inbox_key() const;
  // The signing key of the day mailbox.
  BlindedSigningKey blinded_inbox_key(std::uint64_t day) const;

  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<Identity> decode(Reader& r);
};

}  // namespace qv
