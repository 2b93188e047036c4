// Account: the one open account. It holds the state that the account file
// keeps, where that file lives, the key that opens it and the client of the
// account's own mailbox server. Every account operation is a method here;
// the command layer reads `state` directly for its views.
//
// Errors: every operation that can fail answers AccountResult<T>, whose error
// is the text the user sees, unchanged. A CoreError becomes its message()
// ("storage error: ...", "malformed input: ..."), a mailbox failure is
// already a text, and the account's own refusals are the fixed texts below.
//
// Saving: operations that change the account end with save() and fail with
// its text when it fails; an operation that fails part-way returns without
// saving and leaves what it already changed in memory for the next save.
//
// Where the methods live: account.cpp (create, open, save, clients, clock),
// account_contacts.cpp (contacts and verification), account_invite.cpp
// (invite publication), account_send.cpp (sending), account_sync.cpp (sync).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bundle.hpp"
#include "core/clock.hpp"
#include "core/content.hpp"
#include "core/day_keys.hpp"
#include "core/ed25519.hpp"
#include "core/envelope.hpp"
#include "core/invite.hpp"
#include "core/kdf.hpp"
#include "core/prekey.hpp"
#include "core/secret.hpp"
#include "core/x25519.hpp"
#include "net/account_file.hpp"
#include "net/account_state.hpp"
#include "net/http_client.hpp"
#include "net/mailbox_client.hpp"

namespace qv::net {

template <class T>
using AccountResult = std::expected<T, std::string>;

// A failed save of the account: its text, and whether the file holds the
// state all the same (the failure came after the rename, when the folder was
// flushed: the state may not survive a power cut, but the file no longer
// holds the one before). It reads as its text wherever only that matters.
struct SaveFailure {
  std::string text;
  bool written = false;

