/*
 * Exercises save_store and load_store against real files, checking both the happy path and what
 * stays on disk when a save or a load fails. Most tests save a state, disturb the file, its folder
 * or the conditions of the next save, then load again and compare either encoded states or exact
 * error texts. A second writer built from the key derivation and sealing primitives pins the file
 * layout apart from save_store. Byte offsets used throughout follow that layout: 4 magic bytes, 1
 * version byte, 16 salt bytes, and the sealed state from offset 21.
 */
#include "net/account_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/kdf.hpp"
#include "net/labels.hpp"
#include "tests/net/account_fixtures.hpp"
#include "tests/net/file_faults.hpp"

namespace qv::net {
namespace {

using test::full_state;
using test::new_state;
using test::random_account_key;
using test::ScratchFolder;
using test::state_bytes;

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty here, with no error, so a comparison against a
// non-empty expectation is what exposes a missing file.
Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file in place, so an existing file keeps its mode, unlike a save,
// which puts a new file there. The stream closes on return, so the bytes can be read back by the
// next statement. Write errors are not reported.
void write_all(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Asks the system category for the text, so the expected messages follow the machine's own wording
// of an errno value.
std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Directory iteration has no specified order; sorting makes the result comparable with a fixed
// list.
std::vector<fs::path> names_in(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  return names;
}

// A file built from the documented layout with nothing but the key
// derivation and sealing primitives, as another installation would write it.
Bytes independent_file(const AccountKey& key, const StoreSalt& salt, ByteView plaintext) {
  // Magic and version take offsets 0 to 4; the 16 salt bytes appended next bring the header to 21.
  Bytes header = {'Q', 'V', 'S', 'T', 2};
  header.insert(header.end(), salt.begin(), salt.end());
  // The labels are spelled out instead of taken from the shared constants, so changing a constant
  // shows up as a file that no longer opens.
  const Key32 file_key = hkdf32(salt, key.view(), ascii("Quorvantis-v2-store"));
  // The header is an input to the sealing as well as the start of the file, so both uses must have
  // the same bytes.
  const Bytes sealed =
      seal_with_label(file_key.view(), ascii("Quorvantis-v2-fseal"), plaintext, header);
  Bytes file = header;
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

// googletest builds a new fixture object for each test, so no file or key carries over between
// them. folder_ must stay declared before path_, whose initializer uses it; it is also destroyed
// after it, removing the folder with whatever the test left inside.
class AccountFileTest : public ::testing::Test {
 protected:
  ScratchFolder folder_;
  fs::path path_ = folder_ / "account.quorvantis";
  AccountKey key_ = random_account_key();
};

TEST_F(AccountFileTest, SaveThenLoadGivesTheSameState) {
  const AccountState s = full_state();
  ASSERT_TRUE(save_store(path_, key_.view(), s));
  auto back = load_store(path_, key_.view());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(state_bytes(*back), state_bytes(s));
}

TEST_F(AccountFileTest, EverySaveHasItsOwnSaltAndKeys) {
  const AccountState s = new_state();
  const fs::path other = folder_ / "copy.quorvantis";
  ASSERT_TRUE(save_store(path_, key_.view(), s));
  ASSERT_TRUE(save_store(other, key_.view(), s));
  const Bytes a = read_all(path_);
  const Bytes b = read_all(other);
  ASSERT_EQ(a.size(), b.size());
  // The exact sum leaves no room for padding or a length field: header, encoded state and tag are
  // the whole file.
  ASSERT_EQ(a.size(), kStoreHeaderBytes + state_bytes(s).size() + kAeadTagBytes);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 5, b.begin()));
  EXPECT_EQ((Bytes{a.begin(), a.begin() + 5}), (Bytes{'Q', 'V', 'S', 'T', 2}));
  // Offsets 5 to 20 hold the salt. The account key and state are the same in both files, so a
  // differing salt is what gives each its own file key, and the sealed bytes checked next differ
  // too.
  EXPECT_NE(Bytes(a.begin() + 5, a.begin() + 21), Bytes(b.begin() + 5, b.begin() + 21));
  EXPECT_NE(Bytes(a.begin() + 21, a.end()), Bytes(b.begin() + 21, b.end()));
  for (const fs::path& p : {path_, other}) {
    auto back = load_store(p, key_.view());
    ASSERT_TRUE(back);
    EXPECT_EQ(state_bytes(*back), state_bytes(s));
  }
}

TEST_F(AccountFileTest, OpensAFileWrittenFromTheLayoutAlone) {
  // Backups move between installations: a file made from the layout and the
  // two labels opens, also with bytes after the encoded state.
  const AccountState s = full_state();
  Bytes plaintext = state_bytes(s);
  plaintext.insert(plaintext.end(), {1, 2, 3});
  StoreSalt salt{};
  salt.fill(0x5a);
  write_all(path_, independent_file(key_, salt, plaintext));
  auto back = load_store(path_, key_.view());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(state_bytes(*back), state_bytes(s));
}

// The two bytes are sealed correctly, so the file passes the key check and fails only in decoding.
// That has to come back as malformed input, not as the storage error a wrong key gives.
TEST_F(AccountFileTest, ASealedStateThatDoesNotDecodeIsMalformed) {
  const Bytes plaintext = {0x01, 0x02};
  StoreSalt salt{};
  write_all(path_, independent_file(key_, salt, plaintext));
  auto got = load_store(path_, key_.view());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::malformed("encoding"));
  EXPECT_EQ(got.error().message(), "malformed input: encoding");
}

// Texts reach the state from the page and from contacts as plain byte
// strings, while the file only holds UTF-8: a save must never write a file
// that the next open refuses, which would lock the account out for good.
TEST_F(AccountFileTest, TextThatIsNotUtf8IsRepairedSoTheFileStillOpens) {
  const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
  AccountState s = full_state();
  s.name = "Ada\xff";
  s.mailbox = "https://mb.example/\xf4\x90\x80\x80";  // above U+10FFFF
  // Contact ids come from freshly generated identities, so Bob is looked up by name.
  const auto with_messages =
      std::find_if(s.contacts.begin(), s.contacts.end(),
                   [](const auto& entry) { return entry.second.name == "Bob"; });
  ASSERT_NE(with_messages, s.contacts.end());
  // Kept before the name is damaged below: the loaded contact can then be found only by its id.
  const std::string bob_id = with_messages->first;
  Contact& bob = with_messages->second;
  bob.name = "B\xc3\x28ob";                               // a lead byte without its follower
  bob.messages[0].text = "hi \xed\xa0\x80 \xc3";          // a surrogate, then a cut sequence
  bob.messages[1].text = "caf\xc3\xa9 \xf0\x9f\x98\x80";  // valid: kept as it is

  ASSERT_TRUE(save_store(path_, key_.view(), s));
  auto back = load_store(path_, key_.view());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, "Ada" + replacement);
  // One replacement per rejected byte. After F4 a second byte may go no higher than 8F, so F4 is
  // rejected alone, and 90, 80 and 80 are then stray followers: four in all.
  EXPECT_EQ(back->mailbox,
            "https://mb.example/" + replacement + replacement + replacement + replacement);
  const Contact& bob_back = back->contacts.at(bob_id);
  // Only the C3 is replaced; the 28 after it is a valid "(" of its own and must survive.
  EXPECT_EQ(bob_back.name, "B" + replacement + "(ob");
  // ED may not be followed by A0, so ED A0 80 becomes three replacements; the space is kept, and
  // the C3 at the end of the text adds one more.
  EXPECT_EQ(bob_back.messages[0].text,
            "hi " + replacement + replacement + replacement + " " + replacement);
  EXPECT_EQ(bob_back.messages[1].text, "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// Two texts split the failures. A file too short for a header, or with another magic or version,
// is not a store; once the 21 header bytes are acceptable, any damage reads as a wrong passphrase
// or corruption, since a failed unsealing cannot tell the two apart.
TEST_F(AccountFileTest, DamagedFilesAreRefusedWithTheirText) {
  ASSERT_TRUE(save_store(path_, key_.view(), new_state()));
  const Bytes good = read_all(path_);
  const std::string not_store = "storage error: not a Quorvantis store";
  const std::string wrong = "storage error: wrong passphrase or corrupted store";

  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  // Works on a copy and changes a single bit, the smallest damage possible; the offset must lie
  // inside the file.
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto with_version = [&](std::uint8_t v) {
    Bytes b = good;
    b[4] = v;
    return b;
  };
  // The lengths sit on the layout's edges: 20 is one byte less than a header, 21 is a header with
  // nothing sealed, and 36 is a header with 15 bytes after it. Offsets 5 and 20 are the first and
  // last salt bytes, 21 the first sealed one.
  const Case cases[] = {
      {"empty", {}, not_store},
      {"20 bytes", Bytes(good.begin(), good.begin() + 20), not_store},
      {"magic", flipped(0), not_store},
      {"version 1", with_version(1), not_store},
      {"version 3", with_version(3), not_store},
      {"header only", Bytes(good.begin(), good.begin() + 21), wrong},
      {"header and 15 bytes", Bytes(good.begin(), good.begin() + 36), wrong},
      {"salt", flipped(5), wrong},
      {"last salt byte", flipped(20), wrong},
      {"first sealed byte", flipped(21), wrong},
      {"tag", flipped(good.size() - 1), wrong},
      {"one byte short", Bytes(good.begin(), good.end() - 1), wrong},
  };
  for (const Case& c : cases) {
    write_all(path_, c.file);
    auto got = load_store(path_, key_.view());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::Storage) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

TEST_F(AccountFileTest, AnotherKeyDoesNotOpenTheFile) {
  ASSERT_TRUE(save_store(path_, key_.view(), new_state()));
  const AccountKey other = random_account_key();
  auto got = load_store(path_, other.view());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::storage("wrong passphrase or corrupted store"));
}

// On Linux a folder can be opened for reading and fails at the read itself, so the two cases cover
// a failure to open and a failure to read.
TEST_F(AccountFileTest, ReadFailuresCarryTheSystemText) {
  fs::create_directory(folder_ / "a folder");
  const std::pair<fs::path, int> cases[] = {
      {folder_ / "missing.quorvantis", ENOENT},
      {folder_ / "a folder", EISDIR},
  };
  for (const auto& [path, error] : cases) {
    auto got = load_store(path, key_.view());
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), CoreError::storage(os_text(error))) << path;
    EXPECT_EQ(got.error().message(), "storage error: " + os_text(error)) << path;
  }
}

