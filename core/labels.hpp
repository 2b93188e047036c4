// Every fixed label and context of the protocol core, in one place. Each is
// fed first, without terminator or length, into its hash, key derivation or
// signature; all installations must use the same bytes, so a label's text
// and length never change once released.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::labels {

// Double ratchet.
inline constexpr std::string_view kRatchetRoot = "Quorvantis-v2-root";
inline constexpr std::size_t kRatchetRootBytes = 18;
inline constexpr std::string_view kChainMessage = "Quorvantis-v2-chain-msg";
inline constexpr std::size_t kChainMessageBytes = 23;
inline constexpr std::string_view kChainNext = "Quorvantis-v2-chain-next";
inline constexpr std::size_t kChainNextBytes = 24;
inline constexpr std::string_view kHeaderKeyA = "Quorvantis-v2-header-key1";
inline constexpr std::size_t kHeaderKeyABytes = 25;
inline constexpr std::string_view kHeaderKeyB = "Quorvantis-v2-header-key2";
inline constexpr std::size_t kHeaderKeyBBytes = 25;
inline constexpr std::string_view kMessage = "Quorvantis-v2-msg";
inline constexpr std::size_t kMessageBytes = 17;
inline constexpr std::string_view kConfirm = "Quorvantis-v2-confirm";
inline constexpr std::size_t kConfirmBytes = 21;

// First-contact key agreement.
inline constexpr std::string_view kTranscript = "Quorvantis-v2-first";
inline constexpr std::size_t kTranscriptBytes = 19;
inline constexpr std::string_view kSessionKey = "Quorvantis-v2-first-sk";
inline constexpr std::size_t kSessionKeyBytes = 22;
inline constexpr std::string_view kFirstSeal = "Quorvantis-v2-first-seal";
inline constexpr std::size_t kFirstSealBytes = 24;
inline constexpr std::string_view kReplay = "Quorvantis-v2-replay-tag";
inline constexpr std::size_t kReplayBytes = 24;

// Invites and verify codes.
inline constexpr std::string_view kDirectory = "Quorvantis-v2-dir";
inline constexpr std::size_t kDirectoryBytes = 17;
inline constexpr std::string_view kDirectoryWrite = "Quorvantis-v2-dir-write";
inline constexpr std::size_t kDirectoryWriteBytes = 23;
inline constexpr std::string_view kVerify = "Quorvantis-v2-verifying";
inline constexpr std::size_t kVerifyBytes = 23;
// The address in front of an invite text: scheme, host, "/s" and "#".
inline constexpr std::string_view kInviteLinkPrefix = "https://qvnt.me/s#";
inline constexpr std::size_t kInviteLinkPrefixBytes = 18;

}  // namespace qv::labels
