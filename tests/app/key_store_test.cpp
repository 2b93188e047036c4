/*
 * Checks how the account key is turned into hex text for a key store and read back. Most tests use
 * an in-memory store, where a text or an error can be planted before the call; the last one
 * repeats the round trip on the real Secret Service when its environment allows. A read has two
 * layers that the tests keep apart: the outer one fails on a store error or a bad text, the inner
 * one is empty when there is no entry.
 */
#include "app/key_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/app_id.hpp"
#include "core/hex.hpp"
#include "core/rng.hpp"
#include "tests/app/app_fixture.hpp"

namespace qv::app {
namespace {

using test::MemoryKeyStore;

// The 64 hex digits of counting_key(), where the byte at index i has the value i.
constexpr std::string_view kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Every byte is different, so a swapped, shifted or dropped byte makes the comparison fail.
net::AccountKey counting_key() {
  net::AccountKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Changes only a to z and leaves digits alone, whatever the locale.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

TEST(KeyStoreTest, StoredSecretsReadAsKeyOrError) {
  struct Case {
    const char* what;
    std::string stored;
    std::optional<std::string> error;  // nothing: reads as counting_key()
  };
  // An odd length is reported before any character is looked at, so the added line end gives the
  // digit-count error. 62 and 66 digits are valid hex but make 31 and 33 bytes, so they fail on
  // key size. The bad-character cases are cut to stay at 64 bytes, for example 1 + 2 + 61 for the
  // non-ASCII one, so the length cannot be what fails; positions count bytes from 0.
  const Case cases[] = {
      {"lower-case hex", std::string(kKeyHex), std::nullopt},
      {"upper-case hex", upper(std::string(kKeyHex)), std::nullopt},
      {"trailing line end", std::string(kKeyHex) + "\n", "Odd number of digits"},
      {"62 digits", std::string(kKeyHex.substr(0, 62)), "bad stored key"},
      {"66 digits", std::string(kKeyHex) + "20", "bad stored key"},
      {"empty", "", "bad stored key"},
      {"blank inside", "00 1" + std::string(kKeyHex.substr(4)),
       "Invalid character ' ' at position 2"},
      {"second digit bad", "0g" + std::string(kKeyHex.substr(2)),
       "Invalid character 'g' at position 1"},
      {"leading blank not trimmed", " 0" + std::string(kKeyHex.substr(2)),
       "Invalid character ' ' at position 0"},
      // The offending byte is named as the character of that value (U+00C3
      // for the lead byte of "\xC3\xA9"), so the text stays valid UTF-8.
      {"non-ASCII byte", "0\xC3\xA9" + std::string(kKeyHex.substr(3)),
       "Invalid character '\xC3\x83' at position 1"},
  };
  for (const Case& c : cases) {
    MemoryKeyStore store;
    store.put_text(c.stored);
    auto read = read_account_key(store);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.what;
      EXPECT_EQ(read.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
      ASSERT_TRUE(read->has_value()) << c.what;
      EXPECT_TRUE(**read == counting_key()) << c.what;
    }
  }
}

TEST(KeyStoreTest, NoEntryIsNoKeyAndNoError) {
  MemoryKeyStore store;
  auto read = read_account_key(store);
  ASSERT_TRUE(read.has_value());
  // Differs from an entry holding an empty text, which is an error in the test above.
  EXPECT_FALSE(read->has_value());
}

TEST(KeyStoreTest, StoreFailuresCarryTheirPrefixExceptAtTheEntry) {
  MemoryKeyStore store;
  // The stage decides the prefix: an Access failure is told as a failed read or save, an Entry
  // failure keeps its own text in both directions.
  store.read_error =
      KeyStoreError{KeyStoreStage::Access, "Couldn't access platform secure storage: x"};
  store.write_error = store.read_error;
  EXPECT_EQ(read_account_key(store).error(),
            "could not read the system key store: Couldn't access platform secure storage: x");
  EXPECT_EQ(save_account_key(store, counting_key().view()).error(),
            "could not save to the system key store: Couldn't access platform secure storage: x");

  store.read_error = KeyStoreError{KeyStoreStage::Entry, "Attribute service is invalid: empty"};
  store.write_error = store.read_error;
  EXPECT_EQ(read_account_key(store).error(), "Attribute service is invalid: empty");
  EXPECT_EQ(save_account_key(store, counting_key().view()).error(),
            "Attribute service is invalid: empty");
}

TEST(KeyStoreTest, SavedKeyIsLowerCaseHexAndTheLastWriteWins) {
  MemoryKeyStore store;
  net::AccountKey other;
  // Makes the first key differ from the second, so a write that did not replace the entry would be
  // seen.
  other[0] = 0xAB;
  ASSERT_TRUE(save_account_key(store, other.view()).has_value());
  ASSERT_TRUE(save_account_key(store, counting_key().view()).has_value());
  ASSERT_TRUE(store.secret.has_value());
  EXPECT_EQ(std::string(store.secret->begin(), store.secret->end()), kKeyHex);
}

// The real Secret Service, inside the private session that
// tests/app/private_keyring.sh starts: never the user's own keyring.
TEST(SecretServiceKeyStoreTest, WritesReadsReplacesAndRemovesTheEntry) {
  const char* session = std::getenv("QV_PRIVATE_KEYRING");
  if (session == nullptr) {
    GTEST_SKIP() << "runs only inside tests/app/private_keyring.sh, which starts a private "
                    "D-Bus session and keyring; the user's own keyring is never touched";
  }
  // Compared only after the null check, as a string_view must not be built from a null pointer.
  // Other values are shown as the reason for skipping.
  if (std::string_view(session) != "ready") {
    GTEST_SKIP() << "the private gnome-keyring daemon could not start: " << session;
  }
  SecretServiceKeyStore store = account_key_entry();
  // Clears whatever an earlier run left, so the first read really starts without an entry.
  ASSERT_TRUE(store.remove().has_value());
  auto none = read_account_key(store);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  net::AccountKey first;
  // A random key is saved first, so the read below succeeds only if the second save replaced it.
  fill_random(first.span());
  ASSERT_TRUE(save_account_key(store, first.view()).has_value());
  ASSERT_TRUE(save_account_key(store, counting_key().view()).has_value());
  auto read = read_account_key(store);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(**read == counting_key());
  // Reads past the decoding, to check that the stored text itself is the lower-case hex.
  auto raw = store.read();
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  EXPECT_EQ(std::string((*raw)->begin(), (*raw)->end()), kKeyHex);

  ASSERT_TRUE(store.remove().has_value());
  auto gone = read_account_key(store);
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace qv::app
