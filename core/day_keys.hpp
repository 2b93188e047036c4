// Mailbox addresses and the proof of ownership of mailbox requests.
//
// A mailbox is named by the hash of an Ed25519 public key. The fixed inbox
// uses its key as it is; a day mailbox uses the account's inbox key blinded by
// the day number, so that keys of different days cannot be linked without the
// unblinded key. A sender blinds the public key its contact announced; the
// owner blinds the seed and gets the matching expanded signing key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace qv {

inline constexpr std::size_t kMailboxIdBytes = 32;
inline constexpr std::size_t kDayBytes = 8;
inline constexpr std::size_t kRequestTimeBytes = 8;
inline constexpr std::size_t kItemIdBytes = 8;
// The fetch label, the public key and the time; each item id adds 8.
inline constexpr std::size_t kFetchMessageBaseBytes = 59;

using MailboxId = std::array<std::uint8_t, kMailboxIdBytes>;

// The blinded expanded signing key of one seed for one day. The fixed inbox's
// signing key has the same shape.
using BlindedSigningKey = ExpandedSigningKey;

// The proof that a fetch or acknowledgement carries.
struct SignedRequest {
  Ed25519Signature sig{};         // R || S
  Ed25519PublicKey public_key{};  // the signing key's public key
  std::uint64_t ts = 0;           // the unix seconds that were signed
};

// The owner's side: never fails.
BlindedSigningKey blinded_signing_key(Ed25519SeedView seed, std::uint64_t day);

// The sender's side: Malformed "inbox key" when the key is not the encoding
// of a point or has small order.
CoreResult<Ed25519PublicKey> blinded_public_key(Ed25519PointView key, std::uint64_t day);

// The mailbox id of a key: blinded for a day mailbox, as it is for the fixed inbox.
MailboxId inbox_id(Ed25519PointView key);

// fetch label || public key || ts (8, big-endian) || each id (8, big-endian),
// in the order given.
Bytes fetch_request_message(Ed25519PointView public_key, std::uint64_t ts,
                            std::span<const std::uint64_t> ids);

// A standard Ed25519 signature over fetch_request_message(key.public_key, ts,
// ids). A fetch passes no ids; an acknowledgement the ids it acknowledges.
SignedRequest sign_fetch_request(const ExpandedSigningKey& key, std::uint64_t ts,
                                 std::span<const std::uint64_t> ids);

}  // namespace qv
