// How a request of the web view to the page's origin is answered from the
// embedded page: one entry chosen by the request URL, its content type, and
// for an HTML document the content security policy with the page's script
// hash added. The same rules serve the window and the page's browser tests,
// which differ only in the origin text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.hpp"

namespace qv::shell {

// The page's policy as configured. The page reaches the back end only
// through the invoke function, which opens no connection, so connect-src
// allows none.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src 'none'";

// Directives added to the served policy: the page submits no form to a URL,
// sets no base, is never framed and embeds no plug-in content.
inline constexpr std::string_view kAddedDirectives[] = {
    "form-action 'none'", "base-uri 'none'", "frame-ancestors 'none'", "object-src 'none'"};

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusNoAsset = 500;
inline constexpr std::string_view kNoAssetText = "The page could not be read from the program.";

struct AssetResponse {
  int status = kStatusOk;
  std::string content_type;
  // Only for HTML documents.
  std::optional<std::string> content_security_policy;
  // Always the page's own origin, never the asker's.
  std::string access_control_allow_origin;
  std::vector<std::uint8_t> body;
};

// The entry key that a request URL resolves to before the fallbacks: the
// path cut at "?" or "#", found under `origin`, one trailing "/" removed,
// percent-decoded (invalid UTF-8 as U+FFFD), "index.html" when empty, one
// leading "/" removed. Answers the path without its leading "/".
std::string request_path(std::string_view origin, std::string_view url);

// The content type: recognised from the leading bytes first, then by the
// request path's extension.
std::string content_type(std::string_view path, const std::vector<std::uint8_t>& body);

// The policy text with the document's hash sources added to script-src and
// style-src, and the added directives that the policy does not set itself.
std::string served_policy(std::string_view policy, const std::vector<PolicyHash>& hashes);

// Answers one request. `origin` is the page's origin ("quorvantis://app" in
// the window) without a trailing "/".
AssetResponse serve_request(const PageAssets& assets, std::string_view origin,
                            std::string_view url);

}  // namespace qv::shell
