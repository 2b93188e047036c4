#include "net/account_file.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/rng.hpp"
#include "core/stop.hpp"
#include "net/durable_file.hpp"
#include "net/labels.hpp"

namespace qv::net {
namespace {

constexpr std::size_t kVersionOffset = kStoreMagic.size();
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::string_view kSealStop = "account file sealing failed";

bool has_store_header(ByteView file) {
  return file.size() >= kStoreHeaderBytes &&
         std::equal(kStoreMagic.begin(), kStoreMagic.end(), file.begin()) &&
         file[kVersionOffset] == kStoreVersion;
}

}  // namespace

Key32 store_key(AccountKeyView account_key, const StoreSalt& salt) {
  return hkdf32(salt, account_key, ascii(kStoreLabel));
}

namespace {

// The key and nonce of the seal of a file with this salt.
KeyNonce sealing_for(AccountKeyView account_key, const StoreSalt& salt) {
  // libsodium picks the vector code of the cipher in sodium_init; until it
  // has run, a file of megabytes is sealed and opened with the portable code
  // at about a quarter of the speed. It is cheap once done, and the portable
  // code is still right should it fail.
  [[maybe_unused]] const int ready = sodium_init();
  const Key32 file_key = store_key(account_key, salt);
  return derive_key_nonce(file_key.view(), ascii(kStoreSealLabel));
}

// Opens the file where it lies: the plaintext replaces the sealed bytes in
// the same wiping buffer, and no second copy of the state's bytes is made.
CoreResult<AccountState> open_in_place(SecretBytes& file, AccountKeyView account_key) {
  if (!has_store_header(file))
    return std::unexpected(CoreError::storage(std::string(kNotAStoreText)));
  if (file.size() < kStoreHeaderBytes + kAeadTagBytes) {
    return std::unexpected(CoreError::storage(std::string(kWrongKeyText)));
  }
  StoreSalt salt{};
  std::copy_n(file.begin() + kSaltOffset, kStoreSaltBytes, salt.begin());
  const KeyNonce sealing = sealing_for(account_key, salt);
  std::uint8_t* const body = file.data() + kStoreHeaderBytes;
  const std::size_t body_bytes = file.size() - kStoreHeaderBytes - kAeadTagBytes;
  // libsodium checks the tag before it writes any plaintext, so a refused
  // file is left as it was.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      body, nullptr, body, body_bytes, body + body_bytes, file.data(), kStoreHeaderBytes,
      sealing.nonce.data(), sealing.key.data());
  if (rc != 0) return std::unexpected(CoreError::storage(std::string(kWrongKeyText)));
  return decode_state(ByteView(body, body_bytes));
}

// BLAKE2b-256: several times as fast here as libsodium's SHA-256, which
// matters for a digest taken at every sync.
Hash32 digest_of(ByteView bytes) {
  Hash32 out{};
  crypto_generichash(out.data(), out.size(), bytes.data(), bytes.size(), nullptr, 0);
  return out;
}

// A little more than the encoded state takes, so that the buffer is made
// once: the fixed parts of the account and of each contact, and each
// message's text with the fields around it.
std::size_t size_hint(const AccountState& state) {
  constexpr std::size_t kAccountBytes = 64 * 1024;
  constexpr std::size_t kContactBytes = 32 * 1024;
  constexpr std::size_t kMessageFieldBytes = 48;
  std::size_t bytes = kAccountBytes + state.name.size() + state.mailbox.size();
  for (const auto& [id, contact] : state.contacts) {
    bytes += kContactBytes + id.size() + contact.name.size();
    for (const StoredMessage& message : contact.messages) {
      bytes += kMessageFieldBytes + message.text.size();
    }
  }
  return bytes;
}

}  // namespace

CoreResult<AccountState> load_store(const std::filesystem::path& path, AccountKeyView account_key) {
  auto file = read_file(path);
  if (!file) return std::unexpected(CoreError::storage(file.error().message()));
  return open_in_place(*file, account_key);
}

CoreResult<AccountState> open_store(ByteView file, AccountKeyView account_key) {
  SecretBytes copy = secret_copy(file);
  return open_in_place(copy, account_key);
}

SecretBytes seal_store(AccountKeyView account_key, const AccountState& state, Hash32* digest) {
  StoreSalt salt{};
  fill_random(salt);

  // Header, state and tag in one buffer, sealed where the state was written:
  // the header is the associated data, the tag goes behind the state.
  Writer w;
  w.reserve(kStoreHeaderBytes + size_hint(state) + kAeadTagBytes);
  w.raw(kStoreMagic);
  w.u8(kStoreVersion);
  w.raw(salt);
  state.encode_before_kept(w);
  const std::size_t before_kept = w.size() - kStoreHeaderBytes;
  state.encode_kept(w);
  const std::size_t body_bytes = w.size() - kStoreHeaderBytes;
  w.raw(std::array<std::uint8_t, kAeadTagBytes>{});
  SecretBytes file = w.take_secret();
  if (digest) *digest = digest_of(ByteView(file.data() + kStoreHeaderBytes, before_kept));

  const KeyNonce sealing = sealing_for(account_key, salt);
  std::uint8_t* const body = file.data() + kStoreHeaderBytes;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      body, body + body_bytes, nullptr, body, body_bytes, file.data(), kStoreHeaderBytes, nullptr,
      sealing.nonce.data(), sealing.key.data());
  if (rc != 0) stop(kSealStop);
  return file;
}

Hash32 state_digest(const AccountState& state) {
  Writer w;
  state.encode_before_kept(w);
  return digest_of(w.take_secret());
}

SaveResult save_store(const std::filesystem::path& path, AccountKeyView account_key,
                      const AccountState& state, Hash32* digest) {
  const SecretBytes file = seal_store(account_key, state, digest);
  if (auto written = replace_file(path, file); !written) {
    return std::unexpected(
        SaveError{CoreError::storage(written.error().message()), written.error().replaced});
  }
  return {};
}

}  // namespace qv::net
