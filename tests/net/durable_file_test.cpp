/*
 * Checks whole-file writes against a real scratch folder, comparing bytes, modes and the full list
 * of folder entries, so that a leftover temporary file shows up as an extra name. Three faults are
 * set by guards that act from construction to destruction: a file size limit, an immutable file
 * and a failing folder flush. Each sits in an inner block, with the result declared outside it, so
 * that the fault is lifted before the checks run. The flush fault works through the counter and
 * the fsync defined here. Two tests let threads race for one path and check who won.
 */
#include "net/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/account_fixtures.hpp"
#include "tests/net/file_faults.hpp"

namespace qv::net::test {
std::atomic<int> folder_flush_faults{0};
}  // namespace qv::net::test

// The program's own fsync(2), in front of the C library's: while faults are
// counted, a folder's flush fails with EIO. Everything else is the system
// call itself.
extern "C" int fsync(int fd) {
  // The order of the conditions matters: with no fault set nothing is looked up, and a regular
  // file's flush is let through before fetch_sub, so it does not use up a fault meant for a
  // folder.
  struct stat st {};
  if (qv::net::test::folder_flush_faults.load() > 0 && ::fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode) && qv::net::test::folder_flush_faults.fetch_sub(1) > 0) {
    errno = EIO;
    return -1;
  }
  // Goes to the kernel by number, since calling fsync by name here would call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace qv::net {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::ImmutableFile;
using test::ScratchFolder;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as empty, just like an empty one, so a test that must tell
// them apart also checks that the file exists.
Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted, because directory_iterator gives no fixed order and the tests compare the whole list.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a link would be judged itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a stray one fails the comparison too.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it must be put back before other code creates files.
// Copying is deleted because a copy would restore the mask a second time.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

class DurableFileTest : public ::testing::Test {
 protected:
  // Must stay ahead of path_, whose initializer uses it. The target itself is not created here.
  ScratchFolder folder_;
  fs::path path_ = folder_ / "target";
};

TEST_F(DurableFileTest, ReplaceWritesTheBytesWithExactlyTheModeAskedFor) {
  struct Case {
    mode_t umask;
    fs::perms mode;
    mode_t expected;
  };
  // The mask must not count: 0640 under umask 077 would come out of a plain open as 0600, and 0600
  // under 0777 as no rights at all, yet the full mode is expected in both cases.
  const Case cases[] = {
      {0, kOwnerOnlyMode, 0600},
      {077, kOwnerOnlyMode, 0600},
      {0777, kOwnerOnlyMode, 0600},
      {077, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, 0640},
  };
  for (const Case& c : cases) {
    // An older file with wider rights must not pass them on.
    { std::ofstream(path_) << "old"; }
    fs::permissions(path_, fs::perms::all);
    // Set only after the old file is in place, and lifted at the end of each round, so the next
    // round's setup runs under the normal mask.
    const UmaskGuard umask(c.umask);
    ASSERT_TRUE(replace_file(path_, bytes_of("new contents"), c.mode));
    EXPECT_EQ(read_all(path_), bytes_of("new contents"));
    EXPECT_EQ(mode_of(path_), c.expected) << std::oct << c.umask;
    EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
  }
}

