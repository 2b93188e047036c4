#include "core/envelope.hpp"

#include <utility>

#include "core/padding.hpp"

namespace qv {
namespace {

constexpr std::uint32_t kBodyVariants = 2;

void encode_body(Writer& w, const EnvelopeBody& body) {
  w.variant(static_cast<std::uint32_t>(body.index()));
  if (const auto* init = std::get_if<InitMessage>(&body)) {
    init->encode(w);
  } else {
    const auto& message = std::get<EnvelopeMessage>(body);
    w.bytes(message.header);
    w.bytes(message.body);
  }
}

}  // namespace

void Envelope::encode(Writer& w) const {
  w.u16(suite);
  encode_body(w, body);
}

Decoded<Envelope> Envelope::decode(Reader& r) {
  Envelope out;
  QV_TRY(out.suite, r.u16());
  QV_TRY(const std::uint32_t index, r.variant(kBodyVariants));
  if (index == 0) {
    QV_TRY(out.body, InitMessage::decode(r));
  } else {
    EnvelopeMessage message;
    QV_TRY(message.header, r.bytes());
    QV_TRY(message.body, r.bytes());
    out.body = std::move(message);
  }
  return out;
}

Bytes Envelope::to_padded_bytes(const EnvelopeBody& body) {
  Writer w;
  w.u16(kEnvelopeSuite);
  encode_body(w, body);
  // The encoding lives in one buffer, the padded copy in a second; the first
  // goes when this returns. Taking the writer's own buffer avoids the copy
  // that take_public would make (that it wipes itself costs nothing here).
  const SecretBytes encoded = w.take_secret();
  return pad_to_bucket(encoded, kEnvelopeMinBucket);
}

CoreResult<Envelope> Envelope::from_bytes(ByteView bytes) { return decode_record<Envelope>(bytes); }

CoreResult<Envelope> Envelope::from_padded(ByteView bytes) {
  const auto data = unpad_bucket(bytes);
  if (!data) return std::unexpected(CoreError::malformed("envelope padding"));
  auto envelope = from_bytes(*data);
  if (envelope && envelope->suite != kEnvelopeSuite) {
    return std::unexpected(CoreError::unsupported_suite(envelope->suite));
  }
  return envelope;
}

}  // namespace qv
