// Bucket padding: data, one marker byte 80, then zeros up to a size bucket,
// so that the server and the network see only a few distinct lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/secret.hpp"

namespace qv {

inline constexpr std::uint8_t kPadMarker = 0x80;
// The small buckets in order; there is deliberately no 8192 bucket.
inline constexpr std::size_t kPadBuckets[] = {256, 1024, 2048, 4096, 16384};
// The largest bucket, and the step of every size beyond it.
inline constexpr std::size_t kPadLargeBucket = 65536;

// The padded size of data of this length for a minimum of at most 65536.
// Always greater than length: the marker needs its byte.
std::size_t bucket_size(std::size_t length, std::size_t minimum) noexcept;

// The data, the marker and zeros: exactly bucket_size bytes, allocated once.
// Plaintext goes through pad_to_bucket<SecretBytes>.
template <class Buffer = Bytes>
Buffer pad_to_bucket(ByteView data, std::size_t minimum) {
  const std::size_t size = bucket_size(data.size(), minimum);
  Buffer out;
  out.reserve(size);
  out.assign(data.begin(), data.end());
  out.push_back(kPadMarker);
  out.resize(size, 0);
  return out;
}

// The data in front of the padding: drop the trailing zeros, then the one
// marker byte before them. Nothing when only zeros remain or the last
// non-zero byte is not the marker. Zeros in front of the marker are data.
// The result views into padded, which must outlive it.
std::optional<ByteView> unpad_bucket(ByteView padded) noexcept;

}  // namespace qv
