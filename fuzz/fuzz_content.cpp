// Content records from arbitrary bytes: decoding never misbehaves, every
// accepted record re-encodes to the shortest form of the same fields, and the
// text helpers stay inside their input on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/content.hpp"
#include "core/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_fields(const qv::Content& a, const qv::Content& b) {
  return a.id == b.id && a.ts_ms == b.ts_ms && a.aux == b.aux && a.kind == b.kind &&
         a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = qv::trim_white_space(raw);
  check(trimmed.size() <= size);
  check(raw.find(trimmed) != std::string_view::npos);
  check(qv::sanitize_text(raw, qv::kProfileNameMaxChars).size() <= size);

  const auto content = qv::Content::from_bytes(qv::ByteView(data, size));
  if (!content) return 0;
  (void)content->text();
  if (const auto name = content->profile_name()) {
    check(!name->empty() && qv::is_valid_utf8(*name));
  }

  // Only varints can be written longer than needed, so the re-encoding is
  // never longer than the input and equals it when the lengths agree.
  const qv::SecretBytes encoded = content->to_bytes();
  check(encoded.size() <= size);
  if (encoded.size() == size) check(std::memcmp(encoded.data(), data, size) == 0);
  const auto again = qv::Content::from_bytes(qv::ByteView(encoded));
  check(again.has_value() && same_fields(*content, *again));
  return 0;
}
