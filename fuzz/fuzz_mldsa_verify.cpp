// ML-DSA-65 verification over arbitrary signatures and public keys: the
// decoders (hint encoding above all) must refuse or accept without reading
// outside their buffers, and nothing the fuzzer builds may verify.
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

  // The raw input as a signature of any length.
  if (dsa::verify(pk, {}, {}, in)) std::abort();

  // A full-length signature whose tail comes from the input, so that short
  // inputs already reach the hint section and the last z coefficients.
  std::array<std::uint8_t, dsa::kSignatureBytes> sig{};
  const std::size_t n = std::min(size, sig.size());
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), sig.end() - n);
  if (dsa::verify(pk, in.subspan(n), {}, sig)) std::abort();

  // The input as the tail of a public key, under that signature.
  std::array<std::uint8_t, dsa::kPublicKeyBytes> key = pk;
  const std::size_t k = std::min(size, key.size());
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k), key.end() - k);
  (void)dsa::verify(key, {}, {}, sig);
  return 0;
}
