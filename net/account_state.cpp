#include "net/account_state.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/fingerprint.hpp"
#include "net/mailbox_wire.hpp"

namespace qv::net {
namespace {

// The bytes of U+FFFD, written in place of every byte that starts no valid
// UTF-8 sequence.
constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// The length of the sequence that a lead byte announces; 1 for a byte that
// leads none (it is then replaced on its own).
std::size_t announced_length(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The account file's reader refuses a text that is not UTF-8, and with it the
// whole account. Texts come in from the page and from other code as plain
// byte strings, so each one is written valid: as it is when it already is,
// otherwise with every stray byte replaced.
void write_text(Writer& w, std::string_view text) {
  if (is_valid_utf8(text)) {
    w.text(text);
    return;
  }
  // A message text is plaintext: the repaired copy wipes itself too.
  SecretBytes repaired;
  repaired.reserve(text.size() + kReplacementCharacter.size());
  const auto append = [&repaired](std::string_view bytes) {
    repaired.insert(repaired.end(), bytes.begin(), bytes.end());
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = announced_length(static_cast<std::uint8_t>(text[pos]));
    const std::string_view sequence = text.substr(pos, n);
    if (sequence.size() == n && is_valid_utf8(sequence)) {
      append(sequence);
      pos += n;
    } else {
      append(kReplacementCharacter);
      pos += 1;
    }
  }
  w.text(std::string_view(reinterpret_cast<const char*>(repaired.data()), repaired.size()));
}

}  // namespace

std::string_view status_word(ContactStatus status) noexcept {
  switch (status) {
    case ContactStatus::Accepted: return "Accepted";
    case ContactStatus::Request: return "Request";
    case ContactStatus::Blocked: return "Blocked";
  }
  return "Accepted";
}

void StoredMessage::encode(Writer& w) const {
  w.raw(id);
  w.boolean(from_me);
  write_text(w, text);
  w.u64(ts);
}

Decoded<StoredMessage> StoredMessage::decode(Reader& r) {
  StoredMessage m;
  QV_TRY(m.id, r.array<kMessageIdBytes>());
  QV_TRY(m.from_me, r.boolean());
  QV_TRY(m.text, r.secret_text());
  QV_TRY(m.ts, r.u64());
  return m;
}

void Contact::append_message(StoredMessage message) {
  messages.push_back(std::move(message));
  if (messages.size() > kMaxStoredMessages) {
    const auto excess = static_cast<std::ptrdiff_t>(messages.size() - kMaxStoredMessages);
    messages.erase(messages.begin(), messages.begin() + excess);
  }
}

void Contact::encode(Writer& w) const {
  cert.encode(w);
  write_text(w, name);
  w.variant(static_cast<std::uint32_t>(status));
  w.boolean(verified);
  w.u32(unread);
  w.list(messages);
  w.boolean(profile_sent);
  w.option(bundle);
  w.option(ratchet);
}

Decoded<Contact> Contact::decode(Reader& r) {
  Contact c;
  QV_TRY(c.cert, DeviceCert::decode(r));
  QV_TRY(c.name, r.secret_text());
  QV_TRY(const std::uint32_t status, r.variant(kContactStatusCount));
  c.status = static_cast<ContactStatus>(status);
  QV_TRY(c.verified, r.boolean());
  QV_TRY(c.unread, r.u32());
  QV_TRY(c.messages, r.list<StoredMessage>());
  QV_TRY(c.profile_sent, r.boolean());
  // Read in place: g++ 12 misreads a move of a whole optional bundle as a
  // read of its uninitialised one-time part.
  QV_TRY(const bool has_bundle, r.option_tag());
  if (has_bundle) {
    c.bundle.emplace();
    QV_TRY(*c.bundle, PrekeyBundle::decode(r));
  }
  QV_TRY(c.ratchet, r.option<Ratchet>());
  return c;
}

void PendingFirstContact::encode(Writer& w) const {
  w.raw(mailbox_id);
  message.encode(w);
}

Decoded<PendingFirstContact> PendingFirstContact::decode(Reader& r) {
  PendingFirstContact p;
  QV_TRY(p.mailbox_id, r.array<kMailboxIdBytes>());
  QV_TRY(p.message, InitMessage::decode(r));
  return p;
}

bool Contact::first_contact_unconfirmed() const {
  return pending_first_contact.has_value() && ratchet.has_value() && ratchet->initiator &&
         !ratchet->received;
}

Invite PublishedInvite::invite() const {
  Invite out;
  out.fingerprint_prefix = fingerprint_prefix;
  out.nonce = nonce;
  return out;
}

void PublishedInvite::encode(Writer& w) const {
  w.raw(fingerprint_prefix);
  w.raw(nonce);
  w.u64(published_at);
}

Decoded<PublishedInvite> PublishedInvite::decode(Reader& r) {
  PublishedInvite p;
  QV_TRY(p.fingerprint_prefix, r.array<kFingerprintPrefixBytes>());
  QV_TRY(p.nonce, r.array<kInviteNonceBytes>());
  QV_TRY(p.published_at, r.u64());
  return p;
}

void KeptItem::encode(Writer& w) const {
  w.raw(mailbox);
  w.u64(server_id);
  w.u64(first_failed);
  w.u32(syncs);
  w.bytes(envelope);
}

Decoded<KeptItem> KeptItem::decode(Reader& r) {
  KeptItem item;
  QV_TRY(item.mailbox, r.array<kMailboxIdBytes>());
  QV_TRY(item.server_id, r.u64());
  QV_TRY(item.first_failed, r.u64());
  QV_TRY(item.syncs, r.u32());
  QV_TRY(item.envelope, r.bytes());
  return item;
}

void WaitingSender::encode(Writer& w) const {
  // A contact id: hexadecimal digits, so its size is its encoded size.
  w.text(contact);
  w.list(items);
}

Decoded<WaitingSender> WaitingSender::decode(Reader& r) {
  WaitingSender sender;
  QV_TRY(sender.contact, r.text());
  const bool id_form = sender.contact.size() == kContactIdChars &&
                       std::ranges::all_of(sender.contact, [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
  if (!id_form) return std::unexpected(DecodeFailure::InvalidForm);
  QV_TRY(sender.items, r.list<KeptItem>());
  if (sender.items.empty()) return std::unexpected(DecodeFailure::InvalidForm);
  return sender;
}

// The length of a number's varint: seven bits a byte.
std::size_t varint_bytes(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::size_t KeptItem::encoded_size() const noexcept {
  return kMailboxIdBytes + varint_bytes(server_id) + varint_bytes(first_failed) +
         varint_bytes(syncs) + varint_bytes(envelope.size()) + envelope.size();
}

std::size_t KeptItems::encoded_size() const noexcept {
  const auto list = [](const std::vector<KeptItem>& items) {
    std::size_t total = varint_bytes(items.size());
    for (const KeptItem& item : items) total += item.encoded_size();
    return total;
  };
  std::size_t total = list(unopened_fixed) + list(unopened_days);
  total += varint_bytes(waiting.size());
  for (const WaitingSender& sender : waiting) {
    total += varint_bytes(sender.contact.size()) + sender.contact.size() + list(sender.items);
  }
  total += list(unchecked);
  total += varint_bytes(unacknowledged.size());
  for (const auto& [mailbox, ids] : unacknowledged) {
    total += mailbox.size() + varint_bytes(ids.size());
    for (const std::uint64_t id : ids) total += varint_bytes(id);
  }
  return total + 1;  // last_day_unfinished
}

void KeptItems::encode(Writer& w) const {
  w.list(unopened_fixed);
  w.list(unopened_days);
  w.list(waiting);
  w.list(unchecked);
  w.map(
      unacknowledged, [](Writer& out, const MailboxId& mailbox) { out.raw(mailbox); },
      [](Writer& out, const std::vector<std::uint64_t>& ids) {
        out.list(ids, [](Writer& o, std::uint64_t id) { o.u64(id); });
      });
  w.boolean(last_day_unfinished);
}

namespace {

// Appends the elements of a list to `out` as they are read, so that those
// read before a failure stay.
template <class T, class F>
Decoded<void> read_list_into(Reader& r, std::vector<T>& out, F&& read) {
  QV_TRY(const std::uint64_t count, r.length());
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_TRY(T element, read(r));
    out.push_back(std::move(element));
  }
  return {};
}

// Ids strictly ascending (the sync searches them by halves), at least one.
Decoded<std::vector<std::uint64_t>> read_ascending_ids(Reader& r) {
  QV_TRY(std::vector<std::uint64_t> ids, r.list<std::uint64_t>([](Reader& in) { return in.u64(); }));
  if (ids.empty() || std::ranges::adjacent_find(ids, std::greater_equal<>()) != ids.end())
    return std::unexpected(DecodeFailure::InvalidForm);
  return ids;
}

}  // namespace

Decoded<void> KeptItems::decode_into(Reader& r, KeptItems& kept) {
  const auto item = [](Reader& in) { return KeptItem::decode(in); };
  QV_TRY_VOID(read_list_into(r, kept.unopened_fixed, item));
  QV_TRY_VOID(read_list_into(r, kept.unopened_days, item));
  QV_TRY_VOID(read_list_into(r, kept.waiting, [&kept](Reader& in) -> Decoded<WaitingSender> {
    QV_TRY(WaitingSender sender, WaitingSender::decode(in));
    if (std::ranges::find(kept.waiting, sender.contact, &WaitingSender::contact) !=
        kept.waiting.end())
      return std::unexpected(DecodeFailure::InvalidForm);
    return sender;
  }));
  QV_TRY_VOID(read_list_into(r, kept.unchecked, item));
  QV_TRY(const std::uint64_t mailboxes, r.length());
  for (std::uint64_t i = 0; i < mailboxes; ++i) {
    // The writer goes through the mailboxes in ascending order.
    QV_TRY(const MailboxId mailbox, r.array<kMailboxIdBytes>());
    if (!kept.unacknowledged.empty() && !(kept.unacknowledged.rbegin()->first < mailbox))
      return std::unexpected(DecodeFailure::InvalidForm);
    QV_TRY(std::vector<std::uint64_t> ids, read_ascending_ids(r));
    kept.unacknowledged.emplace_hint(kept.unacknowledged.end(), mailbox, std::move(ids));
  }
  QV_TRY(kept.last_day_unfinished, r.boolean());
  return {};
}

Decoded<KeptItems> KeptItems::decode(Reader& r) {
  KeptItems kept;
  QV_TRY_VOID(decode_into(r, kept));
  return kept;
}

bool AccountState::insert_seen_init(const ReplayTag& tag) { return !seen_inits.insert(tag).second; }

bool AccountState::insert_seen_init(const ReplayTag& tag, std::uint32_t signed_prekey_id) {
  sync_notes.init_prekeys.insert_or_assign(tag, signed_prekey_id);
  return insert_seen_init(tag);
}

void AccountState::forget_spent_inits() {
  std::erase_if(sync_notes.init_prekeys,
                [this](const auto& entry) { return !seen_inits.contains(entry.first); });
  for (auto it = seen_inits.begin(); it != seen_inits.end();) {
    const auto [known, fresh] = sync_notes.init_prekeys.try_emplace(*it, prekeys.spk_id);
    if (prekeys.signed_prekey(known->second)) {
      ++it;
      continue;
    }
    sync_notes.init_prekeys.erase(known);
    it = seen_inits.erase(it);
  }
}

void SyncNotes::encode(Writer& w, const std::set<ReplayTag>& seen_inits) const {
  w.u64(last_sync_at);
  w.length(0);
  // One prekey id for each tag, in the tags' order; 0 for none known.
  w.u64(seen_inits.size());
  for (const ReplayTag& tag : seen_inits) {
    const auto found = init_prekeys.find(tag);
    w.u32(found == init_prekeys.end() ? 0 : found->second);
  }
}

Decoded<SyncNotes> SyncNotes::decode(Reader& r, const std::set<ReplayTag>& seen_inits) {
  SyncNotes n;
  QV_TRY(n.last_sync_at, r.u64());
  QV_TRY(const std::uint64_t unopened_count, r.length());
  for (std::uint64_t i = 0; i < unopened_count; ++i) {
    UnopenedKey key;
    UnopenedCount count;
    QV_TRY(key.first, r.array<kMailboxIdBytes>());
    QV_TRY(key.second, r.u64());
    QV_TRY(count.first_failed, r.u64());
    QV_TRY(count.syncs, r.u32());
    n.unopened.insert_or_assign(key, count);
  }
  QV_TRY(const std::vector<std::uint32_t> ids,
         r.list<std::uint32_t>([](Reader& in) { return in.u32(); }));
  // Ids that do not match the tags one for one are of no use: every tag is
  // then taken as one of the current prekey.
  if (ids.size() == seen_inits.size()) {
    auto id = ids.begin();
    for (const ReplayTag& tag : seen_inits) {
      if (*id != 0) n.init_prekeys.emplace(tag, *id);
      ++id;
    }
  }
  return n;
}

void SyncNotes::encode_unopened(Writer& w) const {
  // A flood counted over a few syncs makes few groups of many ids each.
  using Group = std::pair<std::uint64_t, std::uint32_t>;  // first time, syncs
  std::vector<std::pair<MailboxId, std::map<Group, std::vector<std::uint64_t>>>> mailboxes;
  for (const auto& [key, count] : unopened) {
    if (mailboxes.empty() || mailboxes.back().first != key.first) {
      mailboxes.emplace_back(key.first, std::map<Group, std::vector<std::uint64_t>>{});
    }
    mailboxes.back().second[{count.first_failed, count.syncs}].push_back(key.second);
  }
  w.length(mailboxes.size());
  for (const auto& [mailbox, groups] : mailboxes) {
    w.raw(mailbox);
    w.length(groups.size());
    for (const auto& [group, ids] : groups) {
      w.u64(group.first);
      w.u32(group.second);
      w.length(ids.size());
      std::uint64_t before = 0;
      for (const std::uint64_t id : ids) {
        w.u64(id - before);
        before = id;
      }
    }
  }
}

Decoded<std::map<UnopenedKey, UnopenedCount>> SyncNotes::decode_unopened(Reader& r) {
  std::map<UnopenedKey, UnopenedCount> counts;
  QV_TRY(const std::uint64_t mailboxes, r.length());
  for (std::uint64_t m = 0; m < mailboxes; ++m) {
    UnopenedKey key;
    QV_TRY(key.first, r.array<kMailboxIdBytes>());
    QV_TRY(const std::uint64_t groups, r.length());
    for (std::uint64_t g = 0; g < groups; ++g) {
      UnopenedCount count;
      QV_TRY(count.first_failed, r.u64());
      QV_TRY(count.syncs, r.u32());
      QV_TRY(const std::uint64_t ids, r.length());
      std::uint64_t id = 0;
      for (std::uint64_t i = 0; i < ids; ++i) {
        QV_TRY(const std::uint64_t difference, r.u64());
        if (difference > std::numeric_limits<std::uint64_t>::max() - id)
          return std::unexpected(DecodeFailure::VarintOverflow);
        id += difference;
        key.second = id;
        counts.insert_or_assign(key, count);
      }
    }
  }
  return counts;
}

void AccountState::encode(Writer& w) const {
  encode_before_kept(w);
  encode_kept(w);
}

void AccountState::encode_kept(Writer& w) const {
  if (!kept.empty()) {
    // Up to a few megabytes at every save while a flood lasts: written in
    // place, as w.bytes() would write them, without a buffer of their own
    // to fill and wipe.
    const std::size_t size = kept.encoded_size();
    w.length(size);
    w.reserve(size);
    kept.encode(w);
  }
}

void AccountState::encode_before_kept(Writer& w) const {
  identity.encode(w);
  prekeys.encode(w);
  write_text(w, name);
  write_text(w, mailbox);
  w.map(
      contacts, [](Writer& out, const std::string& id) { write_text(out, id); },
      [](Writer& out, const Contact& contact) { contact.encode(out); });
  w.set(seen_inits, [](Writer& out, const ReplayTag& tag) { out.raw(tag); });
  w.option(invite);
  w.u64(last_sync_day);
  const auto pending = std::ranges::count_if(
      contacts, [](const auto& entry) { return entry.second.pending_first_contact.has_value(); });
  w.length(static_cast<std::size_t>(pending));
  for (const auto& [id, contact] : contacts) {
    if (!contact.pending_first_contact) continue;
    write_text(w, id);
    contact.pending_first_contact->encode(w);
  }
  // Length-prefixed, so that whatever follows it in a later version is read
  // on its own, and bytes after the record that are no notes are ignored.
  // Each later record is read only after the ones before it, so a record
  // that holds something brings the ones before it along, empty if need be.
  const bool with_kept = !kept.empty();
  const bool with_counts = with_kept || !sync_notes.unopened.empty();
  if (with_counts || !sync_notes.empty()) {
    Writer notes;
    sync_notes.encode(notes, seen_inits);
    w.bytes(notes.take_public());
  }
  // Kept apart and compact, a few bytes an item where the notes' own form
  // took about 46.
  if (with_counts) {
    Writer counts;
    sync_notes.encode_unopened(counts);
    w.bytes(counts.take_public());
  }
}

Decoded<AccountState> AccountState::decode(Reader& r) {
  AccountState s;
  QV_TRY(s.identity, Identity::decode(r));
  QV_TRY(s.prekeys, PrekeyStore::decode(r));
  QV_TRY(s.name, r.secret_text());
  QV_TRY(s.mailbox, r.text());
  QV_TRY(s.contacts, (r.map<std::string, Contact>([](Reader& in) { return in.text(); },
                                                  [](Reader& in) { return Contact::decode(in); })));
  QV_TRY(s.seen_inits, r.set<ReplayTag>([](Reader& in) { return in.array<kReplayTagBytes>(); }));
  QV_TRY(s.invite, r.option<PublishedInvite>());
  QV_TRY(s.last_sync_day, r.u64());
  if (r.remaining() == 0) return s;
  QV_TRY(const std::uint64_t pending, r.length());
  for (std::uint64_t i = 0; i < pending; ++i) {
    QV_TRY(std::string id, r.text());
    QV_TRY(PendingFirstContact first_contact, PendingFirstContact::decode(r));
    const auto contact = s.contacts.find(id);
    if (contact != s.contacts.end())
      contact->second.pending_first_contact = std::move(first_contact);
  }
  if (r.remaining() > 0) {
    auto notes_bytes = r.bytes();
    if (notes_bytes) {
      Reader notes(*notes_bytes);
      auto read = SyncNotes::decode(notes, s.seen_inits);
      if (read && notes.remaining() == 0) s.sync_notes = std::move(*read);
    }
  }
  if (r.remaining() > 0) {
    auto counts_bytes = r.bytes();
    if (counts_bytes) {
      Reader counts(*counts_bytes);
      auto read = SyncNotes::decode_unopened(counts);
      if (read && counts.remaining() == 0) {
        for (auto& [key, count] : *read) s.sync_notes.unopened.insert_or_assign(key, count);
      }
    }
  }
  if (r.remaining() > 0) {
    // Bytes after its last field are a later version's: they are left. A
    // fault costs what the record holds from there on, not the account.
    auto kept_bytes = r.bytes();
    if (!kept_bytes) {
      s.kept_damaged = true;
    } else {
      Reader items(*kept_bytes);
      if (!KeptItems::decode_into(items, s.kept)) s.kept_damaged = true;
    }
  }
  return s;
}

SecretBytes encode_state(const AccountState& state) { return encode_secret_record(state); }

CoreResult<AccountState> decode_state(ByteView bytes) {
  auto taken = take_record<AccountState>(bytes);
  if (!taken) return std::unexpected(CoreError::malformed("encoding"));
  return std::move(taken->first);
}

std::string contact_id(const PublicSigningKey& account_key) {
  return hex_lower(fingerprint(account_key));
}

std::string default_contact_name(std::string_view id) {
  std::string name(kDefaultContactNamePrefix);
  name += id.substr(0, kDefaultNameIdChars);
  return name;
}

std::string short_id(const DeviceCert& cert) { return short_fingerprint(cert.identity); }

SyncEvent SyncEvent::request(std::string contact) {
  SyncEvent e;
  e.kind = Kind::Request;
  e.contact = std::move(contact);
  return e;
}

SyncEvent SyncEvent::message(std::string contact, const MessageId& id) {
  SyncEvent e;
  e.kind = Kind::Message;
  e.contact = std::move(contact);
  e.message_id = hex_lower(id);
  return e;
}

}  // namespace qv::net
