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

// The account file: the info of the file-key derivation, and the label of
// the seal under that key. Backups move between installations, so these
// can never change without a new file version.
inline constexpr std::size_t kStoreLabelBytes = 19;
inline constexpr std::string_view kStoreLabel = "Quorvantis-v2-store";
static_assert(kStoreLabel.size() == kStoreLabelBytes);
inline constexpr std::size_t kStoreSealLabelBytes = 19;
inline constexpr std::string_view kStoreSealLabel = "Quorvantis-v2-fseal";
static_assert(kStoreSealLabel.size() == kStoreSealLabelBytes);

}  // namespace qv::net
