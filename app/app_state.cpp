#include "app/app_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "core/stop.hpp"

namespace qv::app {
namespace {

// The account files this process has claimed, each with its lock file open
// once. A second state on the same file in the process shares the claim:
// the lock keeps other processes out, and this one has one state in use.
struct Claim {
  int fd;
  int users;
};
std::mutex claims_mutex;
std::map<std::filesystem::path, Claim> claims;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace

AccountGuard::AccountGuard(AppState& state, std::unique_lock<std::mutex> lock,
                           bool poisoned) noexcept
    : state_(&state),
      lock_(std::move(lock)),
      poisoned_(poisoned),
      unwinding_at_start_(std::uncaught_exceptions()) {}

AccountGuard::AccountGuard(AccountGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      lock_(std::move(other.lock_)),
      poisoned_(other.poisoned_),
      unwinding_at_start_(other.unwinding_at_start_) {}

AccountGuard::~AccountGuard() {
  // More exceptions in flight than when the lock was taken: a stop is
  // unwinding through the holder's body.
  if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_start_) {
    state_->poisoned_ = true;
  }
}

std::optional<net::Account>& AccountGuard::slot() noexcept { return state_->account_; }

void AccountGuard::release() noexcept {
  if (lock_.owns_lock()) lock_.unlock();
}

std::expected<void, std::string> AccountGuard::claim_file() {
  if (!lock_.owns_lock()) qv::stop("claim without the account lock");
  if (state_->claimed_) return {};
  const std::filesystem::path path = lock_file_path(state_->account_path_);
  const std::lock_guard claims_lock(claims_mutex);
  if (auto held = claims.find(path); held != claims.end()) {
    ++held->second.users;
    state_->claimed_ = true;
    return {};
  }
  // Never handed to a child: a web process that outlived the program would
  // keep the account claimed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(kLockFileText) + errno_text(errno));
  // flock belongs to this open file: it ends with the process, however it
  // ends, and no other descriptor of the file can drop it.
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(std::string(kOpenElsewhereText));
    return std::unexpected(std::string(kLockFileText) + errno_text(error));
  }
  claims.emplace(path, Claim{fd, 1});
  state_->claimed_ = true;
  return {};
}

std::filesystem::path lock_file_path(const std::filesystem::path& account_path) {
  std::filesystem::path path = account_path;
  path += ".lock";
  return path;
}

AppState::AppState(std::filesystem::path account_path) : account_path_(std::move(account_path)) {}

AppState::~AppState() {
  if (!claimed_) return;
  const std::lock_guard claims_lock(claims_mutex);
  const auto held = claims.find(lock_file_path(account_path_));
  if (held == claims.end() || --held->second.users > 0) return;
  ::close(held->second.fd);
  claims.erase(held);
}

AccountGuard AppState::acquire() {
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
  };
  std::unique_lock<std::mutex> lock;
  {
    const Waiting waiting(waiting_);
    lock = std::unique_lock(mutex_);
  }
  const bool poisoned = poisoned_;
  return AccountGuard(*this, std::move(lock), poisoned);
}

std::expected<AccountGuard, std::string> AppState::lock() {
  AccountGuard guard = acquire();
  if (guard.poisoned()) return std::unexpected(std::string(kPoisonedLockText));
  return guard;
}

std::expected<AccountGuard, std::string> AppState::lock_account() {
  auto guard = lock();
  if (guard && !guard->slot().has_value()) return std::unexpected(std::string(kNoAccountText));
  return guard;
}

AccountGuard AppState::lock_or_stop() {
  AccountGuard guard = acquire();
  if (guard.poisoned()) {
    guard.release();
    qv::stop(kStatusLockStop);
  }
  return guard;
}

bool AppState::poisoned() const { return poisoned_; }

}  // namespace qv::app
