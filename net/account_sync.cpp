// Sync: fetch the account's mailboxes, open and apply every item, write what
// the items brought, and only then acknowledge them, one mailbox at a time.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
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
// its requests: the day mailboxes from the oldest on, then the fixed inbox.
// Only contacts can write to the day mailboxes, while anyone who holds an
// invite can fill the fixed inbox: read last, a flood there never delays
// the contacts' messages. The days: today, and after a change of day every
// day since the last sync (at most kCatchUpDays back) and tomorrow, for a
// sender whose clock runs a little ahead. A first sync looks at yesterday
// and tomorrow; one whose clock went back (the last sync ran under a clock
// ahead) looks back over the whole catch-up window, as after an absence,
// since nothing says how long the clock was wrong. Early in a day, yesterday
// is read again until a sync has begun kLateSenderSeconds after midnight,
// for a sender whose clock runs behind, and after a sync of the same day
// stamped later than now. A day that a sync began and could not finish is
// read again even once the window has passed it.
std::vector<SyncMailbox> sync_mailboxes(const AccountState& state, std::uint64_t now) {
  const std::uint64_t day = now / kSecondsPerDay;
  const std::uint64_t last = state.last_sync_day;
  const std::uint64_t oldest = day >= kCatchUpDays ? day - (kCatchUpDays - 1) : 0;
  std::uint64_t first = day;
  std::uint64_t end = day + 1;
  std::optional<std::uint64_t> unfinished;
  if (last == day) {
    // A last sync that began later than now, on this same day, ran under a
    // clock ahead: its stamp says nothing of what yesterday has received
    // since, so yesterday is read again.
    const std::uint64_t stamp = state.sync_notes.last_sync_at;
    if (stamp < day * kSecondsPerDay + kLateSenderSeconds || stamp > now) first = day - 1;
  } else {
    if (last == 0) {
      first = day - 1;
    } else if (last > day) {
      first = oldest;
    } else {
      first = std::max(last, oldest);
      if (last < oldest && state.kept.last_day_unfinished) unfinished = last;
    }
    end = day + 2;
  }
  std::vector<SyncMailbox> boxes;
  if (unfinished) boxes.push_back(SyncMailbox{state.identity.blinded_inbox_key(*unfinished), unfinished});
  for (std::uint64_t d = first; d != end; ++d) {
    boxes.push_back(SyncMailbox{state.identity.blinded_inbox_key(d), d});
  }
  boxes.push_back(SyncMailbox{state.prekeys.fixed_inbox_signing_key(), std::nullopt});
  return boxes;
}

