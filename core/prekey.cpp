/*
 * Holds the prekeys of a key agreement that pairs X25519 with ML-KEM-768, and wraps the KEM calls
 * with length checks and coded errors. A store has a current signed prekey, at most one previous
 * one, a list of one-time prekeys and a fixed inbox seed. Rotation moves the current signed prekey
 * into the previous slot, and lookups by id then search both. Each encode writes its fields in the
 * order its decode reads them, so the two must change together.
 */
#include "core/prekey.hpp"

#include <algorithm>

#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

using KemSeedView = std::span<const std::uint8_t, kKemSeedBytes>;

}  // namespace

// Only the seed is cleared; the public key stays in place.
void KemKeyPair::zeroize() noexcept {
  // Giving the buffer back through the wiping allocator clears its whole
  // capacity, not only its length.
  SecretBytes empty;
  seed.swap(empty);
}

void KemKeyPair::encode(Writer& w) const {
  w.bytes(seed);
  w.bytes(public_key);
}

// Lengths aren't checked here: a seed of the wrong size decodes and is turned down later by
// kem_decapsulate.
Decoded<KemKeyPair> KemKeyPair::decode(Reader& r) {
  KemKeyPair pair;
  QV_TRY(pair.seed, r.secret_bytes());
  QV_TRY(pair.public_key, r.bytes());
  return pair;
}

KemKeyPair kem_generate() {
  KemKeyPair pair;
  // Both buffers need their full size before keygen, which takes fixed-size views and can't grow
  // them.
  pair.seed.resize(kKemSeedBytes);
  fill_random(pair.seed);
  pair.public_key.resize(kKemPublicKeyBytes);
  pq::mlkem768::keygen(KemSeedView(pair.seed.data(), kKemSeedBytes),
                       std::span<std::uint8_t, kKemPublicKeyBytes>(pair.public_key));
  return pair;
}

// The key comes from a peer, so its length and then its modulus check are tested before any
// randomness is drawn.
CoreResult<KemEncapsulation> kem_encapsulate(ByteView public_key) {
  if (public_key.size() != kKemPublicKeyBytes) {
    return std::unexpected(CoreError::malformed("kem public key length"));
  }
  if (!pq::mlkem768::check_encapsulation_key(public_key)) {
    return std::unexpected(CoreError::malformed("kem public key"));
  }
  SecretArray<kKemRandomBytes> m;
  fill_random(m.span());
  KemEncapsulation out;
  out.ciphertext.resize(kKemCiphertextBytes);
  const auto done = pq::mlkem768::encapsulate(
      public_key, m.view(), std::span<std::uint8_t, kKemCiphertextBytes>(out.ciphertext),
      out.shared_secret.span());
  if (!done) {
    if (done.error() == pq::mlkem768::Error::BadLength) {
      return std::unexpected(CoreError::malformed("kem public key length"));
    }
    return std::unexpected(CoreError::malformed("kem public key"));
  }
  return out;
}

CoreResult<KemSharedSecret> kem_decapsulate(const KemKeyPair& pair, ByteView ciphertext) {
  if (ciphertext.size() != kKemCiphertextBytes) {
    return std::unexpected(CoreError::malformed("kem ciphertext length"));
  }
  // Has to precede KemSeedView, whose fixed extent would otherwise claim 64 bytes over a shorter
  // decoded seed.
  if (pair.seed.size() != kKemSeedBytes) {
    return std::unexpected(CoreError::malformed("kem seed"));
  }
  KemSharedSecret ss;
  const auto done = pq::mlkem768::decapsulate(KemSeedView(pair.seed.data(), kKemSeedBytes),
                                              ciphertext, ss.span());
  if (!done) {
    if (done.error() == pq::mlkem768::Error::BadLength) {
      return std::unexpected(CoreError::malformed("kem ciphertext length"));
    }
    return std::unexpected(CoreError::malformed("kem seed"));
  }
  return ss;
}

void OneTimePrekeyPublic::encode(Writer& w) const {
  w.u32(id);
  w.raw(x25519_pub);
  w.bytes(kem_pub);
}

