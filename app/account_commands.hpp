// The commands that bring an account into the application state or take it
// out as a file: status, create, restore, recovery and export_backup.
//
// Lock: status holds the account lock for its whole body; create holds it
// from its file work to the install, restore from its first change to the
// account file to the install (its trial open runs unlocked); recovery holds
// it only to see that an account is open; export_backup holds it while it
// saves, and copies after releasing. Status (once a file is there), create
// and restore claim the account file for this process before they read or
// replace it (AccountGuard::claim_file); the other bodies need an account
// that one of them opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/platform.hpp"
#include "app/views.hpp"

namespace qv::app {

// Given to a new account whose mailbox argument is missing or blank.
inline constexpr std::string_view kDefaultMailboxUrl = "https://mailbox.quorvantis.org";

inline constexpr std::string_view kKeyNotStoredText =
    "the key for this account is not in the system key store";
inline constexpr std::string_view kPickNameText = "pick a name your contacts will see";
inline constexpr std::string_view kRecoveryMismatchText =
    "that recovery key does not open this backup";
inline constexpr std::string_view kKeyMissingText = "key missing";
inline constexpr std::string_view kUnknownPathText = "unknown path";

// Paths beside the account file: the trial file of a restore and the name
// an earlier account file is moved aside to.
inline constexpr std::string_view kRestoringExtension = ".restoring";
inline constexpr std::string_view kReplacedExtensionPrefix = ".replaced-";
inline constexpr std::string_view kBackupNamePrefix = "quorvantis-backup-";
inline constexpr std::string_view kBackupNameSuffix = ".qvbackup";

std::filesystem::path restoring_path(const std::filesystem::path& account_path);
// A trial file of its own: restoring_path, "-" and random hexadecimal.
std::filesystem::path trial_path(const std::filesystem::path& account_path);
std::filesystem::path replaced_path(const std::filesystem::path& account_path,
                                    std::uint64_t unix_seconds);
std::string backup_file_name(std::uint64_t unix_day);

StatusView status(AppState& app, const Platform& platform);
BodyResult<std::string> create(AppState& app, const Platform& platform, std::string_view name,
                               std::optional<std::string_view> mailbox);
BodyResult<void> restore(AppState& app, const Platform& platform, ByteView backup,
                         std::string_view recovery);
BodyResult<std::string> recovery(AppState& app, const Platform& platform);
BodyResult<std::string> export_backup(AppState& app, const AppHandle& handle);

}  // namespace qv::app
