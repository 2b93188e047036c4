// Devices for the command tests: each is a real AppState with its account
// file in a scratch folder, a key store in memory and the HTTP client that
// trusts the test mailbox server; all devices talk through one such server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/account_commands.hpp"
#include "app/app_state.hpp"
#include "app/conversation_commands.hpp"
#include "app/key_store.hpp"
#include "app/platform.hpp"
#include "core/stop.hpp"
#include "net/http_client.hpp"
#include "tests/net/account_fixtures.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::app::test {

// The credential store as a plain slot, with failures to order.
class MemoryKeyStore final : public KeyStore {
 public:
  KeyStoreResult<std::optional<SecretBytes>> read() const override {
    if (read_error) return std::unexpected(*read_error);
    if (!secret) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(*secret);
  }
  KeyStoreResult<void> write(ByteView data) override {
    // Runs once, at the first write after it was set: a test's way in
    // between a body's file work and its key work.
    if (auto hook = std::exchange(before_write, nullptr)) hook();
    if (write_error) return std::unexpected(*write_error);
    secret = secret_copy(data);
    ++writes;
    return {};
  }
  KeyStoreResult<void> remove() override {
    secret.reset();
    return {};
  }
  void put_text(std::string_view text) { secret = SecretBytes(text.begin(), text.end()); }

  std::optional<SecretBytes> secret;
  std::optional<KeyStoreError> read_error;
  std::optional<KeyStoreError> write_error;
  std::function<void()> before_write;
  std::atomic<int> writes = 0;  // lets another thread see that a write happened
};

class FolderHandle final : public AppHandle {
 public:
  std::optional<std::filesystem::path> downloads_dir() const override {
    if (on_lookup) on_lookup();
    return downloads;
  }
  std::optional<std::filesystem::path> downloads;
  // Runs at the lookup, after export_backup's save and before its copy.
  std::function<void()> on_lookup;
};

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AppTest : public ::testing::Test {
 public:
  struct Device {
    std::filesystem::path folder;
    std::shared_ptr<MemoryKeyStore> keys;
    Platform platform;
    std::unique_ptr<AppState> app;
    FolderHandle handle;

    AppState& operator*() { return *app; }
    const std::filesystem::path& account_path() const { return app->account_path(); }
  };

 protected:
  void SetUp() override {
    server_.start();
    http_ = std::make_shared<const net::HttpsClient>(server_.client_hooks());
  }
  void TearDown() override { server_.stop(); }

  // A device whose data folder does not exist yet, as on a first start.
  Device device(const std::string& name) {
    Device d;
    d.folder = scratch_ / name;
    d.keys = std::make_shared<MemoryKeyStore>();
    d.platform = Platform{d.keys, http_};
    d.app = std::make_unique<AppState>(d.folder / "data" / std::string(kAccountFileName));
    d.handle.downloads = d.folder / "downloads";
    std::filesystem::create_directories(*d.handle.downloads);
    return d;
  }

  // A device with a new account on the test server; answers the recovery key.
  std::string create_on(Device& d, const std::string& name) {
    auto made = create(*d, d.platform, name, server_.base_url());
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.value_or("");
  }

  // The device's open account runs on a clock that stands at `seconds`, not
  // on the machine's, until a command opens the account anew.
  static void set_clock(Device& d, std::uint64_t seconds) {
    auto guard = d.app->lock_account();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    (*guard)->clock = [seconds] { return seconds; };
  }

  // Leaves the device's lock poisoned, as a body that stopped while holding it.
  static void poison(Device& d) {
    try {
      AccountGuard guard = d.app->acquire();
      qv::stop("OS RNG failure: test");
    } catch (const qv::Stop&) {
    }
    ASSERT_TRUE(d.app->poisoned());
  }

  qv::test::MailboxTestServer server_;
  net::test::ScratchFolder scratch_;
  std::shared_ptr<const net::HttpClient> http_;
};

}  // namespace qv::app::test
