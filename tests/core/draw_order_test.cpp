// The order and sizes of random draws. This test program replaces getrandom,
// the call under fill_random, with one that passes every request on to the
// kernel and, while a DrawLog is active on the calling thread, records each
// request's bytes. Other tests see the plain kernel source.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/signing.hpp"

namespace {

// Points at the draws of the DrawLog active on this thread, and is null when nothing is to be
// recorded. Being thread-local, it keeps draws made on other threads out of the log.
thread_local std::vector<qv::Bytes>* g_draws = nullptr;

}  // namespace

// C linkage and the same signature let this definition stand in for the C library's function at
// link time. It must go through syscall, since calling getrandom here would call itself. Errors
// are passed back unchanged, with errno as syscall set it.
extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  const long got = syscall(SYS_getrandom, buf, len, flags);
  // Failed or empty requests leave no entry, and a short read is logged with the bytes actually
  // delivered.
  if (got > 0 && g_draws != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    g_draws->emplace_back(p, p + got);
  }
  return got;
}

namespace qv {
namespace {

// Records from construction to destruction, so its place in a test decides which draws count. Use
// one at a time per thread: a second would redirect the recording, and its destructor would switch
// it off for the first. Copying is deleted because g_draws points into this very object.
class DrawLog {
 public:
  DrawLog() { g_draws = &draws_; }
  ~DrawLog() { g_draws = nullptr; }
  DrawLog(const DrawLog&) = delete;
  DrawLog& operator=(const DrawLog&) = delete;

  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const Bytes& d : draws_) out.push_back(d.size());
    return out;
  }
  // at() throws on a missing index, so a draw that did not happen is not read as garbage.
  const Bytes& operator[](std::size_t i) const { return draws_.at(i); }

 private:
  std::vector<Bytes> draws_;
};

template <class Range>
Bytes bytes_of(const Range& r) {
  return Bytes(r.begin(), r.end());
}

TEST(DrawOrderTest, SigningKeyPairDrawsEd25519SeedFirst) {
  DrawLog log;
  const SigningKeyPair keys = SigningKeyPair::generate();
  // Comparing the sizes first, with an ASSERT, makes sure that the indexed draws below exist.
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32, 32}));
  EXPECT_EQ(bytes_of(keys.ed25519_seed.view()), log[0]);
  EXPECT_EQ(bytes_of(keys.mldsa_seed.view()), log[1]);
}

TEST(DrawOrderTest, HybridSignatureDrawsOnlyTheMlDsaRandomness) {
  // Made before the log starts, so its two seed draws are not counted.
  const SigningKeyPair keys = SigningKeyPair::generate();
  const Bytes payload = {9, 9, 9};
  DrawLog log;
  const HybridSignature sig = hybrid_sign(keys, bundle_context(), payload);
  // One draw serves the whole hybrid signature, because Ed25519 signing is deterministic.
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32}));
  // The drawn bytes are the hedging randomness: signing again with them
  // reproduces the ML-DSA-65 half exactly.
  Bytes again(kMldsaSignatureBytes);
  const Bytes m = signed_message(bundle_context(), payload);
  ASSERT_TRUE(pq::mldsa65::sign(keys.mldsa_seed.view(), m, {},
                                std::span<const std::uint8_t, 32>(log[0].data(), 32),
                                std::span<std::uint8_t, kMldsaSignatureBytes>(again)));
  EXPECT_EQ(sig.mldsa, again);
}

