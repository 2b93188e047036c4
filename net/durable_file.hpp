// Whole-file writes that survive a crash or a power cut at any moment: the
// bytes go to a temporary file of their own in the same folder, reach the
// disk, and only then take the target's name. A reader sees either the old
// file or the new one, never a mixture, and two writers never share a
// temporary file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/secret.hpp"

namespace qv::net {

// Read and write for the owner only: account files and backups hold keys.
inline constexpr std::filesystem::perms kOwnerOnlyMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Why a write failed. code is the failed system call's error; message() is
// the system's own text. replaced tells that the new file had already taken
// the name when the failure came (only the folder's flush failed): path then
// holds the new bytes, which may not survive a power cut, and the write must
// never be taken as one that left the old file in place.
struct FileError {
  std::error_code code;
  bool replaced = false;

  std::string message() const { return code.message(); }
};
using FileResult = std::expected<void, FileError>;

// Whether anything at all is at path, a folder or a dangling symbolic link
// included (lstat). Only "no such file" means nothing; any other failure to
// look is answered, since the path may well hold something.
std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path);

// The whole file, read in one allocation of its size into a buffer that
// wipes itself (account files are opened in place). Files here are replaced
// by a rename, so an open file never changes length under the reader; a
// file shorter than announced is simply a shorter file.
std::expected<SecretBytes, std::error_code> read_file(const std::filesystem::path& path);

// Replaces whatever file is at path with the bytes, with exactly this mode
// whatever the umask. Steps: a new temporary file in the folder (created
// exclusively, never through a link), write, fsync, rename over path, fsync
// the folder. On failure the temporary file is removed and the old file is
// left as it was, except after the rename: a failure at the folder's fsync
// is answered with replaced set.
FileResult replace_file(const std::filesystem::path& path, ByteView bytes,
                        std::filesystem::perms mode = kOwnerOnlyMode);

// Creates the file with the bytes only if nothing at all is at path (a
// dangling symbolic link counts as something). The complete file appears at
// once: it is written and flushed under a temporary name and then linked to
// path (link(2) never replaces an entry). std::errc::file_exists when path
// was taken, also by a writer that got there first; replaced set when only
// the folder's flush after the link failed.
FileResult create_file(const std::filesystem::path& path, ByteView bytes,
                       std::filesystem::perms mode = kOwnerOnlyMode);

// A write that a crash cut short leaves its temporary file behind. This
// removes the temporary files of writes to path that are older than
// min_age (younger ones may belong to a write still going on); anything
// that is not a plain file of that name pattern stays. Best effort: what
// cannot be looked at or removed is left for the next time.
void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age);

}  // namespace qv::net