// The first save creates the file and the second replaces it; both paths must clean up.
TEST_F(AccountFileTest, SaveLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_store(path_, key_.view(), new_state()));
  ASSERT_TRUE(save_store(path_, key_.view(), new_state()));
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder_.dir())) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<fs::path>{path_});
}

TEST_F(AccountFileTest, ACrashBeforeTheRenameLeavesTheOldFile) {
  // A save that died while writing leaves a partial temporary file: the
  // account still opens to the last saved state, and the next save goes
  // through a temporary file of its own.
  AccountState s = new_state("Before");
  ASSERT_TRUE(save_store(path_, key_.view(), s));
  const fs::path temp = folder_ / "account.quorvantis.00112233445566ff.tmp";
  const Bytes saved = read_all(path_);
  // 100 bytes are the 21 of the header and 79 sealed ones, like a write cut off midway.
  write_all(temp, ByteView(saved).first(100));

  auto still = load_store(path_, key_.view());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->name, "Before");

  s.name = "After";
  ASSERT_TRUE(save_store(path_, key_.view(), s));
  // The leftover is neither reused nor removed by a later save.
  EXPECT_EQ(read_all(temp), Bytes(saved.begin(), saved.begin() + 100));
  auto after = load_store(path_, key_.view());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "After");
}

