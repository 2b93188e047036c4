#include "app/account_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>

#include "app/recovery_key.hpp"
#include "tests/app/app_fixture.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

class AccountCommandsTest : public test::AppTest {
 protected:
  // The files beside the account file whose names start with the account's stem.
  // Every file beside the account file but its lock file, which the first
  // claim leaves there for good.
  static std::vector<fs::path> files_beside(const Device& d) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(d.account_path().parent_path())) {
      if (entry.path() != lock_file_path(d.account_path())) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool is_replaced(const fs::path& p) {
    return p.filename().string().starts_with("account.replaced-");
  }

  // What a fresh start of the program sees: the stored key opens the file
  // on disk, and it is the account the running program has open.
  static void expect_key_opens_file(Device& d) {
    AppState fresh(d.account_path());
    const StatusView view = status(fresh, d.platform);
    ASSERT_EQ(view.state, kStateReady) << view.error.value_or("");
    auto running = d.app->lock_account();
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_TRUE((*running)->key == fresh.lock_account().value()->key);
  }

  // Runs the racing command on its own thread until it either waits for the
  // lock or got through without it. The caller collects the answer
  // afterwards.
  template <class F>
  static auto race(const AppState& app, F racer) {
    auto future = std::async(std::launch::async, std::move(racer));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (app.waiting() == 0 &&
           future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the racer neither waited for the lock nor finished";
        break;
      }
    }
    return future;
  }
};

TEST_F(AccountCommandsTest, StatusTellsNoneLockedOrReady) {
  Device d = device("a");
  EXPECT_EQ(write_json(to_json(status(*d, d.platform))), R"({"state":"none","error":null})");

  create_on(d, "Ann");
  const SecretBytes stored = *d.keys->secret;

  struct Case {
    const char* what;
    std::function<void(test::MemoryKeyStore&)> store;
    std::string error;
  };
  const Case cases[] = {
      {"no key", [](test::MemoryKeyStore& s) { s.secret.reset(); }, std::string(kKeyNotStoredText)},
      {"wrong key", [](test::MemoryKeyStore& s) { s.put_text(std::string(64, '7')); },
       "storage error: wrong passphrase or corrupted store"},
      {"store secret odd", [](test::MemoryKeyStore& s) { s.put_text("abc"); },
       "Odd number of digits"},
      {"store unreachable",
       [](test::MemoryKeyStore& s) {
         s.read_error =
             KeyStoreError{KeyStoreStage::Access, "Couldn't access platform secure storage: gone"};
       },
       "could not read the system key store: Couldn't access platform secure storage: gone"},
  };
  for (const Case& c : cases) {
    // A fresh run of the program over the same folder and store.
    AppState fresh(d.account_path());
    test::MemoryKeyStore store;
    store.secret = stored;
    c.store(store);
    Platform platform{std::shared_ptr<KeyStore>(&store, [](KeyStore*) {}), d.platform.http};
    const StatusView view = status(fresh, platform);
    EXPECT_EQ(view.state, kStateLocked) << c.what;
    EXPECT_EQ(view.error, c.error) << c.what;
    EXPECT_FALSE(fresh.acquire().slot().has_value()) << c.what;
  }

  AppState fresh(d.account_path());
  StatusView ready = status(fresh, d.platform);
  EXPECT_EQ(ready.state, kStateReady);
  EXPECT_EQ(ready.error, std::nullopt);
  // Once open, the store and the file are not looked at again.
  d.keys->read_error = KeyStoreError{KeyStoreStage::Access, "should not be read"};
  fs::remove(d.account_path());
  EXPECT_EQ(status(fresh, d.platform).state, kStateReady);
}

