// The binary record codec shared by the protocol core and the account client.
//
// A record's bytes are its fields in declared order, without names, tags or
// lengths of its own. Unsigned integers (but 8-bit ones) are LEB128 varints;
// booleans and option tags one byte 0/1; enumerations a 32-bit varint index;
// fixed arrays raw; byte strings, texts and lists a 64-bit varint count and
// the items; maps and sets a count and the entries in ascending key order.
//
// A record type T takes part by providing
//   void encode(qv::Writer&) const;
//   static qv::Decoded<T> decode(qv::Reader&);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace qv {

enum class DecodeFailure : std::uint8_t {
  Truncated,
  VarintOverflow,
  InvalidBool,
  InvalidUtf8,
  InvalidOptionTag,
  UnknownVariant,
  // Bytes that decode, but in a form that their writer never makes (an
  // order, an alphabet, a repetition).
  InvalidForm,
};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// Propagates a failure out of a function that returns std::expected:
//   QV_TRY(auto n, reader.u32());
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
#define QV_TRY_IMPL(tmp, lhs, expr)                                     \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
#define QV_TRY(lhs, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_, __LINE__), lhs, expr)
// The same for std::expected<void, E>.
#define QV_TRY_VOID(expr)                                                                   \
  do {                                                                                      \
    auto qv_try_void_ = (expr);                                                             \
    if (!qv_try_void_.has_value()) return std::unexpected(std::move(qv_try_void_).error()); \
  } while (false)

