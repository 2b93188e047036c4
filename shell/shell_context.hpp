// The shell's configuration, fixed when the program is built: the product,
// the one window, the page's policy, the embedded page and the script that
// gives the page its invoke function. Built once at start-up on a thread of
// its own and handed to the shell unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.hpp"

namespace qv::shell {

// The page's origin: our own scheme with a host, so that the page has a
// real origin of its own.
inline constexpr std::string_view kScheme = "quorvantis";
inline constexpr std::string_view kOrigin = "quorvantis://app";
// The script message channel behind the page's invoke function.
inline constexpr std::string_view kInvokeChannel = "qvInvoke";

struct WindowSettings {
  std::string label;
  std::string url;  // inside the page's origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  bool global_api_injection = true;
  std::string front_end_folder;
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One PNG of the window icon at its edge length in pixels.
struct IconImage {
  int size = 0;
  std::span<const std::uint8_t> png;
};

struct ShellContext {
  ShellConfig config;
  PackageDetails package;
  std::vector<IconImage> default_icon;  // empty when the icons could not be found
  PageAssets assets;
  // The scripts injected at document start into every page load.
  std::vector<std::string> global_scripts;
};

// The configuration values of this program.
ShellConfig shell_config();
PackageDetails package_details();

// The script that defines the page's invoke function over the channel.
std::string_view global_api_script();

// The whole context. Stops (qv::Stop) only on a broken invariant of the
// fixed data.
ShellContext build_shell_context(PageAssets assets);
// The entry the start-up thread calls.
ShellContext shell_context(PageAssets assets);

}  // namespace qv::shell
