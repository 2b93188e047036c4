// ML-KEM-768 on arbitrary keys and ciphertexts: no input may crash or read
// out of bounds, and the seed and expanded-key paths must always agree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/pq/ml_kem.hpp"

namespace kem = qv::pq::mlkem768;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  std::array<std::uint8_t, kem::kCiphertextBytes> ct{};
  std::array<std::uint8_t, kem::kSharedSecretBytes> ss{};
  const std::array<std::uint8_t, kem::kMessageBytes> m{};

  switch (data[0] % 3) {
    case 0: {
      // Any byte string as an encapsulation key.
      const auto r = kem::encapsulate(in, m, ct, ss);
      if (r.has_value() != kem::check_encapsulation_key(in)) std::abort();
      break;
    }
    case 1: {
      // Any split of the input into an expanded key and a ciphertext.
      const std::size_t cut = in.empty() ? 0 : (in[0] * 16u) % (in.size() + 1);
      (void)kem::decapsulate_expanded(in.first(cut), in.subspan(cut), ss);
      (void)kem::decapsulate(in.first(cut), in.subspan(cut), ss);
      break;
    }
    case 2: {
      // A seed from the input, a ciphertext from the rest: both paths agree,
      // and a fresh encapsulation round-trips.
      if (in.size() < kem::kSeedBytes) return 0;
      const auto seed = in.first<kem::kSeedBytes>();
      const auto rest = in.subspan(kem::kSeedBytes);
      std::array<std::uint8_t, kem::kEncapsulationKeyBytes> ek{};
      std::array<std::uint8_t, kem::kDecapsulationKeyBytes> dk{};
      kem::keygen_expanded(seed, ek, dk);
      std::array<std::uint8_t, kem::kSharedSecretBytes> ss2{};
      const auto a = kem::decapsulate(seed, rest, ss);
      const auto b = kem::decapsulate_expanded(dk, rest, ss2);
      if (a.has_value() != b.has_value() || ss != ss2) std::abort();
      if (!kem::encapsulate(ek, m, ct, ss).has_value()) std::abort();
      if (!kem::decapsulate(seed, ct, ss2).has_value() || ss != ss2) std::abort();
      break;
    }
  }
  return 0;
}
