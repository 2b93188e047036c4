// Sending: one text becomes one or two sealed envelopes for the contact,
// delivered in order on the account's own mailbox server, then stored.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/day_keys.hpp"
#include "core/envelope.hpp"
#include "core/first_contact.hpp"
#include "core/ratchet.hpp"
#include "core/text.hpp"
#include "net/account.hpp"

namespace qv::net {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::unexpected<std::string> fail(const CoreError& error) {
  return std::unexpected(error.message());
}

bool can_send_by_ratchet(const Contact& contact) {
  return contact.ratchet.has_value() && contact.ratchet->cks.has_value();
}

bool reaches_by_first_contact(const Contact& contact) {
  return !can_send_by_ratchet(contact) && contact.bundle.has_value();
}

OutgoingItem ratchet_item(const MailboxId& mailbox, RatchetMessage sealed) {
  return OutgoingItem{mailbox, EnvelopeMessage{std::move(sealed.header), std::move(sealed.body)}};
}

// What a first contact replaces, kept until the server has its first-contact
// message or has refused it. A first contact whose message surely never
// arrived is undone: the next send makes a new one from the same bundle.
struct FirstContactUndo {
  PrekeyBundle bundle;
  std::optional<Ratchet> ratchet;
  bool profile_sent;

  static FirstContactUndo of(const Contact& contact) {
    std::optional<Ratchet> ratchet;
    if (contact.ratchet) ratchet = contact.ratchet->clone();
    return FirstContactUndo{*contact.bundle, std::move(ratchet), contact.profile_sent};
  }

  void restore(Contact& contact) {
    contact.bundle = std::move(bundle);
    contact.ratchet = std::move(ratchet);
    contact.profile_sent = profile_sent;
    contact.pending_first_contact.reset();
  }
};

}  // namespace

AccountResult<StoredMessage> Account::send(std::string_view id, std::string_view text) {
  const std::string_view trimmed = trim_end_white_space(text);
  if (trimmed.empty()) return fail(kEmptyMessageText);
  const Content content = Content::new_text(trimmed);

  std::optional<FirstContactUndo> undo;
  // Whether the first new item will be the display name, sent once per session.
  bool name_first = false;
  if (auto contact = contact_mut(id); contact) {
    Contact& c = **contact;
    if (!c.first_contact_unconfirmed()) c.pending_first_contact.reset();
    if (reaches_by_first_contact(c)) undo = FirstContactUndo::of(c);
    name_first = can_send_by_ratchet(c) && !c.profile_sent;
  }

  auto items = seal_outgoing(id, content);
  if (!items) return std::unexpected(std::move(items.error()));

  // A first-contact message stays pending until the server confirms it; one
  // still pending from an earlier send goes out again, unchanged, ahead of
  // the new items. Either way it is the first item.
  Contact& sealed_for = **contact_mut(id);
  std::size_t first_new = 0;
  if (undo) {
    sealed_for.pending_first_contact = PendingFirstContact{
        items->front().mailbox_id, std::get<InitMessage>(items->front().envelope)};
  } else if (sealed_for.pending_first_contact) {
    const PendingFirstContact& pending = *sealed_for.pending_first_contact;
    items->insert(items->begin(), OutgoingItem{pending.mailbox_id, pending.message});
    first_new = 1;
  }

  // For when the first new item did not reach the server, or may not have.
  // Only a first contact that the server surely lacks is undone; one that it
  // may hold stays, with its message pending, so that the contact never sees
  // a second session start from the same bundle. The display name goes out
  // again with the next send unless the server took it: a repeat is harmless.
  const auto settle_unsent = [&](bool maybe_stored) {
    auto contact = contact_mut(id);
    if (!contact) return;
    if (undo && !maybe_stored) undo->restore(**contact);
    if (name_first) (*contact)->profile_sent = false;
  };

  // The advanced sending state is in the file before anything sealed under
  // it leaves: a file behind the server would seal the next text under a
  // message key and nonce already used. A file ahead of the server only
  // costs the receiver a few skipped keys.
  // A save whose only failure came after the rename did write the file: the
  // file holds the advanced state, so it counts as saved and the items go.
  if (auto saved = save(); !saved && !saved.error().written) {
    settle_unsent(false);
    return std::unexpected(std::move(saved.error()));
  }

  for (std::size_t i = 0; i < items->size(); ++i) {
    const OutgoingItem& item = (*items)[i];
    const Bytes bytes = Envelope::to_padded_bytes(item.envelope);
    if (auto delivered = client.deliver(item.mailbox_id, bytes); !delivered) {
      if (i <= first_new) {
        settle_unsent(i == first_new && delivered.error().maybe_stored());
        // Best effort: should this save fail, the file keeps the session and
        // its pending first contact, which is the safe side.
        (void)save();
      }
      return std::unexpected(std::string(std::move(delivered).error()));
    }
    if (i == 0) {
      if (auto contact = contact_mut(id); contact) (*contact)->pending_first_contact.reset();
    }
  }

  auto contact = contact_mut(id);
  if (!contact) return std::unexpected(std::move(contact.error()));
  StoredMessage message{content.id, true, std::string(trimmed), content.ts_ms};
  (*contact)->append_message(message);

  // As before delivery, a failure after the rename left the message in the
  // file.
  if (auto saved = save(); !saved && !saved.error().written)
    return std::unexpected(std::move(saved.error()));
  return message;
}

AccountResult<std::vector<OutgoingItem>> Account::seal_outgoing(std::string_view id,
                                                                const Content& content) {
  const Content profile = Content::new_profile_name(state.name);
  const std::uint64_t day = today();

  auto found = contact_mut(id);
  if (!found) return std::unexpected(std::move(found.error()));
  Contact& contact = **found;
  if (contact.status == ContactStatus::Blocked) return fail(kBlockedText);

  std::vector<OutgoingItem> items;
  if (can_send_by_ratchet(contact)) {
    Ratchet& ratchet = *contact.ratchet;
    const auto mailbox = peer_inbox_id(ratchet, day);
    if (!mailbox) return fail(mailbox.error());
    if (!contact.profile_sent) {
      auto sealed = ratchet_encrypt(ratchet, profile.to_bytes());
      if (!sealed) return fail(sealed.error());
      items.push_back(ratchet_item(*mailbox, std::move(*sealed)));
      contact.profile_sent = true;
    }
    auto sealed = ratchet_encrypt(ratchet, content.to_bytes());
    if (!sealed) return fail(sealed.error());
    items.push_back(ratchet_item(*mailbox, std::move(*sealed)));
    return items;
  }

  if (!contact.bundle) return fail(kWaitingText);

  // Nothing of the contact changes until both items are sealed.
  const PrekeyBundle& bundle = *contact.bundle;
  auto initiated = pqxdh_initiate(state.identity, bundle, profile.to_bytes());
  if (!initiated) return fail(initiated.error());
  items.push_back(OutgoingItem{inbox_id(bundle.fixed_inbox_key), std::move(initiated->message)});

  auto sealed = ratchet_encrypt(initiated->ratchet, content.to_bytes());
  if (!sealed) return fail(sealed.error());
  // A new ratchet knows only the fixed inbox, so both items go there.
  const auto mailbox = peer_inbox_id(initiated->ratchet, day);
  if (!mailbox) return fail(mailbox.error());
  items.push_back(ratchet_item(*mailbox, std::move(*sealed)));

  contact.ratchet = std::move(initiated->ratchet);
  contact.profile_sent = true;
  contact.bundle.reset();
  return items;
}

}  // namespace qv::net