Decoded<OneTimePrekeyPublic> OneTimePrekeyPublic::decode(Reader& r) {
  OneTimePrekeyPublic p;
  QV_TRY(p.id, r.u32());
  QV_TRY(p.x25519_pub, r.array<kX25519Bytes>());
  QV_TRY(p.kem_pub, r.bytes());
  return p;
}

// The X25519 public half is recomputed from the secret on each call, as the entry stores only the
// secret; the KEM public key is stored and copied.
OneTimePrekeyPublic OneTimePrekey::public_part() const {
  return OneTimePrekeyPublic{id, x25519_public_key(secret.view()), kem.public_key};
}

void OneTimePrekey::zeroize() noexcept {
  secret.wipe();
  kem.zeroize();
}

void OneTimePrekey::encode(Writer& w) const {
  w.u32(id);
  w.raw(secret.view());
  kem.encode(w);
}

Decoded<OneTimePrekey> OneTimePrekey::decode(Reader& r) {
  OneTimePrekey p;
  QV_TRY(p.id, r.u32());
  QV_TRY(p.secret, r.secret_array<kX25519Bytes>());
  QV_TRY(p.kem, KemKeyPair::decode(r));
  return p;
}

void PreviousSignedPrekey::zeroize() noexcept {
  secret.wipe();
  kem.zeroize();
}

void PreviousSignedPrekey::encode(Writer& w) const {
  w.u32(id);
  w.raw(secret.view());
  kem.encode(w);
}

Decoded<PreviousSignedPrekey> PreviousSignedPrekey::decode(Reader& r) {
  PreviousSignedPrekey p;
  QV_TRY(p.id, r.u32());
  QV_TRY(p.secret, r.secret_array<kX25519Bytes>());
  QV_TRY(p.kem, KemKeyPair::decode(r));
  return p;
}

PrekeyStore PrekeyStore::create(std::uint32_t first_id) { return create(first_id, unix_now()); }

// Creates no one-time prekeys; those are added one by one with generate_one_time_prekey.
PrekeyStore PrekeyStore::create(std::uint32_t first_id, std::uint64_t now) {
  PrekeyStore store;
  fill_random(store.spk_secret.span());
  store.spk_kem = kem_generate();
  fill_random(store.fixed_inbox_seed.span());
  store.spk_id = first_id;
  store.spk_created = now;
  return store;
}

bool PrekeyStore::rotation_due(std::uint64_t now) const noexcept {
  // A clock set back counts as no time elapsed: created at 1000 and now 900 gives 0, where the
  // unsigned subtraction would wrap to a huge value and force a rotation.
  const std::uint64_t elapsed = now > spk_created ? now - spk_created : 0;
  return elapsed >= kSignedPrekeyLifetimeSeconds;
}

// Rotates at most once per call, however many lifetimes have passed, and returns whether it did.
bool PrekeyStore::rotate_if_due(std::uint64_t now) {
  if (!rotation_due(now)) return false;
  rotate_signed_prekey(now);
  return true;
}

// Only one generation is kept back. With current id 7 and previous id 6, rotation wipes 6, makes 7
// the previous and creates 8, so anything still addressed to 6 can no longer be opened. The old id
// and secrets must be moved out before the id is raised and new secrets are filled in.
void PrekeyStore::rotate_signed_prekey(std::uint64_t now) {
  if (previous) {
    previous->zeroize();
    previous.reset();
  }
  // Moving the secrets out leaves zeros in their place.
  previous = PreviousSignedPrekey{spk_id, std::move(spk_secret), std::move(spk_kem)};
  ++spk_id;
  spk_secret.wipe();
  fill_random(spk_secret.span());
  spk_kem = kem_generate();
  spk_created = now;
}

