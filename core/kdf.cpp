/*
 * Builds HKDF on libsodium's HMAC-SHA-256 and uses it to key XChaCha20-Poly1305. The labelled pair
 * derives both key and nonce from a key and a label, then hands them to the raw seal and open; the
 * random-nonce pair uses the caller's key directly and carries the nonce in front of the
 * ciphertext. An overlong HKDF request or a failed encryption goes to stop(), while input that
 * does not open comes back as a DecryptFailed error. Nothing is kept between calls, and sealing
 * and opening must be given the same key, label and ad.
 */
#include "core/kdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

constexpr std::size_t kHmacBytes = crypto_auth_hmacsha256_BYTES;
// RFC 5869 section 2.3: L <= 255 * HashLen.
constexpr std::size_t kHkdfMaxBlocks = 255;
constexpr std::size_t kDerivedBytes = kKeyBytes + kAeadNonceBytes;

// libsodium takes keys, nonces and digests as bare pointers without lengths, so a size that
// differed from the header's constants would make it read or write past a buffer.
static_assert(kHmacBytes == kHashBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kAeadNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagBytes);
static_assert(crypto_hash_sha256_BYTES == kHashBytes);

constexpr std::string_view kHkdfLengthStop = "HKDF output length is valid";
constexpr std::string_view kSealStop = "XChaCha20-Poly1305 encryption cannot fail for in-memory buffers";

// An HMAC state keyed with secret material; its memory is wiped when done.
class Hmac {
 public:
  explicit Hmac(ByteView key) noexcept {
    // The key pointer is declared non-null even for an empty key (an empty salt).
    static constexpr std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNoKey : key.data(), key.size());
  }
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }
  // A copy would be a second keyed state in memory, so each state stays with the one object that
  // wipes it.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView data) noexcept {
    crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
  }
  void finish(std::span<std::uint8_t, kHmacBytes> out) noexcept {
    crypto_auth_hmacsha256_final(&state_, out.data());
  }

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace

std::array<std::uint8_t, kHashBytes> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, kHmacBytes> out{};
  Hmac mac(key);
  mac.update(message);
  mac.finish(out);
  return out;
}

// RFC 5869 section 2.3: T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
void hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  // Rounds up: 56 bytes give (56 + 31) / 32 = 2 blocks, and an empty out gives 0, so the loop
  // never runs.
  const std::size_t blocks = (out.size() + kHmacBytes - 1) / kHmacBytes;
  // The block counter is a single byte. 255 blocks are 8160 bytes; a request for 8161 would need
  // block 256, whose counter would wrap to 0.
  if (blocks > kHkdfMaxBlocks) stop(kHkdfLengthStop);
  SecretArray<kHmacBytes> block;
  std::size_t written = 0;
  for (std::size_t i = 1; i <= blocks; ++i) {
    Hmac mac(prk);
    // block still holds T(i-1) here and is overwritten by finish() below, so it has to be absorbed
    // first.
    if (i > 1) mac.update(block.view());
    mac.update(info);
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    mac.update(ByteView(&counter, 1));
    mac.finish(block.span());
    // The last block may be cut short: for 56 bytes the rounds take 32 and then 24.
    const std::size_t take = std::min(kHmacBytes, out.size() - written);
    std::copy_n(block.data(), take, out.data() + written);
    written += take;
  }
}

// RFC 5869 section 2.2. An empty salt is the same HMAC key as HashLen zeros.
Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  Key32 prk;
  // The salt is the HMAC key and the keying material is the message; swapping them gives a
  // different prk.
  Hmac mac(salt);
  mac.update(ikm);
  mac.finish(prk.span());
  return prk;
}

Key32 hkdf32(ByteView salt, ByteView ikm, ByteView info) {
  const Key32 prk = hkdf_extract(salt, ikm);
  Key32 out;
  hkdf_expand(prk.view(), info, out.span());
  return out;
}

Key32 hkdf_expand_label(KeyView key, ByteView label) {
  Key32 out;
  // 32 bytes are exactly one block, so the result is HMAC(key, label || 0x01).
  hkdf_expand(key, label, out.span());
  return out;
}