  operator std::string() const& { return text; }         // NOLINT(google-explicit-constructor)
  operator std::string() && { return std::move(text); }  // NOLINT(google-explicit-constructor)
};
using SaveOutcome = std::expected<void, SaveFailure>;

// Temporary files of saves that a crash cut short are removed when the
// account is opened once they are this old; a younger one may belong to a
// save still running in another program.
inline constexpr std::chrono::seconds kStaleTempFileAge{600};

// The account's own refusals.
inline constexpr std::string_view kAccountExistsText = "an account already exists here";
inline constexpr std::string_view kUnknownContactText = "unknown contact";
inline constexpr std::string_view kEmptyNameText = "name can't be empty";
inline constexpr std::string_view kInviteGoneText =
    "that invite has expired or been replaced; ask for a new one";
inline constexpr std::string_view kOtherDeviceText =
    "this code is for a different device of that account";
inline constexpr std::string_view kNoKeysText = "could not fetch their keys; are you both online?";
inline constexpr std::string_view kCodeMismatchText =
    "the scanned code does not match their published keys";
inline constexpr std::string_view kEmptyMessageText = "empty message";
inline constexpr std::string_view kBlockedText = "unblock this contact first";
inline constexpr std::string_view kWaitingText =
    "waiting for them to reply before you can send more";
inline constexpr std::string_view kNoSessionText = "no session could open this message";
inline constexpr std::string_view kOwnInviteText =
    "this is your own invite; send it to the person you want to reach";
inline constexpr std::string_view kOwnVerifyCodeText =
    "this is your own verify code; scan the code on your contact's screen";

// The longest sealed header that any ratchet can open: the random nonce and
// the tag around the largest valid header (a turn with a confirmation and an
// announced inbox key, every length prefix two bytes, the counters at their
// widest). A longer one is refused before any trial.
inline constexpr std::size_t kHeaderLengthPrefixBytes = 2;  // LEB128 below 16384
inline constexpr std::size_t kHeaderCounterMaxBytes = 5;    // LEB128 of 32 bits
inline constexpr std::size_t kMaxSealedHeaderBytes =
    kAeadNonceBytes + kX25519Bytes + kHeaderLengthPrefixBytes + kKemPublicKeyBytes +
    2 * (kHeaderLengthPrefixBytes + kKemCiphertextBytes) + 1 + kEd25519PublicKeyBytes +
    2 * kHeaderCounterMaxBytes + kAeadTagBytes;
static_assert(kKemPublicKeyBytes < 16384 && kKemCiphertextBytes < 16384);

// Sync catches up on at most this many days: today and the 30 days before
// it, besides tomorrow. A month covers any ordinary absence, and the first
// sync after one costs one signed fetch per day.
inline constexpr std::uint64_t kCatchUpDays = 31;

// Yesterday's mailbox is read again by every sync until one has begun this
// long after midnight, so a sender whose clock runs up to that far behind
// (a clock set wrong by a whole hour included) is never lost. It costs one
// more fetch per sync in the first two hours of a day.
inline constexpr std::uint64_t kLateSenderSeconds = 2 * 3600;

// A ratchet message that no session opens may still open once the items it
// waits for have been read: the first-contact message that starts its
// session, or the messages before it in its chain. The sync takes it off the
// server all the same and keeps it with the account, where every later sync
// tries it again; still unopened after this many syncs spread over at least
// a day, it is junk, a replay, or belongs to a session that is gone, and it
// is dropped.
inline constexpr std::uint32_t kUnopenedRetrySyncs = 5;
inline constexpr std::uint64_t kUnopenedRetrySeconds = 86400;
// How many such items, and how many of their bytes, the account keeps from
// the fixed inbox and, apart from those, from the day mailboxes; beyond
// either bound the oldest go first, and an item larger than the byte bound
// is not kept at all. Anyone holding an invite can fill the fixed inbox, and
// only contacts the day mailboxes, so a stranger's junk never pushes out
// what a contact sent. A real message waits here only for the few items
// sealed before it, so the bounds lie far above what one needs, and far
// below what would slow down the saves of the account file.
inline constexpr std::size_t kMaxKeptUnopened = 256;
inline constexpr std::size_t kMaxKeptUnopenedBytes = std::size_t{1} << 20;
// Counts of unopened items that an older version left on the server: the
// sync takes them over when it keeps the items.
inline constexpr std::size_t kMaxUnopenedTracked = 10000;

// One fetch reads at most this many items; the rest of a longer reply is
// fetched again, by the same sync while its time lasts or else by the next
// (as is what lies behind a reply that the server bounded itself). However
// small the items (a reply of millions of empty
// ones included), this bounds what one exchange holds between the reply and
// their opening, and the list of ids that one acknowledgement sends (about
// 520 KB at most).
inline constexpr std::size_t kMaxItemsPerFetch = 2 * kMaxUnopenedTracked;

// The ids of items whose acknowledgement failed, of every mailbox together:
// at most one fetch's worth, in at most this many bytes of the account file
// (enough for that many ids below 2^63, nine bytes each). Beyond either
// bound the lowest ids go, those of the mailbox just read last.
inline constexpr std::size_t kMaxUnacknowledgedIds = kMaxItemsPerFetch;
inline constexpr std::size_t kMaxUnacknowledgedBytes = std::size_t{192} << 10;

// A first-contact message from a newcomer that opens while every request
// place is taken waits with the account, one place per sender, for as long
// as the signed prekey it names is held; the items that its session sealed,
// its texts, wait with it, the newest kRequestMessageLimit of them (what a
// request keeps), in at most kWaitingSenderBytes, the first contact
// included: an item larger than what the place leaves it is not kept. At
// most this many senders wait; one more pushes the one that has waited
// longest out. First contacts of a version this program does not know yet
// have places of their own, as many again in at most kMaxUncheckedBytes,
// so they never take the place of one that opens.
inline constexpr std::size_t kMaxWaitingFirstContacts = 20;
inline constexpr std::size_t kWaitingSenderBytes = std::size_t{128} << 10;
inline constexpr std::size_t kMaxUncheckedBytes = std::size_t{256} << 10;
inline constexpr std::string_view kRequestsFullText = "too many message requests are waiting";

// Holds every list of the kept items to its bounds, as if each item had just
// joined it in its order; a list over them (an account file written by
// another version) loses what joining would have refused or pushed out.
// True when anything went.
bool bound_kept_items(KeptItems& kept);

// What strangers can store before the person answers them. At most this many
// contacts wait in status Request; a first-contact message from a new account
// beyond them waits for a place (see above). Each request keeps its newest messages,
// each text cut to a length, and few skipped message keys; accepting it lifts the bounds (what it
// holds stays). Together at most about 120 KB per request (its certificate and session, 20 texts of
// 4 KiB, 100 skipped keys) and 2.4 MB in all.
inline constexpr std::size_t kMaxPendingRequests = 20;
inline constexpr std::size_t kRequestMessageLimit = 20;
// A waiting newcomer's place: its first contact and a request's worth of
// items behind it.
inline constexpr std::size_t kWaitingSenderItems = 1 + kRequestMessageLimit;
inline constexpr std::size_t kRequestTextBytes = 4096;
inline constexpr std::size_t kRequestSkippedKeys = 100;

// A received text goes in front of the texts that its sender wrote after it,
// by the sender's clock, whichever mailbox or sync brought them; but never
// in front of one written more than this much later than itself, longer
// than any road delays a text (the catch-up window and the wait of a
// newcomer for a place): such a gap means that the sender's clock was wrong
// for one of the two, and the later arrival stays at the end.
inline constexpr std::uint64_t kLongestDelayMs = std::uint64_t{2} * kCatchUpDays * 86400 * 1000;

// One sync spends about one exchange's time limit on the network, so that
// no command waits behind it for longer: what is left is read by the next
// sync. Fetches stop this share of the limit before its end, which is kept
// for the acknowledgement of what was read (counted from when it starts, at
// the latest then), since what is not acknowledged comes again.
inline constexpr int kSyncAckShareDivisor = 6;

// One sealed item ready for delivery, in delivery order.
struct OutgoingItem {
  MailboxId mailbox_id{};
  EnvelopeBody envelope;
};

class Account {
 public:
  // The time source of every account operation, unix seconds. Tests set it
  // to move the account through days; everyone else keeps the system clock.
  using Clock = std::function<std::uint64_t()>;

