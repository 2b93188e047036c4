#include "net/account_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/rng.hpp"
#include "core/stop.hpp"
#include "net/durable_file.hpp"
#include "net/labels.hpp"

namespace qv::net {
namespace {

constexpr std::size_t kVersionOffset = kStoreMagic.size();
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::string_view kSealStop = "account file sealing failed";

CoreError storage_from_errno() {
  return CoreError::storage(std::error_code(errno, std::system_category()).message());
}

class ReadDescriptor {
 public:
  explicit ReadDescriptor(int fd) noexcept : fd_(fd) {}
  ~ReadDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The file in one allocation of its size: a save replaces the file by a
// rename, so the file that is open here never changes length under us.
CoreResult<Bytes> read_file(const std::filesystem::path& path) {
  const ReadDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(storage_from_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(storage_from_errno());
  Bytes out(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_from_errno());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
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

CoreResult<AccountState> load_store(const std::filesystem::path& path, AccountKeyView account_key) {
  QV_TRY(const Bytes file, read_file(path));
  return open_store(file, account_key);
}

CoreResult<AccountState> open_store(ByteView file, AccountKeyView account_key) {
  if (!has_store_header(file))
    return std::unexpected(CoreError::storage(std::string(kNotAStoreText)));

  const ByteView header = file.first(kStoreHeaderBytes);
  StoreSalt salt{};
  std::copy_n(file.begin() + kSaltOffset, kStoreSaltBytes, salt.begin());
  Key32 file_key = store_key(account_key, salt);
  auto plaintext = open_with_label(file_key.view(), ascii(kStoreSealLabel),
                                   file.subspan(kStoreHeaderBytes), header);
  file_key.wipe();
  if (!plaintext) return std::unexpected(CoreError::storage(std::string(kWrongKeyText)));
  // The plaintext wipes its whole allocation when it goes out of scope.
  return decode_state(*plaintext);
}

Bytes seal_store(AccountKeyView account_key, const AccountState& state) {
  StoreSalt salt{};
  fill_random(salt);
  const SecretBytes plaintext = encode_state(state);

  // Header and sealed state in one buffer: the cipher writes straight into
  // the file's bytes behind the header, which is its associated data.
  Bytes file(kStoreHeaderBytes + plaintext.size() + kAeadTagBytes);
  std::copy(kStoreMagic.begin(), kStoreMagic.end(), file.begin());
  file[kVersionOffset] = kStoreVersion;
  std::copy(salt.begin(), salt.end(), file.begin() + kSaltOffset);

  const KeyNonce sealing = [&] {
    const Key32 file_key = store_key(account_key, salt);
    return derive_key_nonce(file_key.view(), ascii(kStoreSealLabel));
  }();
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      file.data() + kStoreHeaderBytes, &written, plaintext.data(), plaintext.size(), file.data(),
      kStoreHeaderBytes, nullptr, sealing.nonce.data(), sealing.key.data());
  if (rc != 0 || written != file.size() - kStoreHeaderBytes) stop(kSealStop);
  return file;
}

CoreResult<void> save_store(const std::filesystem::path& path, AccountKeyView account_key,
                            const AccountState& state) {
  const Bytes file = seal_store(account_key, state);
  if (auto written = replace_file(path, file); !written) {
    return std::unexpected(CoreError::storage(written.error().message()));
  }
  return {};
}

}  // namespace qv::net
