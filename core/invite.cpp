/*
 * Turns invites and verify codes into short grouped base32 texts and reads them back from pasted
 * input. An invite is a fingerprint prefix and a nonce, which together hash to the directory entry
 * where a bundle is looked up; the fetched bundle is then held against the same prefix. A verify
 * code is signed by the device key over a fixed message. Parsing one checks only its form, so
 * check() and matches_cert() have to follow before it is relied on.
 */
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
constexpr std::size_t kTimeBytes = 8;

}  // namespace

std::string strip_code_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != kCodeGroupSeparator) out.push_back(c);
  }
  return out;
}

// Twelve characters with n = 5 give pieces of 5, 5 and 2; an empty text gives none. n must be at
// least 1, because the loop advances by it.
std::vector<std::string> chunk_text(std::string_view text, std::size_t n) {
  // Pieces are cut by bytes, which could split a multi-byte character, hence the ASCII
  // requirement.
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
  // Only ASCII letters are changed, independent of the locale; anything else is left for the
  // base32 decoder to judge.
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
  // With a link, only what follows the last '#' is kept; without one, the whole trimmed text is
  // taken as the code.
  if (const auto mark = kept.rfind(kLinkFragmentMark); mark != std::string_view::npos) {
    kept = kept.substr(mark + 1);
  }
  if (!kept.starts_with(kInviteTextPrefix)) {
    return std::unexpected(CoreError::malformed("invite code prefix"));
  }
  std::string_view code = kept.substr(kInviteTextPrefix.size());
  Invite invite;
  // The code comes before the first '@', so "qv2-abcde-fghij@box" splits into the code
  // "abcde-fghij" and the mailbox "box". An '@' with nothing after it is an error, not an invite
  // without a mailbox.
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
  // The two copies below read exactly 16 and then 8 bytes, so any total other than 24 has to be
  // refused first.
  if (bytes.size() != kInviteCodeBytes) {
    return std::unexpected(CoreError::malformed("invite code length"));
  }
  std::copy_n(bytes.begin(), kFingerprintPrefixBytes, invite.fingerprint_prefix.begin());
  std::copy_n(bytes.begin() + kFingerprintPrefixBytes, kInviteNonceBytes, invite.nonce.begin());
  return invite;
}

// The mailbox does not enter the hash: an invite rebuilt from a verify code, which has none, leads
// to the same entry.
Hash32 Invite::directory_key() const {
  return hash_parts({ascii(labels::kDirectory), fingerprint_prefix, nonce});
}

Key32 dir_write_key(const Identity& identity, const Hash32& directory_key) {
  return hkdf32(identity.inbox_seed.view(), directory_key, ascii(labels::kDirectoryWrite));
}

CoreResult<PrekeyBundle> check_bundle_for_invite(const Invite& invite, ByteView bundle_bytes) {
  QV_TRY(PrekeyBundle bundle, PrekeyBundle::from_bytes(bundle_bytes));
  // verify() covers the bundle's own signatures; the comparison after it ties the bundle to the
  // invited account. Both are needed, and only the first 16 fingerprint bytes are compared.
  QV_TRY_VOID(bundle.verify());
  const Fingerprint fp = fingerprint(bundle.cert.identity);
  if (!std::equal(invite.fingerprint_prefix.begin(), invite.fingerprint_prefix.end(), fp.begin())) {
    return std::unexpected(CoreError::identity_mismatch());
  }
  return bundle;
}

VerifyCode VerifyCode::create(const Identity& identity, const InviteNonce& nonce,
                              std::uint64_t now) {
  VerifyCode code;
  // The qv:: is needed because the member named fingerprint hides the function here.
  code.fingerprint = qv::fingerprint(identity.cert.identity);
  const ExpandedSigningKey key = ed25519_expand_seed(identity.device_keys.ed25519_seed.view());
  code.device_key = key.public_key;
  code.device_id = identity.cert.device_id;
  code.nonce = nonce;
  code.ts = now;
  // message() reads the fingerprint, nonce, device id and time from the fields, so they have to be
  // set before this call.
  const Ed25519Signature sig = ed25519_sign(key, code.message());
  code.sig.assign(sig.begin(), sig.end());
  return code;  // the expanded key wipes itself here
}

Bytes VerifyCode::message() const {
  Bytes m;
  m.reserve(kVerifyMessageBytes);
  m.insert(m.end(), labels::kVerify.begin(), labels::kVerify.end());
  m.insert(m.end(), fingerprint.begin(), fingerprint.end());
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), device_id.begin(), device_id.end());
  // The first pass shifts by 56 bits and the last by 0, so a time of 258 ends in the bytes 01 02.
  for (std::size_t i = 0; i < kTimeBytes; ++i) {
    m.push_back(static_cast<std::uint8_t>(ts >> (8 * (kTimeBytes - 1 - i))));
  }
  return m;
}

std::string VerifyCode::text() const {
  return std::string(kVerifyCodeTextPrefix) + encode_code(encode_record(*this));
}

CoreResult<VerifyCode> VerifyCode::parse(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  if (!text.starts_with(kVerifyCodeTextPrefix)) {
    return std::unexpected(CoreError::malformed("verify code prefix"));
  }
  QV_TRY(const Bytes bytes, decode_code(text.substr(kVerifyCodeTextPrefix.size())));
  return decode_record<VerifyCode>(bytes);
}

CoreResult<void> VerifyCode::check(std::uint64_t now) const {
  // The smaller time is subtracted from the larger because unsigned subtraction would wrap. For ts
  // = 1000, a now of 940 or 1060 is 60 away and passes, while 939 or 1061 does not.
  const std::uint64_t distance = now > ts ? now - ts : ts - now;
  if (distance > kVerifyCodeWindowSeconds) {
    return std::unexpected(CoreError::malformed("verify code expired"));
  }
  // decode() accepts a signature of any length, so the size is checked before verification. The
  // key comes from the code itself, so a pass shows who holds that key, not which account it
  // belongs to.
  if (!ed25519_point_is_valid(device_key) || sig.size() != kEd25519SignatureBytes ||
      !ed25519_verify_strict(device_key, message(), sig)) {
    return std::unexpected(CoreError::bad_signature());
  }
  return {};
}

// Ties the code to an account by requiring fingerprint, device id and signing key to agree. It
// does not verify the certificate's own signature.
bool VerifyCode::matches_cert(const DeviceCert& cert) const {
  return qv::fingerprint(cert.identity) == fingerprint && cert.device_id == device_id &&
         cert.device_signing.ed25519 == device_key;
}

Invite VerifyCode::invite() const {
  Invite out;
  std::copy_n(fingerprint.begin(), kFingerprintPrefixBytes, out.fingerprint_prefix.begin());
  out.nonce = nonce;
  return out;
}

void VerifyCode::encode(Writer& w) const {
  w.raw(fingerprint);
  w.raw(nonce);
  w.raw(device_id);
  w.raw(device_key);
  w.u64(ts);
  w.bytes(sig);
}

Decoded<VerifyCode> VerifyCode::decode(Reader& r) {
  VerifyCode c;
  QV_TRY(c.fingerprint, r.array<kFingerprintBytes>());
  QV_TRY(c.nonce, r.array<kInviteNonceBytes>());
  QV_TRY(c.device_id, r.array<kDeviceIdBytes>());
  QV_TRY(c.device_key, r.array<kEd25519PublicKeyBytes>());
  QV_TRY(c.ts, r.u64());
  QV_TRY(c.sig, r.bytes());
  return c;
}

}  // namespace qv
