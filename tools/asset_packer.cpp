/*
 * Turns source files into the bytes a page ships with, and those bytes into C++ source. pack_page
 * gathers the files below the front-end folder and the fonts, and sends each through pack_file,
 * which reads it, rewrites it with stored_form and compresses the result. It then sorts the assets
 * by path, refuses duplicates and hashes the page script. generated_source prints the finished
 * page as byte arrays and tables, relying on that order and on the optional hash. Failures travel
 * back as text in std::expected, and the functions share no mutable state.
 */
#include "tools/asset_packer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::tools {
namespace {

namespace fs = std::filesystem;

// Elements whose content is text up to their end tag, never markup.
constexpr std::array<std::string_view, 4> kRawTextElements = {"script", "style", "textarea",
                                                              "title"};
// Compared byte for byte with the end of the path, so the case of the extension matters. Files
// matching neither this list nor .html keep their bytes unchanged.
constexpr std::array<std::string_view, 3> kCrlfExtensions = {".js", ".css", ".txt"};
constexpr std::size_t kBytesPerLine = 20;

// A fixed set, so the answer does not depend on the locale as std::isspace does. Vertical tab is
// not in it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only the text is lowered, so the prefix must already be in lower case or it cannot match.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  // Clamping `at` keeps the unsigned subtraction from wrapping when it lies past the end; the room
  // left is then 0 and only an empty prefix matches.
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != prefix[k]) return false;
  }
  return true;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7F would give where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies one start tag from text[i] ('<'), giving each attribute written
// without a value the empty value. Answers the index after the tag and its
// lower-case name.
std::size_t copy_start_tag(std::string_view text, std::size_t i, std::string& out,
                           std::string& name) {
  // The caller must pass an index that holds '<'. Input that ends inside the tag stops every loop
  // at n, so the text is copied as far as it goes and n is returned.
  const std::size_t n = text.size();
  out += text[i++];
  const std::size_t name_start = i;
  while (i < n && !is_space(text[i]) && text[i] != '/' && text[i] != '>') out += text[i++];
  name = lower(text.substr(name_start, i - name_start));
  while (i < n) {
    // A slash between attributes is copied like white space, so `<br/>` gains no attribute. Inside
    // an unquoted value it belongs to the value, so `href=/a/b` stays whole.
    if (is_space(text[i]) || text[i] == '/') {
      out += text[i++];
      continue;
    }
    if (text[i] == '>') {
      out += text[i++];
      return i;
    }
    while (i < n && !is_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') {
      out += text[i++];
    }
    // Looks past white space without copying it, since `a = b` has a value but `a b` does not.
    // When no '=' follows, i stays put and the outer loop copies the space after the added value:
    // `<input disabled >` becomes `<input disabled="" >`.
    std::size_t j = i;
    while (j < n && is_space(text[j])) ++j;
    if (j < n && text[j] == '=') {
      out.append(text.substr(i, j + 1 - i));
      i = j + 1;
      while (i < n && is_space(text[i])) out += text[i++];
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i];
        // A quoted value is taken whole up to the same quote character, so a '>' or a space inside
        // it does not end the tag. With no closing quote, the rest of the text is copied as the
        // value.
        const std::size_t end = text.find(quote, i + 1);
        const std::size_t stop = end == std::string_view::npos ? n : end + 1;
        out.append(text.substr(i, stop - i));
        i = stop;
      } else {
        while (i < n && !is_space(text[i]) && text[i] != '>') out += text[i++];
      }
    } else {
      out += "=\"\"";
    }
  }
  return i;
}

