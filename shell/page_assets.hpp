// The embedded page: every file of the front-end folder as one Brotli stream,
// and the policy hash sources recorded for it at build time. The records hold
// views of constants that live for the whole run, so copying one is cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::shell {

// One entry: "/" followed by the file's path inside the front-end folder,
// and one complete Brotli stream (window 22 bits) of the file's stored form.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// The entries in stored order; lookups match the path exactly.
using AssetTable = std::span<const EmbeddedAsset>;

enum class HashKind { script, style };

// "'sha256-" + base64 of the digest + "'".
inline constexpr std::size_t kHashSourceChars = 53;

struct PolicyHash {
  HashKind kind;
  std::string_view source;
};

// The hash sources of one HTML document's own inline scripts and styles.
struct DocumentHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

struct PageAssets {
  AssetTable table;
  // Added to the policy of every HTML document served.
  std::span<const PolicyHash> shared_hashes;
  std::span<const DocumentHashes> document_hashes;
};

// The decoder's input and output piece size.
inline constexpr std::size_t kDecodePieceBytes = 4096;

// The decoded bytes of the entry whose path is exactly `path`, decoded anew
// on every call. A damaged or cut stream answers nothing, as a missing entry.
std::optional<std::vector<std::uint8_t>> lookup_asset(AssetTable table, std::string_view path);

// The decoding step alone, for a stream from anywhere.
std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> stream);

// The shared sources followed by the document's own.
std::vector<PolicyHash> policy_hashes(const PageAssets& assets, std::string_view path);

// The paths in stored order.
std::vector<std::string_view> asset_paths(AssetTable table);

}  // namespace qv::shell
