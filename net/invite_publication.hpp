// The account's directory entry: how often it is renewed and what each
// publication and each revocation carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.hpp"

namespace qv::net {

// A publication strictly older than this is renewed by the next invite request.
inline constexpr std::uint64_t kRepublicationAgeSeconds = 7 * kSecondsPerDay;  // 604800
// Bundles with one new one-time prekey each, beside one fallback bundle without.
inline constexpr std::size_t kOneTimeBundlesPerPublication = 20;
// The only item of a revoked entry's one-time list; it carries no bundle.
inline constexpr std::string_view kRevokedEntry = "revoked";

// Whether the age rule calls for a new publication at now. A clock set back
// before the last publication counts as age 0.
bool republication_due(std::uint64_t published_at, std::uint64_t now) noexcept;

}  // namespace qv::net
