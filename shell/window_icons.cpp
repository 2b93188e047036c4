#include "shell/window_icons.hpp"

#include <gio/gio.h>

#include <string>

// Written by glib-compile-resources at build time.
extern "C" GResource* qv_window_icons_get_resource(void);
extern "C" void qv_window_icons_register_resource(void);

namespace qv::shell {

std::vector<IconImage> window_icons() {
  // Registered once and never taken down: the PNGs stay for the whole run.
  static const bool registered = [] {
    qv_window_icons_register_resource();
    return true;
  }();
  (void)registered;
  std::vector<IconImage> icons;
  for (int size : kIconSizes) {
    const std::string edge = std::to_string(size);
    const std::string path = "/org/quorvantis/desktop/icons/" + edge + "x" + edge + ".png";
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) continue;
    gsize length = 0;
    // Compiled-in resource data is static: the view outlives the GBytes.
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &length));
    icons.push_back(IconImage{size, std::span<const std::uint8_t>(data, length)});
    g_bytes_unref(bytes);
  }
  return icons;
}

}  // namespace qv::shell