  AccountState state;
  std::filesystem::path path;
  AccountKey key;
  MailboxClient client;  // of state.mailbox; never written to the file
  Clock clock = &qv::unix_now;

  // --- Opening, creating and saving (account.cpp) ---

  // A new account at path, already saved. Fails with "an account already
  // exists here" when anything is at path, a dangling link included, also
  // when another create got there first (nothing is written); with the
  // system's text when the path cannot be examined; or with the save's text.
  // The name is trimmed of white space, the URL kept as given.
  // http carries every request of the account; null means the real HTTPS
  // client (tests pass one that trusts their own server).
  static AccountResult<Account> create(std::filesystem::path path, AccountKey key,
                                       std::string_view display_name, std::string_view mailbox_url,
                                       std::shared_ptr<const HttpClient> http = nullptr);
  // The account read from its file; the load's text on failure. Once it is
  // open, stale temporary files of its saves are removed.
  static AccountResult<Account> open(std::filesystem::path path, AccountKey key,
                                     std::shared_ptr<const HttpClient> http = nullptr);
  // Writes the whole state to path with key; the file is replaced only whole.
  // A failure with written set left the new state in the file all the same.
  SaveOutcome save() const;
  // Whether the file holds the state as it is now: the last save or the open
  // saw it as it is (the kept items as the sync follows them, the rest by
  // its state_digest). After a failed save: false.
  bool file_holds_state() const;

  // A client for another mailbox server over the account's HTTP client.
  MailboxClient client_for(std::string_view mailbox_url) const;
  // The account's clock: unix seconds and the unix day number.
  std::uint64_t now() const { return clock(); }
  std::uint64_t today() const { return now() / kSecondsPerDay; }

  // --- Contacts and verification (account_contacts.cpp) ---

