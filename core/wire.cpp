/*
 * Encodes and decodes records: integers as groups of seven bits, lowest first, and byte strings
 * and texts behind a length. Reader moves one position through the input and checks what remains
 * before it reads, returning a DecodeFailure when the input does not fit. A failed read may
 * already have moved that position, so decoding cannot simply resume after it. Writer collects its
 * output in a buffer that is wiped whenever it is replaced.
 */
#include "core/wire.hpp"

#include <algorithm>
#include <cstring>

#include "core/stop.hpp"
#include "core/utf8.hpp"

namespace qv {

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  // Texts are mostly ASCII: sixteen bytes at a time while no byte has its
  // top bit set. A shorter rest is checked as the last sixteen bytes of the
  // text, which overlap bytes already checked: all ASCII there means all
  // ASCII from i on, and i always starts a sequence.
  constexpr std::uint64_t kTopBits = 0x8080808080808080u;
  constexpr std::size_t kChunk = 2 * sizeof(std::uint64_t);
  const auto ascii_chunk = [&s](std::size_t at) {
    std::uint64_t words[2];
    // memcpy allows the read at any alignment.
    std::memcpy(words, s.data() + at, sizeof words);
    return ((words[0] | words[1]) & kTopBits) == 0;
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (n - i >= kChunk) {
      if (ascii_chunk(i)) {
        i += kChunk;
        continue;
      }
    } else if (n >= kChunk && ascii_chunk(n - kChunk)) {
      return true;
    }
    // One character is decoded, then the chunk test is tried again. Texts under sixteen bytes are
    // read entirely this way.
    const Utf8Step step = decode_utf8_at(s, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

void Writer::varint(std::uint64_t v) {
  // 64 bits in groups of seven need at most ten bytes. 300 becomes AC 02, and 0 still writes one
  // byte.
  std::uint8_t tmp[10];
  std::size_t n = 0;
  do {
    auto byte = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v != 0) byte |= 0x80;
    tmp[n++] = byte;
  } while (v != 0);
  append(tmp, n);
}

void Writer::grow(std::size_t more) {
  constexpr std::size_t kFirstRoom = 256;
  const std::size_t needed = used_ + more;
  // An unsigned sum that wraps comes out smaller than used_.
  if (needed < used_) stop("record too large to encode");
  // buf_.size() is the room and used_ the part filled. With 256 bytes full and 10 more wanted, the
  // new room is 512; doubling keeps repeated small appends from copying each time.
  const std::size_t room = std::max({needed, 2 * buf_.size(), kFirstRoom});
  SecretBytes next(room);
  if (used_ != 0) std::memcpy(next.data(), buf_.data(), used_);
  // The old block is wiped as `next` gives it back.
  buf_.swap(next);
}

Decoded<std::uint64_t> Reader::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (unsigned i = 1;; ++i) {
    if (pos_ >= in_.size()) return std::unexpected(DecodeFailure::Truncated);
    const std::uint8_t byte = in_[pos_++];
    // The last allowed byte must end the number and hold only the bits still free. For u16 two
    // bytes carry 14 bits, leaving two, so last_max is 3 and FF FF 03 reads as 65535. This also
    // keeps the shift below 64.
    if (i == max_bytes && ((byte & 0x80) != 0 || byte > last_max)) {
      return std::unexpected(DecodeFailure::VarintOverflow);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    shift += 7;
  }
}

Decoded<std::uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return std::unexpected(DecodeFailure::Truncated);
  return in_[pos_++];
}

Decoded<std::uint16_t> Reader::u16() {
  QV_TRY(const std::uint64_t v, varint(3, 3));
  return static_cast<std::uint16_t>(v);
}

Decoded<std::uint32_t> Reader::u32() {
  QV_TRY(const std::uint64_t v, varint(5, 15));
  return static_cast<std::uint32_t>(v);
}

Decoded<std::uint64_t> Reader::u64() { return varint(10, 1); }

Decoded<bool> Reader::boolean() {
  QV_TRY(const std::uint8_t b, u8());
  if (b > 1) return std::unexpected(DecodeFailure::InvalidBool);
  return b == 1;
}

Decoded<bool> Reader::option_tag() {
  QV_TRY(const std::uint8_t b, u8());
  if (b > 1) return std::unexpected(DecodeFailure::InvalidOptionTag);
  return b == 1;
}

Decoded<std::uint32_t> Reader::variant(std::uint32_t variant_count) {
  QV_TRY(const std::uint32_t index, u32());
  if (index >= variant_count) return std::unexpected(DecodeFailure::UnknownVariant);
  return index;
}

Decoded<void> Reader::raw(std::span<std::uint8_t> out) {
  // Checked before copying, so a short input leaves both out and the position untouched.
  if (remaining() < out.size()) return std::unexpected(DecodeFailure::Truncated);
  std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return {};
}

std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t item_size) const noexcept {
  // Too large a count gives 0, not an error. Other counts are capped so that count times item_size
  // stays within kMaxReserveBytes; an item_size of 0 is treated as 1.
  if (count > remaining()) return 0;
  const std::uint64_t cap = kMaxReserveBytes / std::max<std::size_t>(item_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

Decoded<Bytes> Reader::bytes() {
  QV_TRY(const std::uint64_t n, length());
  // The length comes from the input, so it is compared as 64 bits before the cast and the
  // allocation.
  if (n > remaining()) return std::unexpected(DecodeFailure::Truncated);
  const auto first = in_.begin() + static_cast<std::ptrdiff_t>(pos_);
  Bytes out(first, first + static_cast<std::ptrdiff_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Decoded<SecretBytes> Reader::secret_bytes() {
  QV_TRY(const std::uint64_t n, length());
  if (n > remaining()) return std::unexpected(DecodeFailure::Truncated);
  const auto first = in_.begin() + static_cast<std::ptrdiff_t>(pos_);
  SecretBytes out(first, first + static_cast<std::ptrdiff_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Decoded<std::string_view> Reader::text_view() {
  QV_TRY(const std::uint64_t n, length());
  if (n > remaining()) return std::unexpected(DecodeFailure::Truncated);
  const auto view = in_.subspan(pos_, static_cast<std::size_t>(n));
  // The view points into the reader's input and lasts only as long as those bytes do; text and
  // secret_text copy it.
  if (!is_valid_utf8(view)) return std::unexpected(DecodeFailure::InvalidUtf8);
  pos_ += view.size();
  return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
}

Decoded<std::string> Reader::text() {
  QV_TRY(const std::string_view view, text_view());
  return std::string(view);
}

Decoded<SecretString> Reader::secret_text() {
  QV_TRY(const std::string_view view, text_view());
  // Built straight from the view, so no plain std::string holds the characters on the way.
  return SecretString(view);
}

}  // namespace qv
