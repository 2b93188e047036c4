// Temporary stand-in for the day-key module (replaced on merge): the mailbox
// id of a key and the signed fetch and acknowledgement requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/secret.hpp"

namespace qv {

inline constexpr std::size_t kInboxIdBytes = 32;
inline constexpr std::size_t kEd25519PublicBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

struct ExpandedSigningKey {
  SecretArray<32> scalar;
  SecretArray<32> prefix;
  std::array<std::uint8_t, kEd25519PublicBytes> public_key;
};

struct SignedRequest {
  std::array<std::uint8_t, kEd25519SignatureBytes> sig;
  std::array<std::uint8_t, kEd25519PublicBytes> public_key;
  std::uint64_t ts;
};

ExpandedSigningKey expand_seed(std::span<const std::uint8_t, 32> seed);
std::array<std::uint8_t, kInboxIdBytes> inbox_id(std::span<const std::uint8_t, 32> key);
Bytes fetch_request_message(std::span<const std::uint8_t, 32> public_key, std::uint64_t ts,
                            std::span<const std::uint64_t> ids);
SignedRequest sign_fetch_request(const ExpandedSigningKey& key, std::uint64_t ts,
                                 std::span<const std::uint64_t> ids);

}  // namespace qv