// Drops the white space between the doctype and the html start tag, and
// between that and the head start tag.
void join_first_line(std::string& html) {
  // Leading white space goes even when no doctype follows; the remaining steps run only if the
  // document now starts with one.
  std::size_t start = 0;
  while (start < html.size() && is_space(html[start])) ++start;
  html.erase(0, start);
  if (!starts_with_nocase(html, 0, "<!doctype")) return;
  std::size_t at = html.find('>');
  // Each round starts from the '>' of the tag before. If something other than white space stands
  // before the expected tag, joining stops there and the rest is left as it is.
  for (std::string_view next : {std::string_view("<html"), std::string_view("<head")}) {
    if (at == std::string::npos) return;
    std::size_t j = at + 1;
    while (j < html.size() && is_space(html[j])) ++j;
    if (!starts_with_nocase(html, j, next)) return;
    // For `<!doctype html>`, two line ends and `<html>`, at is 14 and j is 17, so the two
    // characters from index 15 are erased.
    html.erase(at + 1, j - at - 1);
    at = html.find('>', at + 1);
  }
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::expected<Bytes, std::string> read_file(const fs::path& path) {
  // Binary mode stops the platform from translating line ends, so the form functions see the bytes
  // as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return to_bytes(content.view());
}

// Lets unique_ptr free the encoder on every return from compress, including the failing ones.
struct EncoderDelete {
  void operator()(BrotliEncoderState* state) const noexcept { BrotliEncoderDestroyInstance(state); }
};

std::expected<PackedAsset, std::string> pack_file(std::string path, const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  // The path is moved into the asset first, so the steps below must read asset.path, not the
  // parameter. The stream is made from the stored form, not from the bytes read.
  PackedAsset asset{std::move(path), {}, {}};
  asset.stored = stored_form(asset.path, *bytes);
  auto stream = compress(asset.stored);
  if (!stream) return std::unexpected(stream.error() + ": " + file.string());
  asset.stream = std::move(*stream);
  return asset;
}

// A C++ string literal: only printable ASCII passes unescaped.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // A hex escape takes in as many hex digits as follow, so the byte 0xC3 before the letter a
      // is written as "\xc3""a"; the compiler joins the adjacent literals again.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += "\"\"";  // ends the escape before a following hex digit
    }
  }
  return out + "\"";
}

}  // namespace

Bytes lf_form(std::span<const std::uint8_t> text) {
  Bytes out;
  // The result is never longer than the input, so this one allocation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CRLF pair, so that CR LF CR becomes two line ends rather than three. A
      // CR as the last byte still becomes an LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Bytes crlf_form(std::span<const std::uint8_t> text) {
  // Going through the LF form first keeps an existing CRLF from turning into CR CR LF, and makes a
  // second run change nothing.
  const Bytes lf = lf_form(text);
  Bytes out;
  out.reserve(lf.size() + lf.size() / 16);
  for (std::uint8_t c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Bytes html_form(std::span<const std::uint8_t> html) {
  const Bytes lf = lf_form(html);
  // A view into `lf`, which must stay alive and unchanged while the scan runs.
  const std::string_view text(reinterpret_cast<const char*>(lf.data()), lf.size());
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    // Comments are copied whole before tags are looked for, so markup inside them gains no empty
    // values. An unclosed comment runs to the end of the text.
    if (text.substr(i).starts_with("<!--")) {
      const std::size_t end = text.find("-->", i + 4);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 3;
      out.append(text.substr(i, stop - i));
      i = stop;
    } else if (text[i] == '<' && i + 1 < text.size() &&
               std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
      std::string name;
      i = copy_start_tag(text, i, out, name);
      // Script or style text may hold something like `a<b`, which would otherwise be taken for a
      // start tag. The copy stops before the matching end tag, whose '<' is followed by a slash,
      // so the plain branch copies it.
      if (std::ranges::find(kRawTextElements, name) != kRawTextElements.end()) {
        std::size_t end = i;
        while (end < text.size() && !starts_with_nocase(text, end, "</" + name)) ++end;
        out.append(text.substr(i, end - i));
        i = end;
      }
    } else {
      out += text[i++];
    }
  }
  // Runs on the finished output, since it needs the start tags in place and LF line ends already
  // settled.
  join_first_line(out);
  return to_bytes(out);
}

Bytes stored_form(std::string_view path, std::span<const std::uint8_t> file) {
  if (path.ends_with(".html")) return html_form(file);
  for (std::string_view extension : kCrlfExtensions) {
    if (path.ends_with(extension)) return crlf_form(file);
  }
  return Bytes(file.begin(), file.end());
}

std::string hash_source(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  // Four characters per three bytes, and the terminator EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  // The return value leaves out the terminator: a 32-byte digest gives 44 characters in a buffer
  // of 45.
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64.data()),
                     static_cast<std::size_t>(length)) +
         "'";
}

std::expected<Bytes, std::string> compress(std::span<const std::uint8_t> bytes) {
  const std::unique_ptr<BrotliEncoderState, EncoderDelete> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  // Parameters must be set before the first call that compresses, as the encoder refuses them
  // afterwards.
  if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits)) {
    return std::unexpected("the Brotli encoder could not be set up");
  }
  Bytes out;
  std::size_t available_in = bytes.size();
  const std::uint8_t* next_in = bytes.data();
  std::array<std::uint8_t, 1 << 16> piece{};
  // All input is offered at once with the finish operation, and the loop then drains the output in
  // pieces of up to 64 KiB. The encoder advances next_in and available_in itself, so they live
  // outside the loop, while the output pointers start afresh each round. Empty input still passes
  // through and yields a valid stream.
  while (!BrotliEncoderIsFinished(encoder.get())) {
    std::uint8_t* next_out = piece.data();
    std::size_t available_out = piece.size();
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in,
                                     &next_in, &available_out, &next_out, nullptr)) {
      return std::unexpected("the Brotli encoder failed");
    }
    // next_out now points just past the last byte written, so only the filled part of the piece is
    // added.
    out.insert(out.end(), piece.data(), next_out);
  }
  return out;
}

