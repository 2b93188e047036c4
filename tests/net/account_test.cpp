/*
 * Runs the life of an account file against the real file system, with the network replaced by a
 * recorder. The tests share a pattern: create() makes the file at path_ under a copy of key_, the
 * state in memory is changed and saved, and Account::open reads the file back for comparison.
 * Failures are provoked with real obstacles such as links, folders and missing parents, or with
 * fault objects that act while they are in scope. After a failure the tests look at the disk as
 * well as at the error text, since what is left there matters as much as the refusal.
 */
#include "net/account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/hex.hpp"
#include "tests/net/account_fixtures.hpp"
#include "tests/net/file_faults.hpp"

namespace qv::net {
namespace {

using test::random_account_key;
using test::ScratchFolder;
using test::state_bytes;

namespace fs = std::filesystem;

constexpr char kMailbox[] = "https://mb.example";

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the wording from the system, so the expected errors match whatever text the platform gives
// for a code.
std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Answers every request with 404 and remembers where it went.
class RecordingHttp final : public HttpClient {
 public:
  HttpResult send(const HttpRequest& request) const override {
    const std::lock_guard lock(mutex_);
    urls_.push_back(request.url);
    // The 404 is an answer, not a transport failure: a directory lookup that gets it still returns
    // a result.
    return HttpReply{404, {}};
  }
  // Returns a copy made under the lock, so the caller can compare it while requests go on.
  std::vector<std::string> urls() const {
    const std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  // Mutable because send() is const; the mutex guards urls_ in both methods.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> urls_;
};

class AccountTest : public ::testing::Test {
 protected:
  AccountResult<Account> create(std::string_view name = "Ada",
                                std::string_view mailbox = kMailbox) {
    // The key is handed over as a copy, so key_ stays usable for opening the file later.
    return Account::create(path_, key_.copy(), name, mailbox, http_);
  }

  // Must stay ahead of path_, whose initializer uses it: members are initialized in order of
  // declaration.
  ScratchFolder folder_;
  fs::path path_ = folder_ / "account.quorvantis";
  AccountKey key_ = random_account_key();
  std::shared_ptr<RecordingHttp> http_ = std::make_shared<RecordingHttp>();
};

TEST_F(AccountTest, CreateSavesANewAccountThatOpensToTheSameState) {
  auto made = create("Ada", kMailbox);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(fs::is_regular_file(path_));

  const AccountState& s = made->state;
  EXPECT_EQ(s.prekeys.spk_id, 1u);
  EXPECT_TRUE(s.identity.account_keys.has_value());
  EXPECT_EQ(s.identity.cert.identity, s.identity.account_keys->public_key());
  EXPECT_TRUE(s.contacts.empty());
  EXPECT_TRUE(s.seen_inits.empty());
  EXPECT_FALSE(s.invite.has_value());
  EXPECT_EQ(s.last_sync_day, 0u);
  EXPECT_EQ(made->path, path_);
  EXPECT_TRUE(made->key == key_);
  // Creating an account is purely local; a request here would mean it depends on the server.
  EXPECT_TRUE(http_->urls().empty());

  auto opened = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(state_bytes(opened->state), state_bytes(s));
  EXPECT_EQ(opened->path, path_);
}

TEST_F(AccountTest, CreateTrimsTheNameButNotTheMailbox) {
  // No-break space, tab, ideographic space and a line separator around the name.
  auto made = create("\u00a0\t Ada Lovelace\u3000\u2028", " https://mb.example/ ");
  ASSERT_TRUE(made) << made.error();
  // Only the outer white space goes; the space between the two words stays.
  EXPECT_EQ(made->state.name, "Ada Lovelace");
  EXPECT_EQ(made->state.mailbox, " https://mb.example/ ");
  auto opened = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state.name, "Ada Lovelace");
  EXPECT_EQ(opened->state.mailbox, " https://mb.example/ ");
}

TEST_F(AccountTest, CreateRefusesAnythingAlreadyAtThePath) {
  { std::ofstream(path_) << "someone else's file"; }
  auto over_file = create();
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error(), "an account already exists here");
  // Byte for byte the old content: the refusal must come before anything is written or truncated.
  EXPECT_EQ(read_all(path_), (Bytes{'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e',
                                    '\'', 's', ' ', 'f', 'i', 'l', 'e'}));

  const fs::path folder_path = folder_ / "a folder";
  fs::create_directory(folder_path);
  auto over_folder = Account::create(folder_path, key_.copy(), "Ada", kMailbox, http_);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), "an account already exists here");
  EXPECT_TRUE(fs::is_empty(folder_path));
  EXPECT_FALSE(fs::exists(folder_ / "a folder.tmp"));
}