TEST_F(AccountFileTest, AFailedWriteKeepsTheAccountFile) {
  ASSERT_TRUE(save_store(path_, key_.view(), new_state("Kept")));
  const Bytes before = read_all(path_);

  CoreResult<void> got;
  {
    // The 64 bytes are less than even a new account's file needs, so writing stops with EFBIG. The
    // inner block confines the limit to the save, and got is declared outside to outlive it.
    const test::FileSizeLimit limit(64);  // the temporary file cannot be written
    got = save_store(path_, key_.view(), new_state("Lost"));
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::storage(os_text(EFBIG)));
  EXPECT_EQ(read_all(path_), before);
  // The half-written temporary file must be gone too, not just the account file intact.
  EXPECT_EQ(names_in(folder_.dir()), std::vector<fs::path>{path_});
}

TEST_F(AccountFileTest, AFailedRenameKeepsTheAccountFileAndRemovesTheTemporaryFile) {
  ASSERT_TRUE(save_store(path_, key_.view(), new_state("Kept")));
  CoreResult<void> got;
  {
    // An immutable file cannot be deleted either, so this guard has to end before the fixture
    // removes its folder. Setting the flag needs privileges and file system support, hence the
    // skip.
    const test::ImmutableFile immutable(path_);  // nothing can be renamed over it
    if (!immutable.in_effect()) GTEST_SKIP() << "immutable files are not available here";
    got = save_store(path_, key_.view(), new_state("Lost"));
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::storage(os_text(EPERM)));
  auto back = load_store(path_, key_.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Kept");
  EXPECT_EQ(names_in(folder_.dir()), std::vector<fs::path>{path_});
}

TEST_F(AccountFileTest, AFailedRenameOverAFolderRemovesTheTemporaryFile) {
  fs::create_directory(path_);  // nothing can be renamed over a folder
  // Gives the folder some content, so the check below can tell that the failed save left it
  // untouched.
  fs::create_directory(path_ / "inside");
  auto got = save_store(path_, key_.view(), new_state());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::storage(os_text(EISDIR)));
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));
  EXPECT_EQ(names_in(folder_.dir()), std::vector<fs::path>{path_});
}