std::expected<PackedPage, std::string> pack_page(const fs::path& ui,
                                                 std::span<const fs::path> fonts) {
  PackedPage page;
  std::error_code error;
  if (fs::is_directory(ui, error)) {
    for (const auto& entry : fs::recursive_directory_iterator(ui, error)) {
      if (!entry.is_regular_file()) continue;
      // The generic form uses forward slashes on every platform, so js/main.js below the folder
      // becomes /js/main.js.
      const std::string path = "/" + entry.path().lexically_relative(ui).generic_string();
      auto asset = pack_file(path, entry.path());
      if (!asset) return std::unexpected(asset.error());
      page.assets.push_back(std::move(*asset));
    }
    if (error) return std::unexpected("cannot list " + ui.string() + ": " + error.message());
  }
  for (const auto& font : fonts) {
    auto asset = pack_file(std::string(kFontFolder) + font.filename().string(), font);
    if (!asset) return std::unexpected(asset.error());
    page.assets.push_back(std::move(*asset));
  }
  // Directory order is unspecified; sorting makes the output repeatable and puts equal paths side
  // by side, which the duplicate check needs. A clash arises, for example, when the folder has
  // fonts/a.woff2 and a font named a.woff2 is also given.
  std::ranges::sort(page.assets, {}, &PackedAsset::path);
  const auto twin = std::ranges::adjacent_find(page.assets, {}, &PackedAsset::path);
  if (twin != page.assets.end()) return std::unexpected("two files for " + twin->path);
  const auto script = std::ranges::find(page.assets, kPageScriptPath, &PackedAsset::path);
  // The stored script has CRLF line ends because of its extension, so it is turned back to LF
  // before hashing.
  if (script != page.assets.end()) page.script_hash = hash_source(lf_form(script->stored));
  return page;
}

std::string generated_source(const PackedPage& page, std::string_view function) {
  std::ostringstream out;
  out << "// Written by the asset packer at build time.\n"
         "#include <cstdint>\n\n#include \"shell/page_assets.hpp\"\n\n"
         "namespace qv::shell {\nnamespace {\n\n";
  for (std::size_t a = 0; a < page.assets.size(); ++a) {
    const Bytes& stream = page.assets[a].stream;
    // The index in the name ties each array to its row in kTable, so both loops must walk the
    // assets in the same order.
    out << "constexpr std::uint8_t kStream" << a << "[" << stream.size() << "] = {";
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (i % kBytesPerLine == 0) out << "\n   ";
      // Without the cast the stream would print the byte as a character instead of a number.
      out << ' ' << static_cast<unsigned>(stream[i]) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconstexpr EmbeddedAsset kTable[] = {\n";
  for (std::size_t a = 0; a < page.assets.size(); ++a) {
    out << "    {" << literal(page.assets[a].path) << ", kStream" << a << "},\n";
  }
  // The extra row keeps the array from having zero length when there are no assets; the generated
  // function cuts it off again with first(size - 1). kDocuments does the same.
  out << "    {\"\", {}},  // never matches: keys begin with \"/\"\n};\n";
  // kShared is written only when there is a hash, and the return statement below must test the
  // same condition or it would name an undeclared array.
  if (page.script_hash) {
    out << "constexpr PolicyHash kShared[] = {{HashKind::script, " << literal(*page.script_hash)
        << "}};\n";
  }
  out << "constexpr DocumentHashes kDocuments[] = {\n";
  for (const auto& asset : page.assets) {
    if (asset.path.ends_with(".html")) out << "    {" << literal(asset.path) << ", {}},\n";
  }
  out << "    {\"\", {}},\n};\n\n}  // namespace\n\n";
  // The function name goes in unescaped, so it must be a valid C++ identifier.
  out << "PageAssets " << function << "() {\n"
      << "  return PageAssets{AssetTable(kTable).first(std::size(kTable) - 1), "
      << (page.script_hash ? "kShared" : "{}")
      << ", std::span<const DocumentHashes>(kDocuments).first(std::size(kDocuments) - 1)};\n"
      << "}\n\n}  // namespace qv::shell\n";
  return out.str();
}

}  // namespace qv::tools
