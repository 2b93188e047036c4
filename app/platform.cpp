#include "app/platform.hpp"

#include <glib.h>

#include "app/app_id.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it names an absolute path; a relative
// one is invalid and ignored, as the XDG rules say.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0' || !fs::path(value).is_absolute()) return std::nullopt;
  return fs::path(value);
}

// $HOME, or the system's record of the user's home when it is not set.
fs::path home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  return fs::path(g_get_home_dir());
}

}  // namespace

Platform system_platform() {
  return Platform{std::make_shared<SecretServiceKeyStore>(account_key_entry()), nullptr};
}

std::optional<fs::path> app_data_folder() {
  fs::path data = absolute_env("XDG_DATA_HOME").value_or(home_folder() / ".local" / "share");
  if (!data.is_absolute()) return std::nullopt;
  return data / std::string(kAppId);
}

std::optional<fs::path> XdgAppHandle::downloads_dir() const {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  // No download folder configured: the XDG default in the home folder.
  fs::path fallback = home_folder() / "Downloads";
  if (!fallback.is_absolute()) return std::nullopt;
  return fallback;
}

}  // namespace qv::app