// Whether the stamp of an earlier sync tells every later sync of the same
// day what a stamp of `started` would (see sync_mailboxes): it lies on the
// same day, no later than `started`, and on the same side of the late
// senders' time. Only then does a sync keep it, so that one which finds
// nothing new changes nothing.
bool stamp_still_holds(std::uint64_t stamp, std::uint64_t started) {
  const std::uint64_t midnight = started / kSecondsPerDay * kSecondsPerDay;
  const std::uint64_t late = midnight + kLateSenderSeconds;
  return stamp >= midnight && stamp <= started && (stamp >= late) == (started >= late);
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

// Moves the received text appended last in front of the received texts that
// its sender wrote after it (see kLongestDelayMs).
void place_in_written_order(std::vector<StoredMessage>& messages) {
  const std::uint64_t written = messages.back().ts;
  std::size_t at = messages.size() - 1;
  for (std::size_t i = at; i-- > 0;) {
    const StoredMessage& earlier = messages[i];
    if (earlier.from_me) continue;
    if (earlier.ts <= written || earlier.ts - written > kLongestDelayMs) break;
    at = i;
  }
  std::rotate(messages.begin() + static_cast<std::ptrdiff_t>(at), messages.end() - 1,
              messages.end());
}

std::size_t bytes_of(const std::vector<KeptItem>& items) {
  std::size_t total = 0;
  for (const KeptItem& item : items) total += item.envelope.size();
  return total;
}

// Adds an item at the end of a list bounded in items and bytes; beyond
// either bound the oldest go, but never the first `spared` of them. An item
// that does not fit beside the spared ones even alone is not kept, and the
// list stays as it was: false then.
bool join_bounded(std::vector<KeptItem>& items, KeptItem item, std::size_t max_items,
                  std::size_t max_bytes, std::size_t spared = 0) {
  spared = std::min(spared, items.size());
  const auto first_free = items.begin() + static_cast<std::ptrdiff_t>(spared);
  std::size_t spared_bytes = 0;
  for (auto it = items.begin(); it != first_free; ++it) spared_bytes += it->envelope.size();
  if (spared >= max_items || item.envelope.size() > max_bytes - std::min(max_bytes, spared_bytes))
    return false;
  items.push_back(std::move(item));
  std::size_t total = bytes_of(items);
  std::size_t gone = 0;
  while (items.size() - gone > max_items || total > max_bytes) {
    total -= items[spared + gone].envelope.size();
    ++gone;
  }
  const auto from = items.begin() + static_cast<std::ptrdiff_t>(spared);
  items.erase(from, from + static_cast<std::ptrdiff_t>(gone));
  return true;
}

// The bounds of a list joined item by item, oldest first.
void rejoin_bounded(std::vector<KeptItem>& items, std::size_t max_items, std::size_t max_bytes,
                    std::size_t spared = 0) {
  std::vector<KeptItem> all = std::move(items);
  items.clear();
  for (KeptItem& item : all) {
    static_cast<void>(join_bounded(items, std::move(item), max_items, max_bytes, spared));
  }
}

// The bytes of one mailbox's entry of unacknowledged ids in the kept record,
// without its ids, and with them.
std::size_t unacknowledged_head_bytes(std::size_t ids) {
  return kMailboxIdBytes + varint_bytes(ids);
}
std::size_t unacknowledged_bytes(const std::vector<std::uint64_t>& ids) {
  std::size_t total = unacknowledged_head_bytes(ids.size());
  for (const std::uint64_t id : ids) total += varint_bytes(id);
  return total;
}

// Holds the unacknowledged ids of every mailbox to their bounds: the lowest
// ids of the other mailboxes go first, those of `newest` (the mailbox that
// has just added its own) last. An id that goes costs no more than one more
// opening of its item, should the item come again.
void bound_unacknowledged(std::map<MailboxId, std::vector<std::uint64_t>>& lists,
                          const std::optional<MailboxId>& newest) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& [mailbox, ids] : lists) {
    count += ids.size();
    bytes += unacknowledged_bytes(ids);
  }
  const auto trim = [&](std::map<MailboxId, std::vector<std::uint64_t>>::iterator list) {
    std::vector<std::uint64_t>& ids = list->second;
    bytes -= unacknowledged_head_bytes(ids.size());
    std::size_t gone = 0;
    while (gone < ids.size() &&
           (count > kMaxUnacknowledgedIds ||
            bytes + unacknowledged_head_bytes(ids.size() - gone) > kMaxUnacknowledgedBytes)) {
      bytes -= varint_bytes(ids[gone]);
      --count;
      ++gone;
    }
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(gone));
    if (ids.empty()) {
      lists.erase(list);
    } else {
      bytes += unacknowledged_head_bytes(ids.size());
    }
  };
  const auto over = [&] { return count > kMaxUnacknowledgedIds || bytes > kMaxUnacknowledgedBytes; };
  for (auto list = lists.begin(); list != lists.end() && over();) {
    const auto next = std::next(list);
    if (list->first != newest) trim(list);
    list = next;
  }
  if (newest && over()) {
    if (const auto list = lists.find(*newest); list != lists.end()) trim(list);
  }
}

// Counts one more sync at which the item did not open; true when its time
// is up. A count begun while the clock ran ahead would otherwise keep the
// item for as long as the clock was ahead: its time starts again now.
// The count stops at its bound: from there on only the time decides, and a
// sync that finds nothing new leaves the item as it was.
bool counts_out(KeptItem& item, std::uint64_t now) {
  item.first_failed = std::min(item.first_failed, now);
  if (item.syncs < kUnopenedRetrySyncs) ++item.syncs;
  return item.syncs >= kUnopenedRetrySyncs && now - item.first_failed >= kUnopenedRetrySeconds;
}

std::optional<Envelope> envelope_of(const KeptItem& item) {
  auto envelope = Envelope::from_bytes(item.envelope);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The first-contact message that a kept item holds, if it holds one.
std::optional<InitMessage> first_contact_of(const KeptItem& item) {
  auto envelope = envelope_of(item);
  auto* init = envelope ? std::get_if<InitMessage>(&envelope->body) : nullptr;
  if (!init) return std::nullopt;
  return std::move(*init);
}

Bytes unpadded(const Envelope& envelope) {
  Writer w;
  envelope.encode(w);
  return w.take_public();
}

}  // namespace

