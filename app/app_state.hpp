// AppState: what every command shares for the whole run. The account file's
// path and the one open account behind the program's only lock of its own.
//
// The lock carries a poisoned mark. A command body that stops on a broken
// invariant while it holds the lock leaves the account in a state nobody
// vouches for, so the guard, unwound by that stop, sets the mark; it is never
// cleared during the run. Later holders still get the lock, see the mark and
// answer kPoisonedLockText (status stops instead, with kStatusLockStop).
//
// Across processes the account file has one user at a time: the first body
// that reads or replaces it claims a lock file beside it, and holds the
// claim until the process ends.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/account.hpp"

namespace qv::app {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNoAccountText = "no account is open";
// The stop of `status` on a poisoned lock: it has no error to answer with.
inline constexpr std::string_view kStatusLockStop = "lock";
// The account file's name inside the application's data folder.
inline constexpr std::string_view kAccountFileName = "account.quorvantis";
// Another running program holds the account file: one that shares no
// session with this one, or it would have shown its own window instead.
inline constexpr std::string_view kOpenElsewhereText =
    "Quorvantis already has this account open in another session. Close it there, then open "
    "Quorvantis here again.";
// The lock file beside the account file cannot be used; the system's reason
// follows.
inline constexpr std::string_view kLockFileText = "the account's lock file cannot be used: ";

// The lock file beside the account file: its name with ".lock" added.
std::filesystem::path lock_file_path(const std::filesystem::path& account_path);

class AppState;

// Holds the account lock until it is destroyed. A guard destroyed while an
// exception unwinds through its scope poisons the lock: the only exception
// that crosses a command body is a stop.
class AccountGuard {
 public:
  AccountGuard(AccountGuard&& other) noexcept;
  AccountGuard& operator=(AccountGuard&&) = delete;
  AccountGuard(const AccountGuard&) = delete;
  AccountGuard& operator=(const AccountGuard&) = delete;
  ~AccountGuard();

  // Whether the mark was set when the lock was taken.
  bool poisoned() const noexcept { return poisoned_; }
  // The account slot; it may be empty.
  std::optional<net::Account>& slot() noexcept;
  // The open account; only after lock_account() or a check of slot().
  net::Account& account() noexcept { return *slot(); }
  net::Account* operator->() noexcept { return &account(); }
  // Releases the lock early; the guard is inert afterwards.
  void release() noexcept;

  // Makes this process the only one that uses the account file, for the
  // rest of its run: an exclusive lock on the lock file beside it, made
  // when missing (the folder must exist). Answers kOpenElsewhereText while
  // another process holds it. Every body that reads or replaces the account
  // file claims it first; claimed once, it stays claimed.
  std::expected<void, std::string> claim_file();

 private:
  friend class AppState;
  AccountGuard(AppState& state, std::unique_lock<std::mutex> lock, bool poisoned) noexcept;

  AppState* state_;
  std::unique_lock<std::mutex> lock_;
  bool poisoned_;
  int unwinding_at_start_;
};

class AppState {
 public:
  explicit AppState(std::filesystem::path account_path);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Lets go of its share of the account file's claim.
  ~AppState();

  // The account file's full path; fixed for the whole run.
  const std::filesystem::path& account_path() const noexcept { return account_path_; }

  // Takes the lock, whether or not it is poisoned; the guard tells.
  AccountGuard acquire();
  // The lock, or kPoisonedLockText (then released at once).
  std::expected<AccountGuard, std::string> lock();
  // As lock(), and kNoAccountText when no account is open: the guard's
  // account() is then safe to use.
  std::expected<AccountGuard, std::string> lock_account();
  // The lock for `status`: a poisoned lock stops with kStatusLockStop.
  AccountGuard lock_or_stop();

  bool poisoned() const;
  // How many callers wait for the lock at this moment.
  int waiting() const noexcept { return waiting_.load(); }

 private:
  friend class AccountGuard;

  const std::filesystem::path account_path_;
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;  // set under mutex_, never cleared
  std::atomic<int> waiting_ = 0;
  std::optional<net::Account> account_;
  // Whether this state holds a share of the process's claim; under mutex_.
  bool claimed_ = false;
};

}  // namespace qv::app