TEST_F(AccountTest, CreateCountsADanglingLinkAsTakenAndFailsOnPathsItCannotExamine) {
  // A link to nowhere may be someone's account on a drive not mounted now:
  // writing through it or over it would be as wrong as over a file.
  fs::create_symlink(folder_ / "elsewhere.quorvantis", path_);
  auto over_link = create();
  ASSERT_FALSE(over_link);
  EXPECT_EQ(over_link.error(), "an account already exists here");
  // is_symlink examines the link itself. exists() would follow it and report nothing there, link
  // or no link.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_FALSE(fs::exists(folder_ / "elsewhere.quorvantis"));

  // Only "no such file" means free; any other answer is passed on.
  fs::create_symlink(folder_ / "loop", folder_ / "loop");
  auto looped =
      Account::create(folder_ / "loop" / "account.quorvantis", key_.copy(), "Ada", kMailbox, http_);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "storage error: " + os_text(ELOOP));
}

TEST_F(AccountTest, OfCreatesAtOnceOnlyOneSucceedsAndItsKeyOpensTheFile) {
  constexpr int kCreators = 6;
  std::vector<AccountKey> keys;
  for (int i = 0; i < kCreators; ++i) keys.push_back(random_account_key());
  // Sized before the threads start, so no reallocation moves a slot; each thread fills only its
  // own and needs no lock.
  std::vector<std::optional<AccountResult<Account>>> results(kCreators);
  std::atomic<int> ready = 0;
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    creators.emplace_back([&, i] {
      const auto n = static_cast<std::size_t>(i);
      // Each thread counts itself in and then spins until all six have, so that the creates
      // overlap instead of running one after another.
      ++ready;
      while (ready.load() < kCreators) std::this_thread::yield();
      results[n].emplace(Account::create(path_, keys[n].copy(), "Ada", kMailbox, http_));
    });
  }
  // Joining first makes the threads' results visible here without further synchronization.
  for (std::thread& t : creators) t.join();
  int created = 0;
  for (int i = 0; i < kCreators; ++i) {
    const auto n = static_cast<std::size_t>(i);
    if (*results[n]) {
      ++created;
      // Had a losing creator replaced the file, it would be under another key and the winner's key
      // would not open it.
      EXPECT_TRUE(Account::open(path_, keys[n].copy(), http_)) << "creator " << i;
    } else {
      EXPECT_EQ(results[n]->error(), "an account already exists here");
    }
  }
  EXPECT_EQ(created, 1);
}

TEST_F(AccountTest, CreateInAMissingFolderFailsWithTheSaveError) {
  const fs::path path = folder_ / "nowhere" / "account.quorvantis";
  auto made = Account::create(path, key_.copy(), "Ada", kMailbox, http_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "storage error: " + os_text(ENOENT));
  // A missing parent folder is reported, not created.
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

// The link is made but the folder's flush fails: the file goes again, so
// that no account file is left whose key nobody was given.
TEST_F(AccountTest, ACreateWhoseFolderFlushFailsLeavesNoFile) {
  // Starts as a failure so that it can be declared outside the fault's scope and still be examined
  // after it.
  AccountResult<Account> made = std::unexpected(std::string());
  {
    const test::FolderFlushFault fault(1);
    made = create();
  }
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "storage error: " + os_text(EIO));
  // symlink_status does not follow links, so even a dangling link left at the path would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  // The path is free again: the same create succeeds once the fault is gone.
  ASSERT_TRUE(create());
}

// A save cut short by a crash leaves its temporary file: an older state
// under older keys. Opening the account removes the stale ones.
TEST_F(AccountTest, OpenRemovesStaleTemporaryFilesOfItsSaves) {
  ASSERT_TRUE(create());
  // Both names are the account's file name, 16 hex digits and ".tmp", and both files are valid
  // copies; only their age tells them apart.
  const fs::path stale = folder_ / "account.quorvantis.0123456789abcdef.tmp";
  const fs::path young = folder_ / "account.quorvantis.fedcba9876543210.tmp";
  fs::copy_file(path_, stale);
  fs::copy_file(path_, young);
  // One minute past the age limit, so the file is stale by a clear margin.
  fs::last_write_time(
      stale, fs::file_time_type::clock::now() - kStaleTempFileAge - std::chrono::minutes(1));

  ASSERT_TRUE(Account::open(path_, key_.copy(), http_));
  EXPECT_FALSE(fs::exists(stale));
  // A recent file could belong to a save still under way, so it is left alone.
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(AccountTest, OpenFailuresAreTheFileErrorsAsText) {
  ASSERT_TRUE(create());
  const std::pair<fs::path, std::string> cases[] = {
      {folder_ / "missing.quorvantis", "storage error: " + os_text(ENOENT)},
      {path_, "storage error: wrong passphrase or corrupted store"},
  };
  for (const auto& [path, text] : cases) {
    // The random key is irrelevant for the missing file, but is the wrong one for the existing
    // file. A wrong key and a damaged file share one text.
    auto got = Account::open(path, random_account_key(), http_);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), text) << path;
  }
}