AccountResult<std::vector<SyncEvent>> Account::sync() {
  const std::uint64_t started = now();
  const auto clock_started = std::chrono::steady_clock::now();
  const auto limit = client.time_limit();
  const auto ack_share = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      limit / kSyncAckShareDivisor);
  const SyncDeadlines deadlines{clock_started + limit - ack_share, ack_share};
  // A rotation made here is published with the next invite request.
  state.prekeys.rotate_if_due(started);
  state.forget_spent_inits();
  const std::uint64_t day = started / kSecondsPerDay;
  const std::vector<SyncMailbox> mailboxes = sync_mailboxes(state, started);
  // What concerns mailboxes that are no longer read is of no more use.
  std::vector<MailboxId> read_ids;
  for (const SyncMailbox& mailbox : mailboxes) read_ids.push_back(inbox_id(mailbox.key.public_key));
  const auto not_read = [&read_ids](const MailboxId& id) {
    return std::ranges::find(read_ids, id) == read_ids.end();
  };
  std::erase_if(state.sync_notes.unopened,
                [&](const auto& entry) { return not_read(entry.first.first); });
  if (std::erase_if(state.kept.unacknowledged, [&](const auto& entry) { return not_read(entry.first); }) > 0)
    kept_unsaved_ = true;

  run_.emplace(SyncRun{false, std::nullopt, {}});
  struct RunReset {
    Account& account;
    ~RunReset() { account.run_.reset(); }
  } run_reset{*this};

  std::vector<SyncEvent> events;
  forget_spent_waiting();
  admit_waiting(events);

  std::optional<std::string> first_failure;
  bool reached = false;
  bool broken = false;
  // Every mailbox is read once, in order; then, round after round, each one
  // whose last reply brought items is read again while the sync's time
  // lasts, since a server bounds its replies and a complete one may leave
  // items behind. What one mailbox holds or how its reply went does not keep
  // the others from being read; what is left of it is read by the next sync.
  // A server that sends again what it was told to remove ends the reading
  // of that mailbox, and one that sends new items without end costs the
  // sync its time and no more.
  struct Reading {
    MailboxRead read = MailboxRead::Partial;
    std::vector<std::uint64_t> acknowledged;
  };
  std::vector<Reading> readings(mailboxes.size());
  const auto time_up = [&deadlines] { return std::chrono::steady_clock::now() >= deadlines.fetch; };
  for (bool first_round = true; !broken && !time_up(); first_round = false) {
    bool again = false;
    for (std::size_t i = 0; i < mailboxes.size() && !broken && !time_up(); ++i) {
      Reading& reading = readings[i];
      if (!first_round && reading.read != MailboxRead::More) continue;
      std::string error;
      reading.read = read_mailbox(mailboxes[i].key, !mailboxes[i].day, deadlines,
                                  reading.acknowledged, events, error, reached);
      if (reading.read == MailboxRead::SaveFailed) return std::unexpected(std::move(error));
      if (reading.read == MailboxRead::BadAnswer || reading.read == MailboxRead::Broken) {
        if (!first_failure) first_failure = std::move(error);
      }
      // Not a byte of an answer: the next mailbox would most likely wait out
      // the time too, with every other command waiting behind the sync.
      if (reading.read == MailboxRead::Broken) broken = true;
      if (reading.read == MailboxRead::More) again = true;
    }
    if (!again) break;
  }
  // The oldest day mailbox that this sync did not read to its end.
  std::optional<std::uint64_t> unread;
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    const std::optional<std::uint64_t> mailbox_day = mailboxes[i].day;
    if (readings[i].read != MailboxRead::Done && mailbox_day) {
      unread = std::min(unread.value_or(*mailbox_day), *mailbox_day);
    }
  }
  // A sync that reached no server gave no item a chance to come that a kept
  // one waits for: it does not count against their time.
  retry_kept(events, reached);

  state.last_sync_day = unread ? read_again_from(*unread, day) : day;
  if (const bool unfinished = unread && *unread <= day; unfinished != state.kept.last_day_unfinished) {
    state.kept.last_day_unfinished = unfinished;
    kept_unsaved_ = true;
  }
  if (!stamp_still_holds(state.sync_notes.last_sync_at, started)) {
    state.sync_notes.last_sync_at = started;
  }
  // A sync that changed nothing leaves the file alone: it says all already.
  if (!file_holds_state()) {
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  // A sync that reached the server answers what it brought, maybe nothing:
  // a mailbox's bad answer is no sign of a line that is down.
  if (!reached && first_failure) return std::unexpected(std::move(*first_failure));
  return events;
}