TEST_F(AccountFileTest, EverySaveIsOwnerOnlyWhateverTheUmaskAndTheOldMode) {
  // With a umask of 0 nothing is masked off, so the final mode is entirely the work of the save.
  // The old file is set to 0777 to show that its mode is not inherited; 0600 is expected.
  const mode_t old_umask = ::umask(0);
  write_all(path_, Bytes{1});
  fs::permissions(path_, fs::perms::all);
  // The result is kept and asserted only after the umask is restored: a failing ASSERT returns at
  // once and would leave the process-wide umask at 0 for later tests.
  const auto saved = save_store(path_, key_.view(), new_state());
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A save does not create missing parent folders, and a failed one must not leave them behind.
TEST_F(AccountFileTest, SavingIntoAMissingFolderFails) {
  const fs::path path = folder_ / "nowhere" / "account.quorvantis";
  auto got = save_store(path, key_.view(), new_state());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "storage error: " + os_text(ENOENT));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

TEST(AccountFileNamesTest, SomethingAtAnotherSavesTemporaryNameDoesNotBlockSaving) {
  // Each save has a temporary file of its own: a leftover folder where a
  // shared temporary file would go cannot stop the account from saving.
  ScratchFolder folder;
  const fs::path path = folder / "account.quorvantis";
  const AccountKey key = random_account_key();
  // This is the account's name with its extension swapped for .tmp.
  fs::create_directory(folder / "account.tmp");
  ASSERT_TRUE(save_store(path, key.view(), new_state("Saved")));
  auto back = load_store(path, key.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Saved");
}

// Here the account file itself ends in .tmp, so a temporary name made by swapping the extension
// would be the target, and the save would write over the only good copy.
TEST(AccountFileNamesTest, SavingAFileNamedTmpStillReplacesItWhole) {
  ScratchFolder folder;
  const fs::path path = folder / "account.tmp";
  const AccountKey key = random_account_key();
  ASSERT_TRUE(save_store(path, key.view(), new_state("One")));
  ASSERT_TRUE(save_store(path, key.view(), new_state("Two")));
  auto back = load_store(path, key.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Two");
  EXPECT_FALSE(fs::exists(folder / "account.tmp.tmp"));
}

// Fixes the role of each input: the salt is the HKDF salt, the account key the secret input, the
// label the info. A swap of these would make existing files unreadable. The key is 0, 1, 2 and so
// on, and one flipped salt bit must already give another file key.
TEST(AccountFileKeysTest, StoreKeyIsHkdfOfTheAccountKeyWithTheSalt) {
  AccountKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  StoreSalt salt{};
  salt.fill(0xee);
  const Key32 expected = hkdf32(salt, key.view(), ascii(kStoreLabel));
  EXPECT_TRUE(store_key(key.view(), salt) == expected);
  StoreSalt other = salt;
  other[0] ^= 1;
  EXPECT_FALSE(store_key(key.view(), other) == expected);
}

}  // namespace
}  // namespace qv::net
