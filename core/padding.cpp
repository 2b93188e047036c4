#include "core/padding.hpp"

namespace qv {

std::size_t bucket_size(std::size_t length, std::size_t minimum) noexcept {
  for (const std::size_t bucket : kPadBuckets) {
    if (length < bucket && minimum <= bucket) return bucket;
  }
  if (length < kPadLargeBucket && minimum <= kPadLargeBucket) return kPadLargeBucket;
  // The smallest multiple of the large bucket that still leaves room for the marker.
  return (length / kPadLargeBucket + 1) * kPadLargeBucket;
}

std::optional<ByteView> unpad_bucket(ByteView padded) noexcept {
  std::size_t end = padded.size();
  while (end > 0 && padded[end - 1] == 0) --end;
  if (end == 0 || padded[end - 1] != kPadMarker) return std::nullopt;
  return padded.first(end - 1);
}

}  // namespace qv