Account::MailboxRead Account::read_mailbox(const ExpandedSigningKey& signer, bool fixed_inbox,
                                           const SyncDeadlines& deadlines,
                                           std::vector<std::uint64_t>& acknowledged,
                                           std::vector<SyncEvent>& events, std::string& error,
                                           bool& reached) {
  const MailboxId mailbox = inbox_id(signer.public_key);
  std::vector<std::uint64_t> acked;
  std::vector<SyncEvent> found;

  // The items are only collected while the reply arrives and settled after
  // the exchange, so that the time their opening takes does not count
  // against the exchange's time. What is held is bounded like a whole reply:
  // a reply that holds more has the items held so far settled before it is
  // read on. Every item that arrived whole is applied, dropped or kept, and
  // so acknowledged: a mailbox moves forward at every sync, and a flood costs
  // one download of it, whoever wrote it.
  std::vector<ReadItem> items;
  std::size_t held = 0;
  const auto settle_held = [&] {
    for (ReadItem& item : items) {
      // Sent again after the server took its acknowledgement: nothing new.
      if (std::ranges::binary_search(acknowledged, item.id)) continue;
      acked.push_back(item.id);
      if (holds_already(mailbox, item.id)) continue;
      if (!item.blob) continue;
      auto envelope = Envelope::from_padded(*item.blob);
      // Bytes that are no envelope never will be one.
      if (!envelope) continue;
      KeptItem kept{mailbox, item.id, now(), 0, unpadded(*envelope)};
      item.blob = Bytes{};
      settle_item(std::move(kept), fixed_inbox, found);
    }
    items.clear();
    held = 0;
  };
  const auto fetched = client.fetch_each(
      signer, kMaxItemsPerFetch,
      [&](ReadItem&& item) {
        const std::size_t size = item.blob ? item.blob->size() : 0;
        if (held + size > kFetchReplyLimit) settle_held();
        held += size;
        items.push_back(std::move(item));
      },
      deadlines.fetch);
  settle_held();
  // An answer of any kind, even a bad one, shows that the line works.
  if (fetched || !fetched.error().transport()) reached = true;

  // Once acknowledged, the items are gone from the server: what they brought
  // is written first, so neither a failed save nor the end of the program
  // can lose it. That holds for an item held already too: a sync whose save
  // failed may have kept it in memory only.
  if (!acked.empty()) {
    kept_unsaved_ = true;
    if (auto saved = save(); !saved) {
      error = std::move(saved.error());
      return MailboxRead::SaveFailed;
    }
  }
  std::ranges::move(found, std::back_inserter(events));
  auto& unacknowledged = state.kept.unacknowledged;
  // Opening the items is no network time: the acknowledgement has its share
  // from when it starts, at the latest from the end of the fetches' time.
  const auto ack_deadline =
      std::max(std::chrono::steady_clock::now(), deadlines.fetch) + deadlines.ack_share;
  if (auto done = client.ack(signer, acked, ack_deadline); !done) {
    // They come again: then they are only acknowledged.
    if (!acked.empty()) {
      auto& ids = unacknowledged[mailbox];
      ids.insert(ids.end(), acked.begin(), acked.end());
      std::ranges::sort(ids);
      ids.erase(std::ranges::unique(ids).begin(), ids.end());
      // A server that never takes an acknowledgement could make the lists
      // grow at every sync.
      bound_unacknowledged(unacknowledged, mailbox);
      kept_unsaved_ = true;
    }
    if (!done.error().transport()) reached = true;
    error = done.error();
    return done.error().transport() ? MailboxRead::Broken : MailboxRead::BadAnswer;
  }
  if (!acked.empty()) reached = true;
  // A whole reply that brought nothing new shows the mailbox to its end.
  const bool to_its_end = fetched && *fetched == FetchEnd::Whole && acked.empty();
  if (const auto ids = unacknowledged.find(mailbox); ids != unacknowledged.end()) {
    if (to_its_end) {
      unacknowledged.erase(ids);
      kept_unsaved_ = true;
    } else if (std::erase_if(ids->second, [&acked](std::uint64_t id) {
                 return std::ranges::find(acked, id) != acked.end();
               }) > 0) {
      if (ids->second.empty()) unacknowledged.erase(ids);
      kept_unsaved_ = true;
    }
  }
  if (!fetched) {
    error = fetched.error();
    return fetched.error().transport() ? MailboxRead::Broken : MailboxRead::BadAnswer;
  }
  if (!acked.empty()) {
    std::ranges::sort(acked);
    acknowledged = std::move(acked);
    return MailboxRead::More;
  }
  if (to_its_end) {
    // Every item the mailbox held has had its fate: counts that an older
    // version kept for it are of no more use.
    auto& counts = state.sync_notes.unopened;
    counts.erase(counts.lower_bound({mailbox, 0}),
                 counts.upper_bound({mailbox, std::numeric_limits<std::uint64_t>::max()}));
  }
  return MailboxRead::Done;
}

