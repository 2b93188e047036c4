#include "net/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/hex.hpp"
#include "core/rng.hpp"

namespace qv::net {
namespace {

// 64 random bits per name: a clash means a hostile neighbour, not bad luck,
// so a few tries are enough before giving up.
constexpr std::size_t kTempTagBytes = 8;
constexpr int kTempNameAttempts = 4;
constexpr char kTempSuffix[] = ".tmp";

std::error_code last_error() { return {errno, std::system_category()}; }
FileError last_file_error() { return FileError{last_error()}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  // close(2) can report a failed write-back; it must not go unnoticed.
  FileResult close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_file_error());
    return {};
  }

 private:
  int fd_;
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

mode_t mode_bits(std::filesystem::perms mode) {
  return static_cast<mode_t>(mode & std::filesystem::perms::mask);
}

// A temporary file that removes itself unless it was handed on.
class TempFile {
 public:
  TempFile(std::filesystem::path name, Descriptor fd)
      : name_(std::move(name)), fd_(std::move(fd)) {}
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile(TempFile&& other) noexcept
      : name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& name() const noexcept { return name_; }
  Descriptor& fd() noexcept { return fd_; }
  // After a rename the name belongs to the target: nothing to remove.
  void release() noexcept { name_.clear(); }

 private:
  std::filesystem::path name_;
  Descriptor fd_;
};

// A new file next to path, "<path>.<16 hex digits>.tmp". O_EXCL makes the
// name ours alone and, with O_NOFOLLOW, refuses a link planted under it.
std::expected<TempFile, std::error_code> make_temp(const std::filesystem::path& path,
                                                   std::filesystem::perms mode) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::array<std::uint8_t, kTempTagBytes> tag{};
    fill_random(tag);
    std::filesystem::path name = path;
    name += "." + to_hex(tag) + kTempSuffix;
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits(mode));
    if (fd >= 0) return TempFile(std::move(name), Descriptor(fd));
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

FileResult write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_file_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The temporary file complete and on the disk, with the mode set exactly
// (open's mode passes through the umask), and closed.
std::expected<TempFile, FileError> write_temp(const std::filesystem::path& path, ByteView bytes,
                                              std::filesystem::perms mode) {
  auto temp = make_temp(path, mode);
  if (!temp) return std::unexpected(FileError{temp.error()});
  const int fd = temp->fd().get();
  if (::fchmod(fd, mode_bits(mode)) != 0) return std::unexpected(last_file_error());
  if (auto written = write_all(fd, bytes); !written) return std::unexpected(written.error());
  // The data must be on the disk before the name points at it: a rename
  // that outlives a power cut must never name a file whose data did not.
  if (::fsync(fd) != 0) return std::unexpected(last_file_error());
  if (auto closed = temp->fd().close(); !closed) return std::unexpected(closed.error());
  return std::move(*temp);
}

// A rename or link is a change of the folder, which is only durable once
// the folder itself is flushed. It runs after the new name is in place, so
// its failure says so.
FileResult sync_folder(const std::filesystem::path& path) {
  const auto replaced = [] { return std::unexpected(FileError{last_error(), true}); };
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return replaced();
  Descriptor folder(fd);
  // EINVAL: a file system that cannot flush folders (fsync(2)); there is
  // nothing more to be done there and the rename stands.
  if (::fsync(folder.get()) != 0 && errno != EINVAL) return replaced();
  return {};
}

// "<name>.<16 hex digits>.tmp" for the file named name: what make_temp makes.
bool is_temp_name_of(std::string_view candidate, std::string_view name) {
  constexpr std::size_t kTagChars = 2 * kTempTagBytes;
  const std::string_view suffix = kTempSuffix;
  if (candidate.size() != name.size() + 1 + kTagChars + suffix.size()) return false;
  if (!candidate.starts_with(name) || candidate[name.size()] != '.') return false;
  if (!candidate.ends_with(suffix)) return false;
  const std::string_view tag = candidate.substr(name.size() + 1, kTagChars);
  return std::ranges::all_of(
      tag, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

FileResult replace_file(const std::filesystem::path& path, ByteView bytes,
                        std::filesystem::perms mode) {
  auto temp = write_temp(path, bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->name().c_str(), path.c_str()) != 0) return std::unexpected(last_file_error());
  temp->release();
  return sync_folder(path);
}

std::expected<SecretBytes, std::error_code> read_file(const std::filesystem::path& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  SecretBytes out(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

FileResult create_file(const std::filesystem::path& path, ByteView bytes,
                       std::filesystem::perms mode) {
  auto temp = write_temp(path, bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  // link(2) fails with EEXIST for anything at path, a dangling link too,
  // and two creators cannot both succeed.
  if (::link(temp->name().c_str(), path.c_str()) != 0) return std::unexpected(last_file_error());
  // The file lives on under path; its temporary name goes before the flush.
  ::unlink(temp->name().c_str());
  temp->release();
  return sync_folder(path);
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age) {
  const std::string name = path.filename().string();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder_of(path), ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::directory_entry& entry = *entries;
    if (!is_temp_name_of(entry.path().filename().string(), name)) continue;
    std::error_code look;
    // symlink_status: a link under our pattern is not ours to follow.
    if (!std::filesystem::is_regular_file(entry.symlink_status(look)) || look) continue;
    const auto written = entry.last_write_time(look);
    if (look || now - written < min_age) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace qv::net
