// Key derivation and sealing: HKDF-SHA-256, label expansion, and the two
// XChaCha20-Poly1305 sealed forms. The labels belong to the callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace qv {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

using Key32 = SecretArray<kKeyBytes>;
using KeyView = std::span<const std::uint8_t, kKeyBytes>;
using Hash32 = std::array<std::uint8_t, kHashBytes>;

struct KeyNonce {
  SecretArray<kKeyBytes> key;
  SecretArray<kAeadNonceBytes> nonce;
};

// HMAC-SHA-256 (RFC 2104) with a key of any length.
std::array<std::uint8_t, kHashBytes> hmac_sha256(ByteView key, ByteView message);

// HKDF-Expand (RFC 5869) of a pseudorandom key into out. Stops with
// "HKDF output length is valid" when out is longer than 255 blocks.
void hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);
// HKDF-Extract (RFC 5869).
Key32 hkdf_extract(ByteView salt, ByteView ikm);

// HKDF-SHA-256 with extract and expand, 32 bytes of output.
Key32 hkdf32(ByteView salt, ByteView ikm, ByteView info);
// HKDF-Expand(key, label, 32): the key itself is the pseudorandom key.
Key32 hkdf_expand_label(KeyView key, ByteView label);
// HKDF-Expand(key, label, 56), split into an AEAD key and nonce.
KeyNonce derive_key_nonce(KeyView key, ByteView label);

// ciphertext || tag under the key and nonce derived from key and label. The
// nonce is fixed by key and label: one plaintext per key and label, ever.
Bytes seal_with_label(KeyView key, ByteView label, ByteView plaintext, ByteView ad);
// The plaintext, or DecryptFailed on any failure (which one is not told).
CoreResult<SecretBytes> open_with_label(KeyView key, ByteView label, ByteView sealed, ByteView ad);

// nonce (24 random bytes) || ciphertext || tag, under the key itself.
Bytes seal_random_nonce(KeyView key, ByteView plaintext, ByteView ad);
// Input shorter than a nonce is DecryptFailed without any decryption.
CoreResult<SecretBytes> open_random_nonce(KeyView key, ByteView sealed, ByteView ad);

// The raw AEAD beneath both forms (ciphertext || tag).
Bytes xchacha_seal(KeyView key, std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                   ByteView plaintext, ByteView ad);
CoreResult<SecretBytes> xchacha_open(KeyView key,
                                     std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                     ByteView sealed, ByteView ad);

// SHA-256 over the parts as one concatenated string.
Hash32 hash_parts(std::initializer_list<ByteView> parts);
Hash32 sha256(ByteView data);

// The bytes of an ASCII label or text, without a terminator.
inline ByteView ascii(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace qv
