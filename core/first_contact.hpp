// First contact: a hybrid key agreement (X25519 and ML-KEM-768) against a
// published prekey bundle, opening a conversation with a peer that may be
// offline. The first-contact message carries, sealed, the initiator's device
// certificate, its inbox key and the first ratchet message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bundle.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/kdf.hpp"
#include "core/prekey.hpp"
#include "core/ratchet.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::uint8_t kInitVersion = 2;
inline constexpr std::size_t kReplayTagBytes = 32;

using ReplayTag = std::array<std::uint8_t, kReplayTagBytes>;

// The first-contact message; fields in encoded order. Decoding checks neither
// the version nor any length; the responder does.
struct InitMessage {
  std::uint8_t version = kInitVersion;
  std::uint32_t spk_id = 0;
  std::optional<std::uint32_t> otk_id;
  RatchetPublicKey ek_pub{};
  Bytes ct1;
  Bytes ct2;
  Bytes sealed;

  void encode(Writer& w) const;
  static Decoded<InitMessage> decode(Reader& r);
};

// The plaintext sealed inside a first-contact message; fields in encoded order.
struct InitPayload {
  DeviceCert cert;
  Ed25519PublicKey inbox_key{};
  Bytes header;
  Bytes body;

  void encode(Writer& w) const;
  static Decoded<InitPayload> decode(Reader& r);
  // Malformed "encoding" or "trailing bytes".
  static CoreResult<InitPayload> from_bytes(ByteView bytes);
};

struct Initiated {
  Ratchet ratchet;
  InitMessage message;
};

struct Responded {
  Ratchet ratchet;
  DeviceCert peer;
  SecretBytes plaintext;
};

// The initiator's side: verifies the bundle, runs the agreement, starts the
// ratchet and seals the plaintext as its first message inside the payload.
CoreResult<Initiated> pqxdh_initiate(const Identity& identity, const PrekeyBundle& bundle,
                                     ByteView plaintext);

// The responder's side. The store loses the named one-time prekey only when
// the whole message, first ratchet message included, has opened; any error
// leaves the store as it was.
CoreResult<Responded> pqxdh_respond(const Identity& identity, PrekeyStore& store,
                                    const InitMessage& message);

// SHA-256 of the replay label, ek_pub, ct1 and ct2.
ReplayTag init_replay_tag(const InitMessage& message);

}  // namespace qv
