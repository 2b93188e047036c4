/*
 * Creates, signs, checks, stores and wipes a device's long-term keys. Generation draws the
 * secrets, copies their public halves into a certificate and signs its body with the account key;
 * verification rebuilds the same body from the fields. The encoders and decoders must keep to one
 * field order, because the certificate's signature covers the encoded bytes.
 */
#include "core/identity.hpp"

#include "core/clock.hpp"
#include "core/rng.hpp"

namespace qv {

void DeviceCert::encode_body(Writer& w) const {
  identity.encode(w);
  w.raw(device_id);
  w.raw(device_dh);
  w.bytes(device_kem);
  device_signing.encode(w);
  w.u64(created);
}

Bytes DeviceCert::body() const {
  Writer w;
  encode_body(w);
  return w.take_public();
}

CoreResult<void> DeviceCert::verify() const {
  if (device_kem.size() != kKemPublicKeyBytes) {
    return std::unexpected(CoreError::malformed("device KEM key length"));
  }
  // The key comes from the certificate itself, so success shows only that the certificate is
  // consistent. Whether it is the expected account is for the caller to compare, as
  // check_bundle_for_invite does by fingerprint.
  return hybrid_verify(identity, device_cert_context(), body(), sig);
}

void DeviceCert::encode(Writer& w) const {
  encode_body(w);
  sig.encode(w);
}

Decoded<DeviceCert> DeviceCert::decode(Reader& r) {
  DeviceCert cert;
  QV_TRY(cert.identity, PublicSigningKey::decode(r));
  QV_TRY(cert.device_id, r.array<kDeviceIdBytes>());
  QV_TRY(cert.device_dh, r.array<kX25519Bytes>());
  QV_TRY(cert.device_kem, r.bytes());
  QV_TRY(cert.device_signing, PublicSigningKey::decode(r));
  QV_TRY(cert.created, r.u64());
  QV_TRY(cert.sig, HybridSignature::decode(r));
  return cert;
}

Identity Identity::generate() { return generate(unix_seconds()); }

Identity Identity::generate(std::uint64_t now) {
  // The order of these steps is the order of the random draws.
  SigningKeyPair account = SigningKeyPair::generate();
  SecretArray<kX25519Bytes> dh_secret;
  fill_random(dh_secret.span());
  KemKeyPair kem = kem_generate();
  SigningKeyPair device = SigningKeyPair::generate();
  DeviceCert cert;
  fill_random(cert.device_id);
  cert.device_dh = x25519_public_key(dh_secret.view());
  cert.identity = account.public_key();
  cert.device_kem = kem.public_key;
  cert.device_signing = device.public_key();
  cert.created = now;
  // Signed only once all six body fields are set: body() encodes their current values, and a later
  // change to one would break the signature.
  cert.sig = hybrid_sign(account, device_cert_context(), cert.body());
  SecretArray<kInboxSeedBytes> inbox;
  fill_random(inbox.span());
  return Identity{std::move(account), std::move(dh_secret), std::move(kem),
                  std::move(device),  std::move(inbox),     std::move(cert)};
}

Ed25519PublicKey Identity::inbox_key() const { return ed25519_public_key(inbox_seed.view()); }

BlindedSigningKey Identity::blinded_inbox_key(std::uint64_t day) const {
  return blinded_signing_key(inbox_seed.view(), day);
}

// Leaves account_keys empty and the other secrets wiped. The certificate stays as it is, since it
// holds only public data.
void Identity::zeroize() noexcept {
  if (account_keys) {
    account_keys->zeroize();
    account_keys.reset();
  }
  device_dh_secret.wipe();
  device_kem.zeroize();
  device_keys.zeroize();
  inbox_seed.wipe();
}

void Identity::encode(Writer& w) const {
  // Written as an option, so an identity without its account key pair can still be stored and read
  // back.
  w.option(account_keys);
  w.raw(device_dh_secret.view());
  device_kem.encode(w);
  device_keys.encode(w);
  w.raw(inbox_seed.view());
  cert.encode(w);
}

Decoded<Identity> Identity::decode(Reader& r) {
  // Every secret lands in a wiping container as soon as it is read, so a
  // failure part-way leaves nothing behind.
  Identity id;
  QV_TRY(id.account_keys, r.option<SigningKeyPair>());
  QV_TRY(id.device_dh_secret, r.secret_array<kX25519Bytes>());
  QV_TRY(id.device_kem, KemKeyPair::decode(r));
  QV_TRY(id.device_keys, SigningKeyPair::decode(r));
  QV_TRY(id.inbox_seed, r.secret_array<kInboxSeedBytes>());
  QV_TRY(id.cert, DeviceCert::decode(r));
  return id;
}

}  // namespace qv
