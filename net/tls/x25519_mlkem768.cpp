/*
 * Runs an ML-KEM-768 and an X25519 exchange side by side and joins their results by position in
 * one buffer. The client makes a HybridClientKey, sends its share and keeps the object, because
 * decapsulate needs the same two secrets later. The server finishes in one call and keeps nothing
 * between calls. On both sides the entry point that draws randomness passes it to one that takes
 * it as arguments. A failure in either half returns an error and no secret.
 */
#include "net/tls/x25519_mlkem768.hpp"

#include "core/rng.hpp"

namespace qv::net::tls {

namespace mlkem = pq::mlkem768;

namespace {

// RFC 7748 X25519; libsodium refuses an all-zero result, which only a
// low-order peer key can produce.
bool x25519(std::span<std::uint8_t, kX25519Bytes> out,
            std::span<const std::uint8_t, kX25519Bytes> secret,
            std::span<const std::uint8_t, kX25519Bytes> peer) noexcept {
  return crypto_scalarmult(out.data(), secret.data(), peer.data()) == 0;
}

}  // namespace

HybridClientKey HybridClientKey::generate() {
  SecretArray<mlkem::kSeedBytes> kem_seed;
  SecretArray<kX25519Bytes> x25519_secret;
  fill_random(kem_seed.span());
  fill_random(x25519_secret.span());
  return from_secrets(kem_seed, x25519_secret);
}

HybridClientKey HybridClientKey::from_secrets(const SecretArray<mlkem::kSeedBytes>& kem_seed,
                                              const SecretArray<kX25519Bytes>& x25519_secret) {
  HybridClientKey key;
  // The key holds its own copies, so the caller's arrays may go out of scope, as the locals of
  // generate do.
  key.kem_seed_ = kem_seed.copy();
  key.x25519_secret_ = x25519_secret.copy();
  // The share is filled in place: bytes 0 to 1183 take the encapsulation key and the last 32 of
  // the 1216 take the X25519 public key.
  const auto share = std::span(key.share_);
  mlkem::keygen(key.kem_seed_.view(), share.first<mlkem::kEncapsulationKeyBytes>());
  crypto_scalarmult_base(share.last<kX25519Bytes>().data(), key.x25519_secret_.data());
  return key;
}

std::expected<HybridSecret, HybridError> HybridClientKey::decapsulate(
    std::span<const std::uint8_t> server_share) const {
  // The size must be checked before the share is split, because taking a subspan past the end of a
  // span is undefined.
  if (server_share.size() != kServerShareBytes) return std::unexpected(HybridError::BadLength);
  const auto ciphertext = server_share.first(mlkem::kCiphertextBytes);
  const auto peer = server_share.subspan<mlkem::kCiphertextBytes, kX25519Bytes>();

  HybridSecret secret;
  const auto out = secret.span();
  if (!mlkem::decapsulate(kem_seed_.view(), ciphertext, out.first<mlkem::kSharedSecretBytes>())) {
    return std::unexpected(HybridError::BadLength);
  }
  // Fills bytes 32 to 63, after the ML-KEM half. On failure the half already written is dropped
  // with the local secret.
  if (!x25519(out.last<kX25519Bytes>(), x25519_secret_.view(), peer)) {
    return std::unexpected(HybridError::WeakX25519);
  }
  return secret;
}

std::expected<HybridEncapsulation, HybridError> hybrid_encapsulate(
    std::span<const std::uint8_t> client_share) {
  SecretArray<mlkem::kMessageBytes> m;
  SecretArray<kX25519Bytes> x25519_secret;
  fill_random(m.span());
  fill_random(x25519_secret.span());
  // Both values are new for each call, so two answers to the same client share differ.
  return hybrid_encapsulate_with(client_share, m, x25519_secret);
}

std::expected<HybridEncapsulation, HybridError> hybrid_encapsulate_with(
    std::span<const std::uint8_t> client_share, const SecretArray<mlkem::kMessageBytes>& m,
    const SecretArray<kX25519Bytes>& x25519_secret) {
  if (client_share.size() != kClientShareBytes) return std::unexpected(HybridError::BadLength);
  const auto ek = client_share.first(mlkem::kEncapsulationKeyBytes);
  const auto peer = client_share.subspan<mlkem::kEncapsulationKeyBytes, kX25519Bytes>();

  HybridEncapsulation result{};
  const auto share = std::span(result.share);
  const auto out = result.secret.span();
  // Fails only on an encapsulation key whose coefficients are not reduced
  // modulo q (FIPS 203 section 7.2).
  if (!mlkem::encapsulate(ek, m.view(), share.first<mlkem::kCiphertextBytes>(),
                          out.first<mlkem::kSharedSecretBytes>())) {
    return std::unexpected(HybridError::BadKemKey);
  }
  // The public key sent here and the agreement below must use the same secret, or the client would
  // compute a different X25519 output.
  crypto_scalarmult_base(share.last<kX25519Bytes>().data(), x25519_secret.data());
  if (!x25519(out.last<kX25519Bytes>(), x25519_secret.view(), peer)) {
    return std::unexpected(HybridError::WeakX25519);
  }
  return result;
}

}  // namespace qv::net::tls
