// Fetched mailbox items: opening any bytes as an envelope either fails with
// an error value or gives an envelope that encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/envelope.hpp"
#include "core/padding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::ByteView input(data, size);
  auto envelope = qv::Envelope::from_padded(input);
  if (!envelope) return 0;
  // The bytes in front of the marker are exactly the envelope's encoding,
  // up to non-shortest varints, which the decoder accepts and the encoder
  // never writes: compare after one normalising round trip.
  const qv::Bytes once = qv::encode_record(*envelope);
  auto again = qv::Envelope::from_bytes(once);
  if (!again || qv::encode_record(*again) != once) std::abort();
  const qv::Bytes padded = qv::Envelope::to_padded_bytes(envelope->body);
  if (padded.size() != qv::bucket_size(once.size(), qv::kEnvelopeMinBucket)) std::abort();
  auto reopened = qv::Envelope::from_padded(padded);
  if (!reopened || qv::encode_record(*reopened) != once) std::abort();
  return 0;
}
