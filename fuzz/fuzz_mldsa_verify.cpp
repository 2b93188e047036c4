// ML-DSA-65 verification over arbitrary signatures and public keys: the
// decoders (hint encoding above all) must refuse or accept without reading
// outside their buffers, and nothing an attacker sends may verify.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/pq/ml_dsa.hpp"

namespace dsa = qv::pq::mldsa65;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto pk = [] {
    std::array<std::uint8_t, dsa::kSeedBytes> seed{};
    std::array<std::uint8_t, dsa::kPublicKeyBytes> out{};
    dsa::keygen(seed, out);
    return out;
  }();
  const std::span<const std::uint8_t> in(data, size);

  // The signature first, then the message; a short input is a short signature.
  const std::size_t sig_len = std::min(size, dsa::kSignatureBytes);
  if (dsa::verify(pk, in.subspan(sig_len), {}, in.first(sig_len))) std::abort();

  // The same bytes as a public key, under an all-zero signature.
  static const std::array<std::uint8_t, dsa::kSignatureBytes> zero_sig{};
  const std::size_t pk_len = std::min(size, dsa::kPublicKeyBytes);
  (void)dsa::verify(in.first(pk_len), in.subspan(pk_len), {}, zero_sig);
  return 0;
}
