// Byte containers. Everything that holds key material, seeds or plaintext
// lives in SecretBytes, SecretArray or SecretString, which overwrite their
// memory with zeros before giving it back: on destruction, on reallocation
// and after a move.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An allocator whose deallocate wipes the whole block first. A vector that
// grows hands its old block to deallocate, so no stale copy survives.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_copy(ByteView data) { return SecretBytes(data.begin(), data.end()); }

// A fixed-size secret. Copies are explicit (copy()); a move leaves zeros behind.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> data) noexcept {
    std::copy(data.begin(), data.end(), bytes_.begin());
  }
  ~SecretArray() { wipe(); }

  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;

  [[nodiscard]] SecretArray copy() const { return SecretArray(view()); }
  void wipe() noexcept { sodium_memzero(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> view() const noexcept {
    return std::span<const std::uint8_t, N>(bytes_);
  }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Constant-time equality; secrets are never compared with memcmp.
  bool operator==(const SecretArray& other) const noexcept {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A text that is plaintext: a name or a message. It reads like a string (it
// converts to std::string_view and compares with any text), and its
// characters are wiped wherever they were kept. They always live in a block
// of the wiping allocator, never inside the string object itself (libstdc++
// keeps up to 15 characters inline, where nothing would wipe them), so every
// block that ever held them is wiped when it is given back: on destruction,
// when the text grows, and after a move.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using size_type = std::size_t;
  using const_iterator = Storage::const_iterator;
  static constexpr size_type npos = std::string_view::npos;

  SecretString() noexcept = default;
  SecretString(std::string_view text) {  // NOLINT(google-explicit-constructor)
    keep_out_of_line(text.size());
    text_.append(text.data(), text.size());
  }
  SecretString(const char* text) { assign(text); }         // NOLINT(google-explicit-constructor)
  SecretString(const std::string& text) { assign(text); }  // NOLINT(google-explicit-constructor)
  // The plain string is wiped before it goes: its copy here is the only one.
  SecretString(std::string&& text) {  // NOLINT(google-explicit-constructor)
    assign(text);
    wipe_plain(text);
  }
  SecretString(const SecretString& other) { assign(other.view()); }
  // The block moves over; the source is left empty, with no block.
  SecretString(SecretString&& other) noexcept = default;
  ~SecretString() = default;

  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      // The old characters are wiped now; the emptied block goes to the
      // source, which gives it back (wiped again) in its own time.
      if (!text_.empty()) wipe();
      text_.swap(other.text_);
    }
    return *this;
  }
  SecretString& operator=(std::string_view text) { return assign(text); }
  SecretString& operator=(const char* text) { return assign(text); }
  SecretString& operator=(const std::string& text) { return assign(text); }
  SecretString& operator=(std::string&& text) {
    assign(text);
    wipe_plain(text);
    return *this;
  }

  SecretString& assign(std::string_view text) {
    if (overlaps(text)) return *this = SecretString(text);
    if (!text_.empty()) wipe();
    keep_out_of_line(text.size());
    text_.assign(text.data(), text.size());
    return *this;
  }
  SecretString& append(std::string_view text) {
    if (overlaps(text)) return append(SecretString(text));
    keep_out_of_line(text_.size() + text.size());
    text_.append(text.data(), text.size());
    return *this;
  }
  SecretString& operator+=(std::string_view text) { return append(text); }
  SecretString& operator+=(char c) { return append(std::string_view(&c, 1)); }
  void clear() noexcept { wipe(); }

  std::string_view view() const noexcept { return std::string_view(text_.data(), text_.size()); }
  operator std::string_view() const noexcept {
    return view();
  }  // NOLINT(google-explicit-constructor)
  // A plain copy, for the views that carry the text to the page.
  operator std::string() const {
    return std::string(view());
  }  // NOLINT(google-explicit-constructor)

  const char* data() const noexcept { return text_.data(); }
  const char* c_str() const noexcept { return text_.c_str(); }
  size_type size() const noexcept { return text_.size(); }
  size_type length() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  const_iterator begin() const noexcept { return text_.begin(); }
  const_iterator end() const noexcept { return text_.end(); }
  char operator[](size_type i) const noexcept { return text_[i]; }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  size_type find(std::string_view part, size_type pos = 0) const noexcept {
    return view().find(part, pos);
  }
  // A view into this text, not a copy.
  std::string_view substr(size_type pos = 0, size_type count = npos) const {
    return view().substr(pos, count);
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SecretString& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SecretString& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SecretString& a, const SecretString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SecretString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SecretString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SecretString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const SecretString& s) {
    return out << s.view();
  }
  // Test failure messages show it as the string it stands for, quoted, not
  // as a list of characters.
  friend void PrintTo(const SecretString& s, std::ostream* out) { *out << '"' << s.view() << '"'; }

 private:
  // Below this capacity libstdc++ keeps the characters inside the object.
  static constexpr size_type kOutOfLineCapacity = 16;

  // Whether the text lies in this string's own block (a view of itself).
  bool overlaps(std::string_view text) const noexcept {
    const std::less_equal<const char*> not_after;
    return !text.empty() && not_after(text_.data(), text.data()) &&
           not_after(text.data(), text_.data() + text_.capacity());
  }
  void keep_out_of_line(size_type needed = 0) {
    text_.reserve(std::max(needed, kOutOfLineCapacity));
  }
  void wipe() noexcept {
    sodium_memzero(text_.data(), text_.capacity());
    text_.clear();
  }
  static void wipe_plain(std::string& text) noexcept {
    sodium_memzero(text.data(), text.capacity());
    text.clear();
  }

  Storage text_;
};

// Constant-time comparison of two byte strings of public length.
inline bool equal_ct(ByteView a, ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qv