TEST_F(DurableFileTest, ReplaceCreatesAMissingFileAndWritesEmptyContents) {
  ASSERT_TRUE(replace_file(path_, {}));
  EXPECT_TRUE(fs::is_regular_file(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  // No mode was passed, so this pins the default one.
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(DurableFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(replace_file(path_, bytes_of("kept")));
  FileResult got;
  {
    // "kept" was written before the limit, and 4096 bytes cannot fit under 16, so the failure
    // comes while the new contents are being written. The limit covers the whole process, hence
    // the narrow block.
    const FileSizeLimit limit(16);
    got = replace_file(path_, Bytes(4096, 'x'));
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::error_code(EFBIG, std::system_category()));
  EXPECT_FALSE(got.error().replaced);
  EXPECT_EQ(read_all(path_), bytes_of("kept"));
  EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
}

TEST_F(DurableFileTest, AFailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(replace_file(path_, bytes_of("kept")));
  FileResult got;
  {
    // Only the target is immutable, not its folder, so a temporary file can still be written
    // beside it and the failure comes at the rename.
    const ImmutableFile immutable(path_);
    if (!immutable.in_effect()) GTEST_SKIP() << "immutable files are not available here";
    got = replace_file(path_, bytes_of("lost"));
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::error_code(EPERM, std::system_category()));
  EXPECT_FALSE(got.error().replaced);
  EXPECT_EQ(read_all(path_), bytes_of("kept"));
  EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
}

// After the rename (or the link) the new file holds the name: a failure to
// flush the folder then must not read as a write that left the old file.
TEST_F(DurableFileTest, AFailedFolderFlushAfterTheRenameSaysTheFileIsReplaced) {
  // Calls through a pointer get no default arguments, so the mode is passed each time.
  for (auto* write : {&replace_file, &create_file}) {
    // create_file refuses an existing file, and the round before leaves one behind.
    fs::remove(path_);
    if (write == &replace_file) {
      ASSERT_TRUE(replace_file(path_, bytes_of("old"), kOwnerOnlyMode));
    }
    FileResult got;
    {
      // Set after the "old" file is written, so that the single fault is left for the call under
      // test.
      const test::FolderFlushFault fault(1);
      got = (*write)(path_, bytes_of("new"), kOwnerOnlyMode);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, std::error_code(EIO, std::system_category()));
    EXPECT_TRUE(got.error().replaced);
    EXPECT_EQ(read_all(path_), bytes_of("new"));
    EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
  }
}

// Only plain files of the write's own name pattern go, and only old ones: a
// young one may belong to a write still going on.
TEST_F(DurableFileTest, StaleTemporaryFilesOfThePathAreRemovedAndNothingElse) {
  // An old file is dated one hour back, well past the ten minutes given below; a young one keeps
  // the time of its creation.
  const auto plant = [&](const std::string& name, bool old) {
    const fs::path p = folder_ / name;
    std::ofstream(p) << "an older state";
    if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  plant("target", true);
  plant("target.0123456789abcdef.tmp", true);       // ours, stale: goes
  plant("target.fedcba9876543210.tmp", false);      // ours, young: stays
  plant("target.0123456789ABCDEF.tmp", true);       // not the pattern
  plant("target.0123456789abcdef.tmp.keep", true);  // not the pattern
  plant("other.0123456789abcdef.tmp", true);        // another file's
  plant("target.0123456789abcde.tmp", true);        // a digit short
  fs::create_directory(folder_ / "target.00112233445566aa.tmp");
  fs::create_symlink(folder_ / "target", folder_ / "target.aabbccddeeff0011.tmp");
  // Dates the link itself to one second after the epoch. lutimes is needed because
  // fs::last_write_time would follow the link and change "target". With its age and name both
  // fitting, only its being a link can save it.
  const struct timeval long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::lutimes((folder_ / "target.aabbccddeeff0011.tmp").c_str(), long_ago), 0);

  remove_stale_temp_files(path_, std::chrono::minutes(10));
  // Eight of the nine planted entries remain. The list is in byte order, where capitals come
  // before small letters.
  EXPECT_EQ(entries(folder_.dir()),
            (std::vector<fs::path>{"other.0123456789abcdef.tmp", "target",
                                   "target.00112233445566aa.tmp", "target.0123456789ABCDEF.tmp",
                                   "target.0123456789abcde.tmp", "target.0123456789abcdef.tmp.keep",
                                   "target.aabbccddeeff0011.tmp", "target.fedcba9876543210.tmp"}));
}

TEST_F(DurableFileTest, FailuresBeforeAnyWriteAreTheSystemErrors) {
  { std::ofstream(folder_ / "a file") << "x"; }
  // The parent folder is missing in the first case and is a regular file in the second, so the
  // system gives a different error for each.
  const std::pair<fs::path, int> cases[] = {
      {folder_ / "missing" / "target", ENOENT},
      {folder_ / "a file" / "target", ENOTDIR},
  };
  for (const auto& [path, error] : cases) {
    for (auto* write : {&replace_file, &create_file}) {
      const FileResult got = (*write)(path, bytes_of("x"), kOwnerOnlyMode);
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error().code, std::error_code(error, std::system_category())) << path;
    }
  }
}

TEST_F(DurableFileTest, WritersAtOnceNeverMixTheirBytes) {
  // Each writer's contents are one repeated letter and of its own length;
  // a shared temporary file would leave a mixture or a cut-off file.
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Lengths run from 1000 bytes of 'a' to 4885 bytes of 'f', so the first byte of a file tells
      // how long it must be.
      const Bytes mine(static_cast<std::size_t>(1000 + 777 * w),
                       static_cast<std::uint8_t>('a' + w));
      for (int round = 0; round < kRounds; ++round) {
        if (!replace_file(path_, mine)) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const Bytes last = read_all(path_);
  ASSERT_FALSE(last.empty());
  // A last file starting with 'c' gives w = 2 and must be 2554 bytes of 'c'. The range is asserted
  // first because a negative w could turn into a huge size.
  const int w = last[0] - 'a';
  ASSERT_GE(w, 0);
  ASSERT_LT(w, kWriters);
  EXPECT_EQ(last, Bytes(static_cast<std::size_t>(1000 + 777 * w), last[0]));
  EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
}

TEST_F(DurableFileTest, CreateRefusesAnythingAtThePath) {
  const fs::path file = folder_ / "file";
  const fs::path folder = folder_ / "folder";
  const fs::path dangling = folder_ / "dangling";
  const fs::path linked = folder_ / "linked";
  { std::ofstream(file) << "theirs"; }
  fs::create_directory(folder);
  // A check that follows links would find nothing at this path, yet the name is taken and must be
  // refused.
  fs::create_symlink(folder_ / "nothing here", dangling);
  fs::create_symlink(file, linked);
  for (const fs::path& path : {file, folder, dangling, linked}) {
    const FileResult got = create_file(path, bytes_of("mine"));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().code, std::errc::file_exists) << path;
  }
  // Refusal alone is not enough: nothing may have been written through either link or into the
  // folder.
  EXPECT_EQ(read_all(file), bytes_of("theirs"));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(folder_ / "nothing here"));
  EXPECT_EQ(entries(folder_.dir()),
            (std::vector<fs::path>{"dangling", "file", "folder", "linked"}));
}

TEST_F(DurableFileTest, CreateWritesTheWholeFileWithTheMode) {
  const UmaskGuard umask(0);
  ASSERT_TRUE(create_file(path_, bytes_of("first")));
  EXPECT_EQ(read_all(path_), bytes_of("first"));
  EXPECT_EQ(mode_of(path_), 0600u);
  // A second link would mean that the file still has another name somewhere, even outside this
  // folder.
  EXPECT_EQ(fs::hard_link_count(path_), 1u);
  EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
}

TEST_F(DurableFileTest, OfCreatorsAtOnceExactlyOneSucceedsAndItsBytesStay) {
  constexpr int kCreators = 8;
  std::atomic<int> ready = 0;
  // One int for each thread: elements of a vector<bool> can share a byte, and writing them from
  // several threads would be a data race.
  std::vector<int> won(kCreators, 0);
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      // Each thread waits until all eight have arrived, so that the calls really overlap.
      ++ready;
      while (ready.load() < kCreators) std::this_thread::yield();
      const FileResult got = create_file(path_, Bytes(5000, static_cast<std::uint8_t>('a' + c)));
      if (got) {
        won[static_cast<std::size_t>(c)] = 1;
      } else {
        EXPECT_EQ(got.error().code, std::errc::file_exists);
      }
    });
  }
  for (std::thread& t : creators) t.join();
  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  // The index names the letter: if creator 3 won, the file must hold 5000 times 'd'.
  const auto winner = std::find(won.begin(), won.end(), 1) - won.begin();
  EXPECT_EQ(read_all(path_), Bytes(5000, static_cast<std::uint8_t>('a' + winner)));
  EXPECT_EQ(entries(folder_.dir()), std::vector<fs::path>{"target"});
}

}  // namespace
}  // namespace qv::net
