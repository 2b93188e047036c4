// Invite texts as pasted: parsing never crashes, and a parsed invite formats
// to a text that parses to the same invite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base32.hpp"
#include "core/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto invite = qv::Invite::parse(text)) {
    const auto again = qv::Invite::parse(invite->link());
    if (!again || again->fingerprint_prefix != invite->fingerprint_prefix ||
        again->nonce != invite->nonce || again->mailbox != invite->mailbox) {
      std::abort();
    }
  }
  if (auto bytes = qv::decode_code(text)) {
    const auto back = qv::decode_code(qv::encode_code(*bytes));
    if (!back || *back != *bytes) std::abort();
  }
  if (auto raw = qv::base32_decode(text)) {
    if (qv::base32_encode(*raw) != text) std::abort();  // strict: one text per byte string
  }
  return 0;
}
