// The account's persisted records: everything the account file holds, in the
// order in which it is encoded. The protocol core's own records (identity,
// prekeys, certificates, bundles, ratchets) sit inside them unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bundle.hpp"
#include "core/day_keys.hpp"
#include "core/error.hpp"
#include "core/first_contact.hpp"
#include "core/identity.hpp"
#include "core/invite.hpp"
#include "core/prekey.hpp"
#include "core/ratchet.hpp"
#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv::net {

inline constexpr std::size_t kMessageIdBytes = 16;
// A conversation keeps this many messages; appending more drops the oldest.
inline constexpr std::size_t kMaxStoredMessages = 5000;
// A contact id is the account fingerprint in lower-case hexadecimal.
inline constexpr std::size_t kContactIdChars = 2 * kFingerprintBytes;
// The name of a contact that has not been named: this prefix and the first
// kDefaultNameIdChars characters of its id.
inline constexpr std::string_view kDefaultContactNamePrefix = "Contact ";
inline constexpr std::size_t kDefaultNameIdChars = 8;

using MessageId = std::array<std::uint8_t, kMessageIdBytes>;

// Encoded as its index, one byte.
enum class ContactStatus : std::uint8_t {
  Accepted = 0,
  Request = 1,
  Blocked = 2,
};
inline constexpr std::uint8_t kContactStatusCount = 3;

// "Accepted", "Request" or "Blocked": the words the page shows.
std::string_view status_word(ContactStatus status) noexcept;

struct StoredMessage {
  MessageId id{};
  bool from_me = false;
  SecretString text;
  std::uint64_t ts = 0;  // milliseconds since 1970; the sender's clock

  void encode(Writer& w) const;
  static Decoded<StoredMessage> decode(Reader& r);
  bool operator==(const StoredMessage&) const = default;
};

// The first-contact message that started the contact's session, kept until
// the server has confirmed storing it. A failed delivery may still have left
// it on the server, so the session stays, and the next send delivers these
// same bytes again ahead of its own; the contact takes a copy it already
// opened as a repeat and ignores it.
struct PendingFirstContact {
  MailboxId mailbox_id{};  // the contact's fixed inbox
  InitMessage message;

  void encode(Writer& w) const;
  static Decoded<PendingFirstContact> decode(Reader& r);
};

struct Contact {
  DeviceCert cert;
  SecretString name;
  ContactStatus status = ContactStatus::Accepted;
  bool verified = false;
  std::uint32_t unread = 0;
  std::vector<StoredMessage> messages;  // oldest first
  bool profile_sent = false;
  std::optional<PrekeyBundle> bundle;  // awaiting the first send
  std::optional<Ratchet> ratchet;
  // Not part of the contact's record: the account file keeps it after every
  // contact (AccountState below).
  std::optional<PendingFirstContact> pending_first_contact;

  // Whether the pending first contact still belongs to the session: one this
  // account started and in which the contact has not answered yet. An answer
  // proves that the contact opened it; a session taken over from the
  // contact, or dropped, makes it void.
  bool first_contact_unconfirmed() const;

  // Appends and then drops the oldest messages beyond kMaxStoredMessages.
  // Every sent and received message goes in through here.
  void append_message(StoredMessage message);

  void encode(Writer& w) const;
  static Decoded<Contact> decode(Reader& r);
};

struct PublishedInvite {
  FingerprintPrefix fingerprint_prefix{};
  InviteNonce nonce{};
  std::uint64_t published_at = 0;  // unix seconds; 0 when never published

  // The invite it names, without a mailbox.
  Invite invite() const;

  void encode(Writer& w) const;
  static Decoded<PublishedInvite> decode(Reader& r);
  bool operator==(const PublishedInvite&) const = default;
};

// An item that no session opened yet, as the sync counts it: in which
// mailbox, under which server id, since when (the account's clock) and at how
// many syncs it failed.
struct UnopenedCount {
  std::uint64_t first_failed = 0;
  std::uint32_t syncs = 0;
  bool operator==(const UnopenedCount&) const = default;
};
using UnopenedKey = std::pair<MailboxId, std::uint64_t>;

