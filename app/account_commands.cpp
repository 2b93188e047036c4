#include "app/account_commands.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/recovery_key.hpp"
#include "core/clock.hpp"
#include "core/hex.hpp"
#include "core/rng.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "net/durable_file.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Another restore within the same second gets the next free suffix, so an
// earlier account file moved aside is never overwritten.
constexpr int kMaxReplacedSuffix = 1000;
// Random bytes in a trial file's name: two restores at once never share one.
constexpr std::size_t kTrialNameBytes = 8;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Makes the folder with every missing parent; the file system's text on failure.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> make_account_folder(const fs::path& account_path) {
  if (!account_path.has_parent_path()) qv::stop("dir");
  return make_folder(account_path.parent_path());
}

// Whether anything is at the account path: one rule with Account::create,
// which refuses any entry at all (lstat), so a dangling link is something
// too. Only "no such file" means nothing; any other failure to look leaves
// it unknown, and the caller must not act as if it were absent.
std::expected<bool, std::string> file_exists(const fs::path& path) {
  auto exists = net::entry_exists(path);
  if (!exists) return std::unexpected(exists.error().message());
  return *exists;
}

// Moves the account file aside without ever replacing a file there.
// Where the file went.
std::expected<fs::path, std::string> move_aside(const fs::path& account_path, std::uint64_t now) {
  const fs::path base = replaced_path(account_path, now);
  for (int suffix = 0; suffix < kMaxReplacedSuffix; ++suffix) {
    fs::path target = base;
    if (suffix > 0) target += "-" + std::to_string(suffix);
    if (::renameat2(AT_FDCWD, account_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      return target;
    }
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The account with its key, opened from path; the open's text on failure.
net::AccountResult<net::Account> open_with(const fs::path& path, const net::AccountKey& key,
                                           const Platform& platform) {
  return net::Account::open(path, key.copy(), platform.http);
}

}  // namespace

fs::path restoring_path(const fs::path& account_path) {
  fs::path p = account_path;
  return p.replace_extension(kRestoringExtension);
}

fs::path trial_path(const fs::path& account_path) {
  std::array<std::uint8_t, kTrialNameBytes> tag{};
  fill_random(tag);
  fs::path p = restoring_path(account_path);
  p += "-" + to_hex(tag);
  return p;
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
  // Only a file that is certainly not there means a first run: anything
  // else must not invite a create over an account that may exist.
  const auto exists = file_exists(app.account_path());
  if (!exists) return {std::string(kStateLocked), exists.error()};
  if (!*exists) return {std::string(kStateNone), std::nullopt};
  // Another program on this account: its saves and this one's would
  // overwrite each other, and both would send under the same keys.
  if (auto claimed = guard.claim_file(); !claimed) {
    return {std::string(kStateLocked), std::move(claimed.error())};
  }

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

  std::string_view chosen = kDefaultMailboxUrl;
  if (mailbox.has_value() && !trim_white_space(*mailbox).empty())
    chosen = trim_white_space(*mailbox);

  // The file and the stored key change together under the lock, so that a
  // restore or another create never leaves the key of one account beside
  // the file of another. A poisoned lock still lets the new account reach
  // the disk; it is only not installed.
  AccountGuard guard = app.acquire();
  if (auto made = make_account_folder(app.account_path()); !made)
    return std::unexpected(made.error());
  if (auto claimed = guard.claim_file(); !claimed) return std::unexpected(claimed.error());
  auto created =
      net::Account::create(app.account_path(), key.copy(), trimmed_name, chosen, platform.http);
  if (!created) return std::unexpected(created.error());

  if (auto saved = save_account_key(*platform.key_store, key.view()); !saved) {
    remove_quietly(app.account_path());
    return std::unexpected(saved.error());
  }

  if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
  guard.slot().reset();
  guard.slot().emplace(std::move(*created));
  guard.release();
  return recovery_key_text(key.view());
}

BodyResult<void> restore(AppState& app, const Platform& platform, ByteView backup,
                         std::string_view recovery) {
  auto key = read_recovery_key(recovery);
  if (!key) return std::unexpected(key.error());
  const fs::path& account_path = app.account_path();

  if (auto made = make_account_folder(account_path); !made) return std::unexpected(made.error());
  // A restore replaces the file under a program that has it open: refused
  // before anything is written.
  {
    AccountGuard guard = app.acquire();
    if (auto claimed = guard.claim_file(); !claimed) return std::unexpected(claimed.error());
  }
  // Trying the key touches nothing of the account, so it needs no lock; the
  // trial file's own name keeps two restores off each other's trial.
  const fs::path trial = trial_path(account_path);
  if (auto written = net::create_file(trial, backup); !written)
    return std::unexpected(written.error().message());
  const bool opens = open_with(trial, *key, platform).has_value();
  remove_quietly(trial);
  if (!opens) return std::unexpected(std::string(kRecoveryMismatchText));

  // From the first change on disk to the install, no other body may save
  // the account open before over the restored file, nor read the key of one
  // account beside the file of the other.
  AccountGuard guard = app.acquire();
  const auto exists = file_exists(account_path);
  if (!exists) return std::unexpected(exists.error());
  std::optional<fs::path> aside;
  if (*exists) {
    auto moved = move_aside(account_path, unix_now());
    if (!moved) return std::unexpected(moved.error());
    aside = std::move(*moved);
  }
  // Until the key is stored, the stored key is still the one of the file
  // moved aside: on a failure that file goes back, so that file, key and the
  // account open agree as before the restore.
  const auto put_back = [&] {
    if (aside) {
      ::rename(aside->c_str(), account_path.c_str());
    } else {
      remove_quietly(account_path);
    }
  };
  // A write that failed only at the folder's flush did put the backup in
  // place: the key and the install follow it.
  if (auto written = net::replace_file(account_path, backup);
      !written && !written.error().replaced) {
    put_back();
    return std::unexpected(written.error().message());
  }
  if (auto saved = save_account_key(*platform.key_store, key->view()); !saved) {
    put_back();
    return std::unexpected(saved.error());
  }
  auto opened = net::Account::open(account_path, std::move(*key), platform.http);
  if (!opened) {
    // The file and the stored key are the backup's now. The account open
    // before goes too: its next save would seal its own state under its own
    // key over the backup's file, and the next start would find the file
    // locked to the stored key.
    if (!guard.poisoned()) guard.slot().reset();
    return std::unexpected(opened.error());
  }

  if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
  guard.slot().reset();
  guard.slot().emplace(std::move(*opened));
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
  // A home without its Downloads folder yet gets one.
  if (auto made = make_folder(*downloads); !made) return std::unexpected(made.error());
  const fs::path target = *downloads / backup_file_name(day);
  // Saves replace the account file by a rename, so this reads one whole
  // version of it.
  auto bytes = net::read_file(app.account_path());
  if (!bytes) return std::unexpected(bytes.error().message());
  // A new file of its own takes the name only once it is whole: a link
  // someone left under the name is replaced, never written through, and a
  // failed write leaves the day's earlier backup as it was.
  if (auto written = net::replace_file(target, *bytes); !written)
    return std::unexpected(written.error().message());
  return target.string();
}

}  // namespace qv::app
