/*
 * Runs the hybrid key exchange through OpenSSL's EVP calls and checks both what the provider
 * produces and what it refuses. The fixture installs the provider before each test and wraps the
 * calls in helpers: the client generates a key and publishes its share, the server builds a peer
 * key from that share and encapsulates to it, and the client decapsulates the answer. The helpers
 * report failure as a null key, an empty optional or an empty vector, so a test can state a
 * refusal as an expected result.
 */
#include "net/tls/hybrid_provider.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "net/tls/x25519_mlkem768.hpp"

namespace qv::net::tls {
namespace {

// OpenSSL objects have to go back through their own free functions, so each owner type below is
// tied to the matching one.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct BufferDeleter {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// The calls that the TLS stack makes, through the public EVP interface.
class HybridProviderTest : public ::testing::Test {
 protected:
  // Runs before each test, so the install is repeated when several tests share a process. The
  // lookups by group name below depend on it.
  void SetUp() override { install_hybrid_provider(); }

  // The client's step: a fresh key pair for the group.
  static Pkey generate() {
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), kHybridGroupName) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0) {
      return nullptr;
    }
    return Pkey(key);
  }

  // The server's step: an empty key of the group, then the client's share.
  static Pkey peer_key(const std::vector<std::uint8_t>& share) {
    // Parameter generation gives a key that knows its group but has no key material yet, which is
    // the state the client's encoded share is set into.
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), kHybridGroupName) <= 0 ||
        EVP_PKEY_paramgen(ctx.get(), &key) <= 0) {
      return nullptr;
    }
    // Owned before the share is set, so that a refused share still frees the key on the early
    // return.
    Pkey owned(key);
    if (EVP_PKEY_set1_encoded_public_key(owned.get(), share.data(), share.size()) <= 0) {
      return nullptr;
    }
    return owned;
  }

  static std::vector<std::uint8_t> public_share(EVP_PKEY* key) {
    // OpenSSL allocates this buffer and leaves it to the caller. It is owned before the copy, so
    // it is freed even if building the vector throws; if the call fails, the pointer stays null
    // and the result is empty.
    unsigned char* data = nullptr;
    const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &data);
    const std::unique_ptr<unsigned char, BufferDeleter> owned(data);
    return data == nullptr ? std::vector<std::uint8_t>{} : std::vector(data, data + length);
  }

  struct Encapsulated {
    std::vector<std::uint8_t> share;
    std::vector<std::uint8_t> secret;
  };

  static std::optional<Encapsulated> encapsulate(EVP_PKEY* key) {
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t share_length = 0;
    std::size_t secret_length = 0;
    // With null output buffers the call just reports the two lengths. The second call, on the same
    // context, then writes into vectors of those sizes.
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) <= 0 ||
        EVP_PKEY_encapsulate(ctx.get(), nullptr, &share_length, nullptr, &secret_length) <= 0) {
      return std::nullopt;
    }
    Encapsulated out{std::vector<std::uint8_t>(share_length),
                     std::vector<std::uint8_t>(secret_length)};
    if (EVP_PKEY_encapsulate(ctx.get(), out.share.data(), &share_length, out.secret.data(),
                             &secret_length) <= 0) {
      return std::nullopt;
    }
    return out;
  }

  static std::optional<std::vector<std::uint8_t>> decapsulate(
      EVP_PKEY* key, const std::vector<std::uint8_t>& share) {
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) <= 0 ||
        EVP_PKEY_decapsulate(ctx.get(), nullptr, &length, share.data(), share.size()) <= 0) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> secret(length);
    if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &length, share.data(), share.size()) <= 0) {
      return std::nullopt;
    }
    // The queried length is an upper bound for the buffer; the second call stores the length it
    // really wrote, and the vector is cut to that.
    secret.resize(length);
    return secret;
  }
};

