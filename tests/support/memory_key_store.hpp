// The account key's slot in memory, for accounts that tests make besides
// the one under test: each has a store of its own.
#pragma once

#include <mutex>
#include <optional>

#include "app/key_store.hpp"
#include "core/secret.hpp"

namespace qv::test {

class MemoryKeyStore final : public qv::app::KeyStore {
 public:
  qv::app::KeyStoreResult<std::optional<qv::SecretBytes>> read() const override {
    std::lock_guard lock(mutex_);
    if (!secret_) return std::optional<qv::SecretBytes>{};
    return std::optional<qv::SecretBytes>(*secret_);
  }
  qv::app::KeyStoreResult<void> write(qv::ByteView data) override {
    std::lock_guard lock(mutex_);
    secret_ = qv::secret_copy(data);
    return {};
  }
  qv::app::KeyStoreResult<void> remove() override {
    std::lock_guard lock(mutex_);
    secret_.reset();
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<qv::SecretBytes> secret_;
};

}  // namespace qv::test
