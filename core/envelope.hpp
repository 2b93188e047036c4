// Envelopes: the one unit delivered to a mailbox. Exactly one first-contact
// message or one ratchet message, marked with the cipher suite and padded to
// a size bucket so that the server sees only a few distinct lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/error.hpp"
#include "core/first_contact.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::uint16_t kEnvelopeSuite = 2;
inline constexpr std::size_t kEnvelopeMinBucket = 16384;

// The ratchet message variant: sealed header and sealed body.
struct EnvelopeMessage {
  Bytes header;
  Bytes body;
};

// Variant index 0 is a first-contact message, 1 a ratchet message.
using EnvelopeBody = std::variant<InitMessage, EnvelopeMessage>;

struct Envelope {
  std::uint16_t suite = kEnvelopeSuite;
  EnvelopeBody body;

  void encode(Writer& w) const;
  static Decoded<Envelope> decode(Reader& r);

  // Suite 2 and the body, padded to a bucket of at least 16384 bytes.
  static Bytes to_padded_bytes(const EnvelopeBody& body);
  // Malformed "encoding" or "trailing bytes".
  static CoreResult<Envelope> from_bytes(ByteView bytes);
  // Removes the padding, decodes and checks the suite: Malformed "envelope
  // padding", "encoding", "trailing bytes", or UnsupportedSuite.
  static CoreResult<Envelope> from_padded(ByteView bytes);
};

}  // namespace qv
