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

#include "core/bundle.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/fingerprint.hpp"
#include "core/identity.hpp"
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
// A verify code is accepted this many seconds either side of its time.
inline constexpr std::uint64_t kVerifyCodeWindowSeconds = 60;
// The signed verify message: label, fingerprint, nonce, device id, time.
inline constexpr std::size_t kVerifyMessageBytes = 87;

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

// HKDF-SHA-256 of the directory key with the identity's inbox seed as salt:
// only the owner can publish to (or revoke) its directory entry.
Key32 dir_write_key(const Identity& identity, const Hash32& directory_key);

// Decodes and verifies a fetched bundle and checks that it belongs to the
// account the invite names: the bundle's own errors, or IdentityMismatch.
CoreResult<PrekeyBundle> check_bundle_for_invite(const Invite& invite, ByteView bundle_bytes);

// The in-person verify record; fields in encoded order.
struct VerifyCode {
  Fingerprint fingerprint{};  // of the showing account
  InviteNonce nonce{};        // of its current invite
  DeviceId device_id{};
  Ed25519PublicKey device_key{};  // the device's own Ed25519 signing key
  std::uint64_t ts = 0;           // seconds since 1970
  Bytes sig;                      // Ed25519 over the verify message

  static VerifyCode create(const Identity& identity, const InviteNonce& nonce, std::uint64_t now);
  // "qv2q-" and the code of the encoded record.
  std::string text() const;
  // Malformed "verify code prefix", "base32", "encoding" or "trailing bytes".
  static CoreResult<VerifyCode> parse(std::string_view input);
  // Malformed "verify code expired" outside the window (both ends
  // included), before any signature work; BadSignature otherwise.
  CoreResult<void> check(std::uint64_t now) const;
  // Whether the code was made by this certificate's account and device.
  bool matches_cert(const DeviceCert& cert) const;
  // The shown account's invite, without a mailbox.
  Invite invite() const;
  // verify label || fingerprint || nonce || device_id || ts (8, big-endian).
  Bytes message() const;

  void encode(Writer& w) const;
  static Decoded<VerifyCode> decode(Reader& r);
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
