/*
 * Renders a CoreError as text and compares two of them. The kind tag decides which payload counts:
 * the fixed text for Malformed, the owned string for Storage, the number for the prekey, version
 * and suite kinds. Both text forms switch on that tag, so a new kind needs a case in the name
 * table and in the display text, and one in the diagnostic form if it carries a payload.
 */
#include "core/error.hpp"

#include <cstdio>

namespace qv {
namespace {

const char* variant_name(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::Malformed: return "Malformed";
    case CoreErrorKind::BadSignature: return "BadSignature";
    case CoreErrorKind::DecryptFailed: return "DecryptFailed";
    case CoreErrorKind::WeakDh: return "WeakDh";
    case CoreErrorKind::TooManySkipped: return "TooManySkipped";
    case CoreErrorKind::CannotSendYet: return "CannotSendYet";
    case CoreErrorKind::UnknownPrekey: return "UnknownPrekey";
    case CoreErrorKind::UnsupportedVersion: return "UnsupportedVersion";
    case CoreErrorKind::UnsupportedSuite: return "UnsupportedSuite";
    case CoreErrorKind::Storage: return "Storage";
    case CoreErrorKind::IdentityMismatch: return "IdentityMismatch";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is missing above.
  return "?";
}

// A text as a double-quoted literal with the usual escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20" test;
    // the unsigned copy lets UTF-8 bytes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// For Storage the view points into this object's own string, so it must not outlive the error.
std::string_view CoreError::detail() const noexcept {
  if (kind_ == CoreErrorKind::Malformed) return fixed_;
  if (kind_ == CoreErrorKind::Storage) return storage_;
  return {};
}

std::string CoreError::message() const {
  switch (kind_) {
    case CoreErrorKind::Malformed: return "malformed input: " + std::string(fixed_);
    case CoreErrorKind::BadSignature: return "signature verification failed";
    case CoreErrorKind::DecryptFailed: return "decryption failed (tampered, replayed, or wrong key)";
    case CoreErrorKind::WeakDh: return "non-contributory Diffie-Hellman result";
    case CoreErrorKind::TooManySkipped: return "too many skipped messages";
    case CoreErrorKind::CannotSendYet:
      return "session cannot send yet (waiting for the peer's first message)";
    case CoreErrorKind::UnknownPrekey: return "unknown signed prekey id " + std::to_string(number_);
    case CoreErrorKind::UnsupportedVersion:
      return "unsupported protocol version " + std::to_string(number_);
    case CoreErrorKind::UnsupportedSuite: {
      // The number comes from a 16-bit suite, so four digits and the terminator fit. Suite 16
      // prints as 0x0010 here but as 16 in debug().
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04x", number_);
      return std::string("unsupported cipher suite 0x") + buf;
    }
    case CoreErrorKind::Storage: return "storage error: " + storage_;
    case CoreErrorKind::IdentityMismatch:
      return "the bundle belongs to a different identity than the invite code names";
  }
  return {};
}

std::string CoreError::debug() const {
  std::string out = variant_name(kind_);
  switch (kind_) {
    case CoreErrorKind::Malformed: out += "(" + quoted(fixed_) + ")"; break;
    case CoreErrorKind::Storage: out += "(" + quoted(storage_) + ")"; break;
    case CoreErrorKind::UnknownPrekey:
    case CoreErrorKind::UnsupportedVersion:
    case CoreErrorKind::UnsupportedSuite: out += "(" + std::to_string(number_) + ")"; break;
    default: break;
  }
  return out;
}

// Compares the text itself, not its address. Kinds without a number keep 0, so one expression
// serves them all.
bool CoreError::operator==(const CoreError& other) const noexcept {
  return kind_ == other.kind_ && detail() == other.detail() && number_ == other.number_;
}

}  // namespace qv
