// Contacts and verification: adding contacts from invites and verify codes,
// and the person's edits of a contact.
#include <algorithm>
#include <utility>

#include "core/fingerprint.hpp"
#include "core/text.hpp"
#include "net/account.hpp"

namespace qv::net {
namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::unexpected<std::string> core_failure(const CoreError& error) {
  return std::unexpected(error.message());
}

// A session with the account itself would take the place of its own ratchet
// state, so its own invite and verify code are refused before anything else.
bool is_own_prefix(const AccountState& state, const FingerprintPrefix& prefix) {
  const Fingerprint own = fingerprint(state.identity.cert.identity);
  return std::equal(prefix.begin(), prefix.end(), own.begin());
}

}  // namespace

AccountResult<const Contact*> Account::contact(std::string_view id) const {
  const auto found = state.contacts.find(std::string(id));
  if (found == state.contacts.end()) return refuse(kUnknownContactText);
  return &found->second;
}

// The pointer leads into state.contacts, so an edit through it takes effect in memory at once and
// reaches the file only with the next save().
AccountResult<Contact*> Account::contact_mut(std::string_view id) {
  const auto found = state.contacts.find(std::string(id));
  if (found == state.contacts.end()) return refuse(kUnknownContactText);
  return &found->second;
}

// The contact is only in memory on return: unlike scan_verify, this does not call save().
AccountResult<std::string> Account::add_contact(std::string_view code,
                                                std::optional<std::string> name) {
  const auto invite = Invite::parse(code);
  if (!invite) return core_failure(invite.error());
  if (is_own_prefix(state, invite->fingerprint_prefix)) return refuse(kOwnInviteText);

  // An invite that names another server is served by that server for this
  // lookup only; the contact keeps nothing of it, and everything later goes
  // through the account's own server.
  std::optional<MailboxClient> other;
  if (invite->mailbox) other.emplace(client_for(*invite->mailbox));
  // The reference may point into other, which therefore has to live until the lookup is done.
  const MailboxClient& lookup = other ? *other : client;

  const auto entry = lookup.lookup_directory(invite->directory_key());
  // Two layers: the outer result fails when the lookup itself fails, the inner one is empty when
  // the lookup worked but found no entry.
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return refuse(kInviteGoneText);
  auto bundle = check_bundle_for_invite(*invite, **entry);
  if (!bundle) return core_failure(bundle.error());
  return add_session_contact(std::move(*bundle), std::move(name), false);
}

// The id comes from the identity key, so adding the same account twice finds the first entry. That
// entry keeps its name, messages, cert and ratchet, and the name passed in is dropped. Its status
// becomes Accepted even if it was Blocked.
std::string Account::add_session_contact(PrekeyBundle bundle, std::optional<std::string> name,
                                         bool verified) {
  std::string id = contact_id(bundle.cert.identity);
  if (const auto known = state.contacts.find(id); known != state.contacts.end()) {
    Contact& existing = known->second;
    // While the ratchet can send, send() leaves this bundle unused; it starts a first contact only
    // when there is no sending chain.
    existing.bundle = std::move(bundle);
    existing.status = ContactStatus::Accepted;
    // A weaker source never takes the mark away: a verified contact added again from an invite
    // gives true || false, so it stays verified.
    existing.verified = existing.verified || verified;
    return id;
  }
  Contact added;
  // Copied before the bundle is moved from below.
  added.cert = bundle.cert;
  added.name = name ? std::move(*name) : default_contact_name(id);
  added.status = ContactStatus::Accepted;
  added.verified = verified;
  added.bundle = std::move(bundle);
  state.contacts.emplace(id, std::move(added));
  return id;
}

AccountResult<std::string> Account::scan_verify(std::string_view code) {
  const auto scanned = VerifyCode::parse(code);
  if (!scanned) return core_failure(scanned.error());
  if (scanned->fingerprint == fingerprint(state.identity.cert.identity)) {
    return refuse(kOwnVerifyCodeText);
  }
  if (auto checked = scanned->check(now()); !checked) return core_failure(checked.error());
  // The same form as contact_id gives, so this finds contacts that were added from an invite.
  std::string id = hex_lower(scanned->fingerprint);

  if (const auto known = state.contacts.find(id); known != state.contacts.end()) {
    if (!scanned->matches_cert(known->second.cert)) return refuse(kOtherDeviceText);
    // Only the mark changes here: a blocked contact stays blocked.
    known->second.verified = true;
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return id;
  }

  // A verify code names no server: the shown account's entry is looked up on
  // the account's own one.
  const Invite invite = scanned->invite();
  const auto entry = client.lookup_directory(invite.directory_key());
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return refuse(kNoKeysText);
  auto bundle = check_bundle_for_invite(invite, **entry);
  if (!bundle) return core_failure(bundle.error());
  // Compared before anything is stored, so a mismatch leaves the contacts as they were.
  if (!scanned->matches_cert(bundle->cert)) return refuse(kCodeMismatchText);
  add_session_contact(std::move(*bundle), std::nullopt, true);
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return id;
}

// Not a plain read: current_invite may rotate prekeys, publish and save, so this can fail on the
// server or the file. The invite's nonce goes into the code so that scan_verify can derive the
// directory key from it.
AccountResult<std::string> Account::my_verify_code() {
  const auto invite = current_invite();
  if (!invite) return std::unexpected(invite.error());
  return VerifyCode::create(state.identity, invite->nonce, now()).text();
}

AccountResult<std::string> Account::safety_number(std::string_view id) const {
  const auto found = contact(id);
  if (!found) return std::unexpected(found.error());
  // Without qv:: the name would find this member function instead.
  return qv::safety_number(state.identity.cert.identity, (*found)->cert.identity);
}

AccountResult<void> Account::set_verified(std::string_view id, bool verified) {
  const auto found = contact_mut(id);
  if (!found) return std::unexpected(found.error());
  (*found)->verified = verified;
  return save();
}

// The bundle and messages stay. After a later accept, send() starts a new session if a bundle is
// there and otherwise refuses with kWaitingText.
AccountResult<void> Account::block(std::string_view id) {
  const auto found = contact_mut(id);
  if (!found) return std::unexpected(found.error());
  (*found)->status = ContactStatus::Blocked;
  // The ratchet's secrets wipe themselves as it is destroyed.
  (*found)->ratchet.reset();
  (*found)->pending_first_contact.reset();
  return save();
}

AccountResult<void> Account::accept(std::string_view id) {
  const auto found = contact_mut(id);
  if (!found) return std::unexpected(found.error());
  (*found)->status = ContactStatus::Accepted;
  return save();
}

AccountResult<void> Account::rename(std::string_view id, std::string_view name) {
  // A view into the caller's text, hence the copy when it is stored.
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return refuse(kEmptyNameText);
  const auto found = contact_mut(id);
  if (!found) return std::unexpected(found.error());
  (*found)->name = std::string(trimmed);
  return save();
}

AccountResult<void> Account::mark_read(std::string_view id) {
  const auto found = contact_mut(id);
  if (!found) return std::unexpected(found.error());
  (*found)->unread = 0;
  return save();
}

// Changes memory only, so the caller has to save. The client is rebuilt because deliveries and
// lookups go through it, and it is built from state.mailbox since url has been moved from.
void Account::set_mailbox(std::string url) {
  state.mailbox = std::move(url);
  client = client_for(state.mailbox);
}

}  // namespace qv::net