TEST(DrawOrderTest, IdentityGeneration) {
  DrawLog log;
  const Identity id = Identity::generate();
  // In order: two account seeds, the device DH secret, the 64-byte KEM seed, two device seeds, the
  // 16-byte device id, the randomness for signing the certificate, and the inbox seed. Each log
  // index below depends on this sequence, so a new draw in the middle shifts those after it.
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32, 32, 32, 64, 32, 32, 16, 32, 32}));
  ASSERT_TRUE(id.account_keys.has_value());
  EXPECT_EQ(bytes_of(id.account_keys->ed25519_seed.view()), log[0]);
  EXPECT_EQ(bytes_of(id.account_keys->mldsa_seed.view()), log[1]);
  EXPECT_EQ(bytes_of(id.device_dh_secret.view()), log[2]);
  EXPECT_EQ(bytes_of(id.device_kem.seed), log[3]);
  EXPECT_EQ(bytes_of(id.device_keys.ed25519_seed.view()), log[4]);
  EXPECT_EQ(bytes_of(id.device_keys.mldsa_seed.view()), log[5]);
  EXPECT_EQ(bytes_of(id.cert.device_id), log[6]);
  // log[7] signs the certificate.
  Bytes again(kMldsaSignatureBytes);
  // Signing is repeated over the finished certificate body with the logged randomness. An equal
  // result shows that draw 7 went into this signature and nowhere else unnoticed.
  ASSERT_TRUE(pq::mldsa65::sign(id.account_keys->mldsa_seed.view(),
                                signed_message(device_cert_context(), id.cert.body()), {},
                                std::span<const std::uint8_t, 32>(log[7].data(), 32),
                                std::span<std::uint8_t, kMldsaSignatureBytes>(again)));
  EXPECT_EQ(id.cert.sig.mldsa, again);
  EXPECT_EQ(bytes_of(id.inbox_seed.view()), log[8]);
}

TEST(DrawOrderTest, KemGenerationAndEncapsulation) {
  DrawLog log;
  const KemKeyPair pair = kem_generate();
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{64}));
  EXPECT_EQ(bytes_of(pair.seed), log[0]);

  const auto enc = kem_encapsulate(pair.public_key);
  ASSERT_TRUE(enc.has_value());
  // The log keeps growing within a test, so the sizes include the earlier 64-byte key seed.
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{64, 32}));
  Bytes ct(kKemCiphertextBytes);
  KemSharedSecret ss;
  // With its 32 random bytes given, encapsulation is deterministic, so the logged draw must
  // reproduce both ciphertext and shared secret.
  ASSERT_TRUE(pq::mlkem768::encapsulate(
      pair.public_key, std::span<const std::uint8_t, 32>(log[1].data(), 32),
      std::span<std::uint8_t, kKemCiphertextBytes>(ct), ss.span()));
  EXPECT_EQ(enc->ciphertext, ct);
  EXPECT_TRUE(enc->shared_secret == ss);
}

TEST(DrawOrderTest, PrekeyStoreCreationRotationAndOneTimePrekeys) {
  DrawLog log;
  PrekeyStore store = PrekeyStore::create(1, 1000);
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32, 64, 32}));
  EXPECT_EQ(bytes_of(store.spk_secret.view()), log[0]);
  EXPECT_EQ(bytes_of(store.spk_kem.seed), log[1]);
  EXPECT_EQ(bytes_of(store.fixed_inbox_seed.view()), log[2]);

  store.rotate_signed_prekey(2000);
  // Rotation adds just a new secret and KEM seed. No third draw follows, so the fixed inbox seed
  // is not drawn again.
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32, 64, 32, 32, 64}));
  EXPECT_EQ(bytes_of(store.spk_secret.view()), log[3]);
  EXPECT_EQ(bytes_of(store.spk_kem.seed), log[4]);

  const std::uint32_t id = store.generate_one_time_prekey();
  ASSERT_EQ(log.sizes(), (std::vector<std::size_t>{32, 64, 32, 32, 64, 4, 32, 64}));
  const Bytes& id_bytes = log[5];
  // The id is the four drawn bytes read big-endian: 01 02 03 04 gives 0x01020304. The top byte is
  // widened to uint32_t before the shift, because as a promoted int a value of 0x80 or more would
  // not fit after moving 24 bits.
  EXPECT_EQ(id, std::uint32_t{id_bytes[0]} << 24 | std::uint32_t{id_bytes[1]} << 16 |
                    std::uint32_t{id_bytes[2]} << 8 | id_bytes[3]);
  ASSERT_EQ(store.one_time.size(), 1u);
  EXPECT_EQ(bytes_of(store.one_time[0].secret.view()), log[6]);
  EXPECT_EQ(bytes_of(store.one_time[0].kem.seed), log[7]);
}

}  // namespace
}  // namespace qv
