#include "app/platform.hpp"

#include <glib.h>

#include "app/app_id.hpp"

namespace qv::app {

Platform system_platform() {
  return Platform{std::make_shared<SecretServiceKeyStore>(account_key_entry()), nullptr};
}

std::filesystem::path app_data_folder() {
  return std::filesystem::path(g_get_user_data_dir()) / std::string(kAppId);
}

std::optional<std::filesystem::path> XdgAppHandle::downloads_dir() const {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace qv::app