// Reading never reserves more than this many bytes ahead of the data.
inline constexpr std::size_t kMaxReserveBytes = 1u << 20;

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class Writer {
 public:
  void u8(std::uint8_t v) {
    if (used_ == buf_.size()) grow(1);
    buf_[used_++] = v;
  }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void length(std::size_t n) { varint(static_cast<std::uint64_t>(n)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void variant(std::uint32_t index) { varint(index); }
  // A fixed-size array: the bytes, no length.
  void raw(ByteView data) { append(data.data(), data.size()); }
  // A byte string: its length, then the bytes.
  void bytes(ByteView data) {
    length(data.size());
    raw(data);
  }
  void text(std::string_view s) {
    length(s.size());
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  template <class T, class F>
  void option(const std::optional<T>& value, F&& write) {
    if (value) {
      u8(1);
      write(*this, *value);
    } else {
      u8(0);
    }
  }
  template <class T>
  void option(const std::optional<T>& value) {
    option(value, [](Writer& w, const T& v) { v.encode(w); });
  }
  template <class Seq, class F>
  void list(const Seq& items, F&& write) {
    length(items.size());
    for (const auto& item : items) write(*this, item);
  }
  template <class T>
  void list(const std::vector<T>& items) {
    list(items, [](Writer& w, const T& v) { v.encode(w); });
  }
  // Maps and sets: std::map and std::set already iterate in ascending order.
  template <class K, class V, class C, class FK, class FV>
  void map(const std::map<K, V, C>& entries, FK&& write_key, FV&& write_value) {
    length(entries.size());
    for (const auto& [k, v] : entries) {
      write_key(*this, k);
      write_value(*this, v);
    }
  }
  template <class K, class C, class F>
  void set(const std::set<K, C>& items, F&& write) {
    list(items, std::forward<F>(write));
  }

  void varint(std::uint64_t v);

  // Room for at least this many more bytes without moving the buffer.
  void reserve(std::size_t more) {
    if (more > buf_.size() - used_) grow(more);
  }
  std::size_t size() const noexcept { return used_; }
  // The encoding of a public record.
  Bytes take_public() {
    return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
  }
  // The encoding of a record that holds secrets; the buffer wipes itself.
  SecretBytes take_secret() {
    buf_.resize(used_);
    used_ = 0;
    return std::move(buf_);
  }

 private:
  void append(const std::uint8_t* data, std::size_t n) {
    if (n > buf_.size() - used_) grow(n);
    if (n != 0) std::memcpy(buf_.data() + used_, data, n);
    used_ += n;
  }
  // Moves the bytes into a block with room for `more` bytes after them. The
  // vector's own insert would copy (and fill) byte by byte, since its
  // allocator is not the standard one.
  void grow(std::size_t more);

  // The vector's size is the room; the first used_ bytes are written. The
  // old block is wiped when it is given back.
  SecretBytes buf_;
  std::size_t used_ = 0;
};

class Reader {
 public:
  explicit Reader(ByteView input) noexcept : in_(input) {}

  Decoded<std::uint8_t> u8();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::uint64_t> length() { return u64(); }
  Decoded<bool> boolean();
  // Reads an option tag: true when a value follows.
  Decoded<bool> option_tag();
  // Reads an enumeration index and checks it against the number of variants.
  Decoded<std::uint32_t> variant(std::uint32_t variant_count);
  // Fills a fixed-size array.
  Decoded<void> raw(std::span<std::uint8_t> out);
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> array() {
    std::array<std::uint8_t, N> out{};
    QV_TRY_VOID(raw(out));
    return out;
  }
  template <std::size_t N>
  Decoded<SecretArray<N>> secret_array() {
    SecretArray<N> out;
    QV_TRY_VOID(raw(out.span()));
    return out;
  }
  Decoded<Bytes> bytes();
  Decoded<SecretBytes> secret_bytes();
  Decoded<std::string> text();
  // A text that is plaintext: read straight into a wiping string.
  Decoded<SecretString> secret_text();

  template <class T, class F>
  Decoded<std::optional<T>> option(F&& read) {
    QV_TRY(const bool present, option_tag());
    // Built in place: g++ 12 takes the copy of an empty optional of a scalar
    // for a read of its uninitialised payload.
    Decoded<std::optional<T>> out(std::in_place);
    if (!present) return out;
    QV_TRY(T value, read(*this));
    out->emplace(std::move(value));
    return out;
  }
  template <class T>
  Decoded<std::optional<T>> option() {
    return option<T>([](Reader& r) { return T::decode(r); });
  }

  template <class T, class F>
  Decoded<std::vector<T>> list(F&& read) {
    QV_TRY(const std::uint64_t count, length());
    std::vector<T> out;
    out.reserve(reserve_hint(count, sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) {
      QV_TRY(T item, read(*this));
      out.push_back(std::move(item));
    }
    return out;
  }
  template <class T>
  Decoded<std::vector<T>> list() {
    return list<T>([](Reader& r) { return T::decode(r); });
  }

  // Entries may come in any order; a repeated key replaces the earlier value.
  template <class K, class V, class FK, class FV>
  Decoded<std::map<K, V>> map(FK&& read_key, FV&& read_value) {
    QV_TRY(const std::uint64_t count, length());
    std::map<K, V> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      QV_TRY(K key, read_key(*this));
      QV_TRY(V value, read_value(*this));
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }
  template <class K, class F>
  Decoded<std::set<K>> set(F&& read) {
    QV_TRY(const std::uint64_t count, length());
    std::set<K> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      QV_TRY(K item, read(*this));
      out.insert(std::move(item));
    }
    return out;
  }

  ByteView rest() const noexcept { return in_.subspan(pos_); }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

 private:
  Decoded<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max);
  // A checked UTF-8 text inside the input.
  Decoded<std::string_view> text_view();
  // How many items to reserve for a count read from the input: none when the
  // input cannot hold them, and never more than 1 MiB worth.
  std::size_t reserve_hint(std::uint64_t count, std::size_t item_size) const noexcept;

  ByteView in_;
  std::size_t pos_ = 0;
};

template <class T>
Bytes encode_record(const T& record) {
  Writer w;
  record.encode(w);
  return w.take_public();
}

template <class T>
SecretBytes encode_secret_record(const T& record) {
  Writer w;
  record.encode(w);
  return w.take_secret();
}

// Decodes one record from the front of the input; gives it and the unread rest.
template <class T>
Decoded<std::pair<T, ByteView>> take_record(ByteView input) {
  Reader r(input);
  QV_TRY(T value, T::decode(r));
  return std::pair<T, ByteView>(std::move(value), r.rest());
}

// The reader for records from outside: any failure is "encoding", and bytes
// left after the last field are "trailing bytes".
template <class T>
CoreResult<T> decode_record(ByteView input) {
  Reader r(input);
  auto value = T::decode(r);
  if (!value) return std::unexpected(CoreError::malformed("encoding"));
  if (r.remaining() != 0) return std::unexpected(CoreError::malformed("trailing bytes"));
  return std::move(*value);
}

}  // namespace qv
