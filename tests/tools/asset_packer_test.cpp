/*
 * Checks how a page folder and its fonts become compressed assets. The line-end and HTML rewrites
 * are tried on literal strings first; then the fixture page is packed, each stream is decoded and
 * compared with its stored form, and the stored forms are held to the same rewrites. The script
 * hash is compared with one from the openssl and base64 command-line tools, which must therefore
 * be on the path. The tests share no state: those that need a packed page call pack_page
 * themselves.
 */
#include "tools/asset_packer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/page_assets.hpp"

namespace qv::tools {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::filesystem::path> fixture_fonts() {
  std::vector<std::filesystem::path> fonts;
  // The font paths, separated by "|".
  const std::string list = QV_PAGE_FONTS;
  // Empty entries are skipped and a missing last "|" is clamped to the end of the list. "a||b"
  // gives "a" at 0, nothing at 2 and "b" at 3; start then becomes 5, past the size of 4, and the
  // loop ends.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find('|', start), list.size());
    if (end > start) fonts.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return fonts;
}

TEST(AssetPackerTest, LineEndsTakeTheirStoredForm) {
  struct LineCase {
    std::string_view in;
    std::string_view lf;
    std::string_view crlf;
  };
  // A CR LF pair counts as one line end, and a lone CR or LF as one each: "a\r\n\nb\r" holds three
  // ends, not five. Text without a final line end gains none.
  const std::vector<LineCase> cases = {
      {"a\nb\n", "a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\nb", "a\r\nb"},
      {"a\r\n\nb\r", "a\n\nb\n", "a\r\n\r\nb\r\n"},
      {"", "", ""},
      {"no end", "no end", "no end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(lf_form(bytes(c.in))), c.lf);
    EXPECT_EQ(text(crlf_form(bytes(c.in))), c.crlf);
  }
}

TEST(AssetPackerTest, TheDocumentTakesTheBuildsHtmlForm) {
  struct HtmlCase {
    std::string_view in;
    std::string_view out;
  };
  // Attributes without a value gain ="", but only inside real tags: comments, title text and a
  // bare "<" stay as they are. A ">" within quotes does not end the tag, and a tag cut off by the
  // end of input is still rewritten. The line ends before <html> and <head> go, with the
  // indentation; the one after <head> stays as LF.
  const std::vector<HtmlCase> cases = {
      {"<!doctype html>\r\n<html lang=\"en\">\r\n  <head>\r\n<title>T</title>",
       "<!doctype html><html lang=\"en\"><head>\n<title>T</title>"},
      {"<p hidden>x</p>", "<p hidden=\"\">x</p>"},
      {"<input id=a required class='b c'>", "<input id=a required=\"\" class='b c'>"},
      {"<input required/>", "<input required=\"\"/>"},
      {"<option selected value = \"1\" disabled >",
       "<option selected=\"\" value = \"1\" disabled=\"\" >"},
      {"<p>1 < 2 and b > a</p>", "<p>1 < 2 and b > a</p>"},
      {"<!-- <input required> -->", "<!-- <input required> -->"},
      {"<script src=\"app.js\"></script>", "<script src=\"app.js\"></script>"},
      {"<title>a <b c> d</title>", "<title>a <b c> d</title>"},
      {"<p data-x=\"a>b\" hidden>", "<p data-x=\"a>b\" hidden=\"\">"},
      {"<p hidden", "<p hidden=\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(html_form(bytes(c.in))), c.out) << c.in;
  }
}

TEST(AssetPackerTest, PackedFolderDecodesBackToItsStoredForms) {
  const std::filesystem::path ui = QV_FIXTURE_UI;
  const auto fonts = fixture_fonts();
  // Stops early if the font list was split wrongly, since the expected paths below name five
  // fonts.
  ASSERT_EQ(fonts.size(), 5u);
  const auto page = pack_page(ui, fonts);
  ASSERT_TRUE(page.has_value()) << page.error();

  std::vector<std::string> paths;
  for (const auto& asset : page->assets) {
    SCOPED_TRACE(asset.path);
    paths.push_back(asset.path);
    // Stream header: WBITS 22 is the bit 1 and then 5 in three bits.
    ASSERT_FALSE(asset.stream.empty());
    // The low four bits are 1 + (5 << 1) = 11, or 0x0B; the mask leaves out the higher bits, which
    // belong to later fields.
    EXPECT_EQ(asset.stream[0] & 0x0F, 0x0B);
    const auto decoded = shell::decode_stream(asset.stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, asset.stored);
  }
  const std::vector<std::string> expected = {
      "/app.js",
      "/fonts/LICENSE.txt",
      "/fonts/albert-sans-latin-300-normal.woff2",
      "/fonts/albert-sans-latin-400-normal.woff2",
      "/fonts/albert-sans-latin-600-normal.woff2",
      "/fonts/gloock-latin-400-normal.woff2",
      "/fonts/jetbrains-mono-latin-400-normal.woff2",
      "/index.html",
      "/style.css",
  };
  // Compares order as well as content, so the assets must come out sorted by path.
  EXPECT_EQ(paths, expected);

  // Text files carry CRLF only, fonts their exact bytes, the document LF only.
  for (const auto& asset : page->assets) {
    const std::string stored = text(asset.stored);
    if (asset.path.ends_with(".woff2")) {
      const auto font = std::ranges::find_if(
          fonts, [&](const auto& f) { return asset.path.ends_with(f.filename().string()); });
      std::ifstream file(*font, std::ios::binary);
      std::ostringstream original;
      original << file.rdbuf();
      EXPECT_EQ(stored, original.str()) << asset.path;
    } else if (asset.path.ends_with(".html")) {
      EXPECT_EQ(stored.find('\r'), std::string::npos);
      EXPECT_TRUE(stored.starts_with("<!doctype html><html lang=\"en\"><head>\n"));
      EXPECT_NE(stored.find("<p id=\"status\" hidden=\"\">"), std::string::npos);
    } else {
      // Text already in CRLF form passes through crlf_form unchanged, so equality rules out a lone
      // CR or LF. The next check is needed because text without line ends would pass this one too.
      EXPECT_EQ(text(crlf_form(asset.stored)), stored) << asset.path;
      EXPECT_NE(stored.find("\r\n"), std::string::npos) << asset.path;
    }
  }
}

TEST(AssetPackerTest, ScriptHashMatchesOpensslOverTheLfForm) {
  const auto page = pack_page(QV_FIXTURE_UI, {});
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_TRUE(page->script_hash.has_value());
  EXPECT_EQ(page->script_hash->size(), shell::kHashSourceChars);

  const auto script = std::ranges::find(page->assets, kPageScriptPath, &PackedAsset::path);
  ASSERT_NE(script, page->assets.end());
  const auto lf_file =
      std::filesystem::temp_directory_path() / ("qv-packer-" + std::to_string(::getpid()) + ".js");
  {
    // The inner scope closes the stream, so the whole script is on disk before openssl reads it.
    std::ofstream out(lf_file, std::ios::binary);
    const Bytes lf = lf_form(script->stored);
    out.write(reinterpret_cast<const char*>(lf.data()), static_cast<std::streamsize>(lf.size()));
  }
  const std::string command = "openssl dgst -sha256 -binary '" + lf_file.string() + "' | base64";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // A SHA-256 digest of 32 bytes makes 44 base64 characters, which fit on one output line with its
  // newline.
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  std::filesystem::remove(lf_file);
  std::string base64(line);
  while (!base64.empty() && base64.back() == '\n') base64.pop_back();
  EXPECT_EQ(*page->script_hash, "'sha256-" + base64 + "'");
}

TEST(AssetPackerTest, AFolderWithoutAPageScriptHasNoHash) {
  // A missing folder packs to an empty page, whereas a font that is named but missing makes the
  // whole call fail.
  const auto page = pack_page("/nonexistent-folder-of-the-test", {});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->assets.empty());
  EXPECT_FALSE(page->script_hash.has_value());
  EXPECT_FALSE(
      pack_page(QV_FIXTURE_UI, std::vector<std::filesystem::path>{"/no/such.woff2"}).has_value());
}

}  // namespace
}  // namespace qv::tools
