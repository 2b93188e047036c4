/*
 * Keeps the account key as hexadecimal text in one credential store entry and reads it back.
 * save_account_key encodes the key and passes it to KeyStore::write; read_account_key takes
 * KeyStore::read's bytes through decode_stored_hex and then checks the length.
 * SecretServiceKeyStore carries out the store operations with blocking libsecret calls, each after
 * check_entry has accepted the service and user names. Errors carry a stage, by which the two
 * account key functions decide whether to put their own prefix before the description.
 */
#include "app/key_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "app/app_id.hpp"

namespace qv::app {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr unsigned kNibbleBits = 4;
constexpr std::uint8_t kLowNibble = 0x0F;
constexpr std::string_view kEntryLabel = "Quorvantis account key";
// The attribute names are part of the entry's address: changing one would leave entries stored
// earlier unfound.
constexpr const char* kServiceAttribute = "service";
constexpr const char* kUserAttribute = "user";

// unique_ptr skips the deleter for null, so a call that set no error needs no special case.
struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Lookups match on the attributes alone, so the schema's name may change
// without losing the entry.
const SecretSchema* account_key_schema() {
  // The schema keeps a raw pointer to this string, so the name must be static too and be
  // initialised before the schema.
  static const std::string name = std::string(kAppId) + ".AccountKey";
  static const SecretSchema schema = [] {
    // Zero-initialising leaves the attribute slots after the two set below without a name, which
    // is how libsecret finds the end of the list.
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kUserAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A bus that cannot be reached or a service that does not answer is another
// failure than one the service itself reports.
KeyStoreError store_error(const GError* error) {
  // A null error is allowed: write passes one when the store reports failure without details, and
  // the text then ends in "unknown failure". The message is copied, so the GError may be freed
  // afterwards.
  const std::string message = error != nullptr ? error->message : "unknown failure";
  const bool unreachable =
      error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  return {KeyStoreStage::Access,
          std::string(unreachable ? kStoreUnreachablePrefix : kStoreFailurePrefix) + message};
}

// Returns int so that -1 can mark a non-digit beside the values 0 to 15; 'c' and 'C' both give 12.
int hex_value(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte named as the character of the same value (U+0000 to U+00FF), in
// UTF-8: a lone lead or continuation byte would make the text invalid.
std::string byte_as_char(std::uint8_t byte) {
  constexpr std::uint8_t kAsciiEnd = 0x80;
  constexpr std::uint8_t kTwoByteLead = 0xC0;
  constexpr std::uint8_t kContinuation = 0x80;
  constexpr unsigned kContinuationBits = 6;
  constexpr std::uint8_t kContinuationMask = 0x3F;
  if (byte < kAsciiEnd) return std::string(1, static_cast<char>(byte));
  std::string out;
  // Byte 0xE9, for example, becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29), the UTF-8 form
  // of U+00E9.
  out.push_back(static_cast<char>(kTwoByteLead | (byte >> kContinuationBits)));
  out.push_back(static_cast<char>(kContinuation | (byte & kContinuationMask)));
  return out;
}

}  // namespace

// Names are not checked here, as a constructor has no result to report through; an empty one shows
// up as an Entry error on the first operation.
SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

KeyStoreResult<void> SecretServiceKeyStore::check_entry() const {
  // The Secret Service takes any attribute value but an empty one would
  // match every entry of the schema.
  if (service_.empty()) {
    return std::unexpected(
        KeyStoreError{KeyStoreStage::Entry, "Attribute service is invalid: empty"});
  }
  if (user_.empty()) {
    return std::unexpected(KeyStoreError{KeyStoreStage::Entry, "Attribute user is invalid: empty"});
  }
  return {};
}

KeyStoreResult<std::optional<SecretBytes>> SecretServiceKeyStore::read() const {
  if (auto entry = check_entry(); !entry) return std::unexpected(entry.error());
  GError* raw_error = nullptr;
  // Blocks until the service replies. The attribute pairs are variadic and end at the last
  // nullptr; without it the call would read past its arguments.
  ValuePtr value(secret_password_lookup_binary_sync(account_key_schema(), nullptr, &raw_error,
                                                    kServiceAttribute, service_.c_str(),
                                                    kUserAttribute, user_.c_str(), nullptr));
  // Ownership is taken only after the call has filled raw_error, and the error is freed on each
  // return path below.
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(store_error(error.get()));
  // The lookup returns null both on failure and when there is no entry, so this test means "no
  // entry" only because the error was checked first.
  if (!value) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(KeyStoreError{KeyStoreStage::Access, std::string(kStoreNotUtf8Text)});
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The data belongs to the SecretValue, which is released on return, so the bytes are copied out
  // here.
  return std::optional<SecretBytes>(SecretBytes(bytes, bytes + length));
}

KeyStoreResult<void> SecretServiceKeyStore::write(ByteView secret) {
  if (auto entry = check_entry(); !entry) return entry;
  // The service takes the password as a C string; the copy is wiped.
  SecretBytes text = secret_copy(secret);
  // The terminator marks the end of the password, so the secret itself must hold no zero byte; the
  // hexadecimal text from save_account_key meets that.
  text.push_back(0);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_sync(
      account_key_schema(), SECRET_COLLECTION_DEFAULT, std::string(kEntryLabel).c_str(),
      reinterpret_cast<const gchar*>(text.data()), nullptr, &raw_error, kServiceAttribute,
      service_.c_str(), kUserAttribute, user_.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  // Also catches a false result that came without an error object, which store_error accepts.
  if (error || !stored) return std::unexpected(store_error(error.get()));
  return {};
}

// The boolean result of the clear call is not used: it is false without an error when nothing
// matched, and that counts as success here.
KeyStoreResult<void> SecretServiceKeyStore::remove() {
  if (auto entry = check_entry(); !entry) return entry;
  GError* raw_error = nullptr;
  secret_password_clear_sync(account_key_schema(), nullptr, &raw_error, kServiceAttribute,
                             service_.c_str(), kUserAttribute, user_.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(store_error(error.get()));
  return {};
}

SecretServiceKeyStore account_key_entry() {
  return SecretServiceKeyStore(std::string(kAppId), std::string(kAccountKeyUser));
}

std::expected<SecretBytes, std::string> decode_stored_hex(ByteView secret) {
  // Checked before the loop because each step reads secret[i + 1]. An empty secret passes and
  // decodes to no bytes.
  if (secret.size() % 2 != 0) return std::unexpected(std::string(kOddDigitsText));
  SecretBytes out;
  out.reserve(secret.size() / 2);
  for (std::size_t i = 0; i < secret.size(); i += 2) {
    const int high = hex_value(secret[i]);
    const int low = hex_value(secret[i + 1]);
    if (high < 0 || low < 0) {
      // Reports the first bad character of the pair, counted from zero: "0g" gives "Invalid
      // character 'g' at position 1".
      const std::size_t at = high < 0 ? i : i + 1;
      return std::unexpected("Invalid character '" + byte_as_char(secret[at]) + "' at position " +
                             std::to_string(at));
    }
    // Both values are 0 to 15 by now, so "4f" becomes (4 << 4) | 15 = 79.
    out.push_back(static_cast<std::uint8_t>((high << kNibbleBits) | low));
  }
  return out;
}

std::expected<std::optional<net::AccountKey>, std::string> read_account_key(const KeyStore& store) {
  auto secret = store.read();
  if (!secret) {
    const KeyStoreError& e = secret.error();
    // An Entry error is passed on as it is; an Access error gets the prefix that says reading
    // failed.
    if (e.stage == KeyStoreStage::Entry) return std::unexpected(e.description);
    return std::unexpected(std::string(kReadStorePrefix) + e.description);
  }
  if (!secret->has_value()) return std::optional<net::AccountKey>{};
  auto bytes = decode_stored_hex(**secret);
  if (!bytes) return std::unexpected(bytes.error());
  // The fixed-size span below requires exactly this many bytes, so a shorter or longer secret has
  // to be turned away first.
  if (bytes->size() != net::kAccountKeyBytes)
    return std::unexpected(std::string(kBadStoredKeyText));
  return std::optional<net::AccountKey>(net::AccountKey(
      std::span<const std::uint8_t, net::kAccountKeyBytes>(bytes->data(), net::kAccountKeyBytes)));
}

std::expected<void, std::string> save_account_key(KeyStore& store, net::AccountKeyView key) {
  SecretBytes hex;
  // Reserving two characters per byte keeps the buffer from growing in the loop and moving
  // half-written key text around.
  hex.reserve(key.size() * 2);
  for (const std::uint8_t byte : key) {
    // High nibble first, the order decode_stored_hex expects: 0xA7 is written as 'a' and then '7'.
    hex.push_back(static_cast<std::uint8_t>(kHexDigits[byte >> kNibbleBits]));
    hex.push_back(static_cast<std::uint8_t>(kHexDigits[byte & kLowNibble]));
  }
  auto written = store.write(hex);
  if (!written) {
    const KeyStoreError& e = written.error();
    if (e.stage == KeyStoreStage::Entry) return std::unexpected(e.description);
    return std::unexpected(std::string(kSaveStorePrefix) + e.description);
  }
  return {};
}

}  // namespace qv::app