TEST_F(AccountTest, SaveWritesTheChangedState) {
  auto made = create();
  ASSERT_TRUE(made);
  made->state.name = "Renamed";
  made->state.last_sync_day = 20000;
  // Changing the state touches memory only; the file follows when save() is called.
  ASSERT_TRUE(made->save());
  auto opened = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state.name, "Renamed");
  EXPECT_EQ(opened->state.last_sync_day, 20000u);
}

TEST_F(AccountTest, AFailedSaveKeepsTheStateInMemoryAndTheFileOnDisk) {
  auto made = create();
  ASSERT_TRUE(made);
  const Bytes before = read_all(path_);
  made->state.name = "Unsaved";
  SaveOutcome saved;
  {
    // Ends with the braces, so only the save runs into the limit.
    const test::FileSizeLimit limit(64);
    saved = made->save();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "storage error: " + os_text(EFBIG));
  // Tells the caller that the file does not hold the new state, so a later save is still needed.
  EXPECT_FALSE(saved.error().written);
  EXPECT_EQ(made->state.name, "Unsaved");
  EXPECT_EQ(read_all(path_), before);
}

// A file whose kept lists run over their bounds (another version wrote it)
// opens with every list held to its bounds as if each item had joined it in
// its order: the newest stay, a waiting place keeps its first contact, an
// item larger than its bound goes; the file is then behind the state. A
// file within the bounds opens as it is.
TEST_F(AccountTest, OpeningHoldsTheKeptItemsToTheirBounds) {
  auto made = create();
  ASSERT_TRUE(made);
  // The id identifies an item in the checks below, and the envelope's length is what counts
  // towards the byte bounds.
  const auto item = [](std::uint64_t id, std::size_t bytes) {
    KeptItem kept;
    kept.mailbox.fill(1);
    kept.server_id = id;
    kept.envelope.assign(bytes, 7);
    return kept;
  };
  // A reference into the account's own state, filled directly and so past the bounds.
  KeptItems& kept = made->state.kept;
  // Small envelopes, so the bound on the count decides here and not the one on bytes.
  for (std::uint64_t id = 1; id <= 1026; ++id) kept.unopened_fixed.push_back(item(id, 100));
  for (std::uint64_t id = 1; id <= 1025; ++id) {
    // Item 1000 is one byte over the whole byte bound, so it can never fit, even alone.
    kept.unopened_days.push_back(item(id, id == 1000 ? kMaxKeptUnopenedBytes + 1 : 100));
  }
  for (std::uint64_t id = 1; id <= 101; ++id) kept.unchecked.push_back(item(id, 100));
  for (std::size_t s = 0; s < kMaxWaitingFirstContacts + 3; ++s) {
    // The byte s repeated gives each sender a distinct contact id.
    std::string contact = to_hex(Bytes(kFingerprintBytes, static_cast<std::uint8_t>(s)));
    kept.waiting.push_back(WaitingSender{std::move(contact), {item(1, 1000)}});
  }
  std::vector<KeptItem>& last = kept.waiting.back().items;
  for (std::uint64_t id = 2; id <= 30; ++id) {
    // Item 5 just misses: beside the first contact's 1000 bytes, kWaitingSenderBytes - 999 comes
    // to one byte more than the place holds.
    last.push_back(item(id, id == 5 ? kWaitingSenderBytes - 999 : 100));
  }
  // One fetch's worth of ids in each mailbox of the catch-up window.
  for (std::uint8_t m = 0; m < kCatchUpDays + 2; ++m) {
    MailboxId mailbox{};
    mailbox.fill(m);
    auto& ids = kept.unacknowledged[mailbox];
    // The shift makes each id at least 2^40, so its varint is long and the byte bound is put to
    // use as well as the count.
    for (std::uint64_t id = 0; id < kMaxItemsPerFetch; ++id) ids.push_back((id + 1) << 40);
  }
  // Saving writes the overfull lists as they are; the bounds are applied on opening.
  ASSERT_TRUE(made->save());

  auto opened = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(opened);
  const KeptItems& held = opened->state.kept;
  const auto ids_of = [](const std::vector<KeptItem>& items) {
    std::vector<std::uint64_t> ids;
    for (const KeptItem& i : items) ids.push_back(i.server_id);
    return ids;
  };
  const auto range = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = from; id <= to; ++id) ids.push_back(id);
    return ids;
  };
  EXPECT_EQ(ids_of(held.unopened_fixed), range(1026 - kMaxKeptUnopened + 1, 1026));
  // One id more than the bound, because 1000 is then taken out: an item that is too large uses up
  // no place.
  std::vector<std::uint64_t> days = range(1025 - kMaxKeptUnopened, 1025);
  std::erase(days, 1000);
  EXPECT_EQ(ids_of(held.unopened_days), days);
  EXPECT_EQ(ids_of(held.unchecked), range(101 - kMaxWaitingFirstContacts + 1, 101));
  ASSERT_EQ(held.waiting.size(), kMaxWaitingFirstContacts);
  // Three senders too many, so the oldest three go and the one at index 3 becomes the first.
  EXPECT_EQ(held.waiting.front().contact, kept.waiting[3].contact);
  // The first contact, item 1, stays whatever its age; the newest kRequestMessageLimit items up to
  // 30 follow it.
  std::vector<std::uint64_t> expected = {1};
  for (const std::uint64_t id : range(30 - kRequestMessageLimit + 1, 30)) expected.push_back(id);
  EXPECT_EQ(ids_of(held.waiting.back().items), expected);
  std::size_t ids = 0;
  std::size_t bytes = 0;
  for (const auto& [mailbox, list] : held.unacknowledged) {
    ids += list.size();
    // Counts a mailbox's id and the length of its list besides the ids themselves.
    bytes += mailbox.size() + varint_bytes(list.size());
    for (const std::uint64_t id : list) bytes += varint_bytes(id);
  }
  EXPECT_LE(ids, kMaxUnacknowledgedIds);
  EXPECT_LE(bytes, kMaxUnacknowledgedBytes);
  // A lower limit too, or dropping every id would pass.
  EXPECT_GT(ids, kMaxUnacknowledgedIds / 2);
  EXPECT_FALSE(opened->file_holds_state());

  ASSERT_TRUE(opened->save());
  auto again = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(again);
  // Trimming is stable: lists already within the bounds come back unchanged, and the file then
  // matches the state.
  EXPECT_EQ(again->state.kept, held);
  EXPECT_TRUE(again->file_holds_state());
}

