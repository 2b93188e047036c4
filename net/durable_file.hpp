// Whole-file writes that survive a crash or a power cut at any moment: the
// bytes go to a temporary file of their own in the same folder, reach the
// disk, and only then take the target's name. A reader sees either the old
// file or the new one, never a mixture, and two writers never share a
// temporary file.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "core/secret.hpp"

namespace qv::net {

// Read and write for the owner only: account files and backups hold keys.
inline constexpr std::filesystem::perms kOwnerOnlyMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The failed system call's error; message() is the system's own text.
using FileResult = std::expected<void, std::error_code>;

// The whole file, read in one allocation of its size into a buffer that
// wipes itself (account files are opened in place). Files here are replaced
// by a rename, so an open file never changes length under the reader; a
// file shorter than announced is simply a shorter file.
std::expected<SecretBytes, std::error_code> read_file(const std::filesystem::path& path);

// Replaces whatever file is at path with the bytes, with exactly this mode
// whatever the umask. Steps: a new temporary file in the folder (created
// exclusively, never through a link), write, fsync, rename over path, fsync
// the folder. On failure the temporary file is removed and the old file is
// left as it was; a failure at the folder's fsync comes after the rename, so
// the new file may already be in place.
FileResult replace_file(const std::filesystem::path& path, ByteView bytes,
                        std::filesystem::perms mode = kOwnerOnlyMode);

// Creates the file with the bytes only if nothing at all is at path (a
// dangling symbolic link counts as something). The complete file appears at
// once: it is written and flushed under a temporary name and then linked to
// path (link(2) never replaces an entry). std::errc::file_exists when path
// was taken, also by a writer that got there first.
FileResult create_file(const std::filesystem::path& path, ByteView bytes,
                       std::filesystem::perms mode = kOwnerOnlyMode);

}  // namespace qv::net