bool Account::holds_already(const MailboxId& mailbox, std::uint64_t server_id) const {
  const auto same = [&](const KeptItem& item) {
    return item.mailbox == mailbox && item.server_id == server_id;
  };
  const KeptItems& kept = state.kept;
  if (const auto ids = kept.unacknowledged.find(mailbox); ids != kept.unacknowledged.end()) {
    if (std::ranges::binary_search(ids->second, server_id)) return true;
  }
  if (std::ranges::any_of(kept.unopened_fixed, same)) return true;
  if (std::ranges::any_of(kept.unopened_days, same)) return true;
  if (std::ranges::any_of(kept.unchecked, same)) return true;
  return std::ranges::any_of(kept.waiting, [&](const WaitingSender& sender) {
    return std::ranges::any_of(sender.items, same);
  });
}

void Account::settle_item(KeptItem item, bool fixed_inbox, std::vector<SyncEvent>& events) {
  auto envelope = envelope_of(item);
  if (!envelope) return;
  ItemOutcome outcome = open_envelope(envelope->body);
  switch (outcome.fate) {
    case ItemFate::Applied:
      run_->applied = true;
      if (outcome.event) events.push_back(std::move(*outcome.event));
      return;
    case ItemFate::NeverOpens: return;
    case ItemFate::MayOpenLater: {
      // Only a newcomer holds the keys of its own session, so nobody else
      // can make an item wait with it.
      const auto* sealed = std::get_if<EnvelopeMessage>(&envelope->body);
      if (WaitingSender* sender = sealed ? waiting_sender_of(*sealed) : nullptr) {
        keep_waiting(std::move(item), sender->contact, std::nullopt);
        return;
      }
      keep_unopened(std::move(item), fixed_inbox);
      return;
    }
    case ItemFate::Waiting:
      keep_waiting(std::move(item), outcome.sender, std::move(outcome.waiting_session));
      return;
    case ItemFate::Unchecked: keep_unchecked(std::move(item)); return;
  }
}

void Account::keep_unopened(KeptItem item, bool fixed_inbox) {
  // A count that an older version began for this item on the server goes on.
  const UnopenedKey counted{item.mailbox, item.server_id};
  if (const auto count = state.sync_notes.unopened.find(counted);
      count != state.sync_notes.unopened.end()) {
    item.first_failed = count->second.first_failed;
    item.syncs = count->second.syncs;
    state.sync_notes.unopened.erase(count);
  }
  if (counts_out(item, now())) return;
  const UnopenedKey place{item.mailbox, item.server_id};
  auto& items = fixed_inbox ? state.kept.unopened_fixed : state.kept.unopened_days;
  if (join_bounded(items, std::move(item), kMaxKeptUnopened, kMaxKeptUnopenedBytes)) {
    run_->kept_now.insert(place);
    kept_unsaved_ = true;
  }
}

