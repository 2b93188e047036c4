/*
 * Checks how a request URL turns into a response, using a page packed into the test program. The
 * main tests pass the fixture, kOrigin and a URL to serve_request and compare the body with the
 * bytes lookup_asset gives for the entry that should answer. A URL that matches no entry still
 * gets the start document with kStatusOk; kStatusNoAsset appears when that document itself cannot
 * be read. Other tests call served_policy, request_path and content_type directly, without a page.
 * Each test builds its own data, so their order does not matter.
 */
#include "shell/asset_serving.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// Packed at build time from tests/shell/fixture_ui and the page's fonts.
PageAssets fixture_page_assets();

namespace {

constexpr std::string_view kOrigin = "quorvantis://app";
constexpr std::string_view kHtml = "text/html";
constexpr std::string_view kScript = "text/javascript";
// Expected both for the .woff2 entries of the fixture and for any content that begins with wOF2.
constexpr std::string_view kFont = "application/font-woff";

// A missing key is reported but does not stop the test: the caller goes on with an empty vector.
// Expected bodies come from here, so they follow the packed page instead of being written out.
std::vector<std::uint8_t> entry(const PageAssets& assets, std::string_view key) {
  auto bytes = lookup_asset(assets.table, key);
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

struct ServeCase {
  std::string url;
  std::string_view served;  // the entry whose bytes answer
  std::string_view type;
};

// The cases vary what may surround a path: a missing or trailing slash, a left-out .html, escapes,
// a query, a fragment. For instance /%61pp.js becomes /app.js because 0x61 is "a". A bare folder
// such as /fonts has no entry of its own and gets the start document.
TEST(AssetServingTest, RequestsResolveToTheirEntries) {
  const PageAssets assets = fixture_page_assets();
  const std::vector<ServeCase> cases = {
      {"quorvantis://app/index.html", "/index.html", kHtml},
      {"quorvantis://app", "/index.html", kHtml},
      {"quorvantis://app/", "/index.html", kHtml},
      {"quorvantis://app/index", "/index.html", kHtml},
      {"quorvantis://app/app.js", "/app.js", kScript},
      {"quorvantis://app/app.js/", "/app.js", kScript},
      {"quorvantis://app/%61pp.js", "/app.js", kScript},
      {"quorvantis://app/app%2Ejs", "/app.js", kScript},
      {"quorvantis://app/app.js?v=2&x=/", "/app.js", kScript},
      {"quorvantis://app/app.js#top?x", "/app.js", kScript},
      {"quorvantis://app/style.css", "/style.css", "text/css"},
      {"quorvantis://app/fonts/gloock-latin-400-normal.woff2",
       "/fonts/gloock-latin-400-normal.woff2", kFont},
      {"quorvantis://app/fonts/albert-sans-latin-300-normal.woff2",
       "/fonts/albert-sans-latin-300-normal.woff2", kFont},
      {"quorvantis://app/fonts", "/index.html", kHtml},
      {"quorvantis://app/fonts/", "/index.html", kHtml},
      {"quorvantis://app/fonts/LICENSE.txt", "/fonts/LICENSE.txt", "text/plain"},
      {"quorvantis://app/missing.png", "/index.html", kHtml},
      // Another origin's URL names no path of ours: the start document.
      {"https://evil.example/app.js", "/index.html", kHtml},
      {"quorvantis://other/app.js", "/index.html", kHtml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const AssetResponse response = serve_request(assets, kOrigin, c.url);
    EXPECT_EQ(response.status, kStatusOk);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_EQ(response.body, entry(assets, c.served));
    EXPECT_EQ(response.access_control_allow_origin, kOrigin);
    // The check works both ways: a page without a policy fails, and so does a script, style sheet
    // or font that carries one.
    EXPECT_EQ(response.content_security_policy.has_value(), c.served.ends_with(".html"));
  }
}

TEST(AssetServingTest, TheDocumentPolicyKeepsEveryDirectiveAndAddsOneHash) {
  const PageAssets assets = fixture_page_assets();
  ASSERT_EQ(assets.shared_hashes.size(), 1u);
  // Taken from the assets, so the expected policy below stays right when the packed page changes.
  const std::string hash(assets.shared_hashes[0].source);
  ASSERT_EQ(hash.size(), kHashSourceChars);

  const auto policy = serve_request(assets, kOrigin, "quorvantis://app/").content_security_policy;
  ASSERT_TRUE(policy.has_value());
  const std::vector<std::string> expected = {
      "default-src 'self'",        "img-src 'self' data:", "style-src 'self'",   "font-src 'self'",
      "script-src 'self' " + hash, "connect-src 'none'",   "form-action 'none'", "base-uri 'none'",
      "frame-ancestors 'none'",    "object-src 'none'",
  };
  std::string joined;
  // The separator goes in front of each directive except the first, so the text has no trailing
  // semicolon. The whole text is compared, which makes the order of the list part of the check.
  for (const auto& directive : expected) joined += (joined.empty() ? "" : "; ") + directive;
  EXPECT_EQ(*policy, joined);
  // The same position from both ends means a single hash; a second one anywhere would move rfind
  // further along.
  EXPECT_EQ(policy->find("'sha256-"), policy->rfind("'sha256-"));
  EXPECT_EQ(policy->find("nonce"), std::string::npos);
}

TEST(AssetServingTest, APolicyThatSetsAnAddedDirectiveKeepsItsOwn) {
  // Each hash joins the directive of its own kind, script or style. The empty directive and the
  // uneven spaces of the input disappear. The input's object-src 'self' is kept and not overridden
  // with 'none', while the three directives it lacks are added at the end.
  const std::vector<PolicyHash> hashes = {{HashKind::script, "'sha256-s'"},
                                          {HashKind::style, "'sha256-t'"}};
  EXPECT_EQ(served_policy("script-src 'self';;  style-src 'self' ; object-src 'self'", hashes),
            "script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'; object-src 'self'; "
            "form-action 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(AssetServingTest, ADamagedEntryCountsAsMissing) {
  const PageAssets fixture = fixture_page_assets();
  // Works on a copy of the entry list, so the fixture stays whole for the next case. first()
  // requires that keep is no larger than the entry's stored data.
  const auto cut = [&](std::string_view key, std::size_t keep) {
    std::vector<EmbeddedAsset> entries(fixture.table.begin(), fixture.table.end());
    for (auto& e : entries) {
      if (e.path == key) e.data = e.data.first(keep);
    }
    return entries;
  };
  // Read from the undamaged fixture, since it is the expected answer while damaged copies are
  // being served.
  const std::vector<std::uint8_t> index = entry(fixture, "/index.html");

  struct DamageCase {
    std::string_view name;
    std::string_view key;
    std::size_t keep;
    std::string url;
    int status;
  };
  const std::vector<DamageCase> cases = {
      {"script cut in half", "/app.js", 60, "quorvantis://app/app.js", kStatusOk},
      {"script cut to nothing", "/app.js", 0, "quorvantis://app/app.js", kStatusOk},
      {"document cut", "/index.html", 40, "quorvantis://app/app.js.missing", kStatusNoAsset},
      {"document cut, asked directly", "/index.html", 40, "quorvantis://app/", kStatusNoAsset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = cut(c.key, c.keep);
    // The damaged page refers to the elements of entries, so that vector must stay alive for the
    // rest of the round.
    const PageAssets damaged{entries, fixture.shared_hashes, fixture.document_hashes};
    EXPECT_FALSE(lookup_asset(damaged.table, c.key).has_value());
    const AssetResponse response = serve_request(damaged, kOrigin, c.url);
    EXPECT_EQ(response.status, c.status);
    // With app.js cut, the start document answers as it does for an unknown path. With index.html
    // cut there is nothing left to fall back on, so the plain text comes back, even when the URL
    // named some other missing file.
    if (c.status == kStatusOk) {
      EXPECT_EQ(response.body, index);
    } else {
      EXPECT_EQ(std::string(response.body.begin(), response.body.end()), kNoAssetText);
      EXPECT_FALSE(response.content_security_policy.has_value());
    }
  }
}

// None of these may match an entry by accident. A null byte does not end the path, for example, so
// app.js%00 must not be answered with app.js.
TEST(AssetServingTest, ABadRequestUrlGetsOneOfTheUsualAnswers) {
  const PageAssets assets = fixture_page_assets();
  const std::vector<std::string> urls = {
      std::string("quorvantis://app/") + std::string(200000, 'a'),
      "quorvantis://app/" + std::string(50000, '%'),
      "quorvantis://app/%zz",
      "quorvantis://app/%",
      "quorvantis://app/%4",
      "quorvantis://app/app.js%00",
      std::string("quorvantis://app/app.js\0x", 26),
      "quorvantis://app/%ff%fe%c0%af",
      "quorvantis://app/%ED%A0%80",  // an encoded surrogate
      "quorvantis://app/../../etc/passwd",
      "quorvantis://app/%2e%2e/%2e%2e/etc/passwd",
      "quorvantis://app//app.js",
      "quorvantis://app///",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "",
      "?",
      "#",
      "quorvantis://app?#",
  };
  const std::vector<std::uint8_t> index = entry(assets, "/index.html");
  for (const auto& url : urls) {
    // One of the URLs is over 200000 characters long, so the trace shows just the start.
    SCOPED_TRACE(url.substr(0, 60));
    const AssetResponse response = serve_request(assets, kOrigin, url);
    EXPECT_EQ(response.status, kStatusOk);
    EXPECT_EQ(response.body, index);
    EXPECT_EQ(response.content_type, kHtml);
    EXPECT_TRUE(response.content_security_policy.has_value());
  }
}

// The bytes EF BF BD are U+FFFD, the replacement character. Escapes are decoded and the result
// must be valid UTF-8: %C3%A9 forms a whole character and stays, while a lone %ff or a cut-off %C3
// is replaced. Malformed escapes such as %zz and %4 remain as written.
TEST(AssetServingTest, RequestPathsDecodeEscapesAndReplaceInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quorvantis://app/a%20b", "a b"},
      {"quorvantis://app/%C3%A9", "\xC3\xA9"},
      {"quorvantis://app/%ff", "\xEF\xBF\xBD"},
      {"quorvantis://app/x%C3", "x\xEF\xBF\xBD"},
      {"quorvantis://app/%zz%4", "%zz%4"},
      {"quorvantis://app/dir/", "dir"},
      {"quorvantis://app//", ""},  // one "/" removed at the end, one at the front
      {"quorvantis://app", "index.html"},
      {"elsewhere", "index.html"},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(request_path(kOrigin, url), path) << url;
  }
}

TEST(AssetServingTest, ContentTypesByContentThenByExtension) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  struct TypeCase {
    std::string_view path;
    std::string_view content;
    std::string_view type;
  };
  // Content wins over the name: page.js holding a doctype is HTML. Otherwise the extension
  // decides; a name without one gives application/octet-stream, and an unlisted one such as .png
  // gives text/html. The views are made from C strings and end at the first null, so the font case
  // supplies just the four bytes wOF2.
  const std::vector<TypeCase> cases = {
      {"page.js", "  <!DOCTYPE html><p>", "text/html"},
      {"x.css", "wOF2\x00\x01", "application/font-woff"},
      {"a/b.js", "'use strict';", "text/javascript"},
      {"b.css", "body{}", "text/css"},
      {"c.txt", "note", "text/plain"},
      {"d.html", "plain words", "text/html"},
      {"fonts", "plain words", "application/octet-stream"},
      {"e.png", "\x89PNG", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type(c.path, bytes(c.content)), c.type) << c.path;
  }
}

}  // namespace
}  // namespace qv::shell
