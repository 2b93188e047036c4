// The bytes of the mailbox protocol: request bodies written exactly as the
// server and the proof of work see them, the strict reading of a fetch reply,
// and the error text of a failed status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/day_keys.hpp"
#include "core/ed25519.hpp"
#include "core/kdf.hpp"
#include "core/secret.hpp"
#include "net/server_text.hpp"

namespace qv::net {

// The directory id is an invite's directory key, a SHA-256 digest; the write
// key is derived from it with HKDF.
inline constexpr std::size_t kDirectoryIdBytes = kHashBytes;
inline constexpr std::size_t kWriteKeyBytes = kKeyBytes;

// Read limits of the replies.
inline constexpr std::size_t kDirectoryReplyLimit = 65536;
inline constexpr std::size_t kFetchReplyLimit = 10485760;
inline constexpr std::size_t kErrorReplyLimit = 10485760;
// The longest blob of one item, in base64 characters, when replies are read
// item by item: as much as a whole reply could ever carry, so every item that
// could be received when replies were read whole still can be.
inline constexpr std::size_t kItemBlobLimit = kFetchReplyLimit;

inline constexpr int kStatusNotFound = 404;

using MailboxIdView = std::span<const std::uint8_t, kMailboxIdBytes>;
using DirectoryId = std::span<const std::uint8_t, kDirectoryIdBytes>;
using WriteKeyView = std::span<const std::uint8_t, kWriteKeyBytes>;

template <class T>
using MailboxResult = std::expected<T, std::string>;

// Lower-case hexadecimal, two characters per byte: the ids in request paths
// and the keys and signatures inside JSON bodies.
std::string hex_lower(ByteView bytes);

// DirectoryEntryBody, compact (no white space at all, no final line feed):
//   {"write":"<hex>","fallback":"<base64>"|null,"one_time":["<base64>",...]}
std::string directory_entry_body(WriteKeyView write, const std::optional<Bytes>& fallback,
                                 std::span<const Bytes> one_time);

// AuthBody, pretty: each member on its own line indented by two spaces, the
// ids one per line indented by four, no final line feed. A fetch passes no
// ids and the "ids" member is left out altogether.
std::string auth_body(Ed25519PointView public_key, std::uint64_t ts,
                      std::span<const std::uint8_t, kEd25519SignatureBytes> sig,
                      std::optional<std::span<const std::uint64_t>> ids);

// One item of a fetch reply, its blob still in base64.
struct RawItem {
  std::uint64_t id;
  std::string blob;
};

// One fetched item: the server's id and the delivered bytes.
struct FetchedItem {
  std::uint64_t id;
  Bytes blob;

  bool operator==(const FetchedItem&) const = default;
};

// Reads a fetch reply: an object whose "items" member is an array of objects
// with "id" (an integer from 0 to 2^64 - 1) and "blob" (a string). Members may
// come in any order and other members are skipped whatever their value, but
// "items", "id" and "blob" must each appear exactly once; anything but white
// space after the value fails.
MailboxResult<std::vector<RawItem>> parse_items(std::string_view json);

// Decodes every blob with strict base64; the first failure fails them all.
MailboxResult<std::vector<FetchedItem>> decode_blobs(std::vector<RawItem> items);

// The error text of a failed status: "mailbox: <status> <excerpt>", the
// excerpt of the body as server_text_excerpt makes it. An excerpt that
// begins with the status as a word of its own, as the titles of many error
// pages do ("500 Internal Server Error"), says it once: "mailbox: <excerpt>".
std::string mailbox_status_error(int status, std::string_view body);

}  // namespace qv::net
