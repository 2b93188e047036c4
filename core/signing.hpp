// Hybrid signing keys and signatures: Ed25519 and ML-DSA-65 over the same
// message, valid only when both verify.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/labels.hpp"
#include "core/pq/ml_dsa.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::size_t kMldsaSeedBytes = pq::mldsa65::kSeedBytes;
inline constexpr std::size_t kMldsaPublicKeyBytes = pq::mldsa65::kPublicKeyBytes;
inline constexpr std::size_t kMldsaSignatureBytes = pq::mldsa65::kSignatureBytes;

// Encoded sizes with keys and signatures of their proper lengths.
inline constexpr std::size_t kSigningKeyPairEncodedBytes = 2050;
inline constexpr std::size_t kPublicSigningKeyEncodedBytes = 1986;
inline constexpr std::size_t kHybridSignatureEncodedBytes = 3376;

// The public half of a hybrid key pair. The ML-DSA-65 key is kept at any
// length; only verification insists on 1952 bytes.
struct PublicSigningKey {
  Ed25519PublicKey ed25519{};
  Bytes mldsa;

  void encode(Writer& w) const;
  static Decoded<PublicSigningKey> decode(Reader& r);
  bool operator==(const PublicSigningKey&) const = default;
};

// Both seeds are the only secrets; the ML-DSA-65 signing key and the expanded
// Ed25519 key are derived again for every signature. The stored public keys
// are taken as they are when decoded.
struct SigningKeyPair {
  SecretArray<kEd25519SeedBytes> ed25519_seed;
  SecretArray<kMldsaSeedBytes> mldsa_seed;
  Ed25519PublicKey ed25519_public{};
  Bytes mldsa_public;

  // Draws the Ed25519 seed, then the ML-DSA-65 seed (32 bytes each).
  static SigningKeyPair generate();

  PublicSigningKey public_key() const { return PublicSigningKey{ed25519_public, mldsa_public}; }
  [[nodiscard]] SigningKeyPair copy() const;
  // Wipes both seeds (also done when the pair is dropped).
  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<SigningKeyPair> decode(Reader& r);
};

// Both parts are kept at any length; decoding checks none.
struct HybridSignature {
  Bytes ed25519;
  Bytes mldsa;

  void encode(Writer& w) const;
  static Decoded<HybridSignature> decode(Reader& r);
  bool operator==(const HybridSignature&) const = default;
};

// signature label || context length (16-bit big-endian) || context || payload.
Bytes signed_message(ByteView context, ByteView payload);

// Hedged ML-DSA-65 (fresh 32 bytes of randomness, empty ML-DSA context) and
// deterministic Ed25519 over the signed message.
HybridSignature hybrid_sign(const SigningKeyPair& keys, ByteView context, ByteView payload);

// BadSignature on every failure; ML-DSA-65 runs only after Ed25519 passed.
CoreResult<void> hybrid_verify(const PublicSigningKey& key, ByteView context, ByteView payload,
                               const HybridSignature& sig);

// The two contexts as bytes.
inline ByteView device_cert_context() { return ascii(labels::kDeviceCertContext); }
inline ByteView bundle_context() { return ascii(labels::kBundleContext); }

}  // namespace qv