  // Looks the invite's bundle up (on the invite's server when it names one)
  // and adds or updates the contact; answers its id. Does not save.
  AccountResult<std::string> add_contact(std::string_view code, std::optional<std::string> name);
  // Adds the contact of a checked bundle, or updates a known one; its id.
  std::string add_session_contact(PrekeyBundle bundle, std::optional<std::string> name,
                                  bool verified);
  // Checks a verify code, marks its contact verified (adding it when
  // unknown) and saves; answers the contact id the code names.
  AccountResult<std::string> scan_verify(std::string_view code);
  // The own verify code text for the current invite (which may publish and save).
  AccountResult<std::string> my_verify_code();
  // The safety number of the own key and the contact's.
  AccountResult<std::string> safety_number(std::string_view id) const;
  // Sets or clears the contact's verified flag; saves.
  AccountResult<void> set_verified(std::string_view id, bool verified);
  // Blocks the contact and drops its ratchet; saves.
  AccountResult<void> block(std::string_view id);
  // Accepts the contact from any status; saves.
  AccountResult<void> accept(std::string_view id);
  // Renames the contact to the trimmed name ("name can't be empty"); saves.
  AccountResult<void> rename(std::string_view id, std::string_view name);
  // Sets the contact's unread count to 0; saves.
  AccountResult<void> mark_read(std::string_view id);
  // Stores the URL as given and rebuilds the client; does not save.
  void set_mailbox(std::string url);
  // The contact with the id, or "unknown contact". Never a null pointer.
  AccountResult<const Contact*> contact(std::string_view id) const;
  AccountResult<Contact*> contact_mut(std::string_view id);

  // --- Invite publication (account_invite.cpp) ---

  // The current invite, made and published when there is none, republished
  // when the signed prekey rotated or the last publication is over 7 days
  // old (then saves).
  AccountResult<Invite> current_invite();
  // Revokes the current invite's directory entry and makes, publishes and
  // saves a new one.
  AccountResult<Invite> new_invite();

  // --- Sending (account_send.cpp) ---

  // Seals and saves the advanced sending state, then delivers, stores and
  // saves one text message; answers it. A first-contact message goes out
  // again ahead of every send until the server confirms it; a first contact
  // is undone only when the server surely never stored its message.
  AccountResult<StoredMessage> send(std::string_view id, std::string_view text);
  // The one or two sealed items that carry content to the contact.
  AccountResult<std::vector<OutgoingItem>> seal_outgoing(std::string_view id,
                                                         const Content& content);

  // --- Sync (account_sync.cpp) ---

  // Lets waiting newcomers in while request places are free, then fetches
  // the account's mailboxes (the day mailboxes, then the fixed inbox) and
  // settles every item that arrived whole: applied, dropped, or kept with
  // the account for later; saves, and only then acknowledges them, so each
  // mailbox moves forward at every sync. Tries the kept items again, records
  // the day and saves, unless the file holds the state already (a sync that
  // found nothing new writes nothing); the events in order. The network time
  // of the whole sync is bounded by one exchange's time limit. A mailbox whose answer is
  // bad, broke off, or came too late for the sync's time is read again by
  // the next sync; a failure before any byte of a reply (no connection, TLS,
  // time limit) ends the sync after that mailbox. A sync fails only when it
  // reached no server at all, or when a save fails (that ends it at once).
  AccountResult<std::vector<SyncEvent>> sync();
  // Opens and applies one envelope body; does not save.
  AccountResult<std::optional<SyncEvent>> process_envelope(const EnvelopeBody& body);
  // Applies one decrypted content record to the contact; never fails.
  std::optional<SyncEvent> receive_content(const std::string& id, ByteView plaintext);

 private:
  // What became of one fetched or kept item.
  enum class ItemFate : std::uint8_t {
    Applied,       // opened (or known already)
    NeverOpens,    // nothing that may come later can open it: drop it
    MayOpenLater,  // keep it, for a bounded time
    Waiting,       // a first contact that opens but cannot be taken yet
    Unchecked,     // a first contact of a version this program cannot check
  };
  struct ItemOutcome {
    ItemFate fate = ItemFate::NeverOpens;
    std::optional<SyncEvent> event;
    std::string why_not;  // unless applied
    // A waiting first contact: the id its contact would have, and its
    // session, opened on a copy of the prekeys, in which the items sealed
    // behind it open.
    std::string sender;
    std::optional<Ratchet> waiting_session;

