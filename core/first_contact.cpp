/*
 * Runs both sides of a first contact so that they arrive at the same session key, and carries the
 * first ratchet message inside a sealed payload. The initiator gathers its DH and KEM secrets,
 * hashes the transcript, derives a session key and a separate seal key, starts the ratchet and
 * seals its certificate together with the ratchet's first output. The responder recomputes what
 * the seal key needs, opens the payload to learn that certificate, and only then can finish the
 * session key. Both sides go through the same helpers, so a change to the inputs or their order in
 * one of them changes the keys on both.
 */
#include "core/first_contact.hpp"

#include <utility>

#include "core/fingerprint.hpp"
#include "core/labels.hpp"
#include "core/rng.hpp"

namespace qv {
namespace {

// Kept apart from kInitVersion, though both equal 2: changing one leaves the other as it is.
constexpr std::uint8_t kTranscriptVersionByte = 0x02;
constexpr std::uint8_t kSessionKeyPadByte = 0xFF;
constexpr std::size_t kPrekeyIdBeBytes = 4;

using BigEndian32 = std::array<std::uint8_t, kPrekeyIdBeBytes>;

// Most significant byte first whatever the host's byte order: 0x00000102 becomes 00 00 01 02.
BigEndian32 big_endian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The responder's half of the transcript, as the initiator reads it from the
// bundle and the responder from its own identity and store.
struct TranscriptInputs {
  // The references and the view only borrow; callers build this struct as a temporary that lasts
  // for the one transcript_hash call.
  const DeviceCert& responder;
  std::uint32_t spk_id;
  const X25519PublicKey& spk_pub;
  ByteView ct1_key;  // the KEM public key that ct1 was made to
  std::optional<std::pair<std::uint32_t, X25519PublicKey>> one_time;
  const InitMessage& message;  // ek_pub, ct1 and ct2
};

Hash32 transcript_hash(const TranscriptInputs& in) {
  const Fingerprint fp = fingerprint(in.responder.identity);
  const Hash32 device_kem_hash = sha256(in.responder.device_kem);
  const BigEndian32 spk_id = big_endian(in.spk_id);
  const Hash32 ct1_key_hash = sha256(in.ct1_key);
  const std::uint8_t version = kTranscriptVersionByte;
  // The flag keeps "no one-time prekey" distinct from one with id 0: the first hashes a 0 and two
  // empty parts, the second a 1, four zero bytes and the key.
  const std::uint8_t has_one_time = in.one_time ? 1 : 0;
  // The 0 is a placeholder that is not hashed, since otk_id_part is empty in that case. The array
  // needs a name because the view points into it.
  const BigEndian32 otk_id = big_endian(in.one_time ? in.one_time->first : 0);
  const ByteView otk_id_part = in.one_time ? ByteView(otk_id) : ByteView();
  const ByteView otk_pub_part = in.one_time ? ByteView(in.one_time->second) : ByteView();
  const Hash32 ct1_hash = sha256(in.message.ct1);
  const Hash32 ct2_hash = sha256(in.message.ct2);
  return hash_parts({ascii(labels::kTranscript), ByteView(&version, 1), fp, in.responder.device_id,
                     device_kem_hash, spk_id, in.spk_pub, ct1_key_hash, ByteView(&has_one_time, 1),
                     otk_id_part, otk_pub_part, in.message.ek_pub, ct1_hash, ct2_hash});
}

// The X25519 and KEM outputs that key the session; all wipe themselves.
struct SharedSecrets {
  Key32 dh1;
  Key32 dh2;
  Key32 dh3;
  std::optional<Key32> dh4;
  KemSharedSecret ss1;
  KemSharedSecret ss2;
};

// The transcript names only the responder's certificate, so the salt adds the initiator's
// fingerprint and device id. The responder can therefore call this only after it has opened the
// payload.
Key32 session_key(const SharedSecrets& s, const Hash32& transcript, const DeviceCert& initiator) {
  const Fingerprint fp = fingerprint(initiator.identity);
  const Hash32 salt = hash_parts({transcript, fp, initiator.device_id});
  // The input is the pad block, DH1, DH2, DH3, DH4 if there is one, ss1 and ss2: six parts without
  // DH4, seven with it. The order is part of the protocol.
  SecretBytes ikm(kKeyBytes, kSessionKeyPadByte);
  for (const Key32* part : {&s.dh1, &s.dh2, &s.dh3}) {
    ikm.insert(ikm.end(), part->view().begin(), part->view().end());
  }
  if (s.dh4) ikm.insert(ikm.end(), s.dh4->view().begin(), s.dh4->view().end());
  ikm.insert(ikm.end(), s.ss1.view().begin(), s.ss1.view().end());
  ikm.insert(ikm.end(), s.ss2.view().begin(), s.ss2.view().end());
  return hkdf32(salt, ikm, ascii(labels::kSessionKey));
}

// Depends on DH3, ss1 and ss2 only: the responder opens the payload before
// it knows the initiator's device key, which DH1 and DH2 need.
Key32 seal_key(const SharedSecrets& s, const Hash32& transcript) {
  SecretBytes ikm;
  // Room for all three parts up front, so that growth does not move secret bytes between buffers.
  ikm.reserve(3 * kKeyBytes);
  for (const auto view : {s.dh3.view(), s.ss1.view(), s.ss2.view()}) {
    ikm.insert(ikm.end(), view.begin(), view.end());
  }
  // Its own label and salt keep this key separate from the session key, although the two share
  // input secrets.
  return hkdf32(transcript, ikm, ascii(labels::kIntroSeal));
}

// The initiator's half first, the responder's second.
Bytes session_ad(const DeviceCert& initiator, const DeviceCert& responder) {
  Bytes ad;
  ad.reserve(kSessionAdBytes);
  // The order follows the roles, not who is calling: the responder passes the received certificate
  // first and its own second, and so builds the same bytes as the initiator.
  for (const DeviceCert* cert : {&initiator, &responder}) {
    const Fingerprint fp = fingerprint(cert->identity);
    ad.insert(ad.end(), fp.begin(), fp.end());
    ad.insert(ad.end(), cert->device_id.begin(), cert->device_id.end());
  }
  return ad;
}

}  // namespace

void InitMessage::encode(Writer& w) const {
  w.u8(version);
  w.u32(spk_id);
  w.option(otk_id, [](Writer& ww, std::uint32_t id) { ww.u32(id); });
  w.raw(ek_pub);
  w.bytes(ct1);
  w.bytes(ct2);
  w.bytes(sealed);
}

Decoded<InitMessage> InitMessage::decode(Reader& r) {
  InitMessage m;
  QV_TRY(m.version, r.u8());
  QV_TRY(m.spk_id, r.u32());
  QV_TRY(const bool has_otk, r.option_tag());
  // Without the tag otk_id stays empty, which the responder takes as "no one-time prekey used",
  // not as id 0.
  if (has_otk) {
    QV_TRY(const std::uint32_t otk, r.u32());
    m.otk_id = otk;
  }
  QV_TRY(m.ek_pub, r.array<kX25519Bytes>());
  QV_TRY(m.ct1, r.bytes());
  QV_TRY(m.ct2, r.bytes());
  QV_TRY(m.sealed, r.bytes());
  return m;
}

// The version, prekey ids and sealed part do not enter, so two messages that differ only in those
// share a tag.
ReplayTag init_replay_tag(const InitMessage& message) {
  return hash_parts({ascii(labels::kReplay), message.ek_pub, message.ct1, message.ct2});
}

void InitPayload::encode(Writer& w) const {
  cert.encode(w);
  w.raw(inbox_key);
  w.bytes(header);
  w.bytes(body);
}

Decoded<InitPayload> InitPayload::decode(Reader& r) {
  InitPayload p;
  QV_TRY(p.cert, DeviceCert::decode(r));
  QV_TRY(p.inbox_key, r.array<kEd25519PublicKeyBytes>());
  QV_TRY(p.header, r.bytes());
  QV_TRY(p.body, r.bytes());
  return p;
}

CoreResult<InitPayload> InitPayload::from_bytes(ByteView bytes) {
  return decode_record<InitPayload>(bytes);
}

CoreResult<Initiated> pqxdh_initiate(const Identity& identity, const PrekeyBundle& bundle,
                                     ByteView plaintext) {
  QV_TRY_VOID(bundle.verify());
  const auto& one_time = bundle.one_time;

  // One ephemeral secret serves DH2, DH3 and DH4; it is held in a wiping array and only its public
  // half is sent.
  SecretArray<kX25519Bytes> ek;
  fill_random(ek.span());
  InitMessage message;
  message.version = kInitVersion;
  message.spk_id = bundle.spk_id;
  if (one_time) message.otk_id = one_time->id;
  message.ek_pub = x25519_public_key(ek.view());

  SharedSecrets s;
  // DH1 brings in the initiator's device key and DH2 the responder's; DH3 and DH4 use the
  // ephemeral key against the prekeys. The responder computes the same values from the opposite
  // halves.
  QV_TRY(s.dh1, x25519(identity.device_dh_secret.view(), bundle.spk_pub));
  QV_TRY(s.dh2, x25519(ek.view(), bundle.cert.device_dh));
  QV_TRY(s.dh3, x25519(ek.view(), bundle.spk_pub));
  if (one_time) {
    QV_TRY(Key32 dh4, x25519(ek.view(), one_time->x25519_pub));
    s.dh4 = std::move(dh4);
  }
  // A one-time prekey's KEM key replaces the signed prekey's for ct1 and is not used in addition
  // to it. The responder makes the same choice from otk_id.
  const Bytes& ct1_key = one_time ? one_time->kem_pub : bundle.spk_kem_pub;
  QV_TRY(KemEncapsulation enc1, kem_encapsulate(ct1_key));
  QV_TRY(KemEncapsulation enc2, kem_encapsulate(bundle.cert.device_kem));
  // Both ciphertexts must be in the message before transcript_hash reads it below.
  message.ct1 = std::move(enc1.ciphertext);
  message.ct2 = std::move(enc2.ciphertext);
  s.ss1 = std::move(enc1.shared_secret);
  s.ss2 = std::move(enc2.shared_secret);

  std::optional<std::pair<std::uint32_t, X25519PublicKey>> otk_part;
  if (one_time) otk_part.emplace(one_time->id, one_time->x25519_pub);
  const Hash32 t =
      transcript_hash({bundle.cert, bundle.spk_id, bundle.spk_pub, ct1_key, otk_part, message});
  const Key32 sk = session_key(s, t, identity.cert);
  const Key32 seal = seal_key(s, t);

  QV_TRY(Ratchet ratchet, ratchet_init_sender(sk.view(), bundle.spk_pub, bundle.spk_kem_pub,
                                              session_ad(identity.cert, bundle.cert)));
  // The responder encapsulates to this device's KEM key for its confirmation, so the ratchet gets
  // its own copy of the pair to open that with.
  set_confirm_kem(ratchet, identity.device_kem.copy());
  ratchet.peer_fixed_inbox = bundle.fixed_inbox_key;
  QV_TRY(RatchetMessage first, ratchet_encrypt(ratchet, plaintext));

  const InitPayload payload{identity.cert, identity.inbox_key(), std::move(first.header),
                            std::move(first.body)};
  // The transcript hash goes into the seal itself as well as into its key, and the responder has
  // to supply the same hash to open it.
  message.sealed =
      seal_with_label(seal.view(), ascii(labels::kTranscript), encode_record(payload), t);
  return Initiated{std::move(ratchet), std::move(message)};
}

CoreResult<Responded> pqxdh_respond(const Identity& identity, PrekeyStore& store,
                                    const InitMessage& message) {
  if (message.version != kInitVersion) {
    return std::unexpected(CoreError::unsupported_version(message.version));
  }
  const auto spk = store.signed_prekey(message.spk_id);
  if (!spk) return std::unexpected(CoreError::unknown_prekey(message.spk_id));
  const X25519PublicKey spk_pub = x25519_public_key(spk->secret.view());
  const OneTimePrekey* otk = nullptr;
  if (message.otk_id) {
    otk = store.one_time_prekey(*message.otk_id);
    // There is no falling back to the signed prekey: the initiator has already mixed in DH4, so
    // the keys would differ. A repeat of a message whose prekey was used up also ends here.
    if (otk == nullptr) return std::unexpected(CoreError::unknown_prekey(*message.otk_id));
  }

  SharedSecrets s;
  QV_TRY(s.dh3, x25519(spk->secret.view(), message.ek_pub));
  if (otk != nullptr) {
    QV_TRY(Key32 dh4, x25519(otk->secret.view(), message.ek_pub));
    s.dh4 = std::move(dh4);
  }
  const KemKeyPair& ct1_pair = (otk != nullptr) ? otk->kem : spk->kem;
  // ML-KEM answers an altered ciphertext of the right length with an unrelated secret, not an
  // error, so tampering shows up as decrypt_failed when the payload is opened.
  QV_TRY(s.ss1, kem_decapsulate(ct1_pair, message.ct1));
  QV_TRY(s.ss2, kem_decapsulate(identity.device_kem, message.ct2));

  std::optional<std::pair<std::uint32_t, X25519PublicKey>> otk_part;
  if (otk != nullptr) otk_part.emplace(otk->id, x25519_public_key(otk->secret.view()));
  const Hash32 t = transcript_hash(
      {identity.cert, message.spk_id, spk_pub, ct1_pair.public_key, otk_part, message});

  SecretBytes opened;
  {
    // The block ends the seal key's life, and wipes it, as soon as the payload is open.
    const Key32 seal = seal_key(s, t);
    auto plain = open_with_label(seal.view(), ascii(labels::kTranscript), message.sealed, t);
    if (!plain) return std::unexpected(CoreError::decrypt_failed());
    opened = std::move(*plain);
  }
  QV_TRY(InitPayload payload, InitPayload::from_bytes(opened));
  // Opening the seal needs no initiator device secret, so the certificate's signature is checked
  // before its keys are used.
  QV_TRY_VOID(payload.cert.verify());

  QV_TRY(s.dh1, x25519(spk->secret.view(), payload.cert.device_dh));
  QV_TRY(s.dh2, x25519(identity.device_dh_secret.view(), message.ek_pub));
  const Key32 sk = session_key(s, t, payload.cert);

  // The ratchet gets a copy of the KEM pair because the signed prekey stays in the store for other
  // initiators.
  Ratchet ratchet = ratchet_init_receiver(sk.view(), spk->secret.view(), spk->kem.copy(),
                                          session_ad(payload.cert, identity.cert));
  QV_TRY(KemEncapsulation confirm, kem_encapsulate(payload.cert.device_kem));
  ratchet.confirm_ct = std::move(confirm.ciphertext);
  ratchet.confirm_secret = std::move(confirm.shared_secret);
  ratchet.announce_inbox_key = identity.inbox_key();
  ratchet.peer_inbox_key = payload.inbox_key;
  // This is where the sender proves that it holds the certified device key: DH1 is part of sk, so
  // without that secret the first message does not decrypt.
  QV_TRY(SecretBytes plaintext, ratchet_decrypt(ratchet, payload.header, payload.body));

  // Only a message that opened completely uses up its one-time prekey.
  if (message.otk_id) store.remove_one_time_prekey(*message.otk_id);
  return Responded{std::move(ratchet), std::move(payload.cert), std::move(plaintext)};
}

}  // namespace qv
