// File-system faults for the tests of whole-file writes: a write that runs
// out of room, a file that cannot be replaced (both real), and a folder
// whose flush fails (a stand-in: no real disk fails at just that step).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>

namespace qv::net::test {

// While it lives, this process cannot write files beyond `limit` bytes:
// write(2) then fails with EFBIG (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Marks a file immutable (ext4 and others, with CAP_LINUX_IMMUTABLE): it can
// then be neither written, renamed over nor removed. False where the file
// system or the process cannot do that; such tests skip.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Makes the file immutable for its lifetime and always lifts it again, so
// that the scratch folder can be removed.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path)
      : path_(std::move(path)), set_(set_immutable(path_, true)) {}
  ~ImmutableFile() {
    if (set_) set_immutable(path_, false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool in_effect() const noexcept { return set_; }

 private:
  std::filesystem::path path_;
  bool set_;
};

// How many of the next fsync(2) calls on a folder fail with EIO. The net
// test program puts an fsync of its own in front of the C library's
// (durable_file_test.cpp); it counts these down and passes everything else
// on to the system call.
extern std::atomic<int> folder_flush_faults;

// The next `count` flushes of a folder fail while it lives.
class FolderFlushFault {
 public:
  explicit FolderFlushFault(int count) { folder_flush_faults = count; }
  ~FolderFlushFault() { folder_flush_faults = 0; }
  FolderFlushFault(const FolderFlushFault&) = delete;
  FolderFlushFault& operator=(const FolderFlushFault&) = delete;
};

}  // namespace qv::net::test
