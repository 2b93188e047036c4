// What a mailbox server sends back: the fetch reply reader, the strict
// base64 decoder and the excerpt of an error reply. A text that decodes must
// be exactly the encoding of what it decodes to (no second spelling of the
// same bytes gets through), a reply read in two pieces, cut anywhere, reads
// exactly as the whole, and an excerpt is valid UTF-8 whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.hpp"
#include "net/base64.hpp"
#include "net/fetch_reply.hpp"
#include "net/mailbox_wire.hpp"
#include "net/server_text.hpp"

namespace {

struct Reading {
  std::vector<std::string> items;
  bool complete = false;
  std::string error;
};

Reading read(std::string_view first, std::string_view second) {
  constexpr std::size_t kBlobLimit = 256;
  Reading out;
  qv::net::FetchReplyReader reader(kBlobLimit, [&](qv::net::ReplyItem item) {
    out.items.push_back(std::to_string(item.id) +
                        (item.blob ? ":" + *item.blob : "!" + item.blob.error()));
  });
  out.complete = reader.feed(first) && reader.feed(second) && reader.finish();
  out.error = reader.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (!qv::is_valid_utf8(qv::net::server_text_excerpt(text))) std::abort();

  if (const auto decoded = qv::net::base64_decode(text)) {
    if (qv::net::base64_encode(*decoded) != text) std::abort();
  }

  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const Reading whole = read(text, {});
  const Reading pieces = read(text.substr(0, cut), text.substr(cut));
  if (whole.items != pieces.items || whole.complete != pieces.complete ||
      whole.error != pieces.error) {
    std::abort();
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
