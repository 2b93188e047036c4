// The account key in the system credential store: one entry, addressed by
// the application identifier as service and "account-key" as user, holding
// the 32-byte key as 64 lower-case hexadecimal characters.
//
// KeyStore is the credential store itself, reduced to the one entry; the
// Secret Service (through libsecret) is the real one, and tests may put
// another in its place. read_account_key and save_account_key add this
// program's encoding and error texts on top.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "net/account.hpp"

namespace qv::app {

inline constexpr std::string_view kAccountKeyUser = "account-key";

inline constexpr std::string_view kReadStorePrefix = "could not read the system key store: ";
inline constexpr std::string_view kSaveStorePrefix = "could not save to the system key store: ";
inline constexpr std::string_view kBadStoredKeyText = "bad stored key";
// Descriptions of the credential store's own failures.
inline constexpr std::string_view kStoreFailurePrefix = "Platform secure storage failure: ";
inline constexpr std::string_view kStoreUnreachablePrefix =
    "Couldn't access platform secure storage: ";
inline constexpr std::string_view kStoreNotUtf8Text = "Data is not UTF-8 encoded";
// Texts of the stored secret's hexadecimal decoder.
inline constexpr std::string_view kOddDigitsText = "Odd number of digits";

// Where a credential-store failure happened: opening the entry (the
// description reaches the caller as it is) or using it (behind a prefix).
enum class KeyStoreStage { Entry, Access };

struct KeyStoreError {
  KeyStoreStage stage = KeyStoreStage::Access;
  std::string description;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The secret under the entry; nothing when the store has none.
  virtual KeyStoreResult<std::optional<SecretBytes>> read() const = 0;
  // Stores the secret, replacing one already there.
  virtual KeyStoreResult<void> write(ByteView secret) = 0;
  // Removes the entry; no entry is no failure.
  virtual KeyStoreResult<void> remove() = 0;
};

// The Secret Service entry (service, user) over the session bus.
class SecretServiceKeyStore final : public KeyStore {
 public:
  SecretServiceKeyStore(std::string service, std::string user);

  KeyStoreResult<std::optional<SecretBytes>> read() const override;
  KeyStoreResult<void> write(ByteView secret) override;
  KeyStoreResult<void> remove() override;

 private:
  KeyStoreResult<void> check_entry() const;

  std::string service_;
  std::string user_;
};

// The account key's entry: service kAppId, user kAccountKeyUser.
SecretServiceKeyStore account_key_entry();

// The stored secret decoded: hexadecimal digits 0-9, a-f, A-F, not trimmed.
// "Odd number of digits", or "Invalid character 'c' at position n".
std::expected<SecretBytes, std::string> decode_stored_hex(ByteView secret);

// The account key in the store: nothing when there is none, or the error text.
std::expected<std::optional<net::AccountKey>, std::string> read_account_key(const KeyStore& store);
// Writes the key, replacing the one there; the error text on failure.
std::expected<void, std::string> save_account_key(KeyStore& store, net::AccountKeyView key);

}  // namespace qv::app