KeyNonce derive_key_nonce(KeyView key, ByteView label) {
  SecretArray<kDerivedBytes> okm;
  // Takes two blocks. The first 32 bytes equal hkdf_expand_label() for the same key and label, so
  // a label shared by both functions would yield the same key twice.
  hkdf_expand(key, label, okm.span());
  KeyNonce kn{
      Key32(okm.view().first<kKeyBytes>()),
      SecretArray<kAeadNonceBytes>(okm.view().subspan<kKeyBytes, kAeadNonceBytes>()),
  };
  okm.wipe();
  return kn;
}

Bytes xchacha_seal(KeyView key, std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                   ByteView plaintext, ByteView ad) {
  // The ciphertext is as long as the plaintext and the tag follows it: 100 bytes seal to 116.
  Bytes out(plaintext.size() + kAeadTagBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(), ad.data(), ad.size(), nullptr,
      nonce.data(), key.data());
  if (rc != 0 || written != out.size()) stop(kSealStop);
  return out;
}

CoreResult<SecretBytes> xchacha_open(KeyView key,
                                     std::span<const std::uint8_t, kAeadNonceBytes> nonce,
                                     ByteView sealed, ByteView ad) {
  // Keeps the unsigned subtraction below from wrapping. Exactly 16 bytes pass: that is a sealed
  // empty plaintext.
  if (sealed.size() < kAeadTagBytes) return std::unexpected(CoreError::decrypt_failed());
  SecretBytes out(sealed.size() - kAeadTagBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, sealed.data(), sealed.size(), ad.data(), ad.size(),
      nonce.data(), key.data());
  // A wrong key, nonce or ad and altered bytes all fail the tag check and give the same error as
  // short input.
  if (rc != 0 || written != out.size()) return std::unexpected(CoreError::decrypt_failed());
  return out;
}

Bytes seal_with_label(KeyView key, ByteView label, ByteView plaintext, ByteView ad) {
  // The derived key and nonce wipe themselves on every way out, a stop included.
  const KeyNonce kn = derive_key_nonce(key, label);
  return xchacha_seal(kn.key.view(), kn.nonce.view(), plaintext, ad);
}

CoreResult<SecretBytes> open_with_label(KeyView key, ByteView label, ByteView sealed,
                                        ByteView ad) {
  // The nonce is not part of sealed; it is derived again, so another label gives another key and
  // nonce and the tag check fails.
  const KeyNonce kn = derive_key_nonce(key, label);
  return xchacha_open(kn.key.view(), kn.nonce.view(), sealed, ad);
}

Bytes seal_random_nonce(KeyView key, ByteView plaintext, ByteView ad) {
  Bytes out(kAeadNonceBytes + plaintext.size() + kAeadTagBytes);
  // A view of the first 24 bytes of out: the nonce is written in place and must be filled before
  // the encryption reads it.
  const std::span<std::uint8_t, kAeadNonceBytes> nonce(out.data(), kAeadNonceBytes);
  fill_random(nonce);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kAeadNonceBytes, &written, plaintext.data(), plaintext.size(), ad.data(),
      ad.size(), nullptr, nonce.data(), key.data());
  if (rc != 0 || written != out.size() - kAeadNonceBytes) stop(kSealStop);
  return out;
}

CoreResult<SecretBytes> open_random_nonce(KeyView key, ByteView sealed, ByteView ad) {
  // Too short to hold a nonce: nothing to try.
  if (sealed.size() < kAeadNonceBytes) return std::unexpected(CoreError::decrypt_failed());
  // 24 to 39 bytes get this far, but leave fewer than 16 for the tag, which xchacha_open()
  // rejects.
  return xchacha_open(key, sealed.first<kAeadNonceBytes>(), sealed.subspan(kAeadNonceBytes), ad);
}

Hash32 hash_parts(std::initializer_list<ByteView> parts) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // No lengths or separators go in: {"ab", "c"} and {"a", "bc"} hash alike, so callers must make
  // the boundaries unambiguous themselves.
  for (const ByteView part : parts) crypto_hash_sha256_update(&state, part.data(), part.size());
  Hash32 out{};
  crypto_hash_sha256_final(&state, out.data());
  // The parts may be secret; so is the state that absorbed them.
  sodium_memzero(&state, sizeof state);
  return out;
}

Hash32 sha256(ByteView data) { return hash_parts({data}); }

}  // namespace qv
