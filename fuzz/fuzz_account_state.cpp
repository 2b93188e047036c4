// The account state's decoder over arbitrary bytes, as they would come out of
// a decrypted account file or backup. Whatever it accepts must encode to bytes
// that decode again and encode the same: a state the program saves must be a
// state it can open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/account_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = qv::net::decode_state(qv::ByteView(data, size));
  if (!state) return 0;
  const qv::SecretBytes once = qv::net::encode_state(*state);
  const auto again = qv::net::decode_state(once);
  if (!again) std::abort();
  const qv::SecretBytes twice = qv::net::encode_state(*again);
  if (!qv::equal_ct(once, twice)) std::abort();
  return 0;
}
