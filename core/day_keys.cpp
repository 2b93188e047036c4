#include "core/day_keys.hpp"

#include <sodium.h>

#include <string_view>

namespace qv {
namespace {

constexpr std::string_view kInboxLabel = "Quorvantis-v2-inbx";
constexpr std::string_view kFetchLabel = "Quorvantis-v2-ftch";

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

ExpandedSigningKey expand_seed(std::span<const std::uint8_t, 32> seed) {
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 0xF8;
  h[31] &= 0x3F;
  h[31] |= 0x40;
  ExpandedSigningKey key;
  std::array<std::uint8_t, 64> wide{};
  std::copy(h.begin(), h.begin() + 32, wide.begin());
  crypto_core_ed25519_scalar_reduce(key.scalar.data(), wide.data());
  std::copy(h.begin() + 32, h.end(), key.prefix.data());
  crypto_scalarmult_ed25519_base_noclamp(key.public_key.data(), key.scalar.data());
  sodium_memzero(h.data(), h.size());
  sodium_memzero(wide.data(), wide.size());
  return key;
}

std::array<std::uint8_t, kInboxIdBytes> inbox_id(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, kInboxIdBytes> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(kInboxLabel.data()),
                            kInboxLabel.size());
  crypto_hash_sha256_update(&st, key.data(), key.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Bytes fetch_request_message(std::span<const std::uint8_t, 32> public_key, std::uint64_t ts,
                            std::span<const std::uint64_t> ids) {
  Bytes m;
  m.reserve(kFetchLabel.size() + 32 + 8 * (1 + ids.size()));
  m.insert(m.end(), kFetchLabel.begin(), kFetchLabel.end());
  m.insert(m.end(), public_key.begin(), public_key.end());
  put_u64(m, ts);
  for (const std::uint64_t id : ids) put_u64(m, id);
  return m;
}

SignedRequest sign_fetch_request(const ExpandedSigningKey& key, std::uint64_t ts,
                                 std::span<const std::uint64_t> ids) {
  const Bytes m = fetch_request_message(key.public_key, ts, ids);
  std::array<std::uint8_t, 64> h{};
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> k{};
  SignedRequest out{};
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, key.prefix.data(), 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, h.data());
  crypto_core_ed25519_scalar_reduce(r.data(), h.data());
  crypto_scalarmult_ed25519_base_noclamp(out.sig.data(), r.data());
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, out.sig.data(), 32);
  crypto_hash_sha512_update(&st, key.public_key.data(), 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, h.data());
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  crypto_core_ed25519_scalar_mul(k.data(), k.data(), key.scalar.data());
  crypto_core_ed25519_scalar_add(out.sig.data() + 32, k.data(), r.data());
  out.public_key = key.public_key;
  out.ts = ts;
  sodium_memzero(r.data(), r.size());
  sodium_memzero(k.data(), k.size());
  return out;
}

}  // namespace qv
