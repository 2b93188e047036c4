#include "core/invite.hpp"

#include <algorithm>
#include <utility>

#include "core/base32.hpp"
#include "core/labels.hpp"
#include "core/rng.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

constexpr char kLinkFragmentMark = '#';
constexpr char kMailboxMark = '@';
constexpr unsigned char kAsciiLimit = 0x80;

}  // namespace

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
