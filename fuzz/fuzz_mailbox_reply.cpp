// What a mailbox server sends back: the fetch reply reader and the strict
// base64 decoder. A text that decodes must be exactly the encoding of what it
// decodes to (no second spelling of the same bytes gets through).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/base64.hpp"
#include "net/mailbox_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = qv::net::base64_decode(text)) {
    if (qv::net::base64_encode(*decoded) != text) std::abort();
  }

  if (auto items = qv::net::parse_items(text)) {
    for (const auto& item : *items) {
      if (const auto blob = qv::net::base64_decode(item.blob)) {
        if (qv::net::base64_encode(*blob) != item.blob) std::abort();
      }
    }
    (void)qv::net::decode_blobs(std::move(*items));
  }
  return 0;
}
