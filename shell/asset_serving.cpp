/*
 * Turns a request URL into a response built from the embedded asset table. serve_request reduces
 * the URL to a path, tries a fixed series of table keys and takes the first that exists. The
 * content type then comes from the body and the requested path, while the policy depends on the
 * key that matched. The functions share no mutable state. Text from the URL is decoded first and
 * made valid UTF-8 second, so a lookup key holds no malformed sequence from the request.
 */
#include "shell/asset_serving.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qv::shell {
namespace {

// Serves twice: as the path of an empty request and as the last fallback for a path that matches
// nothing.
constexpr std::string_view kIndexPath = "index.html";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Types by extension; an extension missing here is taken as HTML, a path
// without one as bytes.
struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// Extensions are compared exactly, without the dot and with case, so "JS" counts as unknown.
constexpr std::array<ExtensionType, 4> kExtensionTypes = {{
    {"html", "text/html"},
    {"js", "text/javascript"},  // RFC 9239
    {"css", "text/css"},
    {"txt", "text/plain"},
}};
constexpr std::string_view kUnknownExtensionType = "text/html";
constexpr std::string_view kNoExtensionType = "application/octet-stream";
constexpr std::string_view kHtmlType = "text/html";
constexpr std::string_view kWoff2Type = "application/font-woff";
constexpr std::string_view kWoff2Magic = "wOF2";

// Answers 0 to 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" is at index 1 and 1 + 2 is not below
    // 3, so it is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes the whole escape. The decoded byte is not
        // read again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The length of the valid UTF-8 sequence at the front of `s`, 0 when invalid
// (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // The range allowed for the second byte. Some lead bytes narrow it below; later bytes may use
  // all of 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 80 would be an overlong form, so the second byte starts at A0 here. After ED it ends
    // at 9F, which keeps out the surrogates from U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the bytes read below must exist.
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Each byte that begins no valid sequence becomes one U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is dropped, so a valid sequence right after a bad byte survives. A cut-off
      // E2 82 gives two replacements.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

// The HTML recogniser: optional white space, then a doctype or one of the
// document's first tags, compared without case.
bool looks_like_html(const std::vector<std::uint8_t>& body) {
  std::size_t i = 0;
  while (i < body.size() && std::isspace(body[i])) ++i;
  // Written in lower case, because only the body's bytes are lowered before the comparison.
  constexpr std::array<std::string_view, 4> kStarts = {"<!doctype html", "<html", "<head", "<!--"};
  for (std::string_view start : kStarts) {
    // A body too short for one start may still fit a shorter one, so the search goes on.
    if (body.size() - i < start.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < start.size() && same; ++k) {
      same = std::tolower(body[i + k]) == start[k];
    }
    if (same) return true;
  }
  return false;
}

bool looks_like_woff2(const std::vector<std::uint8_t>& body) {
  // The size test comes first because std::equal reads four bytes of the body without checking its
  // end.
  return body.size() >= kWoff2Magic.size() &&
         std::equal(kWoff2Magic.begin(), kWoff2Magic.end(), body.begin());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view directive_name(std::string_view directive) {
  // Without a space, find gives npos and the whole directive is its name.
  return directive.substr(0, directive.find(' '));
}

}  // namespace

std::string request_path(std::string_view origin, std::string_view url) {
  // The query and fragment go first, so a "/" or "%" inside them has no effect on the path.
  url = url.substr(0, url.find_first_of("?#"));
  // A URL that does not start with the origin leaves an empty path, which becomes the index page
  // below.
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes before the UTF-8 check because one character may span several escapes: "%C3%A9"
  // is valid only once both bytes are joined.
  std::string decoded = valid_utf8(percent_decode(path));
  if (decoded.empty()) return std::string(kIndexPath);
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string content_type(std::string_view path, const std::vector<std::uint8_t>& body) {
  // The body outranks the extension: when a missing "app.js" falls back to an index page that
  // starts with a doctype, the answer is text/html.
  if (looks_like_html(body)) return std::string(kHtmlType);
  if (looks_like_woff2(body)) return std::string(kWoff2Type);
  // With no "/", rfind gives npos and adding 1 wraps to 0, so the whole path is the name. Cutting
  // here keeps a dot in a folder name from counting as an extension.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kNoExtensionType);
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& known : kExtensionTypes) {
    if (known.extension == extension) return std::string(known.type);
  }
  return std::string(kUnknownExtensionType);
}

std::string served_policy(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  std::vector<std::string> directives;
  while (!policy.empty()) {
    const std::size_t end = policy.find(';');
    const std::string_view directive = trim(policy.substr(0, end));
    if (!directive.empty()) directives.emplace_back(directive);
    // Without a further ";" the rest becomes empty, which ends the loop.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
  }
  for (auto& directive : directives) {
    // A copy: the directive grows below and may move.
    const std::string name(directive_name(directive));
    // Hashes only extend directives already in the policy. "script-src 'self'" with one script
    // hash becomes "script-src 'self'" followed by a space and that hash's source.
    for (const auto& hash : hashes) {
      const bool fits = (name == "script-src" && hash.kind == HashKind::script) ||
                        (name == "style-src" && hash.kind == HashKind::style);
      if (fits) {
        directive += ' ';
        directive += hash.source;
      }
    }
  }
  for (std::string_view added : kAddedDirectives) {
    // Compares names only, so a directive the policy sets itself keeps its own value and is not
    // repeated.
    const bool present = std::ranges::any_of(directives, [&](const std::string& d) {
      return directive_name(d) == directive_name(added);
    });
    if (!present) directives.emplace_back(added);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

AssetResponse serve_request(const PageAssets& assets, std::string_view origin,
                            std::string_view url) {
  AssetResponse response;
  response.access_control_allow_origin = std::string(origin);
  const std::string path = request_path(origin, url);
  // For "about" the keys tried are "/about", "/about.html", "/about/index.html" and "/index.html",
  // in this order.
  const std::string candidates[] = {path, path + ".html", path + "/index.html",
                                    std::string(kIndexPath)};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    auto body = lookup_asset(assets.table, key);
    if (!body) continue;
    response.content_type = content_type(path, *body);
    // Tests the key and not the path, so "about" answered by "/about.html" still carries the
    // policy, with the hashes of that entry.
    if (ends_with_html(key)) {
      response.content_security_policy =
          served_policy(kContentSecurityPolicy, policy_hashes(assets, key));
    }
    response.body = std::move(*body);
    return response;
  }
  // Reached only when the table lacks the index page too, since that is the last candidate of each
  // request.
  response.status = kStatusNoAsset;
  response.content_type = "text/plain";
  response.body.assign(kNoAssetText.begin(), kNoAssetText.end());
  return response;
}

}  // namespace qv::shell