// Another process with the account file's lock, as a second program on
// the same account would hold it: a forked child that tries the lock once
// and, when it got it, keeps it until it is let go.
class OtherProcessClaim {
 public:
  explicit OtherProcessClaim(const fs::path& account_path) {
    int held[2];
    int release[2];
    if (::pipe(held) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    const std::string path = lock_file_path(account_path).string();
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      // Only calls that are safe between fork and exit. The pipes' other
      // ends are the parent's: the release comes as the end of the pipe.
      ::close(held[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      if (::write(held[1], &ok, 1) != 1 || ok != '1') ::_exit(1);
      char end = 0;
      while (::read(release[0], &end, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = ::read(held[0], &ok, 1) == 1 && ok == '1';
    ::close(held[0]);
  }
  OtherProcessClaim(const OtherProcessClaim&) = delete;
  OtherProcessClaim& operator=(const OtherProcessClaim&) = delete;
  bool held() const noexcept { return held_; }
  // The other program ends, and its lock with it.
  ~OtherProcessClaim() {
    ::close(release_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(AccountCommandsTest, AnAccountFileThatAnotherProcessHoldsIsNeitherOpenedNorReplaced) {
  Device d = device("d");
  const std::string shown = create_on(d, "Ann");
  const Bytes backup = read_bytes(export_backup(*d, d.handle).value());
  const fs::path path = d.account_path();
  // This program ends; another one takes the account.
  d.app.reset();
  const Bytes on_disk = read_bytes(path);
  std::optional<OtherProcessClaim> other(std::in_place, path);
  ASSERT_TRUE(other->held());

  d.app = std::make_unique<AppState>(path);
  AppState& second = *d;
  const std::string elsewhere(kOpenElsewhereText);
  const StatusView view = status(second, d.platform);
  EXPECT_EQ(view.state, kStateLocked);
  EXPECT_EQ(view.error, elsewhere);
  EXPECT_FALSE(second.acquire().slot().has_value());
  EXPECT_EQ(restore(second, d.platform, backup, shown).error(), elsewhere);
  EXPECT_EQ(create(second, d.platform, "Bea", server_.base_url()).error(), elsewhere);
  EXPECT_EQ(read_bytes(path), on_disk);
  EXPECT_EQ(files_beside(d), std::vector<fs::path>{path});

  // The same on a first start, where no account file exists yet.
  Device fresh = device("fresh");
  const fs::path fresh_path = fresh.account_path();
  fs::create_directories(fresh_path.parent_path());
  {
    const OtherProcessClaim first_start(fresh_path);
    ASSERT_TRUE(first_start.held());
    EXPECT_EQ(create(*fresh, fresh.platform, "Bea", server_.base_url()).error(), elsewhere);
    EXPECT_FALSE(fs::exists(fresh_path));
  }

  // Once the other program has ended, this one opens the account, and
  // from then on keeps any later one out.
  other.reset();
  EXPECT_EQ(status(second, d.platform).state, kStateReady);
  EXPECT_FALSE(OtherProcessClaim(path).held());
  EXPECT_FALSE(create_on(fresh, "Bea").empty());
  EXPECT_FALSE(OtherProcessClaim(fresh_path).held());
}

TEST_F(AccountCommandsTest, StatusCallsOnlyAMissingFileNone) {
  struct Case {
    const char* what;
    std::function<void(const Device&)> arrange;
    std::optional<std::string> error;  // nothing: "none"
  };
  const Case cases[] = {
      {"no folder", [](const Device&) {}, std::nullopt},
      {"empty folder",
       [](const Device& d) { fs::create_directories(d.account_path().parent_path()); },
       std::nullopt},
      {"a link that loops",
       [](const Device& d) {
         fs::create_directories(d.account_path().parent_path());
         fs::create_symlink(d.account_path().filename(), d.account_path());
       },
       std::string(kKeyNotStoredText)},
      // The rule of create, which refuses any entry (a link of any kind
      // included): a dangling link is no first run, or "none" would offer a
      // create that must fail.
      {"a dangling link",
       [](const Device& d) {
         fs::create_directories(d.account_path().parent_path());
         fs::create_symlink("moved-away.quorvantis", d.account_path());
       },
       std::string(kKeyNotStoredText)},
      {"a file where the folder should be",
       [](const Device& d) {
         fs::create_directories(d.account_path().parent_path().parent_path());
         std::ofstream(d.account_path().parent_path()) << "x";
       },
       "Not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Device d = device("status" + std::to_string(n++));
    c.arrange(d);
    const StatusView view = status(*d, d.platform);
    EXPECT_EQ(view.state, c.error ? kStateLocked : kStateNone) << c.what;
    EXPECT_EQ(view.error, c.error) << c.what;
    EXPECT_FALSE(d.app->acquire().slot().has_value()) << c.what;
  }
}

TEST_F(AccountCommandsTest, CreateTrimsAndChoosesTheMailbox) {
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> mailbox;
    std::string stored_name;
    std::string stored_mailbox;
  };
  const Case cases[] = {
      {"default when absent", "  Ann ", std::nullopt, "Ann", std::string(kDefaultMailboxUrl)},
      {"default when blank", "Ann", " \t ", "Ann", std::string(kDefaultMailboxUrl)},
      {"trimmed", "Ann", "  https://mail.example.test\n", "Ann", "https://mail.example.test"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Device d = device("create" + std::to_string(n++));
    auto key = create(*d, d.platform, c.name, c.mailbox);
    ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error();
    auto guard = d.app->lock_account();
    ASSERT_TRUE(guard.has_value()) << c.what;
    EXPECT_EQ((*guard)->state.name, c.stored_name) << c.what;
    EXPECT_EQ((*guard)->state.mailbox, c.stored_mailbox) << c.what;
    // The answer is the stored key as its recovery text.
    auto stored = read_account_key(*d.keys);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << c.what;
    EXPECT_EQ(*key, recovery_key_text((*stored)->view())) << c.what;
    EXPECT_TRUE((**stored) == (*guard)->key) << c.what;
  }
}

TEST_F(AccountCommandsTest, CreateRefusalsChangeNothing) {
  Device d = device("a");
  EXPECT_EQ(create(*d, d.platform, " \n\u3000", std::nullopt).error(), kPickNameText);
  EXPECT_FALSE(fs::exists(d.account_path()));

  create_on(d, "Ann");
  const Bytes file = read_bytes(d.account_path());
  const SecretBytes key = *d.keys->secret;
  EXPECT_EQ(create(*d, d.platform, "Bob", std::nullopt).error(), net::kAccountExistsText);
  EXPECT_EQ(read_bytes(d.account_path()), file);
  EXPECT_EQ(*d.keys->secret, key);
  EXPECT_EQ(d.app->lock_account().value()->state.name, "Ann");
}

TEST_F(AccountCommandsTest, CreateWhoseKeyCannotBeStoredRemovesTheNewFile) {
  Device d = device("a");
  d.keys->write_error = KeyStoreError{KeyStoreStage::Access, "Platform secure storage failure: no"};
  EXPECT_EQ(create(*d, d.platform, "Ann", std::nullopt).error(),
            "could not save to the system key store: Platform secure storage failure: no");
  EXPECT_FALSE(fs::exists(d.account_path()));
  EXPECT_FALSE(d.app->acquire().slot().has_value());
}

TEST_F(AccountCommandsTest, RecoveryShowsTheStoredKey) {
  Device d = device("a");
  EXPECT_EQ(recovery(*d, d.platform).error(), kNoAccountText);
  const std::string shown = create_on(d, "Ann");
  EXPECT_EQ(recovery(*d, d.platform).value(), shown);
  d.keys->secret.reset();
  EXPECT_EQ(recovery(*d, d.platform).error(), kKeyMissingText);
  d.keys->put_text("xy");
  EXPECT_EQ(recovery(*d, d.platform).error(), "Invalid character 'x' at position 0");
}

TEST_F(AccountCommandsTest, ExportWritesTodaysBackupAndReplacesIt) {
  Device d = device("a");
  EXPECT_EQ(export_backup(*d, d.handle).error(), kNoAccountText);
  create_on(d, "Ann");
  set_clock(d, net::test::kFixtureNoon);

  auto first = export_backup(*d, d.handle);
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path expected =
      *d.handle.downloads /
      ("quorvantis-backup-" + std::to_string(net::test::kFixtureDay) + ".qvbackup");
  EXPECT_EQ(*first, expected.string());
  EXPECT_EQ(read_bytes(expected), read_bytes(d.account_path()));

  ASSERT_TRUE(set_profile(*d, "Ann Two", server_.base_url()).has_value());
  auto second = export_backup(*d, d.handle);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_bytes(expected), read_bytes(d.account_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(*d.handle.downloads), fs::directory_iterator()),
            1);

  d.handle.downloads.reset();
  EXPECT_EQ(export_backup(*d, d.handle).error(), kUnknownPathText);
}

TEST_F(AccountCommandsTest, RestoreOpensTheBackupWithItsTypedRecoveryKey) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());

  Device b = device("b");
  std::string typed;
  for (const char c : shown) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  ASSERT_TRUE(restore(*b, b.platform, backup, "  " + typed + "\n").has_value());
  EXPECT_EQ(read_bytes(b.account_path()), backup);
  EXPECT_EQ(recovery(*b, b.platform).value(), shown);
  EXPECT_EQ(status(*b, b.platform).state, kStateReady);
  EXPECT_EQ(me(*b).value().fingerprint, me(*a).value().fingerprint);
  EXPECT_FALSE(fs::exists(restoring_path(b.account_path())));
}

TEST_F(AccountCommandsTest, RestoreRefusalsLeaveNoTrialFileAndChangeNothing) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());
  Device other = device("other");
  const std::string other_key = create_on(other, "Otto");

  Device b = device("b");
  const std::string b_key = create_on(b, "Bea");
  const Bytes b_file = read_bytes(b.account_path());
  const KeyStoreError refused{KeyStoreStage::Access, "Platform secure storage failure: no"};
  struct Case {
    const char* what;
    Bytes backup;
    std::string typed;
    std::string_view error;
    std::optional<KeyStoreError> key_write_error;
  };
  const Case cases[] = {
      {"recovery key of another account", backup, other_key, kRecoveryMismatchText, {}},
      {"empty backup", Bytes{}, shown, kRecoveryMismatchText, {}},
      {"cut backup", Bytes(backup.begin(), backup.begin() + static_cast<long>(backup.size() / 2)),
       shown, kRecoveryMismatchText, {}},
      {"malformed recovery key", backup, shown.substr(1), kBadRecoveryKeyText, {}},
      // The backup's file was already in place when its key could not be
      // stored: the file it replaced comes back.
      {"the key store refuses the key", backup, shown,
       "could not save to the system key store: Platform secure storage failure: no", refused},
  };
  for (const Case& c : cases) {
    b.keys->write_error = c.key_write_error;
    EXPECT_EQ(restore(*b, b.platform, c.backup, c.typed).error(), c.error) << c.what;
    b.keys->write_error.reset();
    EXPECT_EQ(files_beside(b), std::vector<fs::path>{b.account_path()}) << c.what;
    EXPECT_EQ(read_bytes(b.account_path()), b_file) << c.what;
    EXPECT_EQ(recovery(*b, b.platform).value(), b_key) << c.what;
    EXPECT_EQ(b.app->lock_account().value()->state.name, "Bea") << c.what;
  }
}

TEST_F(AccountCommandsTest, RestoreMovesEarlierFilesAsideWithoutLosingAny) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());

  Device b = device("b");
  create_on(b, "Bea");
  const Bytes bea = read_bytes(b.account_path());
  // Two restores within the same second: both earlier files survive.
  ASSERT_TRUE(restore(*b, b.platform, backup, shown).has_value());
  ASSERT_TRUE(restore(*b, b.platform, backup, shown).has_value());
  std::vector<fs::path> aside;
  for (const fs::path& p : files_beside(b)) {
    if (is_replaced(p)) aside.push_back(p);
  }
  ASSERT_EQ(aside.size(), 2u);
  std::vector<Bytes> contents{read_bytes(aside[0]), read_bytes(aside[1])};
  EXPECT_TRUE(std::find(contents.begin(), contents.end(), bea) != contents.end());
  EXPECT_TRUE(std::find(contents.begin(), contents.end(), backup) != contents.end());
  EXPECT_EQ(b.app->lock_account().value()->state.name, "Ann");
}

// The file and the stored key are the backup's once the final open fails;
// the account open before must not stay, or its next save would seal its own
// state under its own key over them and the next start would find a file
// that the stored key does not open.
TEST_F(AccountCommandsTest, ARestoreWhoseFinalOpenFailsLeavesNoOtherAccountOpen) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());
  Device b = device("b");
  create_on(b, "Bea");

