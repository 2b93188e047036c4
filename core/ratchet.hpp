// The double ratchet of one conversation: encrypted headers, and an ML-KEM-768
// step mixed into every Diffie-Hellman turn. The first exchange also carries a
// one-time confirmation to the initiator's long-term device KEM key; once both
// sides have mixed it in, the ratchet is pq_confirmed.
//
// Receiving works on a private copy of the state and commits it only when the
// whole message has opened, so a failed decryption changes nothing: the sync
// offers every incoming message to one ratchet after another.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/day_keys.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/prekey.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"
#include "core/x25519.hpp"

namespace qv {

inline constexpr std::size_t kSessionAdBytes = 96;
// At most this many message keys are derived ahead in one skip step.
inline constexpr std::uint32_t kMaxSkipAhead = 1000;
// At most this many skipped message keys stay stored after a skip step.
inline constexpr std::size_t kMaxSkippedKeys = 2000;

using RatchetPublicKey = X25519PublicKey;
using InboxKey = Ed25519PublicKey;

// Where a skipped message key is filed: the header key of its receiving chain
// and its counter there. Ordered by header key bytes (unsigned), then counter.
struct SkippedKeyId {
  Key32 header_key;
  std::uint32_t counter = 0;

  [[nodiscard]] SkippedKeyId copy() const { return {header_key.copy(), counter}; }
  bool operator==(const SkippedKeyId& other) const noexcept {
    return counter == other.counter && header_key == other.header_key;
  }
};
bool operator<(const SkippedKeyId& a, const SkippedKeyId& b) noexcept;

// The ratchet record; fields in encoded order.
struct Ratchet {
  Bytes ad;
  Key32 root_key;
  Key32 dhs_secret;
  RatchetPublicKey dhs_pub{};
  std::optional<RatchetPublicKey> dhr;
  KemKeyPair kem;
  std::optional<Bytes> peer_kem_pub;
  Bytes kem_ct;
  std::optional<Key32> cks;
  std::optional<Key32> ckr;
  std::optional<Key32> hks;
  std::optional<Key32> hkr;
  Key32 nhks;
  Key32 nhkr;
  std::uint32_t ns = 0;
  std::uint32_t nr = 0;
  std::uint32_t pn = 0;
  std::map<SkippedKeyId, Key32> skipped;
  std::vector<SkippedKeyId> skipped_order;
  std::optional<InboxKey> peer_inbox_key;
  std::optional<InboxKey> peer_fixed_inbox;
  std::optional<InboxKey> announce_inbox_key;
  bool initiator = false;
  bool received = false;
  Bytes confirm_ct;
  std::optional<Key32> confirm_secret;
  std::optional<KemKeyPair> confirm_kem;
  bool pq_confirmed = false;

  Ratchet() = default;
  Ratchet(Ratchet&&) noexcept = default;
  Ratchet& operator=(Ratchet&&) noexcept = default;
  Ratchet(const Ratchet&) = delete;
  Ratchet& operator=(const Ratchet&) = delete;

  // A deep copy, secrets included; the copy wipes itself like the original.
  [[nodiscard]] Ratchet clone() const;

  void encode(Writer& w) const;
  static Decoded<Ratchet> decode(Reader& r);
};

// The plaintext of a sealed header; fields in encoded order.
struct RatchetHeader {
  RatchetPublicKey dh_pub{};
  Bytes kem_pub;
  Bytes kem_ct;
  Bytes confirm_ct;
  std::optional<InboxKey> inbox_key;
  std::uint32_t pn = 0;
  std::uint32_t n = 0;

  void encode(Writer& w) const;
  static Decoded<RatchetHeader> decode(Reader& r);
  // Malformed "encoding" or "trailing bytes".
  static CoreResult<RatchetHeader> from_bytes(ByteView bytes);
};

// What travels: the header sealed under a header key with a random nonce,
// and the padded body sealed under the message key.
struct RatchetMessage {
  Bytes header;
  Bytes body;
};

struct RootStep {
  Key32 root_key;
  Key32 chain_key;
  Key32 next_header_key;
};

// HKDF-SHA-256 with the root key as salt over dh || ss, 96 bytes of output.
RootStep kdf_root(KeyView root_key, KeyView dh, KeyView kem_secret);

struct ChainStep {
  Key32 message_key;
  Key32 next_chain_key;
};
ChainStep chain_step(KeyView chain_key);

// The initiator's start, against the peer's signed prekey; WeakDh, or the
// encapsulation's Malformed for a bad signed prekey KEM key.
CoreResult<Ratchet> ratchet_init_sender(KeyView session_key, const RatchetPublicKey& spk_pub,
                                        Bytes spk_kem_pub, Bytes ad);
// The responder's start, from its own signed prekey.
Ratchet ratchet_init_receiver(KeyView session_key, KeyView spk_secret, KemKeyPair spk_kem,
                              Bytes ad);

// Seals one plaintext; CannotSendYet before a responder's first receipt.
CoreResult<RatchetMessage> ratchet_encrypt(Ratchet& ratchet, ByteView plaintext);
// Opens one message. On any error the ratchet is exactly as before.
CoreResult<SecretBytes> ratchet_decrypt(Ratchet& ratchet, ByteView sealed_header,
                                        ByteView sealed_body);

// The mailbox that messages to the peer go to on the given unix day: the
// peer's day mailbox once it announced its inbox key, else its fixed inbox.
CoreResult<MailboxId> peer_inbox_id(const Ratchet& ratchet, std::uint64_t day);

void set_confirm_kem(Ratchet& ratchet, KemKeyPair pair);

// The pieces of receiving, exposed for the tests and fuzzers of this layer.
std::optional<RatchetHeader> open_header(ByteView ad, KeyView header_key, ByteView sealed_header);
CoreResult<SecretBytes> open_body(ByteView ad, KeyView message_key, ByteView sealed_header,
                                  ByteView sealed_body);
CoreResult<void> skip_message_keys(Ratchet& working, std::uint32_t until);

}  // namespace qv