TEST_F(HybridProviderTest, ClientAndServerStepsAgreeOnOneSecret) {
  const Pkey client = generate();
  ASSERT_NE(client, nullptr);
  const auto client_share = public_share(client.get());
  ASSERT_EQ(client_share.size(), kClientShareBytes);

  const Pkey server = peer_key(client_share);
  ASSERT_NE(server, nullptr);
  const auto sent = encapsulate(server.get());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->share.size(), kServerShareBytes);
  EXPECT_EQ(sent->secret.size(), kHybridSecretBytes);

  const auto received = decapsulate(client.get(), sent->share);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, sent->secret);

  // A second exchange with the same client key draws new randomness.
  const auto again = encapsulate(server.get());
  ASSERT_TRUE(again);
  EXPECT_NE(again->secret, sent->secret);
}

TEST_F(HybridProviderTest, SharesOfWrongLengthAreRefused) {
  const Pkey client = generate();
  ASSERT_NE(client, nullptr);
  auto client_share = public_share(client.get());
  const Pkey server = peer_key(client_share);
  ASSERT_NE(server, nullptr);
  const auto sent = encapsulate(server.get());
  ASSERT_TRUE(sent);

  // Growing the share by one adds a zero byte and leaves the valid bytes as they were, so the
  // length alone is wrong. A client share is refused while the peer key is being built, before any
  // encapsulation.
  for (const std::size_t length : {std::size_t{0}, kClientShareBytes - 1, kClientShareBytes + 1}) {
    SCOPED_TRACE(length);
    auto share = client_share;
    share.resize(length);
    EXPECT_EQ(peer_key(share), nullptr);
  }
  // The server's share first meets a check in decapsulation. The helper gives an empty optional
  // whether the length query or the real call refuses it.
  for (const std::size_t length : {std::size_t{0}, kServerShareBytes - 1, kServerShareBytes + 1}) {
    SCOPED_TRACE(length);
    auto share = sent->share;
    share.resize(length);
    EXPECT_FALSE(decapsulate(client.get(), share));
  }
}

TEST_F(HybridProviderTest, KeysRefuseTheOperationTheyHaveNoMaterialFor) {
  // The server's key holds only the peer's public share: nothing to
  // decapsulate with.
  const Pkey client = generate();
  ASSERT_NE(client, nullptr);
  const Pkey server = peer_key(public_share(client.get()));
  ASSERT_NE(server, nullptr);
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, server.get(), nullptr));
  ASSERT_NE(ctx, nullptr);
  // OpenSSL reports failure as zero or as a negative number, so the test accepts both.
  EXPECT_LE(EVP_PKEY_decapsulate_init(ctx.get(), nullptr), 0);

  // An unknown group name is refused at generation.
  const PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName, nullptr));
  ASSERT_NE(gen, nullptr);
  ASSERT_GT(EVP_PKEY_keygen_init(gen.get()), 0);
  EXPECT_LE(EVP_PKEY_CTX_set_group_name(gen.get(), "P-256"), 0);
}

// A client share whose ML-KEM key is not reduced modulo q, or whose X25519
// key is a low-order point, makes the server's encapsulation fail.
TEST_F(HybridProviderTest, ServerRefusesInvalidClientKeys) {
  const Pkey client = generate();
  ASSERT_NE(client, nullptr);
  const auto good = public_share(client.get());
  ASSERT_EQ(good.size(), kClientShareBytes);
  auto unreduced = good;
  // ML-KEM packs two 12-bit coefficients into three bytes, so three bytes of 0xff decode to 4095
  // twice, while the largest reduced value is 3328.
  unreduced.at(0) = unreduced.at(1) = unreduced.at(2) = 0xff;
  auto low_order = good;
  // The X25519 key sits at the end of the share. All zeros encode the point u = 0, which gives an
  // all-zero shared secret for every scalar.
  std::fill(low_order.end() - kX25519Bytes, low_order.end(), 0);
  for (const auto& share : {unreduced, low_order}) {
    const Pkey server = peer_key(share);
    // Both shares have the right length, so building the peer key must succeed; the bad contents
    // have to show up in the encapsulation.
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(encapsulate(server.get()));
  }
}

TEST_F(HybridProviderTest, TlsContextsAcceptTheGroupAsTheirOnlyOne) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // OpenSSL collects the groups of its providers when a context is created, so the provider has to
  // be installed before SSL_CTX_new. A result of 1 means that the name was recognised.
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), kHybridGroupName), 1);
}

}  // namespace
}  // namespace qv::net::tls
