// Verify codes as typed or scanned: parsing and checking never crash, and a
// parsed code formats to a text that parses to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = qv::VerifyCode::parse(text);
  if (!code) {
    // Reach the record decoder and the check directly as well.
    code = qv::decode_record<qv::VerifyCode>(qv::ByteView(data, size));
    if (!code) return 0;
  }
  (void)code->check(code->ts);
  (void)code->invite();
  const auto again = qv::VerifyCode::parse(code->text());
  if (!again || qv::encode_record(*again) != qv::encode_record(*code)) std::abort();
  return 0;
}
