/*
 * Builds, signs, checks and serialises prekey bundles. One routine writes the body for both the
 * signature and the wire form, so the bytes signed are the bytes sent, with the signature after
 * them. Decoding only rebuilds the record; a caller that relies on its contents has to call verify
 * as well.
 */
#include "core/bundle.hpp"

namespace qv {

// The field order is part of what is signed: a change here must be matched in decode, and makes
// earlier signatures fail.
void PrekeyBundle::encode_body(Writer& w) const {
  cert.encode(w);
  w.u32(spk_id);
  w.raw(spk_pub);
  w.bytes(spk_kem_pub);
  w.raw(fixed_inbox_key);
  w.u64(ts);
  w.option(one_time);
}

Bytes PrekeyBundle::body() const {
  Writer w;
  encode_body(w);
  return w.take_public();
}

CoreResult<void> PrekeyBundle::verify() const {
  const Bytes signed_body = body();
  QV_TRY_VOID(cert.verify());
  return hybrid_verify(cert.device_signing, bundle_context(), signed_body, sig);
}

Bytes PrekeyBundle::to_bytes() const { return encode_record(*this); }

CoreResult<PrekeyBundle> PrekeyBundle::from_bytes(ByteView bytes) {
  return decode_record<PrekeyBundle>(bytes);
}

void PrekeyBundle::encode(Writer& w) const {
  encode_body(w);
  sig.encode(w);
}

Decoded<PrekeyBundle> PrekeyBundle::decode(Reader& r) {
  PrekeyBundle b;
  QV_TRY(b.cert, DeviceCert::decode(r));
  QV_TRY(b.spk_id, r.u32());
  QV_TRY(b.spk_pub, r.array<kX25519Bytes>());
  QV_TRY(b.spk_kem_pub, r.bytes());
  QV_TRY(b.fixed_inbox_key, r.array<kEd25519PublicKeyBytes>());
  QV_TRY(b.ts, r.u64());
  QV_TRY(b.one_time, r.option<OneTimePrekeyPublic>());
  QV_TRY(b.sig, HybridSignature::decode(r));
  return b;
}

PrekeyBundle build_bundle(const PrekeyStore& store, const Identity& identity, std::uint64_t ts,
                          std::optional<std::uint32_t> one_time_id) {
  PrekeyBundle b;
  b.cert = identity.cert;
  b.spk_id = store.spk_id;
  b.spk_pub = x25519_public_key(store.spk_secret.view());
  b.spk_kem_pub = store.spk_kem.public_key;
  b.fixed_inbox_key = store.fixed_inbox_signing_key().public_key;
  b.ts = ts;
  // Settled before signing, because the body covers one_time: a part added afterwards would make
  // verify fail.
  if (one_time_id) {
    if (const OneTimePrekey* entry = store.one_time_prekey(*one_time_id)) {
      b.one_time = entry->public_part();
    }
  }
  // The device's own key pair signs bundles; the account key signs only the
  // device certificate.
  b.sig = hybrid_sign(identity.device_keys, bundle_context(), b.body());
  return b;
}

}  // namespace qv