WaitingSender* Account::waiting_sender_of(const EnvelopeMessage& sealed) {
  if (state.kept.waiting.empty()) return nullptr;
  if (!run_->waiting_sessions) {
    // The sessions of the senders kept by earlier syncs, opened again on
    // copies of the prekeys.
    auto& sessions = run_->waiting_sessions.emplace();
    for (const WaitingSender& sender : state.kept.waiting) {
      for (const KeptItem& item : sender.items) {
        const auto init = first_contact_of(item);
        if (!init || init->version != kInitVersion) continue;
        PrekeyStore trial = state.prekeys.copy();
        auto responded = pqxdh_respond(state.identity, trial, *init);
        if (responded) sessions.emplace_back(sender.contact, std::move(responded->ratchet));
      }
    }
  }
  for (const auto& [contact, session] : *run_->waiting_sessions) {
    if (!opens_in(session, sealed.header)) continue;
    const auto sender = std::ranges::find(state.kept.waiting, contact, &WaitingSender::contact);
    if (sender != state.kept.waiting.end()) return &*sender;
  }
  return nullptr;
}

void Account::keep_waiting(KeptItem item, const std::string& contact,
                           std::optional<Ratchet> session) {
  auto& waiting = state.kept.waiting;
  auto sender = std::ranges::find(waiting, contact, &WaitingSender::contact);
  if (sender == waiting.end()) {
    // The first contact counts against its place like every item after it:
    // one larger than a whole place takes none, and nobody else's.
    if (item.envelope.size() > kWaitingSenderBytes) return;
    waiting.push_back(WaitingSender{contact, {}});
    // One more sender than there are places: the one that waited longest goes.
    if (waiting.size() > kMaxWaitingFirstContacts) waiting.erase(waiting.begin());
    sender = waiting.end() - 1;
    waiting_untried_ = true;
  } else if (session) {
    // A copy of a first contact that waits already takes no more room.
    const bool copy = std::ranges::any_of(
        sender->items, [&item](const KeptItem& held) { return held.envelope == item.envelope; });
    if (copy) return;
  }
  // The first contact that comes first stays; of the rest, the newest.
  const UnopenedKey place{item.mailbox, item.server_id};
  if (!join_bounded(sender->items, std::move(item), kWaitingSenderItems, kWaitingSenderBytes, 1))
    return;
  run_->kept_now.insert(place);
  kept_unsaved_ = true;
  // Without a cache yet, the session is made with the others when needed.
  if (session && run_->waiting_sessions) {
    run_->waiting_sessions->emplace_back(contact, std::move(*session));
  }
}

void Account::keep_unchecked(KeptItem item) {
  const UnopenedKey place{item.mailbox, item.server_id};
  if (join_bounded(state.kept.unchecked, std::move(item), kMaxWaitingFirstContacts,
                   kMaxUncheckedBytes)) {
    run_->kept_now.insert(place);
    kept_unsaved_ = true;
  }
}

bool bound_kept_items(KeptItems& kept) {
  const std::size_t before = kept.encoded_size();
  rejoin_bounded(kept.unopened_fixed, kMaxKeptUnopened, kMaxKeptUnopenedBytes);
  rejoin_bounded(kept.unopened_days, kMaxKeptUnopened, kMaxKeptUnopenedBytes);
  rejoin_bounded(kept.unchecked, kMaxWaitingFirstContacts, kMaxUncheckedBytes);
  // The senders that waited longest go first, as when a newer one comes.
  for (WaitingSender& sender : kept.waiting) {
    rejoin_bounded(sender.items, kWaitingSenderItems, kWaitingSenderBytes, 1);
  }
  std::erase_if(kept.waiting, [](const WaitingSender& sender) { return sender.items.empty(); });
  if (kept.waiting.size() > kMaxWaitingFirstContacts) {
    kept.waiting.erase(kept.waiting.begin(),
                       kept.waiting.end() - static_cast<std::ptrdiff_t>(kMaxWaitingFirstContacts));
  }
  bound_unacknowledged(kept.unacknowledged, std::nullopt);
  // Whatever goes takes its bytes along.
  return kept.encoded_size() != before;
}

void Account::forget_spent_waiting() {
  // A first contact whose signed prekey is gone can never open; a waiting
  // sender goes with the last of its first contacts that still can.
  const auto spent = [this](const KeptItem& item) {
    const auto init = first_contact_of(item);
    return !init || !state.prekeys.signed_prekey(init->spk_id).has_value();
  };
  const std::size_t gone =
      std::erase_if(state.kept.unchecked, spent) +
      std::erase_if(state.kept.waiting, [&](const WaitingSender& sender) {
        return std::ranges::all_of(sender.items, spent);
      });
  if (gone > 0) kept_unsaved_ = true;
}

