// Fingerprints of public signing keys and the two forms people compare: the
// short id and the safety number of a pair of accounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/secret.hpp"
#include "core/signing.hpp"

namespace qv {

inline constexpr std::size_t kFingerprintBytes = 32;
inline constexpr std::size_t kShortIdChars = 19;
inline constexpr std::size_t kSafetyNumberChars = 71;
inline constexpr std::size_t kSafetyGroupBytes = 5;
inline constexpr std::size_t kSafetyGroupCount = 12;

using Fingerprint = std::array<std::uint8_t, kFingerprintBytes>;

// SHA-256 of the fingerprint label, the Ed25519 key, the ML-DSA-65 key's
// length (16-bit big-endian) and that key.
Fingerprint fingerprint(const PublicSigningKey& key);

// The first 8 bytes of the fingerprint as four groups of four lower-case hex
// digits, separated by single spaces.
std::string short_fingerprint(const PublicSigningKey& key);

// Twelve groups of five decimal digits; the same for (a, b) and (b, a).
std::string safety_number(const PublicSigningKey& a, const PublicSigningKey& b);

// The bytes in pieces of n (the last one shorter), each as lower-case hex.
std::vector<std::string> hex_pieces(ByteView bytes, std::size_t n);
// The first count whole pieces of n bytes, each read as a big-endian number
// and written modulo 100000 as five digits with leading zeros.
std::vector<std::string> safety_groups(ByteView bytes, std::size_t n, std::size_t count);

}  // namespace qv