  // The restored file goes bad between its write and its opening.
  b.keys->before_write = [&] { std::ofstream(b.account_path(), std::ios::trunc) << "x"; };
  const auto restored = restore(*b, b.platform, backup, shown);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(), "storage error: not a Quorvantis store");
  const auto renamed = set_profile(*b, "Bea again", server_.base_url());
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), kNoAccountText);

  // Once the file reads again, the next start opens it with the stored key.
  std::ofstream(b.account_path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(backup.data()),
             static_cast<std::streamsize>(backup.size()));
  AppState next_start(b.account_path());
  EXPECT_EQ(status(next_start, b.platform).state, kStateReady);
  EXPECT_EQ(me(next_start).value().fingerprint, me(*a).value().fingerprint);
}

TEST_F(AccountCommandsTest, RestoreKeepsOtherBodiesOutUntilTheRestoredAccountIsInstalled) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());
  Device b = device("b");
  create_on(b, "Bea");

  // A body that saves the account open before (as a sync or a send does)
  // tries to run between the restore's new file and its new key.
  std::future<BodyResult<void>> racer;
  b.keys->before_write = [&] {
    racer = race(*b, [&] { return set_profile(*b, "Bea again", server_.base_url()); });
  };
  ASSERT_TRUE(restore(*b, b.platform, backup, shown).has_value());
  ASSERT_TRUE(racer.valid());
  ASSERT_TRUE(racer.get().has_value());
  expect_key_opens_file(b);
  // The racer ran after the install, on the restored account.
  EXPECT_EQ(me(*b).value().fingerprint, me(*a).value().fingerprint);
}