// What the sync keeps between runs besides the day. Written after the
// pending first contacts, and only when it holds anything; files without it
// open with its defaults.
struct SyncNotes {
  // Unix seconds at which a sync of last_sync_day began: the last one, or an
  // earlier one of that day that tells the next syncs the same (whether the
  // late senders' time had passed); 0 when unknown.
  std::uint64_t last_sync_at = 0;
  std::map<UnopenedKey, UnopenedCount> unopened;
  // The signed prekey id that each first-contact message of seen_inits
  // named; a tag without one dates from before it was kept.
  std::map<ReplayTag, std::uint32_t> init_prekeys;

  bool empty() const noexcept {
    return last_sync_at == 0 && unopened.empty() && init_prekeys.empty();
  }
  bool operator==(const SyncNotes&) const = default;

  // The prekey ids are written in the order of the tags they belong to. The
  // record's place for the unopened counts stays empty: they follow it in
  // the compact form below. Older files may still hold counts there.
  void encode(Writer& w, const std::set<ReplayTag>& seen_inits) const;
  static Decoded<SyncNotes> decode(Reader& r, const std::set<ReplayTag>& seen_inits);

  // The unopened counts in few bytes: each mailbox once, then the items that
  // share a first time and a count (those a sync first saw together) as one
  // group, their ids ascending, each written as its difference from the one
  // before.
  void encode_unopened(Writer& w) const;
  static Decoded<std::map<UnopenedKey, UnopenedCount>> decode_unopened(Reader& r);
};

// An item that the sync took off the server without applying it: where it
// came from (the mailbox and the server's id, so that a copy fetched again
// after a lost acknowledgement is known), since when and at how many syncs
// it failed to open, and the envelope, unpadded.
struct KeptItem {
  MailboxId mailbox{};
  std::uint64_t server_id = 0;
  std::uint64_t first_failed = 0;  // the account's clock
  std::uint32_t syncs = 0;
  Bytes envelope;

  std::size_t encoded_size() const noexcept;
  void encode(Writer& w) const;
  static Decoded<KeptItem> decode(Reader& r);
  bool operator==(const KeptItem&) const = default;
};

// A newcomer that must wait for a request place: the first-contact messages
// of one sender, and the items of their sessions, in the order they came.
// The item that made the place, a first contact, comes first; there is
// always one.
struct WaitingSender {
  std::string contact;  // the id that the contact will have
  std::vector<KeptItem> items;

  void encode(Writer& w) const;
  static Decoded<WaitingSender> decode(Reader& r);
  bool operator==(const WaitingSender&) const = default;
};

// Everything that the sync keeps for later so that nothing stays behind on
// the server: every item that arrived whole is applied, dropped or kept
// here before it is acknowledged. Each kind has bounds of its own (see
// account.hpp), so whoever fills one never pushes the others out.
struct KeptItems {
  // Ratchet messages that no session opens yet, from the fixed inbox (which
  // anyone holding an invite can fill) and from the day mailboxes (which
  // only contacts can), each oldest first.
  std::vector<KeptItem> unopened_fixed;
  std::vector<KeptItem> unopened_days;
  std::vector<WaitingSender> waiting;  // oldest first
  // First contacts of a version this program cannot check yet.
  std::vector<KeptItem> unchecked;
  // Items applied and saved whose acknowledgement failed: when they come
  // again, they are acknowledged without another try. Each list ascending,
  // without repeats, never empty.
  std::map<MailboxId, std::vector<std::uint64_t>> unacknowledged;
  // Whether last_sync_day names a day mailbox that a sync began but did not
  // read to its end: it is read again even once it is older than the
  // catch-up window.
  bool last_day_unfinished = false;

  bool empty() const noexcept {
    return unopened_fixed.empty() && unopened_days.empty() && waiting.empty() &&
           unchecked.empty() && unacknowledged.empty() && !last_day_unfinished;
  }
  bool operator==(const KeptItems&) const = default;

