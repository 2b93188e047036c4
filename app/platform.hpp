// The platform facilities the command bodies reach through: the credential
// store that keeps the account key, the HTTP client of every account, and
// the user's folders. Start-up builds the real ones; tests pass their own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/dispatch.hpp"
#include "app/key_store.hpp"
#include "net/http_client.hpp"

namespace qv::app {

struct Platform {
  std::shared_ptr<KeyStore> key_store;
  // Carries every request of the accounts that the bodies open or create;
  // null means the real HTTPS client.
  std::shared_ptr<const net::HttpClient> http;
};

// The Secret Service entry of the account key and the real HTTPS client.
Platform system_platform();

// The application's data folder: the user's XDG data folder ($XDG_DATA_HOME
// when it is an absolute path, else ~/.local/share) joined with the
// application identifier; nothing when no absolute home can be found.
// Neither created nor looked at here.
std::optional<std::filesystem::path> app_data_folder();

// The application handle over the user's XDG folders.
class XdgAppHandle final : public AppHandle {
 public:
  // The XDG download folder; $HOME/Downloads when the user's folders name
  // none (it may not exist yet).
  std::optional<std::filesystem::path> downloads_dir() const override;
};

}  // namespace qv::app
