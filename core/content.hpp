// The plaintext record of every ratchet message: a line of message text or
// the sender's display name, with an identifier and the sender's time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::size_t kContentIdBytes = 16;
// A display name keeps at most this many characters after cleaning.
inline constexpr std::size_t kProfileNameMaxChars = 64;
// Writing into memory cannot fail; an encoder that ever could stops with this.
inline constexpr std::string_view kSerializeContentStop = "serialize content";

// Any 16-bit value decodes; only these two are ever written, and a receiver
// ignores records of any other kind.
enum class ContentKind : std::uint16_t {
  Text = 1,
  ProfileName = 3,
};

struct Content {
  std::array<std::uint8_t, kContentIdBytes> id{};
  std::uint64_t ts_ms = 0;           // sender's clock, milliseconds since 1970
  std::optional<std::uint32_t> aux;  // never written; read and ignored
  ContentKind kind = ContentKind::Text;
  SecretBytes body;

  // A fresh record: random id, the current time, no aux.
  static Content new_text(std::string_view text);
  static Content new_profile_name(std::string_view name);

  // The body as text for a Text record holding valid UTF-8, exactly as sent.
  std::optional<std::string> text() const;
  // The cleaned display name of a ProfileName record; nothing when the body
  // is not UTF-8 or nothing is left after cleaning.
  std::optional<SecretString> profile_name() const;

  SecretBytes to_bytes() const;
  // Malformed "encoding" or "trailing bytes".
  static CoreResult<Content> from_bytes(ByteView bytes);

  void encode(Writer& w) const;
  static Decoded<Content> decode(Reader& r);
};

// Keeps the characters of valid UTF-8 text in order, dropping the control
// characters U+0000..U+001F and U+007F..U+009F, until limit characters (code
// points) are kept; the rest is not looked at.
SecretString sanitize_text(std::string_view text, std::size_t limit);

}  // namespace qv
