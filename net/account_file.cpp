#include "net/account_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "core/rng.hpp"
#include "net/labels.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qv::net {
namespace {

constexpr std::size_t kVersionOffset = kStoreMagic.size();
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::size_t kReadChunkBytes = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The system's own description of the last failed call.
std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

CoreError storage_from_errno() { return CoreError::storage(system_text(errno)); }

File open_file(const std::filesystem::path& path, bool write) {
#ifdef _WIN32
  return File(_wfopen(path.c_str(), write ? L"wb" : L"rb"));
#else
  return File(std::fopen(path.c_str(), write ? "wb" : "rb"));
#endif
}

CoreResult<Bytes> read_file(const std::filesystem::path& path) {
  errno = 0;
  File f = open_file(path, false);
  if (!f) return std::unexpected(storage_from_errno());
  Bytes out;
  std::size_t filled = 0;
  for (;;) {
    out.resize(filled + kReadChunkBytes);
    errno = 0;
    const std::size_t n = std::fread(out.data() + filled, 1, kReadChunkBytes, f.get());
    filled += n;
    if (n < kReadChunkBytes) {
      if (std::ferror(f.get()) != 0) return std::unexpected(storage_from_errno());
      break;
    }
  }
  out.resize(filled);
  return out;
}

// The bytes reach the disk before the caller renames the file into place: a
// rename that outlives a power cut must never point at a file whose data did
// not.
CoreResult<void> write_file_durably(const std::filesystem::path& path, ByteView bytes) {
  errno = 0;
  File f = open_file(path, true);
  if (!f) return std::unexpected(storage_from_errno());
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() ||
      std::fflush(f.get()) != 0) {
    return std::unexpected(storage_from_errno());
  }
#ifdef _WIN32
  if (_commit(_fileno(f.get())) != 0) return std::unexpected(storage_from_errno());
#else
  if (fsync(fileno(f.get())) != 0) return std::unexpected(storage_from_errno());
#endif
  errno = 0;
  if (std::fclose(f.release()) != 0) return std::unexpected(storage_from_errno());
  return {};
}

bool has_store_header(ByteView file) {
  return file.size() >= kStoreHeaderBytes &&
         std::equal(kStoreMagic.begin(), kStoreMagic.end(), file.begin()) &&
         file[kVersionOffset] == kStoreVersion;
}

}  // namespace

Key32 store_key(AccountKeyView account_key, const StoreSalt& salt) {
  return hkdf32(salt, account_key, ascii(kStoreLabel));
}

std::filesystem::path store_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension(kStoreTempExtension);
  // A file that already ends in ".tmp" must not be its own temporary file:
  // the save would then write into the account file itself.
  if (temp == path) temp += kStoreTempExtension;
  return temp;
}

CoreResult<AccountState> load_store(const std::filesystem::path& path, AccountKeyView account_key) {
  QV_TRY(const Bytes file, read_file(path));
  if (!has_store_header(file))
    return std::unexpected(CoreError::storage(std::string(kNotAStoreText)));

  const ByteView header(file.data(), kStoreHeaderBytes);
  StoreSalt salt{};
  std::copy_n(file.begin() + kSaltOffset, kStoreSaltBytes, salt.begin());
  Key32 file_key = store_key(account_key, salt);
  auto plaintext = open_with_label(file_key.view(), ascii(kStoreSealLabel),
                                   ByteView(file).subspan(kStoreHeaderBytes), header);
  file_key.wipe();
  if (!plaintext) return std::unexpected(CoreError::storage(std::string(kWrongKeyText)));
  // The plaintext wipes its whole allocation when it goes out of scope.
  return decode_state(*plaintext);
}

CoreResult<void> save_store(const std::filesystem::path& path, AccountKeyView account_key,
                            const AccountState& state) {
  StoreSalt salt{};
  fill_random(salt);
  Key32 file_key = store_key(account_key, salt);

  Bytes file;
  file.reserve(kStoreHeaderBytes);
  file.insert(file.end(), kStoreMagic.begin(), kStoreMagic.end());
  file.push_back(kStoreVersion);
  file.insert(file.end(), salt.begin(), salt.end());
  {
    const SecretBytes plaintext = encode_state(state);
    const Bytes sealed = seal_with_label(file_key.view(), ascii(kStoreSealLabel), plaintext, file);
    file_key.wipe();
    file.insert(file.end(), sealed.begin(), sealed.end());
  }

  const std::filesystem::path temp = store_temp_path(path);
  QV_TRY_VOID(write_file_durably(temp, file));
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(CoreError::storage(ec.message()));
  return {};
}

}  // namespace qv::net
