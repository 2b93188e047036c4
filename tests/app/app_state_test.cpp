#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/stop.hpp"

namespace qv::app {
namespace {

// A body that dies on a broken invariant while holding the lock.
void stop_while_holding(AppState& app) {
  try {
    auto guard = app.lock();
    ASSERT_TRUE(guard.has_value());
    qv::stop("OS RNG failure");
  } catch (const qv::Stop&) {
  }
}

TEST(AppStateTest, StartsUnpoisonedWithNoAccount) {
  AppState app("/data/account.quorvantis");
  EXPECT_EQ(app.account_path(), "/data/account.quorvantis");
  EXPECT_FALSE(app.poisoned());
  auto guard = app.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->slot().has_value());
  guard->release();
  EXPECT_EQ(app.lock_account().error(), kNoAccountText);
}

TEST(AppStateTest, OrdinaryReleaseAndErrorsLeaveTheLockClean) {
  AppState app("a");
  { auto guard = app.lock(); }
  { auto guard = app.lock_account(); }  // answers an error with the lock held inside
  // A stop after the guard let go does not touch the mark: the lock was not held.
  try {
    auto guard = app.lock();
    guard->release();
    qv::stop("after release");
  } catch (const qv::Stop&) {
  }
  EXPECT_FALSE(app.poisoned());
  EXPECT_TRUE(app.lock().has_value());
}

TEST(AppStateTest, StopWhileHoldingPoisonsEveryLaterLock) {
  AppState app("a");
  stop_while_holding(app);
  EXPECT_TRUE(app.poisoned());

  // Every way in still gets the lock, and sees the mark.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(app.lock().error(), kPoisonedLockText);
    EXPECT_EQ(app.lock_account().error(), kPoisonedLockText);
    AccountGuard raw = app.acquire();
    EXPECT_TRUE(raw.poisoned());
  }
}

TEST(AppStateTest, StatusStopsOnAPoisonedLockAndReleasesIt) {
  AppState app("a");
  EXPECT_FALSE(app.lock_or_stop().poisoned());
  stop_while_holding(app);
  try {
    (void)app.lock_or_stop();
    FAIL() << "a poisoned lock must stop status";
  } catch (const qv::Stop& stop) {
    EXPECT_EQ(stop.message(), kStatusLockStop);
  }
  // The stop let the lock go: nothing waits forever on it.
  EXPECT_EQ(app.lock().error(), kPoisonedLockText);
}

TEST(AppStateTest, MovedGuardKeepsTheLockAndPoisonsOnce) {
  AppState app("a");
  try {
    auto guard = app.lock();
    AccountGuard moved = std::move(*guard);
    qv::stop("inside");
  } catch (const qv::Stop&) {
  }
  EXPECT_TRUE(app.poisoned());
}

}  // namespace
}  // namespace qv::app
