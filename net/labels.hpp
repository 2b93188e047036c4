// Labels of the account client's own hashes. Every installation and the
// mailbox server must use the same bytes; tests/net/labels_test.cpp pins
// each length.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::net {

inline constexpr std::size_t kPowLabelBytes = 17;
inline constexpr std::string_view kPowLabel = "Quorvantis-v2-pow";
static_assert(kPowLabel.size() == kPowLabelBytes);

}  // namespace qv::net