    static ItemOutcome applied(std::optional<SyncEvent> event = std::nullopt) {
      ItemOutcome outcome;
      outcome.fate = ItemFate::Applied;
      outcome.event = std::move(event);
      return outcome;
    }
    static ItemOutcome unopened(ItemFate fate, std::string why_not) {
      ItemOutcome outcome;
      outcome.fate = fate;
      outcome.why_not = std::move(why_not);
      return outcome;
    }
  };
  enum class MailboxRead : std::uint8_t {
    Done,       // a fetch brought nothing new: the mailbox is read to its end
    More,       // a reply brought items; a server bounds its replies, so more
                // may lie behind them
    Partial,    // not read within the sync's time: the rest comes next
    BadAnswer,  // the server answered, but not as it should, or not to the end
    Broken,     // no byte of an answer: no connection, TLS, time out before it
    SaveFailed,
  };
  // When one sync stops fetching, and how long an acknowledgement may take
  // beyond that.
  struct SyncDeadlines {
    std::chrono::steady_clock::time_point fetch;
    std::chrono::steady_clock::duration ack_share;
  };

  ItemOutcome open_envelope(const EnvelopeBody& body);
  ItemOutcome open_first_contact(const InitMessage& message);
  ItemOutcome open_ratchet_message(const EnvelopeMessage& message);
  // One fetch of a mailbox and the acknowledgement of what it brought.
  // `acknowledged` holds the ids that the sync's last acknowledgement of
  // this mailbox named, in order, and takes those of this one: the server
  // removed them, so they are nothing new when they come again.
  MailboxRead read_mailbox(const ExpandedSigningKey& signer, bool fixed_inbox,
                           const SyncDeadlines& deadlines, std::vector<std::uint64_t>& acknowledged,
                           std::vector<SyncEvent>& events, std::string& error, bool& reached);
  // Whether the item is one the account holds already, kept or applied.
  bool holds_already(const MailboxId& mailbox, std::uint64_t server_id) const;
  // Settles one item taken off the server: applies it, or keeps it with the
  // account, or drops it.
  void settle_item(KeptItem item, bool fixed_inbox, std::vector<SyncEvent>& events);
  // Keeps an item that no session opens yet, unless its time is up.
  void keep_unopened(KeptItem item, bool fixed_inbox);
  // The waiting sender whose session opens the sealed header, if any.
  WaitingSender* waiting_sender_of(const EnvelopeMessage& sealed);
  void keep_waiting(KeptItem item, const std::string& sender, std::optional<Ratchet> session);
  void keep_unchecked(KeptItem item);
  // Lets waiting newcomers in while request places are free.
  void admit_waiting(std::vector<SyncEvent>& events);
  // Drops what waits for a signed prekey that is gone.
  void forget_spent_waiting();
  // Tries the kept unopened items once more; with count, the ones that
  // still do not open count one more sync.
  void retry_kept(std::vector<SyncEvent>& events, bool count);

  Account(AccountState state, std::filesystem::path path, AccountKey key,
          std::shared_ptr<const HttpClient> http);

  std::shared_ptr<const HttpClient> http_;  // shared by every client the account makes
  // The state_digest of what the last save wrote, or of what the open read;
  // none after a save that wrote nothing. Whether the sync has changed the
  // kept items since.
  mutable std::optional<Hash32> saved_digest_;
  mutable bool kept_unsaved_ = false;
  // Whether the kept unopened items may belong to a waiting sender that they
  // were never tried against: one came since the sync last tried them all,
  // or the account was just opened.
  bool waiting_untried_ = true;

  // While a sync runs: whether anything was applied (only then can a kept
  // item open), the sessions of the waiting senders (opened on copies of the
  // prekeys, when first needed), and the items it kept itself, which it
  // does not try twice.
  // (No member initialisers: the account is not complete where it makes one.)
  struct SyncRun {
    bool applied;
    std::optional<std::vector<std::pair<std::string, Ratchet>>> waiting_sessions;
    std::set<std::pair<MailboxId, std::uint64_t>> kept_now;
  };
  std::optional<SyncRun> run_;
};

}  // namespace qv::net
