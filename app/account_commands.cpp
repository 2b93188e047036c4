#include "app/account_commands.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/recovery_key.hpp"
#include "core/clock.hpp"
#include "core/rng.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Another restore within the same second gets the next free suffix, so an
// earlier account file moved aside is never overwritten.
constexpr int kMaxReplacedSuffix = 1000;
// The account file and its copies are readable by the user alone.
constexpr mode_t kFileMode = 0600;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::expected<void, std::string> write_file(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> make_account_folder(const fs::path& account_path) {
  if (!account_path.has_parent_path()) qv::stop("dir");
  std::error_code ec;
  fs::create_directories(account_path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Moves the account file aside without ever replacing a file there.
std::expected<void, std::string> move_aside(const fs::path& account_path, std::uint64_t now) {
  const fs::path base = replaced_path(account_path, now);
  for (int suffix = 0; suffix < kMaxReplacedSuffix; ++suffix) {
    fs::path target = base;
    if (suffix > 0) target += "-" + std::to_string(suffix);
    if (::renameat2(AT_FDCWD, account_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      return {};
    }
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

fs::path restoring_path(const fs::path& account_path) {
  fs::path p = account_path;
  return p.replace_extension(kRestoringExtension);
}

fs::path replaced_path(const fs::path& account_path, std::uint64_t unix_seconds) {
  fs::path p = account_path;
  return p.replace_extension(std::string(kReplacedExtensionPrefix) + std::to_string(unix_seconds));
}

std::string backup_file_name(std::uint64_t unix_day) {
  return std::string(kBackupNamePrefix) + std::to_string(unix_day) + std::string(kBackupNameSuffix);
}

StatusView status(AppState& app, const Platform& platform) {
  AccountGuard guard = app.lock_or_stop();
  if (guard.slot().has_value()) return {std::string(kStateReady), std::nullopt};
  if (!file_exists(app.account_path())) return {std::string(kStateNone), std::nullopt};

  auto key = read_account_key(*platform.key_store);
  if (!key) return {std::string(kStateLocked), key.error()};
  if (!key->has_value()) return {std::string(kStateLocked), std::string(kKeyNotStoredText)};
  auto opened = net::Account::open(app.account_path(), std::move(**key), platform.http);
  if (!opened) return {std::string(kStateLocked), opened.error()};
  guard.slot().emplace(std::move(*opened));
  return {std::string(kStateReady), std::nullopt};
}

BodyResult<std::string> create(AppState& app, const Platform& platform, std::string_view name,
                               std::optional<std::string_view> mailbox) {
  const std::string_view trimmed_name = trim_white_space(name);
  if (trimmed_name.empty()) return std::unexpected(std::string(kPickNameText));

  net::AccountKey key;
  fill_random(key.span());

  if (auto made = make_account_folder(app.account_path()); !made)
    return std::unexpected(made.error());

  std::string_view chosen = kDefaultMailboxUrl;
  if (mailbox.has_value() && !trim_white_space(*mailbox).empty())
    chosen = trim_white_space(*mailbox);

  auto created =
      net::Account::create(app.account_path(), key.copy(), trimmed_name, chosen, platform.http);
  if (!created) return std::unexpected(created.error());

  if (auto saved = save_account_key(*platform.key_store, key.view()); !saved) {
    remove_quietly(app.account_path());
    return std::unexpected(saved.error());
  }

  {
    auto guard = app.lock();
    if (!guard) return std::unexpected(guard.error());
    guard->slot().reset();
    guard->slot().emplace(std::move(*created));
  }
  return recovery_key_text(key.view());
}

BodyResult<void> restore(AppState& app, const Platform& platform, ByteView backup,
                         std::string_view recovery) {
  auto key = read_recovery_key(recovery);
  if (!key) return std::unexpected(key.error());
  const fs::path& account_path = app.account_path();

  if (auto made = make_account_folder(account_path); !made) return std::unexpected(made.error());
  const fs::path trial = restoring_path(account_path);
  if (auto written = write_file(trial, backup); !written) return std::unexpected(written.error());
  const bool opens = net::Account::open(trial, key->copy(), platform.http).has_value();
  remove_quietly(trial);
  if (!opens) return std::unexpected(std::string(kRecoveryMismatchText));

  if (file_exists(account_path)) {
    if (auto moved = move_aside(account_path, unix_now()); !moved) {
      return std::unexpected(moved.error());
    }
  }
  if (auto written = write_file(account_path, backup); !written) {
    return std::unexpected(written.error());
  }
  if (auto saved = save_account_key(*platform.key_store, key->view()); !saved) {
    return std::unexpected(saved.error());
  }
  auto opened = net::Account::open(account_path, std::move(*key), platform.http);
  if (!opened) return std::unexpected(opened.error());

  auto guard = app.lock();
  if (!guard) return std::unexpected(guard.error());
  guard->slot().reset();
  guard->slot().emplace(std::move(*opened));
  return {};
}

BodyResult<std::string> recovery(AppState& app, const Platform& platform) {
  {
    auto guard = app.lock_account();
    if (!guard) return std::unexpected(guard.error());
  }
  auto key = read_account_key(*platform.key_store);
  if (!key) return std::unexpected(key.error());
  if (!key->has_value()) return std::unexpected(std::string(kKeyMissingText));
  return recovery_key_text((*key)->view());
}

BodyResult<std::string> export_backup(AppState& app, const AppHandle& handle) {
  std::uint64_t day = 0;
  {
    auto guard = app.lock_account();
    if (!guard) return std::unexpected(guard.error());
    auto saved = guard->account().save();
    day = guard->account().today();
    guard->release();
    if (!saved) return std::unexpected(saved.error());
  }
  const std::optional<fs::path> downloads = handle.downloads_dir();
  if (!downloads) return std::unexpected(std::string(kUnknownPathText));
  const fs::path target = *downloads / backup_file_name(day);
  std::error_code ec;
  fs::copy_file(app.account_path(), target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  return target.string();
}

}  // namespace qv::app
