// Sync: fetch the account's mailboxes, open and apply every item, and
// acknowledge what has been dealt with before the next mailbox is fetched.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/envelope.hpp"
#include "core/fingerprint.hpp"
#include "core/first_contact.hpp"
#include "core/ratchet.hpp"
#include "net/account.hpp"

namespace qv::net {
namespace {

// The mailboxes of one sync, in fetch order, each named by the key that signs
// its requests. Around a change of day the neighbouring days are fetched too:
// a sender whose clock differs from ours by a little may have used either.
std::vector<ExpandedSigningKey> mailbox_keys(const AccountState& state, std::uint64_t day) {
  std::vector<ExpandedSigningKey> keys;
  keys.push_back(state.prekeys.fixed_inbox_signing_key());
  keys.push_back(state.identity.blinded_inbox_key(day));
  if (day != state.last_sync_day) {
    keys.push_back(state.identity.blinded_inbox_key(day - 1));
    keys.push_back(state.identity.blinded_inbox_key(day + 1));
  }
  return keys;
}

// Both sides started a first contact before either answered: the side with
// the smaller fingerprint keeps its own session and the other takes it over,
// so the two end up in the same one.
bool keeps_own_ratchet(const Contact& contact, const Fingerprint& own, const Fingerprint& peer) {
  if (!contact.ratchet) return false;
  const bool unanswered_own_start = contact.ratchet->initiator && !contact.ratchet->received;
  return unanswered_own_start && own < peer;
}

}  // namespace

AccountResult<std::vector<SyncEvent>> Account::sync() {
  // A rotation made here is published with the next invite request.
  state.prekeys.rotate_if_due(now());
  const std::uint64_t day = today();

  std::vector<SyncEvent> events;
  // Once a mailbox's items are acknowledged the server no longer holds them,
  // so a sync that fails on a later mailbox still writes what they brought:
  // without that, a program closed before the next save would lose them for
  // good. The day is not recorded, and the failure is what is answered.
  bool server_let_go = false;
  const auto end_with = [this, &server_let_go](std::string error) {
    if (server_let_go) static_cast<void>(save());
    return std::unexpected(std::move(error));
  };
  for (const ExpandedSigningKey& signer : mailbox_keys(state, day)) {
    auto items = client.fetch(signer);
    if (!items) return end_with(std::move(items.error()));

    std::vector<std::uint64_t> acked;
    std::vector<SyncEvent> found;
    for (const FetchedItem& item : *items) {
      auto envelope = Envelope::from_padded(item.blob);
      if (!envelope) {
        // Never an envelope, never will be: drop it for good.
        acked.push_back(item.id);
        continue;
      }
      auto result = process_envelope(envelope->body);
      // Left on the server: it may open later, for example a ratchet message
      // fetched before the first-contact message that starts its session.
      if (!result) continue;
      acked.push_back(item.id);
      if (*result) found.push_back(std::move(**result));
    }
    if (auto done = client.ack(signer, acked); !done) return end_with(std::move(done.error()));
    server_let_go = server_let_go || !acked.empty();
    for (SyncEvent& event : found) events.push_back(std::move(event));
  }

  state.last_sync_day = day;
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return events;
}

AccountResult<std::optional<SyncEvent>> Account::process_envelope(const EnvelopeBody& body) {
  if (const auto* sealed = std::get_if<EnvelopeMessage>(&body)) {
    // A failed attempt leaves that ratchet as it was, so every contact's
    // ratchet can be offered the message in turn.
    for (auto& [id, contact] : state.contacts) {
      if (!contact.ratchet) continue;
      auto plaintext = ratchet_decrypt(*contact.ratchet, sealed->header, sealed->body);
      if (plaintext) return receive_content(id, *plaintext);
    }
    return std::unexpected(std::string(kNoSessionText));
  }

  const InitMessage& message = std::get<InitMessage>(body);
  const ReplayTag tag = init_replay_tag(message);
  if (state.seen_inits.contains(tag)) return std::optional<SyncEvent>{};

  auto responded = pqxdh_respond(state.identity, state.prekeys, message);
  if (!responded) return std::unexpected(responded.error().message());
  state.insert_seen_init(tag);

  const Fingerprint peer = fingerprint(responded->peer.identity);
  const Fingerprint own = fingerprint(state.identity.cert.identity);
  const std::string id = contact_id(responded->peer.identity);
  const bool is_new = !state.contacts.contains(id);
  if (is_new) {
    Contact fresh;
    fresh.cert = responded->peer;
    fresh.name = default_contact_name(id);
    fresh.status = ContactStatus::Request;
    state.contacts.emplace(id, std::move(fresh));
  }

  Contact& contact = state.contacts.at(id);
  // The tag stays recorded and the one-time prekey stays used up, so the
  // same message is never worked through again.
  if (contact.status == ContactStatus::Blocked) return std::optional<SyncEvent>{};

  if (!(contact.cert == responded->peer)) {
    contact.cert = responded->peer;
    contact.verified = false;
  }
  if (!keeps_own_ratchet(contact, own, peer)) {
    contact.ratchet = std::move(responded->ratchet);
    contact.profile_sent = false;
  }

  std::optional<SyncEvent> event = receive_content(id, responded->plaintext);
  if (is_new) return std::optional<SyncEvent>{SyncEvent::request(id)};
  return event;
}

std::optional<SyncEvent> Account::receive_content(const std::string& id, ByteView plaintext) {
  auto content = Content::from_bytes(plaintext);
  if (!content) return std::nullopt;
  const auto found = state.contacts.find(id);
  if (found == state.contacts.end()) return std::nullopt;
  Contact& contact = found->second;

  switch (content->kind) {
    case ContentKind::ProfileName: {
      // Only a name that nobody chose yet gives way to the one the contact sends.
      const auto name = content->profile_name();
      if (name && contact.name.starts_with(kDefaultContactNamePrefix)) contact.name = *name;
      return std::nullopt;
    }
    case ContentKind::Text: {
      auto text = content->text();
      if (!text) return std::nullopt;
      for (const StoredMessage& stored : contact.messages) {
        if (stored.id == content->id) return std::nullopt;
      }
      contact.append_message(StoredMessage{content->id, false, std::move(*text), content->ts_ms});
      contact.unread += 1U;
      return SyncEvent::message(id, content->id);
    }
  }
  return std::nullopt;
}

}  // namespace qv::net
