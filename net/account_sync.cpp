// Sync: fetch the account's mailboxes, open and apply every item, write what
// the items brought, and only then acknowledge them, one mailbox at a time.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ed25519.hpp"
#include "core/envelope.hpp"
#include "core/fingerprint.hpp"
#include "core/first_contact.hpp"
#include "core/kdf.hpp"
#include "core/prekey.hpp"
#include "core/ratchet.hpp"
#include "core/x25519.hpp"
#include "net/account.hpp"

namespace qv::net {
namespace {

struct SyncMailbox {
  ExpandedSigningKey key;
  std::optional<std::uint64_t> day;  // none for the fixed inbox
};

// The mailboxes of one sync, in fetch order, each named by the key that signs
// its requests: the day mailboxes from the oldest on, so that the messages
// of a sender whose clock passed midnight between two of them are stored in
// the order they were written, then the fixed inbox. Only contacts can write
// to the day mailboxes, while anyone who holds an invite can fill the fixed
// inbox: read last, a flood there costs a sync at most its own time limit
// and never delays the contacts' messages. The days: today, and
// after a change of day every day since the last sync (at most kCatchUpDays
// back) and tomorrow, for a sender whose clock runs a little ahead. A first
// sync, or one whose clock went back, looks at yesterday and tomorrow. Early
// in a day, yesterday is read again until a sync has begun
// kLateSenderSeconds after midnight, for a sender whose clock runs behind.
std::vector<SyncMailbox> sync_mailboxes(const AccountState& state, std::uint64_t now) {
  const std::uint64_t day = now / kSecondsPerDay;
  const std::uint64_t last = state.last_sync_day;
  std::uint64_t first = day;
  std::uint64_t end = day + 1;
  if (last == day) {
    if (state.sync_notes.last_sync_at < day * kSecondsPerDay + kLateSenderSeconds) first = day - 1;
  } else {
    const std::uint64_t oldest = day >= kCatchUpDays ? day - (kCatchUpDays - 1) : 0;
    first = (last == 0 || last > day) ? day - 1 : std::max(last, oldest);
    end = day + 2;
  }
  std::vector<SyncMailbox> boxes;
  for (std::uint64_t d = first; d != end; ++d) {
    boxes.push_back(SyncMailbox{state.identity.blinded_inbox_key(d), d});
  }
  boxes.push_back(SyncMailbox{state.prekeys.fixed_inbox_signing_key(), std::nullopt});
  return boxes;
}

// The last_sync_day that makes the next sync read the mailbox of `unread`
// again: that day itself, or yesterday for tomorrow's, since a sync on the
// same day reads no mailbox beyond today's unless the day changed.
std::uint64_t read_again_from(std::uint64_t unread, std::uint64_t today) {
  return unread <= today ? unread : today - 1;
}

// Both sides started a first contact before either answered: the side with
// the smaller fingerprint keeps its own session and the other takes it over,
// so the two end up in the same one.
bool keeps_own_ratchet(const Contact& contact, const Fingerprint& own, const Fingerprint& peer) {
  if (!contact.ratchet) return false;
  const bool unanswered_own_start = contact.ratchet->initiator && !contact.ratchet->received;
  return unanswered_own_start && own < peer;
}

std::size_t pending_requests(const AccountState& state) {
  return static_cast<std::size_t>(std::ranges::count_if(state.contacts, [](const auto& entry) {
    return entry.second.status == ContactStatus::Request;
  }));
}

// The longest front of a valid UTF-8 text that fits in limit bytes.
std::string cut_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A stranger's session keeps few keys of skipped messages; the oldest go, as
// the ratchet's own bound would drop them.
void bound_skipped_keys(Ratchet& ratchet) {
  while (ratchet.skipped_order.size() > kRequestSkippedKeys) {
    ratchet.skipped.erase(ratchet.skipped_order.front());
    ratchet.skipped_order.erase(ratchet.skipped_order.begin());
  }
}

// Whether the sealed header opens under the session's header keys: the
// message belongs to that session, whether or not it can be read yet.
bool opens_in(const Ratchet& session, ByteView sealed_header) {
  if (session.hkr && open_header(session.ad, session.hkr->view(), sealed_header)) return true;
  return open_header(session.ad, session.nhkr.view(), sealed_header).has_value();
}

// Moves the message appended last in front of the `newer` ones before it.
void put_before_day_texts(std::vector<StoredMessage>& messages, std::size_t newer) {
  newer = std::min(newer, messages.size() - 1);
  const auto last = messages.end() - 1;
  std::rotate(last - static_cast<std::ptrdiff_t>(newer), last, messages.end());
}

}  // namespace

AccountResult<std::vector<SyncEvent>> Account::sync() {
  const std::uint64_t started = now();
  // A rotation made here is published with the next invite request.
  state.prekeys.rotate_if_due(started);
  state.forget_spent_inits();
  const std::uint64_t day = started / kSecondsPerDay;
  const std::vector<SyncMailbox> mailboxes = sync_mailboxes(state, started);
  // Counts of mailboxes that are no longer read are of no more use.
  std::vector<MailboxId> read_ids;
  for (const SyncMailbox& mailbox : mailboxes) read_ids.push_back(inbox_id(mailbox.key.public_key));
  std::erase_if(state.sync_notes.unopened, [&read_ids](const auto& entry) {
    return std::ranges::find(read_ids, entry.first.first) == read_ids.end();
  });

  // The order of this sync's texts concerns this sync alone.
  day_texts_.clear();
  struct TextOrderReset {
    Account& account;
    ~TextOrderReset() {
      account.day_texts_.clear();
      account.reading_fixed_inbox_ = false;
    }
  } text_order_reset{*this};

  std::vector<SyncEvent> events;
  std::optional<std::string> first_failure;
  bool broken = false;
  // The day from which the next sync must look again: a day mailbox that
  // could not be read to its end is fetched again until it has been.
  std::uint64_t synced_day = day;
  for (const SyncMailbox& mailbox : mailboxes) {
    std::string error;
    reading_fixed_inbox_ = !mailbox.day;
    const MailboxRead read = read_mailbox(mailbox.key, events, error);
    if (read == MailboxRead::SaveFailed) return std::unexpected(std::move(error));
    if (read == MailboxRead::Done) continue;
    if (read != MailboxRead::Partial && !first_failure) first_failure = std::move(error);
    // Not a byte of an answer: the next mailbox would most likely wait out
    // the time limit too, with every other command waiting behind the sync.
    if (read == MailboxRead::Broken) {
      broken = true;
      break;
    }
    // What one mailbox holds or how its reply went does not keep the others
    // from being read.
    if (mailbox.day) synced_day = std::min(synced_day, read_again_from(*mailbox.day, day));
  }

  // A sync that ended early records nothing: the next one looks at the same
  // days again.
  if (!broken) {
    state.last_sync_day = synced_day;
    state.sync_notes.last_sync_at = started;
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  // What did arrive is announced; a failure is reported when nothing did.
  if (first_failure && events.empty()) return std::unexpected(std::move(*first_failure));
  return events;
}

Account::MailboxRead Account::read_mailbox(const ExpandedSigningKey& signer,
                                           std::vector<SyncEvent>& events, std::string& error) {
  const MailboxId mailbox = inbox_id(signer.public_key);
  std::vector<std::uint64_t> acked;
  std::vector<std::uint64_t> left;
  std::vector<SyncEvent> found;
  bool applied = false;
  WaitingFirstContacts waiting;
  const auto settle = [&](const ReadItem& item) {
    const UnopenedKey unopened{mailbox, item.id};
    ItemOutcome outcome;
    if (item.blob) {
      auto envelope = Envelope::from_padded(*item.blob);
      // Bytes that are no envelope never will be one.
      if (envelope) {
        outcome = open_envelope(envelope->body);
        hold_back(outcome, envelope->body, waiting);
      }
    }
    switch (outcome.fate) {
      case ItemFate::Applied:
        applied = true;
        if (outcome.event) found.push_back(std::move(*outcome.event));
        [[fallthrough]];
      case ItemFate::NeverOpens:
        state.sync_notes.unopened.erase(unopened);
        acked.push_back(item.id);
        break;
      case ItemFate::MayOpenLater:
        if (gives_up_on(unopened)) {
          acked.push_back(item.id);
        } else {
          left.push_back(item.id);
        }
        break;
      case ItemFate::Waiting:
      case ItemFate::Unchecked:
        // It waits for as long as the first contact's signed prekey is
        // held, not for the junk rule.
        state.sync_notes.unopened.erase(unopened);
        break;
    }
  };

  // The items are only collected while the reply arrives and opened after
  // the exchange, so that the time their opening takes does not count
  // against the exchange's time limit. What is held is bounded like a whole
  // reply: a reply that holds more has the items held so far opened before
  // it is read on, so that nothing behind them is left out. Their number is
  // bounded by the fetch's own bound.
  std::vector<ReadItem> items;
  std::size_t held = 0;
  const auto settle_held = [&] {
    for (const ReadItem& item : items) settle(item);
    items.clear();
    held = 0;
  };
  const auto fetched = client.fetch_each(signer, kMaxItemsPerFetch, [&](ReadItem item) {
    const std::size_t size = item.blob ? item.blob->size() : 0;
    if (held + size > kFetchReplyLimit) settle_held();
    held += size;
    items.push_back(std::move(item));
  });
  settle_held();

  // Once acknowledged, the items are gone from the server: what they brought
  // is written first, so neither a failed save nor the end of the program
  // can lose it. Items are acknowledged also when the reply broke off after
  // them, or reading stopped at a bound.
  if (applied) {
    if (auto saved = save(); !saved) {
      error = std::move(saved.error());
      return MailboxRead::SaveFailed;
    }
  }
  std::ranges::move(found, std::back_inserter(events));
  const auto failed = [&error](const ReadFailure& failure) {
    error = failure;
    return failure.transport() ? MailboxRead::Broken : MailboxRead::BadAnswer;
  };
  if (auto done = client.ack(signer, acked); !done) return failed(done.error());
  if (!fetched) return failed(fetched.error());
  if (*fetched == FetchEnd::Bounded) return MailboxRead::Partial;
  // A complete reply names every item still on the server; the counts of
  // the others are of no more use.
  std::ranges::sort(left);
  auto& counts = state.sync_notes.unopened;
  for (auto it = counts.lower_bound({mailbox, 0});
       it != counts.end() && it->first.first == mailbox;) {
    it = std::ranges::binary_search(left, it->first.second) ? std::next(it) : counts.erase(it);
  }
  return MailboxRead::Done;
}

void Account::hold_back(ItemOutcome& outcome, const EnvelopeBody& body,
                        WaitingFirstContacts& waiting) {
  switch (outcome.fate) {
    case ItemFate::Waiting:
      if (waiting.opened.size() >= kMaxWaitingFirstContacts || !outcome.waiting_session) {
        outcome.fate = ItemFate::NeverOpens;
        return;
      }
      waiting.opened.push_back({std::move(*outcome.waiting_session), 0});
      return;
    case ItemFate::Unchecked:
      if (++waiting.unchecked > kMaxWaitingFirstContacts) outcome.fate = ItemFate::NeverOpens;
      return;
    case ItemFate::MayOpenLater: {
      // Only the newcomer holds the keys of its own session, so nobody else
      // can make an item wait here, and it can make only so many.
      const auto* sealed = std::get_if<EnvelopeMessage>(&body);
      if (!sealed) return;
      for (WaitingFirstContacts::Opened& first : waiting.opened) {
        if (first.items < kRequestMessageLimit && opens_in(first.session, sealed->header)) {
          ++first.items;
          outcome.fate = ItemFate::Waiting;
          return;
        }
      }
      return;
    }
    case ItemFate::Applied:
    case ItemFate::NeverOpens: return;
  }
}

bool Account::gives_up_on(const UnopenedKey& item_key) {
  const std::uint64_t t = now();
  auto& counts = state.sync_notes.unopened;
  auto [it, fresh] = counts.try_emplace(item_key, UnopenedCount{t, 0});
  if (fresh && counts.size() > kMaxUnopenedTracked) {
    counts.erase(it);
    return true;
  }
  UnopenedCount& item = it->second;
  // A count begun while the clock ran ahead would otherwise keep the item
  // for as long as the clock was ahead, a year for a clock a year ahead for
  // one morning: its time starts again now.
  item.first_failed = std::min(item.first_failed, t);
  ++item.syncs;
  const std::uint64_t waited = t - item.first_failed;
  if (item.syncs < kUnopenedRetrySyncs || waited < kUnopenedRetrySeconds) return false;
  counts.erase(it);
  return true;
}

AccountResult<std::optional<SyncEvent>> Account::process_envelope(const EnvelopeBody& body) {
  ItemOutcome outcome = open_envelope(body);
  if (outcome.fate != ItemFate::Applied) return std::unexpected(std::move(outcome.why_not));
  return std::move(outcome.event);
}

Account::ItemOutcome Account::open_envelope(const EnvelopeBody& body) {
  if (const auto* sealed = std::get_if<EnvelopeMessage>(&body))
    return open_ratchet_message(*sealed);
  return open_first_contact(std::get<InitMessage>(body));
}

Account::ItemOutcome Account::open_ratchet_message(const EnvelopeMessage& sealed) {
  // No ratchet opens a header longer than any valid one, so it costs no
  // trial against every stored header key.
  if (sealed.header.size() > kMaxSealedHeaderBytes) {
    return ItemOutcome::unopened(ItemFate::NeverOpens, std::string(kNoSessionText));
  }

  // A failed attempt leaves that ratchet as it was, so every contact's
  // ratchet can be offered the message in turn.
  bool opened_elsewhere = false;
  for (auto& [id, contact] : state.contacts) {
    if (!contact.ratchet) continue;
    auto plaintext = ratchet_decrypt(*contact.ratchet, sealed.header, sealed.body);
    if (plaintext) {
      if (contact.status == ContactStatus::Request) bound_skipped_keys(*contact.ratchet);
      return ItemOutcome::applied(receive_content(id, *plaintext));
    }
    // A header that opened, with a body or key material that cannot: this
    // message will not open later either. Too many skipped messages may
    // still open once the ones before it have.
    const CoreErrorKind kind = plaintext.error().kind();
    if (kind != CoreErrorKind::DecryptFailed && kind != CoreErrorKind::TooManySkipped) {
      opened_elsewhere = true;
    }
  }
  return ItemOutcome::unopened(opened_elsewhere ? ItemFate::NeverOpens : ItemFate::MayOpenLater,
                               std::string(kNoSessionText));
}

Account::ItemOutcome Account::open_first_contact(const InitMessage& message) {
  const ReplayTag tag = init_replay_tag(message);
  if (state.seen_inits.contains(tag)) return ItemOutcome::applied();

  // The message names keys of this account that only ever go away, so one
  // that does not open now never will; one of a newer version may open once
  // this program knows it, for as long as its signed prekey is held.
  if (message.version != kInitVersion) {
    const bool may_open = state.prekeys.signed_prekey(message.spk_id).has_value();
    return ItemOutcome::unopened(may_open ? ItemFate::Unchecked : ItemFate::NeverOpens,
                                 CoreError::unsupported_version(message.version).message());
  }
  // With every request place taken, a newcomer must wait on the server with
  // its one-time prekey unused, so the message is tried on a copy first.
  const bool requests_full = pending_requests(state) >= kMaxPendingRequests;
  std::optional<PrekeyStore> trial;
  if (requests_full) trial.emplace(state.prekeys.copy());
  PrekeyStore& prekeys = trial ? *trial : state.prekeys;
  auto responded = pqxdh_respond(state.identity, prekeys, message);
  if (!responded) return ItemOutcome::unopened(ItemFate::NeverOpens, responded.error().message());

  const Fingerprint peer = fingerprint(responded->peer.identity);
  const Fingerprint own = fingerprint(state.identity.cert.identity);
  const std::string id = contact_id(responded->peer.identity);
  const bool is_new = !state.contacts.contains(id);
  if (is_new && requests_full && peer != own) {
    ItemOutcome waiting = ItemOutcome::unopened(ItemFate::Waiting, std::string(kRequestsFullText));
    waiting.waiting_session = std::move(responded->ratchet);
    return waiting;
  }
  if (trial) state.prekeys = std::move(*trial);
  state.insert_seen_init(tag, message.spk_id);

  // Its own invite in the account's own hands: a session with itself would
  // take the place of nothing useful.
  if (peer == own) return ItemOutcome::applied();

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
  if (contact.status == ContactStatus::Blocked) return ItemOutcome::applied();

  if (!(contact.cert == responded->peer)) {
    contact.cert = responded->peer;
    contact.verified = false;
  }
  if (!keeps_own_ratchet(contact, own, peer)) {
    contact.ratchet = std::move(responded->ratchet);
    contact.profile_sent = false;
    if (contact.status == ContactStatus::Request) bound_skipped_keys(*contact.ratchet);
  }

  std::optional<SyncEvent> event = receive_content(id, responded->plaintext);
  if (is_new) return ItemOutcome::applied(SyncEvent::request(id));
  return ItemOutcome::applied(std::move(event));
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
      auto name = content->profile_name();
      if (name && contact.name.starts_with(kDefaultContactNamePrefix)) {
        contact.name = std::move(*name);
      }
      return std::nullopt;
    }
    case ContentKind::Text: {
      auto text = content->text();
      if (!text) return std::nullopt;
      for (const StoredMessage& stored : contact.messages) {
        if (stored.id == content->id) return std::nullopt;
      }
      const bool stranger = contact.status == ContactStatus::Request;
      if (stranger) *text = cut_text(std::move(*text), kRequestTextBytes);
      contact.append_message(StoredMessage{content->id, false, std::move(*text), content->ts_ms});
      if (reading_fixed_inbox_) {
        put_before_day_texts(contact.messages, day_texts_[id]);
      } else {
        ++day_texts_[id];
      }
      if (stranger && contact.messages.size() > kRequestMessageLimit) {
        contact.messages.erase(contact.messages.begin(),
                               contact.messages.end() - kRequestMessageLimit);
      }
      contact.unread += 1U;
      return SyncEvent::message(id, content->id);
    }
  }
  return std::nullopt;
}

}  // namespace qv::net
