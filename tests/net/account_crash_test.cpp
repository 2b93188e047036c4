// The account file survives its writer dying at any moment: a child process
// saves changing states in a loop and is killed at random points; the file
// must then open with the key and hold one whole state that was saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "net/account_file.hpp"
#include "tests/net/account_fixtures.hpp"

namespace qv::net {
namespace {

using test::full_state;
using test::random_account_key;
using test::ScratchFolder;
using test::state_bytes;

constexpr int kKills = 200;
// A child lives up to this many times one save, so that the kills fall
// before, inside and between its saves on any machine.
constexpr int kLifeInSaves = 2;
// Every this many rounds the child is first allowed to finish one save, so
// that some kills land after a completed save however slow the disk is today.
constexpr int kFinishEvery = 4;

// Save number n of the loop: several fields change together, and the length
// of a message with them, so that a file mixed from two saves or cut short
// cannot pass for a saved one.
void make_save(AccountState& state, std::uint64_t n) {
  state.last_sync_day = n;
  state.name = "state " + std::to_string(n);
  const auto talking =
      std::find_if(state.contacts.begin(), state.contacts.end(),
                   [](const auto& entry) { return !entry.second.messages.empty(); });
  Contact& contact = talking->second;
  contact.messages.back().text =
      std::string(static_cast<std::size_t>(n % 7) * 3000, static_cast<char>('a' + n % 26));
  contact.unread = static_cast<std::uint32_t>(n);
}

[[noreturn]] void save_forever(const std::filesystem::path& path, const AccountKey& key,
                               AccountState& state, std::uint64_t first) {
  for (std::uint64_t n = first;; ++n) {
    make_save(state, n);
    if (!save_store(path, key.view(), state)) ::_exit(2);
  }
}

// Every save renames a new file into place, so the inode tells a finished one.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void wait_for_a_finished_save(const std::filesystem::path& path, ino_t before) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (inode_of(path) == before && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(AccountCrashTest, AKilledSaveLeavesAFileThatOpensToASavedState) {
  ScratchFolder folder;
  const std::filesystem::path path = folder / "account.quorvantis";
  const AccountKey key = random_account_key();
  AccountState state = full_state();
  // The slowest of a few saves: flushing to the disk varies a lot.
  std::chrono::microseconds one_save{0};
  for (int n = 0; n < 3; ++n) {
    make_save(state, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_store(path, key.view(), state));
    one_save = std::max(one_save, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started));
  }

  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::int64_t> life(0, kLifeInSaves * one_save.count());
  std::uint64_t last = 0;
  int advanced = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const ino_t inode_before = inode_of(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(path, key, state, last + 1);
    if (kill % kFinishEvery == 0) wait_for_a_finished_save(path, inode_before);
    std::this_thread::sleep_for(std::chrono::microseconds(life(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own, round " << kill;

    auto loaded = load_store(path, key.view());
    ASSERT_TRUE(loaded) << loaded.error().message() << ", round " << kill;
    const std::uint64_t n = loaded->last_sync_day;
    // Never older than what an earlier round found.
    ASSERT_GE(n, last) << "round " << kill;
    make_save(state, n);
    ASSERT_EQ(state_bytes(*loaded), state_bytes(state)) << "round " << kill << ", save " << n;
    if (n > last) ++advanced;
    last = n;
  }
  // Many children lived long enough to finish a save.
  EXPECT_GT(advanced, kKills / 10);
}

}  // namespace
}  // namespace qv::net
