#include "app/app_state.hpp"

#include <exception>
#include <utility>

#include "core/stop.hpp"

namespace qv::app {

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

AppState::AppState(std::filesystem::path account_path) : account_path_(std::move(account_path)) {}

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
