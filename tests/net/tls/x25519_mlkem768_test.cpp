/*
 * Tests the hybrid key exchange directly, without OpenSSL in between. One test fixes all the
 * secret inputs and rebuilds the shares and the secret from ML-KEM and X25519 on their own; the
 * others use fresh keys to check agreement, an altered ciphertext and malformed shares. In each
 * exchange the client's share goes into the encapsulation, and the share that comes out goes back
 * to the same client key.
 */
#include "net/tls/x25519_mlkem768.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv::net::tls {
namespace {

namespace mlkem = pq::mlkem768;

// Fills the array with counting bytes, modulo 256, so that inputs are repeatable and differ by
// their start: 200 over 32 bytes gives 200 to 231.
template <std::size_t N>
SecretArray<N> pattern(std::uint8_t start) {
  SecretArray<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every field puts the ML-KEM part first and the X25519 part second; a peer
// that orders them otherwise derives another secret, so the layout is
// checked against the two primitives computed on their own.
TEST(X25519MlKem768Test, SharesAndSecretPutMlKemBeforeX25519) {
  const auto seed = pattern<mlkem::kSeedBytes>(1);
  const auto client_x = pattern<kX25519Bytes>(100);
  const auto m = pattern<mlkem::kMessageBytes>(50);
  const auto server_x = pattern<kX25519Bytes>(200);

  std::array<std::uint8_t, mlkem::kEncapsulationKeyBytes> ek{};
  mlkem::keygen(seed.view(), ek);
  std::array<std::uint8_t, kX25519Bytes> client_pub{};
  std::array<std::uint8_t, kX25519Bytes> server_pub{};
  // The patterns can serve as private keys as they are, since X25519 clamps the scalar during the
  // multiplication.
  crypto_scalarmult_base(client_pub.data(), client_x.data());
  crypto_scalarmult_base(server_pub.data(), server_x.data());
  std::array<std::uint8_t, mlkem::kCiphertextBytes> ct{};
  std::array<std::uint8_t, mlkem::kSharedSecretBytes> kem_secret{};
  ASSERT_TRUE(mlkem::encapsulate(ek, m.view(), ct, kem_secret));
  std::array<std::uint8_t, kX25519Bytes> dh{};
  // Computed from the server's side; the client's private key with the server's public key gives
  // the same value. libsodium returns nonzero when the result is all zeros.
  ASSERT_EQ(crypto_scalarmult(dh.data(), server_x.data(), client_pub.data()), 0);

  const auto client = HybridClientKey::from_secrets(seed, client_x);
  EXPECT_EQ(std::vector(client.share().begin(), client.share().end()), concat(ek, client_pub));

  // Takes the ML-KEM message and the server's X25519 key as arguments instead of drawing them,
  // which is what makes the output comparable byte for byte.
  const auto sent = hybrid_encapsulate_with(client.share(), m, server_x);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::vector(sent->share.begin(), sent->share.end()), concat(ct, server_pub));
  EXPECT_EQ(std::vector(sent->secret.view().begin(), sent->secret.view().end()),
            concat(kem_secret, dh));

  // The bytes were checked on the sending side, so equality here shows that the client joins the
  // two secrets in the same order.
  const auto received = client.decapsulate(sent->share);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == sent->secret);
}

TEST(X25519MlKem768Test, FreshKeysAgreeAndDiffer) {
  const auto a = HybridClientKey::generate();
  const auto b = HybridClientKey::generate();
  EXPECT_NE(a.share(), b.share());
  const auto sent = hybrid_encapsulate(a.share());
  ASSERT_TRUE(sent);
  const auto received = a.decapsulate(sent->share);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == sent->secret);
}

// A changed ciphertext is not refused (ML-KEM rejects implicitly); it gives a
// different secret, which then fails the TLS handshake's Finished check.
TEST(X25519MlKem768Test, AlteredCiphertextGivesAnotherSecret) {
  const auto client = HybridClientKey::generate();
  auto sent = hybrid_encapsulate(client.share());
  ASSERT_TRUE(sent);
  // Byte 10 lies in the ML-KEM ciphertext at the front. The X25519 part is untouched, so the
  // difference must come from the ML-KEM half of the secret.
  sent->share[10] ^= 1;
  const auto received = client.decapsulate(sent->share);
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received == sent->secret);
}

// One malformed share: a valid one is cut or extended to the length, then spoiled, and must be
// refused with the expected error.
struct ShareCase {
  const char* name;
  std::size_t length;
  // Applied to a valid share of that side after resizing.
  void (*spoil)(std::vector<std::uint8_t>&);
  HybridError expected;
};

void keep(std::vector<std::uint8_t>&) {}
// Needs a share of at least kX25519Bytes, or the start of the range would lie before the buffer.
// The cases with a wrong length use keep instead.
void zero_x25519(std::vector<std::uint8_t>& share) {
  std::fill(share.end() - kX25519Bytes, share.end(), 0);
}
// Coefficients of 0xfff are not below q = 3329.
void unreduced_kem_key(std::vector<std::uint8_t>& share) { std::fill_n(share.begin(), 3, 0xff); }

TEST(X25519MlKem768Test, ServerRefusesBadClientShares) {
  const ShareCase cases[] = {
      {"empty", 0, keep, HybridError::BadLength},
      {"one short", kClientShareBytes - 1, keep, HybridError::BadLength},
      {"one long", kClientShareBytes + 1, keep, HybridError::BadLength},
      {"server-sized", kServerShareBytes, keep, HybridError::BadLength},
      {"unreduced ML-KEM key", kClientShareBytes, unreduced_kem_key, HybridError::BadKemKey},
      {"zero X25519 key", kClientShareBytes, zero_x25519, HybridError::WeakX25519},
  };
  const auto client = HybridClientKey::generate();
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> share(client.share().begin(), client.share().end());
    // Works on a copy, so each case starts from the valid share again. Shrinking cuts the X25519
    // end off first; growing appends zeros.
    share.resize(c.length);
    c.spoil(share);
    const auto result = hybrid_encapsulate(share);
    // Stops the test here if a share is accepted, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

// There is no case for a bad ciphertext of the right length: ML-KEM answers that with another
// secret and not with an error.
TEST(X25519MlKem768Test, ClientRefusesBadServerShares) {
  const ShareCase cases[] = {
      {"empty", 0, keep, HybridError::BadLength},
      {"one short", kServerShareBytes - 1, keep, HybridError::BadLength},
      {"one long", kServerShareBytes + 1, keep, HybridError::BadLength},
      {"client-sized", kClientShareBytes, keep, HybridError::BadLength},
      {"zero X25519 key", kServerShareBytes, zero_x25519, HybridError::WeakX25519},
  };
  // The same key must decapsulate below, since the valid share was made for it; otherwise the
  // cases would not start from a good exchange.
  const auto client = HybridClientKey::generate();
  const auto sent = hybrid_encapsulate(client.share());
  ASSERT_TRUE(sent);
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> share(sent->share.begin(), sent->share.end());
    share.resize(c.length);
    c.spoil(share);
    const auto result = client.decapsulate(share);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

}  // namespace
}  // namespace qv::net::tls
