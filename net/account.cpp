#include "net/account.hpp"

#include <system_error>
#include <utility>

#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/text.hpp"

namespace qv::net {
namespace {

// A new account's first signed prekey.
constexpr std::uint32_t kFirstSignedPrekeyId = 1;

std::shared_ptr<const HttpClient> or_default(std::shared_ptr<const HttpClient> http) {
  if (http) return http;
  return std::make_shared<const HttpsClient>();
}

// Anything at all at the path counts, a folder included; a path whose
// information cannot be read counts as free.
bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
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
  if (something_exists(path)) return std::unexpected(std::string(kAccountExistsText));

  AccountState state;
  state.identity = Identity::generate();
  state.prekeys = PrekeyStore::create(kFirstSignedPrekeyId);
  state.name = std::string(trim_white_space(display_name));
  state.mailbox = std::string(mailbox_url);

  Account account(std::move(state), std::move(path), std::move(key), or_default(std::move(http)));
  QV_TRY_VOID(account.save());
  return account;
}

AccountResult<Account> Account::open(std::filesystem::path path, AccountKey key,
                                     std::shared_ptr<const HttpClient> http) {
  auto state = load_store(path, key.view());
  if (!state) return std::unexpected(state.error().message());
  return Account(std::move(*state), std::move(path), std::move(key), or_default(std::move(http)));
}

AccountResult<void> Account::save() const {
  auto saved = save_store(path, key.view(), state);
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

MailboxClient Account::client_for(std::string_view mailbox_url) const {
  return MailboxClient(mailbox_url, http_);
}

}  // namespace qv::net
