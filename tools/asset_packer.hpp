// The build step that turns the front-end folder and the fonts into the
// embedded page: each file in its stored form, compressed as one Brotli
// stream, and the policy hash source of the page script.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;
// The asset whose LF form the shared script hash covers.
inline constexpr std::string_view kPageScriptPath = "/app.js";
// Where the font files go inside the table.
inline constexpr std::string_view kFontFolder = "/fonts/";

using Bytes = std::vector<std::uint8_t>;

struct PackedAsset {
  std::string path;  // "/" + path inside the front-end folder
  Bytes stored;      // the stored form, before compression
  Bytes stream;      // one Brotli stream of `stored`
};

struct PackedPage {
  std::vector<PackedAsset> assets;  // sorted by path
  // "'sha256-...'" of the page script's LF form; none without a page script.
  std::optional<std::string> script_hash;
};

// Every line end as LF (CRLF and lone CR alike).
Bytes lf_form(std::span<const std::uint8_t> text);
// Every line end as CRLF.
Bytes crlf_form(std::span<const std::uint8_t> text);
// The HTML document as the build writes it: LF line ends, the doctype and
// the html and head start tags on the first line, and every attribute
// written without a value given the empty value.
Bytes html_form(std::span<const std::uint8_t> html);
// The stored form chosen by the path's extension.
Bytes stored_form(std::string_view path, std::span<const std::uint8_t> file);

// "'sha256-" + standard base64 of SHA-256(bytes) + "'".
std::string hash_source(std::span<const std::uint8_t> bytes);

// One Brotli stream at the quality and window above.
std::expected<Bytes, std::string> compress(std::span<const std::uint8_t> bytes);

// Packs every regular file below `ui` and each font file under /fonts/.
std::expected<PackedPage, std::string> pack_page(const std::filesystem::path& ui,
                                                 std::span<const std::filesystem::path> fonts);

// A C++ source defining `qv::shell::PageAssets <function>()` over the page.
std::string generated_source(const PackedPage& page, std::string_view function);

}  // namespace qv::tools
