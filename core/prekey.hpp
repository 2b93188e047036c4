// ML-KEM-768 key pairs and the secret prekey state of the account: the
// signed prekey and the one kept from before its last rotation, the one-time
// prekeys and the seed of the fixed inbox key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/pq/ml_kem.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"
#include "core/x25519.hpp"

namespace qv {

inline constexpr std::size_t kKemSeedBytes = pq::mlkem768::kSeedBytes;
inline constexpr std::size_t kKemPublicKeyBytes = pq::mlkem768::kEncapsulationKeyBytes;
inline constexpr std::size_t kKemCiphertextBytes = pq::mlkem768::kCiphertextBytes;
inline constexpr std::size_t kKemSharedSecretBytes = pq::mlkem768::kSharedSecretBytes;
inline constexpr std::size_t kKemRandomBytes = pq::mlkem768::kMessageBytes;

inline constexpr std::size_t kMaxOneTimePrekeys = 500;
inline constexpr std::size_t kPrekeyIdBytes = 4;
inline constexpr std::uint64_t kSignedPrekeyLifetimeSeconds = 14 * kSecondsPerDay;  // 1209600

using KemSharedSecret = SecretArray<kKemSharedSecretBytes>;

// An ML-KEM-768 key pair held as its 64-byte seed d || z and its 1184-byte
// encapsulation key; the decapsulation key is derived again for every use.
// Neither length is checked when decoded, nor whether the two belong together.
struct KemKeyPair {
  SecretBytes seed;
  Bytes public_key;

  KemKeyPair() = default;
  KemKeyPair(SecretBytes s, Bytes p) : seed(std::move(s)), public_key(std::move(p)) {}
  KemKeyPair(KemKeyPair&&) noexcept = default;
  KemKeyPair& operator=(KemKeyPair&&) noexcept = default;
  KemKeyPair(const KemKeyPair&) = delete;
  KemKeyPair& operator=(const KemKeyPair&) = delete;

  [[nodiscard]] KemKeyPair copy() const { return KemKeyPair(seed, public_key); }
  // Wipes the seed over its whole capacity and leaves it empty.
  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<KemKeyPair> decode(Reader& r);
};

struct KemEncapsulation {
  Bytes ciphertext;               // 1088 bytes
  KemSharedSecret shared_secret;  // 32 bytes
};

// Draws 64 bytes of seed and derives the pair (FIPS 203 ML-KEM.KeyGen_internal).
KemKeyPair kem_generate();
// "kem public key length", then "kem public key" (the FIPS 203 modulus check);
// then draws 32 bytes of randomness.
CoreResult<KemEncapsulation> kem_encapsulate(ByteView public_key);
// "kem ciphertext length" first, then "kem seed". A ciphertext for another key
// gives an unrelated secret (implicit rejection), not an error.
CoreResult<KemSharedSecret> kem_decapsulate(const KemKeyPair& pair, ByteView ciphertext);

// The public part of a one-time prekey, as a bundle carries it.
struct OneTimePrekeyPublic {
  std::uint32_t id = 0;
  X25519PublicKey x25519_pub{};
  Bytes kem_pub;  // 1184 bytes when well formed

  void encode(Writer& w) const;
  static Decoded<OneTimePrekeyPublic> decode(Reader& r);
  bool operator==(const OneTimePrekeyPublic&) const = default;
};

struct OneTimePrekey {
  std::uint32_t id = 0;
  SecretArray<kX25519Bytes> secret;  // as drawn; X25519 clamps it
  KemKeyPair kem;

  OneTimePrekeyPublic public_part() const;
  [[nodiscard]] OneTimePrekey copy() const { return OneTimePrekey{id, secret.copy(), kem.copy()}; }
  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<OneTimePrekey> decode(Reader& r);
};

// The signed prekey that the last rotation replaced, under the id it had.
struct PreviousSignedPrekey {
  std::uint32_t id = 0;
  SecretArray<kX25519Bytes> secret;
  KemKeyPair kem;

  [[nodiscard]] PreviousSignedPrekey copy() const {
    return PreviousSignedPrekey{id, secret.copy(), kem.copy()};
  }
  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<PreviousSignedPrekey> decode(Reader& r);
};

// A signed prekey found by id: the current one or the previous one.
struct SignedPrekeyRef {
  std::uint32_t id;
  const SecretArray<kX25519Bytes>& secret;
  const KemKeyPair& kem;
};

// Every secret in the store wipes itself when dropped, removed or replaced.
struct PrekeyStore {
  std::uint32_t spk_id = 0;
  SecretArray<kX25519Bytes> spk_secret;
  KemKeyPair spk_kem;
  SecretArray<kEd25519SeedBytes> fixed_inbox_seed;
  std::vector<OneTimePrekey> one_time;  // oldest first
  std::optional<PreviousSignedPrekey> previous;
  std::uint64_t spk_created = 0;

  // Draws the signed prekey's X25519 secret (32), its KEM seed (64) and the
  // fixed inbox seed (32), in this order; spk_created is the current time.
  static PrekeyStore create(std::uint32_t first_id);
  static PrekeyStore create(std::uint32_t first_id, std::uint64_t now);

  // Whether at least 14 days have passed since spk_created; a clock set
  // back never makes a rotation due.
  bool rotation_due(std::uint64_t now) const noexcept;
  // Rotates once when rotation_due.
  bool rotate_if_due(std::uint64_t now);
  void rotate_signed_prekey(std::uint64_t now);
  // Drops the oldest entry when 500 are held, then draws the id (4 bytes,
  // big-endian), the X25519 secret (32) and the KEM seed (64).
  std::uint32_t generate_one_time_prekey();
  // Removes every entry with the id; nothing when none has it.
  void remove_one_time_prekey(std::uint32_t id);

  // The RFC 8032 expansion of fixed_inbox_seed and its public key, which is
  // the fixed_inbox_key of every bundle.
  ExpandedSigningKey fixed_inbox_signing_key() const;

  // The current signed prekey when its id matches, else the previous one.
  std::optional<SignedPrekeyRef> signed_prekey(std::uint32_t id) const;
  // The first one-time prekey in list order with the id, or null.
  const OneTimePrekey* one_time_prekey(std::uint32_t id) const;

  [[nodiscard]] PrekeyStore copy() const;
  void zeroize() noexcept;

  void encode(Writer& w) const;
  static Decoded<PrekeyStore> decode(Reader& r);
};

}  // namespace qv
