// CoreError: the closed error type of the protocol core. Its messages reach
// the user unchanged as the text of a failed command.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

enum class CoreErrorKind : std::uint8_t {
  Malformed = 0,
  BadSignature = 1,
  DecryptFailed = 2,
  WeakDh = 3,
  TooManySkipped = 4,
  CannotSendYet = 5,
  UnknownPrekey = 6,
  UnsupportedVersion = 7,
  UnsupportedSuite = 8,
  Storage = 9,
  IdentityMismatch = 10,
};

class CoreError {
 public:
  // Malformed carries a fixed word of the program; only string literals fit.
  template <std::size_t N>
  static CoreError malformed(const char (&detail)[N]) {
    return CoreError(CoreErrorKind::Malformed, std::string_view(detail, N - 1));
  }
  static CoreError bad_signature() { return CoreError(CoreErrorKind::BadSignature); }
  static CoreError decrypt_failed() { return CoreError(CoreErrorKind::DecryptFailed); }
  static CoreError weak_dh() { return CoreError(CoreErrorKind::WeakDh); }
  static CoreError too_many_skipped() { return CoreError(CoreErrorKind::TooManySkipped); }
  static CoreError cannot_send_yet() { return CoreError(CoreErrorKind::CannotSendYet); }
  static CoreError unknown_prekey(std::uint32_t id) {
    return CoreError(CoreErrorKind::UnknownPrekey, id);
  }
  static CoreError unsupported_version(std::uint8_t version) {
    return CoreError(CoreErrorKind::UnsupportedVersion, version);
  }
  static CoreError unsupported_suite(std::uint16_t suite) {
    return CoreError(CoreErrorKind::UnsupportedSuite, suite);
  }
  static CoreError storage(std::string text) { return CoreError(std::move(text)); }
  static CoreError identity_mismatch() { return CoreError(CoreErrorKind::IdentityMismatch); }

  CoreErrorKind kind() const noexcept { return kind_; }
  // The Malformed detail, or the Storage text; empty for the other variants.
  std::string_view detail() const noexcept;
  // The prekey id, version or suite of the numeric variants.
  std::uint32_t number() const noexcept { return number_; }

  // The display form: the whole text that a user sees.
  std::string message() const;
  // The diagnostic form: the variant name and its payload in parentheses.
  std::string debug() const;

  bool operator==(const CoreError& other) const noexcept;

 private:
  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}
  CoreError(CoreErrorKind kind, std::string_view fixed) : kind_(kind), fixed_(fixed) {}
  CoreError(CoreErrorKind kind, std::uint32_t number) : kind_(kind), number_(number) {}
  explicit CoreError(std::string storage)
      : kind_(CoreErrorKind::Storage), storage_(std::move(storage)) {}

  CoreErrorKind kind_;
  std::string_view fixed_;  // static text of a Malformed error
  std::uint32_t number_ = 0;
  std::string storage_;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace qv
