/*
 * Blinds an Ed25519 key by day: the holder of the seed gets the day's secret scalar, and anyone
 * with only the public key gets the matching public point. Both sides multiply by the same factor
 * b, hashed from the public key and the day, and b * (a * B) equals (b * a) * B. The remaining
 * functions hash a key into a mailbox id and lay out and sign fetch requests.
 */
#include "core/day_keys.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/kdf.hpp"
#include "core/labels.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

using Scalar = std::array<std::uint8_t, kEd25519ScalarBytes>;
using Point = std::array<std::uint8_t, kEd25519PublicKeyBytes>;

constexpr std::size_t kSha512Bytes = 64;
// The encoding of the neutral point, x = 0 and y = 1, with y stored least significant byte first.
constexpr Point kNeutral = {1};

// fetch_request_message copies into a buffer of this size without further bounds checks, so the
// sum must match what it writes.
static_assert(kFetchMessageBaseBytes ==
              labels::kFetchBytes + kEd25519PublicKeyBytes + kRequestTimeBytes);

// Most significant byte first: 258 gives six zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[out.size() - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return out;
}

// b = clamp(SHA-256(blinding label || K || day)) mod L. K enters exactly as
// received, never re-encoded.
Scalar blinding_factor(Ed25519PointView key, std::uint64_t day) {
  const auto d = big_endian(day);
  Hash32 h = hash_parts({ascii(labels::kBlinding), key, d});
  // Clamping makes the 256-bit number a multiple of 8, but the reduction mod L below does not
  // preserve that. So b mod 8 can be other than zero, and a torsion part of the key then affects
  // the result.
  h[0] &= 0xf8;
  h[31] = static_cast<std::uint8_t>((h[31] & 0x3f) | 0x40);
  // The reduction takes 64 bytes, least significant first, so the zero upper half leaves the value
  // of the hash unchanged.
  std::array<std::uint8_t, kSha512Bytes> wide{};
  std::copy(h.begin(), h.end(), wide.begin());
  Scalar b{};
  crypto_core_ed25519_scalar_reduce(b.data(), wide.data());
  return b;
}

// b*P for a point with a torsion component, which libsodium's scalar
// multiplication refuses. With P = P' + T (P' in the prime-order subgroup, T
// of order dividing 8): P' = 8^-1 * (8P) and b*P = (b * 8^-1) * (8P) + (b mod 8) * T.
Point multiply_mixed_order(const Scalar& b, Ed25519PointView point) {
  Point eight_p{};
  std::copy(point.begin(), point.end(), eight_p.begin());
  // Three doublings give 8P. They cancel T, whose order divides 8, and leave a point that
  // libsodium agrees to multiply.
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(eight_p.data(), eight_p.data(), eight_p.data()) != 0) {
      stop("blinded key point decodes");
    }
  }
  Scalar eight{8};
  Scalar inv8{};
  Scalar b_inv8{};
  crypto_core_ed25519_scalar_invert(inv8.data(), eight.data());
  crypto_core_ed25519_scalar_mul(b_inv8.data(), b.data(), inv8.data());

  Point prime_part{};
  Point blinded_prime{};
  Point torsion{};
  if (crypto_scalarmult_ed25519_noclamp(prime_part.data(), inv8.data(), eight_p.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinded_prime.data(), b_inv8.data(), eight_p.data()) != 0 ||
      crypto_core_ed25519_sub(torsion.data(), point.data(), prime_part.data()) != 0) {
    stop("blinded key arithmetic on a valid point");
  }
  // Added up by hand, since the library's multiplication refuses torsion points. The lowest byte
  // of b is enough for b mod 8: 0x2b gives 3 additions, and 0 leaves the neutral point.
  Point blinded_torsion = kNeutral;
  for (unsigned i = 0; i < (b[0] & 7u); ++i) {
    if (crypto_core_ed25519_add(blinded_torsion.data(), blinded_torsion.data(), torsion.data()) !=
        0) {
      stop("blinded key arithmetic on a valid point");
    }
  }
  Point out{};
  if (crypto_core_ed25519_add(out.data(), blinded_prime.data(), blinded_torsion.data()) != 0) {
    stop("blinded key arithmetic on a valid point");
  }
  return out;
}

}  // namespace

BlindedSigningKey blinded_signing_key(Ed25519SeedView seed, std::uint64_t day) {
  const ExpandedSigningKey key = ed25519_expand_seed(seed);
  const Scalar b = blinding_factor(key.public_key, day);

  BlindedSigningKey out;
  const auto d = big_endian(day);
  const ByteView label = ascii(labels::kBlindedPrefix);
  // The day's prefix comes from the secret long-term prefix and the day, so it differs by day and
  // cannot be computed from the public key.
  SecretArray<kSha512Bytes> prefix_hash;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, label.data(), label.size());
  crypto_hash_sha512_update(&state, key.prefix.data(), key.prefix.size());
  crypto_hash_sha512_update(&state, d.data(), d.size());
  crypto_hash_sha512_final(&state, prefix_hash.data());
  // The hash state has absorbed the secret prefix, so it is wiped as soon as the digest is out.
  sodium_memzero(&state, sizeof state);
  std::copy_n(prefix_hash.data(), kEd25519PrefixBytes, out.prefix.data());

  crypto_core_ed25519_scalar_mul(out.scalar.data(), key.scalar.data(), b.data());
  // Must not clamp: that would change the reduced product, and the public key would no longer
  // match the one from blinded_public_key.
  if (crypto_scalarmult_ed25519_base_noclamp(out.public_key.data(), out.scalar.data()) != 0) {
    stop("blinded secret scalar is not zero");
  }
  return out;
}

CoreResult<Ed25519PublicKey> blinded_public_key(Ed25519PointView key, std::uint64_t day) {
  // Both tests come first because the fallback below relies on them: its doublings stop the
  // program on a point that does not decode.
  if (!ed25519_point_is_valid(key) || ed25519_point_has_small_order(key)) {
    return std::unexpected(CoreError::malformed("inbox key"));
  }
  const Scalar b = blinding_factor(key, day);
  Ed25519PublicKey out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), b.data(), key.data()) == 0) return out;
  // libsodium multiplies only points of the prime-order subgroup; this one
  // decodes and is not of small order, so it carries a torsion part.
  return multiply_mixed_order(b, key);
}

// The label keeps this hash apart from the blinding hash, which also takes in a key.
MailboxId inbox_id(Ed25519PointView key) { return hash_parts({ascii(labels::kInbox), key}); }

Bytes fetch_request_message(Ed25519PointView public_key, std::uint64_t ts,
                            std::span<const std::uint64_t> ids) {
  const ByteView label = ascii(labels::kFetch);
  Bytes m(kFetchMessageBaseBytes + kItemIdBytes * ids.size());
  auto out = std::copy(label.begin(), label.end(), m.begin());
  out = std::copy(public_key.begin(), public_key.end(), out);
  const auto t = big_endian(ts);
  out = std::copy(t.begin(), t.end(), out);
  // Ids are signed in the order given, so the same ids in another order make a different message.
  for (const std::uint64_t id : ids) {
    const auto e = big_endian(id);
    out = std::copy(e.begin(), e.end(), out);
  }
  return m;
}

SignedRequest sign_fetch_request(const ExpandedSigningKey& key, std::uint64_t ts,
                                 std::span<const std::uint64_t> ids) {
  const Bytes m = fetch_request_message(key.public_key, ts, ids);
  return SignedRequest{ed25519_sign(key, m), key.public_key, ts};
}

}  // namespace qv
