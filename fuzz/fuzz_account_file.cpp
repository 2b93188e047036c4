// The whole account file with its key known. Random bytes almost never pass
// the seal, so the first byte chooses: 0 reads the rest as a file as it is
// (header checks, key derivation, the seal's refusal); anything else seals
// the rest as the state's plaintext under a salt taken from it, the way a
// damaged or hostile backup made with the right key would look. A file that
// opens must save to a file that opens to the same state.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kdf.hpp"
#include "net/account_file.hpp"
#include "net/labels.hpp"

namespace {

qv::net::AccountKey fixed_key() {
  qv::net::AccountKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

qv::Bytes sealed_file(const qv::net::AccountKey& key, qv::ByteView input) {
  qv::net::StoreSalt salt{};
  const std::size_t salt_bytes = std::min(input.size(), salt.size());
  std::copy_n(input.begin(), salt_bytes, salt.begin());
  const qv::ByteView plaintext = input.subspan(salt_bytes);

  qv::Bytes file(qv::net::kStoreMagic.begin(), qv::net::kStoreMagic.end());
  file.push_back(qv::net::kStoreVersion);
  file.insert(file.end(), salt.begin(), salt.end());
  const qv::Key32 file_key = qv::net::store_key(key.view(), salt);
  const qv::Bytes sealed =
      qv::seal_with_label(file_key.view(), qv::ascii(qv::net::kStoreSealLabel), plaintext, file);
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const qv::net::AccountKey key = fixed_key();
  const qv::ByteView rest(data + 1, size - 1);
  const qv::Bytes file =
      data[0] == 0 ? qv::Bytes(rest.begin(), rest.end()) : sealed_file(key, rest);

  const auto state = qv::net::open_store(file, key.view());
  if (!state) return 0;
  const qv::SecretBytes saved = qv::net::seal_store(key.view(), *state);
  const auto reopened = qv::net::open_store(saved, key.view());
  if (!reopened) std::abort();
  if (!qv::equal_ct(qv::net::encode_state(*state), qv::net::encode_state(*reopened))) std::abort();
  return 0;
}
