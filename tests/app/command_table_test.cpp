#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/app_id.hpp"
#include "app/recovery_key.hpp"
#include "tests/app/app_fixture.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

class CommandTableTest : public test::AppTest {};

// Arguments that each command accepts.
Json args_for(std::string_view command) {
  const std::string id(64, 'a');
  if (command == "restore") return Json{{"backup", Json::array()}, {"recovery", "x"}};
  if (command == "set_profile") return Json{{"name", "N"}, {"mailbox", ""}};
  if (command == "add_contact") return Json{{"code", "qv2-a"}, {"name", nullptr}};
  if (command == "send" || command == "rename")
    return Json{{"id", id}, {"text", "t"}, {"name", "n"}};
  if (command == "create") return Json{{"name", " "}};
  if (command == "set_verified") return Json{{"id", id}, {"verified", true}};
  if (command == "scan_verify") return Json{{"code", "qv2q-a"}};
  return Json{{"id", id}};
}

// Every command reaches its own body: on a device without an account each
// answers with what its body says then, never with a missing body.
TEST_F(CommandTableTest, EveryCommandRunsItsBody) {
  Device d = device("a");
  const CommandTable table = command_table(d.platform);
  for (const std::string_view name : kCommandNames) {
    const auto answer = run_command(table, *d, d.handle, name, args_for(name));
    ASSERT_TRUE(answer.has_value()) << name;
    if (name == "status") {
      EXPECT_EQ(answer->value(), R"({"state":"none","error":null})");
    } else if (name == "restore") {
      EXPECT_EQ(answer->error(), kBadRecoveryKeyText);
    } else if (name == "create") {
      EXPECT_EQ(answer->error(), kPickNameText);
    } else {
      EXPECT_EQ(answer->error(), kNoAccountText) << name;
    }
  }
}

TEST_F(CommandTableTest, CreateAnswersTheRecoveryKeyAsAJsonString) {
  Device d = device("a");
  const CommandTable table = command_table(d.platform);
  const auto answer = run_command(table, *d, d.handle, "create",
                                  Json{{"name", "Ann"}, {"mailbox", server_.base_url()}});
  ASSERT_TRUE(answer.has_value() && answer->has_value()) << answer->error();
  const Json key = Json::parse(**answer);
  ASSERT_TRUE(key.is_string());
  EXPECT_EQ(key.get<std::string>().size(), kRecoveryKeyChars);
  EXPECT_EQ(run_command(table, *d, d.handle, "status", Json::object())->value(),
            R"({"state":"ready","error":null})");
}

// create makes its file and stores its key under the lock, so that no other
// body sees the file of one account beside the key of another.
TEST_F(CommandTableTest, CreateWaitsForTheLockBeforeItsFileWork) {
  Device d = device("a");
  AccountGuard held = d.app->acquire();
  std::optional<BodyResult<std::string>> made;
  std::thread worker([&] { made = create(*d, d.platform, "Ann", server_.base_url()); });
  // Until create waits for the lock; a create that got through without it
  // wrote its key already.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (d.app->waiting() == 0 && d.keys->writes.load() == 0 && !fs::exists(d.account_path()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(d.app->waiting(), 1);
  EXPECT_EQ(d.keys->writes.load(), 0);
  EXPECT_FALSE(fs::exists(d.account_path()));
  held.release();
  worker.join();
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(fs::exists(d.account_path()));
  EXPECT_EQ(d.keys->writes.load(), 1);
  EXPECT_TRUE(d.app->acquire().slot().has_value());
}

TEST(PlatformTest, FoldersComeFromTheUsersXdgFolders) {
  net::test::ScratchFolder scratch;
  const fs::path downloads = scratch / "Dl";
  {
    std::ofstream dirs(scratch / "user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  }
  // GLib reads the user's folders once per process; ctest runs each test in
  // a process of its own.
  ::setenv("XDG_CONFIG_HOME", scratch.dir().c_str(), 1);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  EXPECT_EQ(XdgAppHandle().downloads_dir(), downloads);

  // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
  const fs::path fallback = scratch / "home" / ".local" / "share" / std::string(kAppId);
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {(scratch / "data").string(), scratch / "data" / std::string(kAppId)},
      {"relative/data", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [value, folder] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    if (value) {
      ::setenv("XDG_DATA_HOME", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(app_data_folder(), folder);
  }
}

// A system without configured user folders (no user-dirs file) keeps
// backups in $HOME/Downloads, made when it is missing.
TEST_F(CommandTableTest, BackupLandsInHomeDownloadsWithoutUserDirs) {
  Device d = device("a");
  create_on(d, "Ann");
  set_clock(d, net::test::kFixtureNoon);
  const fs::path home = scratch_ / "home";
  fs::create_directories(scratch_ / "config");
  // GLib reads these once per process; ctest runs each test in its own.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
  ASSERT_FALSE(fs::exists(home / "Downloads"));

  const auto saved = export_backup(*d, XdgAppHandle());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const fs::path expected =
      home / "Downloads" /
      ("quorvantis-backup-" + std::to_string(net::test::kFixtureDay) + ".qvbackup");
  EXPECT_EQ(*saved, expected.string());
  EXPECT_EQ(read_bytes(expected), read_bytes(d.account_path()));
}

}  // namespace
}  // namespace qv::app
