/*
 * Runs the commands on the open account by passing a small function to with_account, which
 * supplies the account under its lock. The bodies tidy some text arguments, let net::Account do
 * the work and turn its answer into a view before the lock is let go. Errors travel back as text
 * in the result.
 */
#include "app/conversation_commands.hpp"

#include <utility>

#include "app/qr.hpp"
#include "core/text.hpp"

namespace qv::app {
namespace {

// The common shape: lock, check for an open account, work, unlock. The
// guard lives for the whole call of work, so the lock spans it.
template <class Work>
auto with_account(AppState& app, Work&& work) -> decltype(work(std::declval<net::Account&>())) {
  // The result is built before the guard is destroyed, so a view made from the account is finished
  // under the lock. On an error work is not called at all; its return type must therefore accept
  // an error text.
  auto guard = app.lock_account();
  if (!guard) return std::unexpected(guard.error());
  return std::forward<Work>(work)(guard->account());
}

}  // namespace

BodyResult<MeView> me(AppState& app) {
  return with_account(app, [](net::Account& account) -> BodyResult<MeView> {
    // A failed invite is part of the answer, not the answer.
    auto invite = account.current_invite();
    // Taken after the invite call, so the view shows the state as that call left it.
    MeView view = me_view(account.state);
    // Here the caller still gets the rest of the view, with invite_error set; a QR code that
    // cannot be drawn fails the whole command instead.
    if (!invite) {
      view.invite_error = invite.error();
      return view;
    }
    std::string link = invite->link();
    auto qr = qr_svg(link);
    if (!qr) return std::unexpected(qr.error());
    // Moved only now, since the QR code was drawn from the same string.
    view.invite = std::move(link);
    view.invite_qr = std::move(*qr);
    return view;
  });
}

BodyResult<void> new_invite(AppState& app) {
  return with_account(app, [](net::Account& account) -> BodyResult<void> {
    // The invite itself is not handed back; the caller learns only whether making it succeeded.
    auto invite = account.new_invite();
    if (!invite) return std::unexpected(invite.error());
    return {};
  });
}

BodyResult<void> set_profile(AppState& app, std::string_view name, std::string_view mailbox) {
  return with_account(app, [&](net::Account& account) -> BodyResult<void> {
    const std::string_view trimmed_name = trim_white_space(name);
    // Checked before any change, so a blank name leaves both the name and the mailbox as they
    // were. A name of " Ann " is kept as "Ann".
    if (trimmed_name.empty()) return std::unexpected(std::string(net::kEmptyNameText));
    account.state.name = std::string(trimmed_name);
    const std::string_view trimmed_mailbox = trim_white_space(mailbox);
    // The mailbox is compared after trimming, so added spaces around the same address do not count
    // as a change and set_mailbox is not called.
    if (trimmed_mailbox != account.state.mailbox) account.set_mailbox(std::string(trimmed_mailbox));
    return account.save();
  });
}

BodyResult<std::vector<ContactView>> contacts(AppState& app) {
  return with_account(app, [](net::Account& account) -> BodyResult<std::vector<ContactView>> {
    return contact_views(account.state);
  });
}

BodyResult<std::vector<MessageView>> messages(AppState& app, std::string_view id) {
  return with_account(app, [&](net::Account& account) -> BodyResult<std::vector<MessageView>> {
    auto contact = account.contact(id);
    if (!contact) return std::unexpected(contact.error());
    // The first star unwraps the result, the second reaches the contact it refers to.
    return message_views(**contact);
  });
}

BodyResult<std::string> add_contact(AppState& app, std::string_view code,
                                    std::optional<std::string_view> name) {
  // Stays empty for a missing or blank name, so "  " counts as no name and " Bob " becomes "Bob".
  std::optional<std::string> given;
  if (name.has_value() && !trim_white_space(*name).empty()) {
    given = std::string(trim_white_space(*name));
  }
  return with_account(app, [&](net::Account& account) {
    // Moving the name out is fine because with_account calls this function at most once.
    return account.add_contact(trim_white_space(code), std::move(given));
  });
}

BodyResult<MessageView> send(AppState& app, std::string_view id, std::string_view text) {
  return with_account(app, [&](net::Account& account) -> BodyResult<MessageView> {
    // The text goes on exactly as given, spaces included.
    auto sent = account.send(id, text);
    if (!sent) return std::unexpected(sent.error());
    return message_view(*sent);
  });
}

BodyResult<std::vector<net::SyncEvent>> sync(AppState& app) {
  return with_account(app, [](net::Account& account) { return account.sync(); });
}

BodyResult<void> accept(AppState& app, std::string_view id) {
  return with_account(app, [&](net::Account& account) { return account.accept(id); });
}

BodyResult<void> block(AppState& app, std::string_view id) {
  return with_account(app, [&](net::Account& account) { return account.block(id); });
}

BodyResult<void> rename(AppState& app, std::string_view id, std::string_view name) {
  return with_account(app, [&](net::Account& account) { return account.rename(id, name); });
}

BodyResult<void> mark_read(AppState& app, std::string_view id) {
  return with_account(app, [&](net::Account& account) { return account.mark_read(id); });
}

BodyResult<SafetyView> safety(AppState& app, std::string_view id) {
  // Unlike me, this gives no partial answer: the first step that fails ends the command. One lock
  // spans the steps, so the number, the verified mark and the code describe the same moment of the
  // account.
  return with_account(app, [&](net::Account& account) -> BodyResult<SafetyView> {
    auto code = account.my_verify_code();
    if (!code) return std::unexpected(code.error());
    auto number = account.safety_number(id);
    if (!number) return std::unexpected(number.error());
    auto contact = account.contact(id);
    if (!contact) return std::unexpected(contact.error());
    auto qr = qr_svg(*code);
    if (!qr) return std::unexpected(qr.error());
    // The code is moved last, after its QR code has been drawn from it.
    return SafetyView{std::move(*number), (*contact)->verified, std::move(*code), std::move(*qr)};
  });
}

BodyResult<void> set_verified(AppState& app, std::string_view id, bool verified) {
  return with_account(app,
                      [&](net::Account& account) { return account.set_verified(id, verified); });
}

BodyResult<std::string> scan_verify(AppState& app, std::string_view code) {
  return with_account(
      app, [&](net::Account& account) { return account.scan_verify(trim_white_space(code)); });
}

}  // namespace qv::app
