// ML-KEM-768 key pairs held as seed and public key (interface placeholder
// until the prekey store lands).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {

inline constexpr std::size_t kKemSeedBytes = 64;
inline constexpr std::size_t kKemPublicKeyBytes = 1184;
inline constexpr std::size_t kKemCiphertextBytes = 1088;

struct KemKeyPair {
  SecretBytes seed;
  Bytes public_key;

  void encode(Writer& w) const;
  static Decoded<KemKeyPair> decode(Reader& r);
};

struct KemEncapsulation {
  Bytes ciphertext;
  Key32 shared_secret;
};

KemKeyPair kem_generate();
CoreResult<KemEncapsulation> kem_encapsulate(ByteView public_key);
CoreResult<Key32> kem_decapsulate(const KemKeyPair& pair, ByteView ciphertext);

}  // namespace qv
