// Prekey bundles: the signed public record that lets someone open a
// conversation with an account that is offline.
#pragma once

#include <cstdint>
#include <optional>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/secret.hpp"
#include "core/signing.hpp"
#include "core/wire.hpp"
#include "core/x25519.hpp"

namespace qv {

// Fields in wire order; the signed body is the first seven. Published,
// fetched and stored in the account file in this one byte form.
struct PrekeyBundle {
  DeviceCert cert;
  std::uint32_t spk_id = 0;
  X25519PublicKey spk_pub{};
  Bytes spk_kem_pub;  // 1184 bytes when well formed
  Ed25519PublicKey fixed_inbox_key{};
  std::uint64_t ts = 0;
  std::optional<OneTimePrekeyPublic> one_time;
  HybridSignature sig;

  void encode_body(Writer& w) const;
  Bytes body() const;

  // The certificate first (its own error passes through unchanged), then the
  // bundle's signature under the certificate's device signing key. Neither
  // ts nor the KEM key lengths nor the X25519 keys are checked here.
  CoreResult<void> verify() const;

  Bytes to_bytes() const;
  // Malformed "encoding" or "trailing bytes".
  static CoreResult<PrekeyBundle> from_bytes(ByteView bytes);

  void encode(Writer& w) const;
  static Decoded<PrekeyBundle> decode(Reader& r);
  bool operator==(const PrekeyBundle&) const = default;
};

// Signs with the identity's device key pair under the bundle context. An id
// that the store does not hold gives a bundle without a one-time part.
PrekeyBundle build_bundle(const PrekeyStore& store, const Identity& identity, std::uint64_t ts,
                          std::optional<std::uint32_t> one_time_id);

}  // namespace qv
