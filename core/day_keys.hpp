// Mailbox addresses (placeholder interface).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace qv {

using InboxId = std::array<std::uint8_t, 32>;

CoreResult<std::array<std::uint8_t, 32>> blinded_public_key(
    std::span<const std::uint8_t, 32> key, std::uint64_t day);
InboxId inbox_id(std::span<const std::uint8_t, 32> key);

}  // namespace qv