void Account::admit_waiting(std::vector<SyncEvent>& events) {
  auto& waiting = state.kept.waiting;
  while (!waiting.empty() && pending_requests(state) < kMaxPendingRequests) {
    WaitingSender sender = std::move(waiting.front());
    waiting.erase(waiting.begin());
    kept_unsaved_ = true;
    run_->waiting_sessions.reset();
    for (KeptItem& item : sender.items) {
      const auto envelope = envelope_of(item);
      if (!envelope) continue;
      ItemOutcome outcome = open_envelope(envelope->body);
      if (outcome.fate == ItemFate::Applied) {
        run_->applied = true;
        if (outcome.event) events.push_back(std::move(*outcome.event));
      } else if (outcome.fate == ItemFate::MayOpenLater) {
        keep_unopened(std::move(item), true);
      }
    }
  }
}

void Account::retry_kept(std::vector<SyncEvent>& events, bool count) {
  const std::uint64_t t = now();
  // Only what this sync applied can make an item open, and only a waiting
  // sender that came since the items were last tried can claim one: a sync
  // that brought neither leaves the items unopened and only counts them.
  const bool try_waiting = waiting_untried_ && !state.kept.waiting.empty();
  for (const bool fixed_inbox : {false, true}) {
    auto& items = fixed_inbox ? state.kept.unopened_fixed : state.kept.unopened_days;
    std::vector<KeptItem> still;
    for (KeptItem& item : items) {
      // An item kept by this sync has had its count for it, but what the
      // sync applied after it, or a sender that came after it, may open it
      // all the same.
      const bool kept_now = run_->kept_now.contains({item.mailbox, item.server_id});
      if (run_->applied || try_waiting) {
        const auto envelope = envelope_of(item);
        const auto* sealed = envelope ? std::get_if<EnvelopeMessage>(&envelope->body) : nullptr;
        if (!sealed) {
          kept_unsaved_ = true;
          continue;
        }
        if (run_->applied) {
          ItemOutcome outcome = open_ratchet_message(*sealed);
          if (outcome.fate == ItemFate::Applied || outcome.fate == ItemFate::NeverOpens) {
            kept_unsaved_ = true;
            if (outcome.event) events.push_back(std::move(*outcome.event));
            continue;
          }
        }
        if (const WaitingSender* sender = try_waiting ? waiting_sender_of(*sealed) : nullptr) {
          const std::string contact = sender->contact;
          keep_waiting(std::move(item), contact, std::nullopt);
          kept_unsaved_ = true;
          continue;
        }
      }
      if (kept_now) {
        still.push_back(std::move(item));
        continue;
      }
      const UnopenedCount before{item.first_failed, item.syncs};
      if (count && counts_out(item, t)) {
        kept_unsaved_ = true;
        continue;
      }
      if (!(UnopenedCount{item.first_failed, item.syncs} == before)) kept_unsaved_ = true;
      still.push_back(std::move(item));
    }
    items = std::move(still);
  }
  waiting_untried_ = false;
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
    waiting.sender = id;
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
      const std::size_t held = contact.messages.size();
      contact.append_message(StoredMessage{content->id, false, std::move(*text), content->ts_ms});
      place_in_written_order(contact.messages);
      if (stranger && contact.messages.size() > kRequestMessageLimit) {
        contact.messages.erase(contact.messages.begin(),
                               contact.messages.end() - kRequestMessageLimit);
      }
      if (contact.messages.size() > held) {
        contact.unread += 1U;
        return SyncEvent::message(id, content->id);
      }
      // The list was at its bound and its oldest text went: this one, when
      // it was written before all the others, and then it is not held and
      // tells of nothing; or one that may have counted as unread, so the
      // count stays within the received texts held.
      const auto is_this = [&content](const StoredMessage& m) { return m.id == content->id; };
      if (std::ranges::none_of(contact.messages, is_this)) return std::nullopt;
      const auto received = std::ranges::count_if(
          contact.messages, [](const StoredMessage& m) { return !m.from_me; });
      contact.unread = std::min(contact.unread + 1U, static_cast<std::uint32_t>(received));
      return SyncEvent::message(id, content->id);
    }
  }
  return std::nullopt;
}

}  // namespace qv::net