  // The bytes of its encoding, exactly.
  std::size_t encoded_size() const noexcept;
  void encode(Writer& w) const;
  // Every field, in the form the writer makes it: each waiting contact id
  // once and as kContactIdChars lower-case hexadecimal digits, with at least
  // one item; the unacknowledged lists as described above.
  static Decoded<KeptItems> decode(Reader& r);
  // The same into `kept`, which keeps every field and every element read
  // whole before a failure; the fields after it stay empty.
  static Decoded<void> decode_into(Reader& r, KeptItems& kept);
};

// The bytes of one number in the record (a LEB128 varint).
std::size_t varint_bytes(std::uint64_t value) noexcept;

struct AccountState {
  Identity identity;
  PrekeyStore prekeys;
  SecretString name;
  std::string mailbox;
  std::map<std::string, Contact> contacts;  // by contact id
  std::set<ReplayTag> seen_inits;
  std::optional<PublishedInvite> invite;
  std::uint64_t last_sync_day = 0;
  // Fields added to the file later follow here, each read only when the
  // bytes before the end hold it: a file written before it opens with it
  // empty, and an older program ignores it like any bytes after the state.
  //   pending_first_contacts: the contacts' pending first contacts, a list
  //   of (contact id, PendingFirstContact) in contact id order.
  //   sync_notes: length-prefixed, written only when it holds anything.
  //   the unopened counts of sync_notes: length-prefixed, written only when
  //   there are any; an older program reads the notes without them.
  //   kept: length-prefixed, written only when it holds anything (the two
  //   records before it are then written too, empty if need be); fields
  //   that a later version appends to it are skipped.
  SyncNotes sync_notes;
  KeptItems kept;
  // Not written: whether the load found the kept record damaged. What it
  // held from the fault on is lost (those items are off the server); what
  // came before the fault is in `kept`, and the account opens all the same.
  bool kept_damaged = false;

  // Inserts the tag; true when it was there already.
  bool insert_seen_init(const ReplayTag& tag);
  // The same for the tag of a message that named this signed prekey.
  bool insert_seen_init(const ReplayTag& tag, std::uint32_t signed_prekey_id);
  // Forgets the tags of messages whose signed prekey is gone: such a message
  // can no longer open, so its tag has nothing left to guard. A tag of
  // unknown prekey is taken as one of the current prekey.
  void forget_spent_inits();

  void encode(Writer& w) const;
  // What encode writes before the kept record, and that record: the two
  // make the whole.
  void encode_before_kept(Writer& w) const;
  void encode_kept(Writer& w) const;
  static Decoded<AccountState> decode(Reader& r);
};

// The state's bytes, in a buffer that wipes itself.
SecretBytes encode_state(const AccountState& state);
// One state from the front of the decrypted file; bytes after it are ignored.
// Any failure is Malformed "encoding".
CoreResult<AccountState> decode_state(ByteView bytes);

// The id of the account that owns this signing key: its fingerprint as 64
// lower-case hexadecimal characters.
std::string contact_id(const PublicSigningKey& account_key);
// "Contact " and the first 8 characters of the id.
std::string default_contact_name(std::string_view id);
// The short id of the contact's account key (four groups of four hex digits).
std::string short_id(const DeviceCert& cert);
inline std::string short_id(const Contact& contact) { return short_id(contact.cert); }

// A sync's news for the page.
struct SyncEvent {
  enum class Kind : std::uint8_t {
    Request,  // a first-contact message created the contact
    Message,  // a new text message was stored
  };
  Kind kind = Kind::Message;
  std::string contact;     // contact id
  std::string message_id;  // Message only: the 16-byte id in lower-case hex

  static SyncEvent request(std::string contact);
  static SyncEvent message(std::string contact, const MessageId& id);
  bool operator==(const SyncEvent&) const = default;
};

}  // namespace qv::net
