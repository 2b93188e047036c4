#include "net/account.hpp"

#include <unistd.h>

#include <iostream>
#include <system_error>
#include <utility>

#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/text.hpp"
#include "net/durable_file.hpp"

namespace qv::net {
namespace {

// A new account's first signed prekey.
constexpr std::uint32_t kFirstSignedPrekeyId = 1;

std::shared_ptr<const HttpClient> or_default(std::shared_ptr<const HttpClient> http) {
  if (http) return http;
  return std::make_shared<const HttpsClient>();
}

// Anything at all at the path counts, a folder and a dangling link
// included. Only "no such file" means free: a path that cannot be examined
// (no permission, an I/O error) may well hold someone's account.
AccountResult<bool> something_exists(const std::filesystem::path& path) {
  auto exists = entry_exists(path);
  if (!exists) return std::unexpected(CoreError::storage(exists.error().message()).message());
  return *exists;
}

}  // namespace

Account::Account(AccountState s, std::filesystem::path p, AccountKey k,
                 std::shared_ptr<const HttpClient> http)
    : state(std::move(s)),
      path(std::move(p)),
      key(std::move(k)),
      client(state.mailbox, http),
      http_(std::move(http)) {}

AccountResult<Account> Account::create(std::filesystem::path path, AccountKey key,
                                       std::string_view display_name, std::string_view mailbox_url,
                                       std::shared_ptr<const HttpClient> http) {
  QV_TRY(const bool taken, something_exists(path));
  if (taken) return std::unexpected(std::string(kAccountExistsText));

  AccountState state;
  state.identity = Identity::generate();
  state.prekeys = PrekeyStore::create(kFirstSignedPrekeyId);
  state.name = std::string(trim_white_space(display_name));
  state.mailbox = std::string(mailbox_url);

  Account account(std::move(state), std::move(path), std::move(key), or_default(std::move(http)));
  // Exclusive: of two creates at once, the second finds the first's file
  // and refuses, instead of both answering with keys of their own.
  Hash32 digest{};
  const SecretBytes file = seal_store(account.key.view(), account.state, &digest);
  if (auto created = create_file(account.path, file); !created) {
    if (created.error().code == std::errc::file_exists)
      return std::unexpected(std::string(kAccountExistsText));
    // The file is in place but may not outlast a power cut: it goes again,
    // so that a failed create never leaves a file whose key nobody keeps.
    if (created.error().replaced) ::unlink(account.path.c_str());
    return std::unexpected(CoreError::storage(created.error().message()).message());
  }
  account.saved_digest_ = digest;
  return account;
}

AccountResult<Account> Account::open(std::filesystem::path path, AccountKey key,
                                     std::shared_ptr<const HttpClient> http) {
  auto state = load_store(path, key.view());
  if (!state) return std::unexpected(state.error().message());
  // The file holds this state, whatever form an older version gave it.
  const Hash32 digest = state_digest(*state);
  if (state->kept_damaged) {
    // Nothing else reads this record, and nobody can do anything about it
    // but know it: the account opens with what came before the fault.
    std::cerr << "account file: the items kept for later were read only up to a damaged part; "
                 "the rest of them is lost\n";
  }
  const bool trimmed = bound_kept_items(state->kept);
  // Each is an older state sealed under older keys, of no use to anyone.
  remove_stale_temp_files(path, kStaleTempFileAge);
  Account account(std::move(*state), std::move(path), std::move(key), or_default(std::move(http)));
  account.saved_digest_ = digest;
  // A record trimmed, or read in part, is written again in full.
  account.kept_unsaved_ = trimmed || account.state.kept_damaged;
  return account;
}

SaveOutcome Account::save() const {
  Hash32 digest{};
  auto saved = save_store(path, key.view(), state, &digest);
  const bool written = saved || saved.error().written;
  saved_digest_ = written ? std::optional<Hash32>(digest) : std::nullopt;
  if (written) kept_unsaved_ = false;
  if (!saved) return std::unexpected(SaveFailure{saved.error().message(), saved.error().written});
  return {};
}

bool Account::file_holds_state() const {
  return saved_digest_.has_value() && !kept_unsaved_ && *saved_digest_ == state_digest(state);
}

MailboxClient Account::client_for(std::string_view mailbox_url) const {
  return MailboxClient(mailbox_url, http_);
}

}  // namespace qv::net
