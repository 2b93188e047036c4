#include "core/invite.hpp"

#include <algorithm>
#include <utility>

#include "core/base32.hpp"
#include "core/labels.hpp"
#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

constexpr char kLinkFragmentMark = '#';
constexpr char kMailboxMark = '@';
constexpr unsigned char kAsciiLimit = 0x80;

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One code point at the front of the text, with its length in bytes. A byte
// that does not start a well-formed sequence counts as a one-byte character
// that is not white space.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else if (b0 >= kAsciiLimit) {
    return {0xFFFD, 1};
  }
  if (len > 1) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    if (s.size() < len || !is_valid_utf8(std::span(p, len))) return {0xFFFD, 1};
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  return {cp, len};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  // Walk the whole text once, remembering where the first and last
  // characters that are not white space begin and end.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = next_code_point(text.substr(i));
    if (!is_white_space(cp)) {
      if (first == text.size()) first = i;
      last_end = i + len;
    }
    i += len;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = next_code_point(text.substr(i));
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string strip_code_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != kCodeGroupSeparator) out.push_back(c);
  }
  return out;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t n) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= kAsciiLimit; })) {
    stop("ascii");
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size(); i += n) pieces.emplace_back(text.substr(i, n));
  return pieces;
}

std::string encode_code(ByteView data) {
  std::string symbols = base32_encode(data);
  std::transform(symbols.begin(), symbols.end(), symbols.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string out;
  for (const auto& piece : chunk_text(symbols, kCodeGroupChars)) {
    if (!out.empty()) out.push_back(kCodeGroupSeparator);
    out += piece;
  }
  return out;
}

CoreResult<Bytes> decode_code(std::string_view text) {
  std::string symbols = strip_code_separators(text);
  std::transform(symbols.begin(), symbols.end(), symbols.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  auto bytes = base32_decode(symbols);
  if (!bytes) return std::unexpected(CoreError::malformed("base32"));
  return std::move(*bytes);
}

Invite Invite::create(const FingerprintPrefix& prefix, std::optional<std::string> mailbox) {
  Invite invite;
  invite.mailbox = std::move(mailbox);
  invite.fingerprint_prefix = prefix;
  fill_random(invite.nonce);
  return invite;
}

std::string Invite::text() const {
  Bytes code(fingerprint_prefix.begin(), fingerprint_prefix.end());
  code.insert(code.end(), nonce.begin(), nonce.end());
  std::string out(kInviteTextPrefix);
  out += encode_code(code);
  if (mailbox) {
    out.push_back(kMailboxMark);
    out += *mailbox;
  }
  return out;
}

std::string Invite::link() const { return std::string(labels::kInviteLinkPrefix) + text(); }

CoreResult<Invite> Invite::parse(std::string_view input) {
  std::string_view kept = trim_white_space(input);
  if (const auto mark = kept.rfind(kLinkFragmentMark); mark != std::string_view::npos) {
    kept = kept.substr(mark + 1);
  }
  if (!kept.starts_with(kInviteTextPrefix)) {
    return std::unexpected(CoreError::malformed("invite code prefix"));
  }
  std::string_view code = kept.substr(kInviteTextPrefix.size());
  Invite invite;
  if (const auto at = code.find(kMailboxMark); at != std::string_view::npos) {
    const std::string_view mailbox = code.substr(at + 1);
    if (mailbox.empty() || mailbox.size() > kMaxInviteMailboxBytes ||
        contains_white_space(mailbox)) {
      return std::unexpected(CoreError::malformed("invite mailbox"));
    }
    invite.mailbox = std::string(mailbox);
    code = code.substr(0, at);
  }
  QV_TRY(const Bytes bytes, decode_code(code));
  if (bytes.size() != kInviteCodeBytes) {
    return std::unexpected(CoreError::malformed("invite code length"));
  }
  std::copy_n(bytes.begin(), kFingerprintPrefixBytes, invite.fingerprint_prefix.begin());
  std::copy_n(bytes.begin() + kFingerprintPrefixBytes, kInviteNonceBytes, invite.nonce.begin());
  return invite;
}

Hash32 Invite::directory_key() const {
  return hash_parts({ascii(labels::kDirectory), fingerprint_prefix, nonce});
}

}  // namespace qv