TEST_F(AccountTest, AnOpenedAccountTalksToTheMailboxInItsFile) {
  ASSERT_TRUE(create("Ada", "https://stored.example/base/"));
  auto opened = Account::open(path_, key_.copy(), http_);
  ASSERT_TRUE(opened);
  // The trailing slash is gone from the base, so appending "/v1/dir/" gives no double slash.
  EXPECT_EQ(opened->client.base(), "https://stored.example/base");

  DirectoryId::element_type id[kDirectoryIdBytes] = {};
  auto looked = opened->client.lookup_directory(DirectoryId(id));
  ASSERT_TRUE(looked) << looked.error();
  // client_for changes the server but keeps the account's HTTP client, so the same recorder sees
  // both requests.
  auto other = opened->client_for("https://other.example").lookup_directory(DirectoryId(id));
  ASSERT_TRUE(other) << other.error();
  // Two hex digits for each byte of the zero-filled id.
  const std::string hex(2 * kDirectoryIdBytes, '0');
  EXPECT_EQ(http_->urls(), (std::vector<std::string>{
                               "https://stored.example/base/v1/dir/" + hex,
                               "https://other.example/v1/dir/" + hex,
                           }));
}

TEST_F(AccountTest, TheClockCanBeSetAndGivesTheDay) {
  auto made = create();
  ASSERT_TRUE(made);
  const std::uint64_t before = unix_now();
  // Not equality: the second may change between the two readings.
  EXPECT_GE(made->now(), before);
  // 259205 seconds: three whole days and five seconds, so today() must round down to 3.
  made->clock = [] { return std::uint64_t{86400 * 3 + 5}; };
  EXPECT_EQ(made->now(), 86400u * 3 + 5);
  EXPECT_EQ(made->today(), 3u);
}

}  // namespace
}  // namespace qv::net
