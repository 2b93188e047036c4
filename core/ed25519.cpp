#include "core/ed25519.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/stop.hpp"

namespace qv {
namespace {

constexpr std::size_t kSha512Bytes = 64;
constexpr std::uint8_t kSignBit = 0x80;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, kEd25519ScalarBytes> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The encoding of the neutral element (0, 1).
constexpr std::array<std::uint8_t, kEd25519PublicKeyBytes> kNeutral = {1};

// Whether y (the encoding without its sign bit) is below p = 2^255 - 19.
bool y_is_canonical(Ed25519PointView point) {
  if ((point[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i >= 1; --i) {
    if (point[i] != 0xff) return true;
  }
  return point[0] < 0xed;
}

// Whether y is 1 or p - 1, the two values for which x is 0.
bool y_has_zero_x(Ed25519PointView point) {
  const bool middle_zero =
      std::all_of(point.begin() + 1, point.begin() + 31, [](std::uint8_t b) { return b == 0; });
  const bool middle_ones =
      std::all_of(point.begin() + 1, point.begin() + 31, [](std::uint8_t b) { return b == 0xff; });
  const std::uint8_t top = point[31] & 0x7f;
  return (point[0] == 0x01 && middle_zero && top == 0) ||
         (point[0] == 0xec && middle_ones && top == 0x7f);
}

// A 64-byte SHA-512 digest read little-endian and reduced modulo L.
void reduce_wide(std::span<std::uint8_t, kEd25519ScalarBytes> out,
                 std::span<const std::uint8_t, kSha512Bytes> wide) {
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
}

}  // namespace

bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, kEd25519ScalarBytes> scalar) {
  // Compared from the most significant byte down; S is public.
  for (std::size_t i = kEd25519ScalarBytes; i-- > 0;) {
    if (scalar[i] < kGroupOrder[i]) return true;
    if (scalar[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

bool ed25519_point_is_valid(Ed25519PointView point) {
  // RFC 8032, 5.1.3: y must be below p, x must exist, and x = 0 may not carry
  // the sign bit. libsodium's decoder takes y modulo p and ignores the last
  // rule, so both are checked here; adding the neutral element decodes the
  // point without asking for prime order.
  if (!y_is_canonical(point)) return false;
  if ((point[31] & kSignBit) != 0 && y_has_zero_x(point)) return false;
  std::array<std::uint8_t, kEd25519PublicKeyBytes> sum{};
  return crypto_core_ed25519_add(sum.data(), point.data(), kNeutral.data()) == 0;
}

bool ed25519_point_has_small_order(Ed25519PointView point) {
  // The curve has exactly eight points of small order (its cofactor is 8);
  // a valid point's encoding is canonical, so comparing encodings suffices.
  static constexpr std::uint8_t kSmallOrder[8][kEd25519PublicKeyBytes] = {
      // the neutral element (0, 1)
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      // order 2: (0, -1)
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      // order 4: y = 0, both signs of x
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
      // order 8: two values of y, both signs of x
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
       0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
       0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
       0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
       0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
  };
  return std::any_of(std::begin(kSmallOrder), std::end(kSmallOrder), [&](const auto& small) {
    return std::equal(point.begin(), point.end(), std::begin(small));
  });
}

ExpandedSigningKey ed25519_expand_seed(Ed25519SeedView seed) {
  SecretArray<kSha512Bytes> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 0xf8;
  h[31] &= 0x3f;
  h[31] |= 0x40;

  ExpandedSigningKey key;
  SecretArray<kSha512Bytes> wide;  // the clamped half, zero-extended to 64 bytes
  std::copy_n(h.data(), kEd25519ScalarBytes, wide.data());
  reduce_wide(key.scalar.span(), wide.view());
  std::copy_n(h.data() + kEd25519ScalarBytes, kEd25519PrefixBytes, key.prefix.data());
  if (crypto_scalarmult_ed25519_base_noclamp(key.public_key.data(), key.scalar.data()) != 0) {
    stop("Ed25519 secret scalar is not zero");
  }
  return key;
}

Ed25519PublicKey ed25519_public_key(Ed25519SeedView seed) {
  return ed25519_expand_seed(seed).public_key;
}

Ed25519Signature ed25519_sign(const ExpandedSigningKey& key, ByteView message) {
  crypto_hash_sha512_state state;
  SecretArray<kSha512Bytes> digest;

  // r = SHA-512(prefix || M) mod L
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, key.prefix.data(), key.prefix.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest.data());
  SecretArray<kEd25519ScalarBytes> r;
  reduce_wide(r.span(), digest.view());

  Ed25519Signature sig{};
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) {
    stop("Ed25519 nonce is not zero");
  }

  // k = SHA-512(R || A || M) mod L
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, sig.data(), kEd25519PublicKeyBytes);
  crypto_hash_sha512_update(&state, key.public_key.data(), key.public_key.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, kEd25519ScalarBytes> k{};
  reduce_wide(k, digest.view());

  // S = (r + k * a) mod L
  SecretArray<kEd25519ScalarBytes> ka;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), key.scalar.data());
  crypto_core_ed25519_scalar_add(sig.data() + kEd25519PublicKeyBytes, r.data(), ka.data());
  sodium_memzero(&state, sizeof state);
  return sig;
}

Ed25519Signature ed25519_sign_seed(Ed25519SeedView seed, ByteView message) {
  return ed25519_sign(ed25519_expand_seed(seed), message);
}

bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  const Ed25519PointView a(public_key.data(), kEd25519PublicKeyBytes);
  const Ed25519PointView r(signature.data(), kEd25519PublicKeyBytes);
  const std::span<const std::uint8_t, kEd25519ScalarBytes> s(
      signature.data() + kEd25519PublicKeyBytes, kEd25519ScalarBytes);
  // These rules are checked here rather than left to the library build, so
  // that verification means the same thing wherever the program runs.
  if (!ed25519_scalar_is_canonical(s)) return false;
  if (!ed25519_point_is_valid(a) || ed25519_point_has_small_order(a)) return false;
  if (!ed25519_point_is_valid(r) || ed25519_point_has_small_order(r)) return false;
  // libsodium checks the cofactorless equation encode([S]B - [k]A) == R.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace qv
