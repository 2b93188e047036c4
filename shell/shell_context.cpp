#include "shell/shell_context.hpp"

#include <charconv>
#include <utility>

#include "app/app_id.hpp"
#include "core/stop.hpp"
#include "shell/asset_serving.hpp"
#include "shell/window_icons.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view kProductName = "Quorvantis";
constexpr std::string_view kVersion = "0.1.0";

// Defines window.__qvInvoke(command, args) before any script of the page
// runs. The wrapper sends one JSON text and reads back {ok, value} or
// {ok: false, error}: the channel's own rejection would reach the page as an
// Error object, while the page expects the plain error text. The property
// can be neither replaced nor removed by the page.
constexpr std::string_view kGlobalApiScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.qvInvoke;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const invoke = async (command, args) => {
    const reply = parse(await channel.postMessage(stringify({ command, args })));
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  Object.defineProperty(window, '__qvInvoke', {
    value: invoke, writable: false, configurable: false, enumerable: false,
  });
})();
)js";

SemanticVersion parse_version(std::string_view text) {
  SemanticVersion version;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    const auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc() || next == at) qv::stop("version text");
    at = next;
    if (i + 1 < std::size(parts)) {
      if (at == end || *at != '.') qv::stop("version text");
      ++at;
    }
  }
  if (at != end) qv::stop("version text");
  return version;
}

}  // namespace

ShellConfig shell_config() {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = app::kAppId;
  config.windows.push_back(WindowSettings{
      .label = "main",
      .url = std::string(kOrigin) + "/index.html",
      .title = std::string(kProductName),
      .width = 1000,
      .height = 700,
      .min_width = 380,
      .min_height = 480,
  });
  config.content_security_policy = kContentSecurityPolicy;
  config.global_api_injection = true;
  config.front_end_folder = "ui";
  return config;
}

PackageDetails package_details() {
  return PackageDetails{
      .name = std::string(kProductName),
      .version = parse_version(kVersion),
      .authors = "",
      .description = "Zunk Quorvantis desktop app",
      .package_name = "quorvantis-app",
  };
}

std::string_view global_api_script() { return kGlobalApiScript; }

ShellContext build_shell_context(PageAssets assets) {
  ShellContext context;
  context.config = shell_config();
  context.assets = assets;
  context.default_icon = window_icons();
  context.package = package_details();
  if (context.config.global_api_injection) {
    context.global_scripts.emplace_back(global_api_script());
  }
  return context;
}

ShellContext shell_context(PageAssets assets) { return build_shell_context(assets); }

}  // namespace qv::shell