TEST_F(AccountCommandsTest, CreateKeepsARestoreOutUntilTheNewAccountIsInstalled) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());

  Device d = device("d");
  std::future<BodyResult<void>> racer;
  d.keys->before_write = [&] {
    racer = race(*d, [&] { return restore(*d, d.platform, backup, shown); });
  };
  const std::string made = create_on(d, "Dan");
  ASSERT_TRUE(racer.valid());
  ASSERT_TRUE(racer.get().has_value());
  expect_key_opens_file(d);
  // The restore came second and moved the new account aside.
  EXPECT_EQ(recovery(*d, d.platform).value(), shown);
  const auto aside = files_beside(d);
  EXPECT_EQ(std::count_if(aside.begin(), aside.end(), is_replaced), 1);
}

TEST_F(AccountCommandsTest, RestoreLeavesWhateverSitsUnderTheTrialNameAlone) {
  Device a = device("a");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());

  // Another restore's trial file, or a link planted where a trial file of
  // the same name would be written through.
  const Bytes theirs = {1, 2, 3};
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case c : {Case{"another trial file", false}, Case{"a planted link", true}}) {
    Device b = device(std::string("b") + (c.link ? "link" : "file"));
    fs::create_directories(b.account_path().parent_path());
    const fs::path trial = restoring_path(b.account_path());
    const fs::path victim = b.folder / "victim";
    std::ofstream(c.link ? victim : trial, std::ios::binary)
        .write(reinterpret_cast<const char*>(theirs.data()), static_cast<long>(theirs.size()));
    if (c.link) fs::create_symlink(victim, trial);

    ASSERT_TRUE(restore(*b, b.platform, backup, shown).has_value()) << c.what;
    EXPECT_EQ(read_bytes(trial), theirs) << c.what;
    EXPECT_EQ(fs::is_symlink(trial), c.link) << c.what;
    EXPECT_EQ(read_bytes(b.account_path()), backup) << c.what;
    // Nothing else is left beside the account file.
    EXPECT_EQ(files_beside(b), (std::vector<fs::path>{b.account_path(), trial})) << c.what;
  }
}

