// Every label and signature context of the protocol core, in one place.
//
// A label is fixed ASCII, fed first into its hash, key derivation or signed
// message, with no terminator and no length. Labels begin with the product
// name, carry the protocol version and name their purpose. Installations that
// talk to each other (and the mailbox server, for the inbox and fetch labels)
// must agree on every byte, so each length is a named constant beside its text.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::labels {

// Hybrid signatures: the label that opens every signed message, and the two
// contexts that follow it (after their 16-bit big-endian length).
inline constexpr std::size_t kSignatureBytes = 18;
inline constexpr std::string_view kSignature = "Quorvantis-v2-sign";
inline constexpr std::size_t kDeviceCertContextBytes = 11;
inline constexpr std::string_view kDeviceCertContext = "device-cert";
inline constexpr std::size_t kBundleContextBytes = 13;
inline constexpr std::string_view kBundleContext = "prekey-bundle";

// Fingerprints and safety numbers.
inline constexpr std::size_t kFingerprintBytes = 16;
inline constexpr std::string_view kFingerprint = "Quorvantis-v2-fp";
inline constexpr std::size_t kSafetyFirstBytes = 20;
inline constexpr std::string_view kSafetyFirst = "Quorvantis-v2-safety";
inline constexpr std::size_t kSafetySecondBytes = 22;
inline constexpr std::string_view kSafetySecond = "Quorvantis-v2-safenum2";

// Invites and verify codes.
inline constexpr std::size_t kDirectoryBytes = 17;
inline constexpr std::string_view kDirectory = "Quorvantis-v2-dir";
inline constexpr std::size_t kDirectoryWriteBytes = 23;
inline constexpr std::string_view kDirectoryWrite = "Quorvantis-v2-pub-write";
inline constexpr std::size_t kVerifyBytes = 23;
inline constexpr std::string_view kVerify = "Quorvantis-v2-vcode-sig";
// Not a label but fixed in the same way: the address in front of an invite
// text in a link (scheme, the site's host, "/s" and the fragment mark "#").
inline constexpr std::size_t kInviteLinkPrefixBytes = 18;
inline constexpr std::string_view kInviteLinkPrefix = "https://qvnt.me/s#";

// Day keys and mailbox addresses.
inline constexpr std::size_t kBlindingBytes = 19;
inline constexpr std::string_view kBlinding = "Quorvantis-v2-blind";
inline constexpr std::size_t kBlindedPrefixBytes = 26;
inline constexpr std::string_view kBlindedPrefix = "Quorvantis-v2-prefix-blind";
inline constexpr std::size_t kInboxBytes = 19;
inline constexpr std::string_view kInbox = "Quorvantis-v2-inbox";
inline constexpr std::size_t kFetchBytes = 19;
inline constexpr std::string_view kFetch = "Quorvantis-v2-fetch";

// First-contact key agreement.
inline constexpr std::size_t kTranscriptBytes = 19;
inline constexpr std::string_view kTranscript = "Quorvantis-v2-hello";
inline constexpr std::size_t kSessionKeyBytes = 22;
inline constexpr std::string_view kSessionKey = "Quorvantis-v2-intro-sk";
inline constexpr std::size_t kIntroSealBytes = 24;
inline constexpr std::string_view kIntroSeal = "Quorvantis-v2-intro-seal";
inline constexpr std::size_t kReplayBytes = 24;
inline constexpr std::string_view kReplay = "Quorvantis-v2-replay-tag";

// Double ratchet.
inline constexpr std::size_t kRootBytes = 18;
inline constexpr std::string_view kRoot = "Quorvantis-v2-root";
inline constexpr std::size_t kChainMessageBytes = 23;
inline constexpr std::string_view kChainMessage = "Quorvantis-v2-chain-msg";
inline constexpr std::size_t kChainNextBytes = 24;
inline constexpr std::string_view kChainNext = "Quorvantis-v2-chain-next";
inline constexpr std::size_t kHeaderKeyABytes = 25;
inline constexpr std::string_view kHeaderKeyA = "Quorvantis-v2-hdrkey-init";
inline constexpr std::size_t kHeaderKeyBBytes = 25;
inline constexpr std::string_view kHeaderKeyB = "Quorvantis-v2-hdrkey-resp";
inline constexpr std::size_t kMessageBytes = 17;
inline constexpr std::string_view kMessage = "Quorvantis-v2-msg";
inline constexpr std::size_t kConfirmBytes = 21;
inline constexpr std::string_view kConfirm = "Quorvantis-v2-confirm";

static_assert(kSignature.size() == kSignatureBytes);
static_assert(kDeviceCertContext.size() == kDeviceCertContextBytes);
static_assert(kBundleContext.size() == kBundleContextBytes);
static_assert(kFingerprint.size() == kFingerprintBytes);
static_assert(kSafetyFirst.size() == kSafetyFirstBytes);
static_assert(kSafetySecond.size() == kSafetySecondBytes);
static_assert(kDirectory.size() == kDirectoryBytes);
static_assert(kDirectoryWrite.size() == kDirectoryWriteBytes);
static_assert(kVerify.size() == kVerifyBytes);
static_assert(kInviteLinkPrefix.size() == kInviteLinkPrefixBytes);
static_assert(kBlinding.size() == kBlindingBytes);
static_assert(kBlindedPrefix.size() == kBlindedPrefixBytes);
static_assert(kInbox.size() == kInboxBytes);
static_assert(kFetch.size() == kFetchBytes);
static_assert(kTranscript.size() == kTranscriptBytes);
static_assert(kSessionKey.size() == kSessionKeyBytes);
static_assert(kIntroSeal.size() == kIntroSealBytes);
static_assert(kReplay.size() == kReplayBytes);
static_assert(kRoot.size() == kRootBytes);
static_assert(kChainMessage.size() == kChainMessageBytes);
static_assert(kChainNext.size() == kChainNextBytes);
static_assert(kHeaderKeyA.size() == kHeaderKeyABytes);
static_assert(kHeaderKeyB.size() == kHeaderKeyBBytes);
static_assert(kMessage.size() == kMessageBytes);
static_assert(kConfirm.size() == kConfirmBytes);

}  // namespace qv::labels