// At the cap, the entry at the front is wiped and dropped first. New entries go to the back, so
// that is the oldest one, and a peer still holding its public part will find no match.
std::uint32_t PrekeyStore::generate_one_time_prekey() {
  if (one_time.size() >= kMaxOneTimePrekeys) {
    one_time.front().zeroize();
    one_time.erase(one_time.begin());
  }
  std::array<std::uint8_t, kPrekeyIdBytes> id_bytes{};
  fill_random(id_bytes);
  OneTimePrekey entry;
  // Joins the random bytes with the first as the highest: 0, 0, 1, 2 gives 258.
  entry.id = static_cast<std::uint32_t>(id_bytes[0]) << 24 |
             static_cast<std::uint32_t>(id_bytes[1]) << 16 |
             static_cast<std::uint32_t>(id_bytes[2]) << 8 | static_cast<std::uint32_t>(id_bytes[3]);
  fill_random(entry.secret.span());
  entry.kem = kem_generate();
  const std::uint32_t id = entry.id;
  one_time.push_back(std::move(entry));
  return id;
}

// Entries are wiped while still in place, because erasing shifts later ones over them. Ids are
// random, so all matches are removed, and an unknown id changes nothing.
void PrekeyStore::remove_one_time_prekey(std::uint32_t id) {
  for (OneTimePrekey& entry : one_time) {
    if (entry.id == id) entry.zeroize();
  }
  std::erase_if(one_time, [id](const OneTimePrekey& entry) { return entry.id == id; });
}

// Rotation leaves this seed alone, so the signing key stays the same for the life of the store.
ExpandedSigningKey PrekeyStore::fixed_inbox_signing_key() const {
  return ed25519_expand_seed(fixed_inbox_seed.view());
}

std::optional<SignedPrekeyRef> PrekeyStore::signed_prekey(std::uint32_t id) const {
  if (spk_id == id) return SignedPrekeyRef{spk_id, spk_secret, spk_kem};
  if (previous && previous->id == id) {
    return SignedPrekeyRef{previous->id, previous->secret, previous->kem};
  }
  return std::nullopt;
}

// The pointer refers into the list, so adding or removing one-time prekeys may invalidate it; null
// means no match.
const OneTimePrekey* PrekeyStore::one_time_prekey(std::uint32_t id) const {
  const auto it = std::find_if(one_time.begin(), one_time.end(),
                               [id](const OneTimePrekey& entry) { return entry.id == id; });
  return it == one_time.end() ? nullptr : &*it;
}

PrekeyStore PrekeyStore::copy() const {
  PrekeyStore out;
  out.spk_id = spk_id;
  out.spk_secret = spk_secret.copy();
  out.spk_kem = spk_kem.copy();
  out.fixed_inbox_seed = fixed_inbox_seed.copy();
  // Reserving first keeps the list from reallocating and moving secrets between buffers as it
  // fills.
  out.one_time.reserve(one_time.size());
  for (const OneTimePrekey& entry : one_time) out.one_time.push_back(entry.copy());
  if (previous) out.previous = previous->copy();
  out.spk_created = spk_created;
  return out;
}

// Entries are wiped before the list is cleared. The signed prekey's id and creation time remain,
// so a wiped store still holds those numbers but no usable keys.
void PrekeyStore::zeroize() noexcept {
  spk_secret.wipe();
  spk_kem.zeroize();
  fixed_inbox_seed.wipe();
  for (OneTimePrekey& entry : one_time) entry.zeroize();
  one_time.clear();
  if (previous) previous->zeroize();
  previous.reset();
}

void PrekeyStore::encode(Writer& w) const {
  w.u32(spk_id);
  w.raw(spk_secret.view());
  spk_kem.encode(w);
  w.raw(fixed_inbox_seed.view());
  w.list(one_time);
  w.option(previous);
  w.u64(spk_created);
}

Decoded<PrekeyStore> PrekeyStore::decode(Reader& r) {
  PrekeyStore store;
  QV_TRY(store.spk_id, r.u32());
  QV_TRY(store.spk_secret, r.secret_array<kX25519Bytes>());
  QV_TRY(store.spk_kem, KemKeyPair::decode(r));
  QV_TRY(store.fixed_inbox_seed, r.secret_array<kEd25519SeedBytes>());
  QV_TRY(store.one_time, r.list<OneTimePrekey>());
  QV_TRY(store.previous, r.option<PreviousSignedPrekey>());
  QV_TRY(store.spk_created, r.u64());
  return store;
}

}  // namespace qv