TEST_F(AccountCommandsTest, ExportNeverWritesThroughALinkNorCutsTheEarlierBackup) {
  Device d = device("a");
  create_on(d, "Ann");
  set_clock(d, net::test::kFixtureNoon);
  const fs::path name = *d.handle.downloads / backup_file_name(net::test::kFixtureDay);
  const Bytes theirs = {9, 9, 9};
  const fs::path victim = d.folder / "victim";
  std::ofstream(victim, std::ios::binary)
      .write(reinterpret_cast<const char*>(theirs.data()), static_cast<long>(theirs.size()));
  fs::create_symlink(victim, name);

  auto written = export_backup(*d, d.handle);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_bytes(victim), theirs);
  EXPECT_FALSE(fs::is_symlink(name));
  const Bytes first = read_bytes(name);
  EXPECT_EQ(first, read_bytes(d.account_path()));
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next copy fails half-way (no file may grow past one byte): the
  // earlier backup stays whole and no piece of the new one is left.
  ASSERT_TRUE(set_profile(*d, "Ann Two", server_.base_url()).has_value());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  d.handle.on_lookup = [&] {
    rlimit tiny = before;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  };
  auto failed = export_backup(*d, d.handle);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_EQ(read_bytes(name), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(*d.handle.downloads), fs::directory_iterator()),
            1);
}

TEST_F(AccountCommandsTest, PoisonedLock) {
  Device d = device("a");
  create_on(d, "Ann");
  poison(d);
  EXPECT_THROW(status(*d, d.platform), qv::Stop);
  EXPECT_EQ(recovery(*d, d.platform).error(), kPoisonedLockText);
  EXPECT_EQ(export_backup(*d, d.handle).error(), kPoisonedLockText);

  // create and restore do their file and key-store work first.
  Device e = device("e");
  poison(e);
  EXPECT_EQ(create(*e, e.platform, "Eve", server_.base_url()).error(), kPoisonedLockText);
  EXPECT_TRUE(fs::exists(e.account_path()));
  EXPECT_TRUE(e.keys->secret.has_value());
  EXPECT_FALSE(e.app->acquire().slot().has_value());

  // The restored file and its key are in place for the next start.
  Device a = device("ann");
  const std::string shown = create_on(a, "Ann");
  const Bytes backup = read_bytes(export_backup(*a, a.handle).value());
  EXPECT_EQ(restore(*e, e.platform, backup, shown).error(), kPoisonedLockText);
  EXPECT_EQ(read_bytes(e.account_path()), backup);
  EXPECT_FALSE(e.app->acquire().slot().has_value());
  AppState next_start(e.account_path());
  EXPECT_EQ(status(next_start, e.platform).state, kStateReady);
}

}  // namespace
}  // namespace qv::app
