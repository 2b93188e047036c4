/*
 * Signs and verifies with Ed25519 and ML-DSA-65 together, and encodes the keys and signatures they
 * use. Signing and verification both build their input with signed_message, so the two algorithms
 * cover the same labelled bytes. Signing works from the two stored seeds, while verification needs
 * the public half alone. Each decode reads the fields in the order its encode writes them, so the
 * two have to change together.
 */
#include "core/signing.hpp"

#include <limits>

#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {

void PublicSigningKey::encode(Writer& w) const {
  // Fixed-size fields go without a length; the ML-DSA key has one in front. At its proper size
  // that makes 32 + 2 + 1952 = 1986 bytes.
  w.raw(ed25519);
  w.bytes(mldsa);
}

Decoded<PublicSigningKey> PublicSigningKey::decode(Reader& r) {
  PublicSigningKey key;
  QV_TRY(key.ed25519, r.array<kEd25519PublicKeyBytes>());
  QV_TRY(key.mldsa, r.bytes());
  return key;
}

SigningKeyPair SigningKeyPair::generate() {
  SigningKeyPair keys;
  // A failed random source throws Stop here, so no pair with a zero seed is returned.
  fill_random(keys.ed25519_seed.span());
  fill_random(keys.mldsa_seed.span());
  keys.ed25519_public = ed25519_public_key(keys.ed25519_seed.view());
  // The fixed-size span below requires exactly this many bytes in the vector.
  keys.mldsa_public.resize(kMldsaPublicKeyBytes);
  pq::mldsa65::keygen(keys.mldsa_seed.view(),
                      std::span<std::uint8_t, kMldsaPublicKeyBytes>(keys.mldsa_public));
  return keys;
}

SigningKeyPair SigningKeyPair::copy() const {
  return SigningKeyPair{ed25519_seed.copy(), mldsa_seed.copy(), ed25519_public, mldsa_public};
}

void SigningKeyPair::zeroize() noexcept {
  ed25519_seed.wipe();
  mldsa_seed.wipe();
}

void SigningKeyPair::encode(Writer& w) const {
  w.raw(ed25519_seed.view());
  w.raw(mldsa_seed.view());
  w.raw(ed25519_public);
  w.bytes(mldsa_public);
}

Decoded<SigningKeyPair> SigningKeyPair::decode(Reader& r) {
  SigningKeyPair keys;
  QV_TRY(keys.ed25519_seed, r.secret_array<kEd25519SeedBytes>());
  QV_TRY(keys.mldsa_seed, r.secret_array<kMldsaSeedBytes>());
  QV_TRY(keys.ed25519_public, r.array<kEd25519PublicKeyBytes>());
  QV_TRY(keys.mldsa_public, r.bytes());
  return keys;
}

void HybridSignature::encode(Writer& w) const {
  w.bytes(ed25519);
  w.bytes(mldsa);
}

Decoded<HybridSignature> HybridSignature::decode(Reader& r) {
  HybridSignature sig;
  QV_TRY(sig.ed25519, r.bytes());
  QV_TRY(sig.mldsa, r.bytes());
  return sig;
}

Bytes signed_message(ByteView context, ByteView payload) {
  // A longer context would lose the top of its length in the two bytes below.
  if (context.size() > std::numeric_limits<std::uint16_t>::max()) {
    stop("signature context fits in 16 bits");
  }
  const ByteView label = ascii(labels::kSignature);
  Bytes m;
  m.reserve(label.size() + 2 + context.size() + payload.size());
  m.insert(m.end(), label.begin(), label.end());
  // A context of 300 bytes gives 01 2C. The length fixes where the context ends, so moving bytes
  // between context and payload changes the message.
  m.push_back(static_cast<std::uint8_t>(context.size() >> 8));
  m.push_back(static_cast<std::uint8_t>(context.size() & 0xff));
  m.insert(m.end(), context.begin(), context.end());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

HybridSignature hybrid_sign(const SigningKeyPair& keys, ByteView context, ByteView payload) {
  const Bytes m = signed_message(context, payload);

  // Hedged signing: fresh randomness for every signature.
  SecretArray<pq::mldsa65::kRandomBytes> rnd;
  fill_random(rnd.span());
  HybridSignature sig;
  sig.mldsa.resize(kMldsaSignatureBytes);
  if (!pq::mldsa65::sign(keys.mldsa_seed.view(), m, ByteView{}, rnd.view(),
                         std::span<std::uint8_t, kMldsaSignatureBytes>(sig.mldsa))) {
    stop("ML-DSA signing with an empty context cannot fail");
  }

  const Ed25519Signature ed = ed25519_sign_seed(keys.ed25519_seed.view(), m);
  sig.ed25519.assign(ed.begin(), ed.end());
  return sig;
}

CoreResult<void> hybrid_verify(const PublicSigningKey& key, ByteView context, ByteView payload,
                               const HybridSignature& sig) {
  const auto bad = std::unexpected(CoreError::bad_signature());
  // A context over 65535 bytes throws Stop here instead of returning bad_signature.
  const Bytes m = signed_message(context, payload);
  // Strict verification refuses a key that is no curve point, a signature
  // that is not 64 bytes, and every lax form (see ed25519_verify_strict).
  if (!ed25519_verify_strict(key.ed25519, m, sig.ed25519)) return bad;
  // ML-DSA-65 runs only once the cheaper Ed25519 half has passed.
  if (key.mldsa.size() != kMldsaPublicKeyBytes || sig.mldsa.size() != kMldsaSignatureBytes) {
    return bad;
  }
  if (!pq::mldsa65::verify(key.mldsa, m, ByteView{}, sig.mldsa)) return bad;
  return {};
}

}  // namespace qv
