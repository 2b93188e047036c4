// The account file: the whole account state sealed under a key derived from
// the 32-byte account key. A backup is a plain copy of it, so the layout is
// fixed for every installation:
//
//   offset 0   4 bytes  "QVST"
//   offset 4   1 byte   version 2
//   offset 5  16 bytes  salt, new at every save
//   offset 21 n+16      XChaCha20-Poly1305 of the encoded state, then the tag
//
// The 21 header bytes are the associated data of the seal. The file key is
// HKDF-SHA-256 (RFC 5869) of the account key with the salt and the store
// label; the cipher key and nonce are expanded from it with the seal label.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"
#include "net/account_state.hpp"

namespace qv::net {

inline constexpr std::size_t kAccountKeyBytes = 32;
inline constexpr std::size_t kStoreSaltBytes = 16;
inline constexpr std::array<std::uint8_t, 4> kStoreMagic = {'Q', 'V', 'S', 'T'};
inline constexpr std::uint8_t kStoreVersion = 2;
inline constexpr std::size_t kStoreHeaderBytes = kStoreMagic.size() + 1 + kStoreSaltBytes;

inline constexpr std::string_view kNotAStoreText = "not a Quorvantis store";
inline constexpr std::string_view kWrongKeyText = "wrong passphrase or corrupted store";

using AccountKey = SecretArray<kAccountKeyBytes>;
using AccountKeyView = std::span<const std::uint8_t, kAccountKeyBytes>;
using StoreSalt = std::array<std::uint8_t, kStoreSaltBytes>;

// The file key of one save.
Key32 store_key(AccountKeyView account_key, const StoreSalt& salt);

// Storage with the system's text (read), "not a Quorvantis store" or "wrong
// passphrase or corrupted store"; Malformed "encoding" for a state that does
// not decode. A failed load changes nothing.
CoreResult<AccountState> load_store(const std::filesystem::path& path, AccountKeyView account_key);
// The same for the file's bytes, already read.
CoreResult<AccountState> open_store(ByteView file, AccountKeyView account_key);

// The whole file for the state: header, then the state sealed under a new
// salt. Only the file's bytes; nothing is written. The state is encoded and
// sealed in this one buffer, which wipes itself. With `digest`, also the
// state_digest of the state sealed.
SecretBytes seal_store(AccountKeyView account_key, const AccountState& state,
                       Hash32* digest = nullptr);

// BLAKE2b-256 of everything the state writes but its kept record (which
// only the sync changes, and which it follows itself): two states with the
// same digest write the same bytes there.
Hash32 state_digest(const AccountState& state);

// A failed save: Storage with the system's text. written tells that the
// file holds the new state all the same: the failure came after the rename,
// when the folder was flushed, so the new state may not survive a power cut,
// but the old one is gone. Otherwise the old file is left as it was.
struct SaveError : CoreError {
  bool written = false;
};
using SaveResult = std::expected<void, SaveError>;

// Replaces the file whole (replace_file: a temporary file of its own, mode
// 0600, flushed, renamed, folder flushed).
SaveResult save_store(const std::filesystem::path& path, AccountKeyView account_key,
                      const AccountState& state, Hash32* digest = nullptr);

}  // namespace qv::net
