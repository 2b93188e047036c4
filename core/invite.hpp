// Invites and verify codes: the two short texts that people pass on to
// connect. An invite names an account by its fingerprint prefix and one
// directory entry by a nonce; a verify code is a short-lived signed statement
// of the showing device, pasted or scanned in person.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::string_view kInviteTextPrefix = "qv2-";
inline constexpr std::string_view kVerifyCodeTextPrefix = "qv2q-";
inline constexpr std::size_t kFingerprintPrefixBytes = 16;
inline constexpr std::size_t kInviteNonceBytes = 8;
inline constexpr std::size_t kInviteCodeBytes = kFingerprintPrefixBytes + kInviteNonceBytes;
inline constexpr std::size_t kMaxInviteMailboxBytes = 255;
inline constexpr std::size_t kCodeGroupChars = 5;
inline constexpr char kCodeGroupSeparator = '-';

using InviteNonce = std::array<std::uint8_t, kInviteNonceBytes>;
using FingerprintPrefix = std::array<std::uint8_t, kFingerprintPrefixBytes>;

// Held in memory only; the text is its one serialized form.
struct Invite {
  std::optional<std::string> mailbox;
  FingerprintPrefix fingerprint_prefix{};
  InviteNonce nonce{};

  // A fresh random nonce for the given prefix.
  static Invite create(const FingerprintPrefix& prefix, std::optional<std::string> mailbox);
  // "qv2-", the code, and "@" and the mailbox when there is one.
  std::string text() const;
  // The invite text behind the invite-link prefix.
  std::string link() const;
  // A link or a code as pasted: Malformed "invite code prefix", "invite
  // mailbox", "base32" or "invite code length".
  static CoreResult<Invite> parse(std::string_view input);
  // The directory entry that the inviter's bundles are published under.
  Hash32 directory_key() const;
};

// Lower-case base32 in groups of 5 joined by "-".
std::string encode_code(ByteView data);
// Separators dropped, upper-cased, strict base32: Malformed "base32".
CoreResult<Bytes> decode_code(std::string_view text);
std::string strip_code_separators(std::string_view text);
// Pieces of n characters, the last one possibly shorter. Stops with "ascii"
// on a text that is not ASCII.
std::vector<std::string> chunk_text(std::string_view text, std::size_t n);

}  // namespace qv
