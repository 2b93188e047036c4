// The seeds of the fuzz targets that read account states and account files
// carry every record of the state, the later ones that only bytes after the
// day hold included: pending first contacts, the sync notes with their
// unopened counts, and the items the sync keeps. The round trip of those targets then starts from states
// that have them filled.
//
// The seeds are made here. With QV_WRITE_FUZZ_SEEDS set, this test writes
// them anew into the source tree (after a change of the state's form); every
// run checks that they still open and still carry those records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/envelope.hpp"
#include "net/account_state.hpp"
#include "tests/net/account_fixtures.hpp"

namespace qv::net {
namespace {

const std::filesystem::path kCorpus = QV_FUZZ_CORPUS_DIR;
const std::filesystem::path kStateSeed = kCorpus / "fuzz_account_state" / "pending_and_notes";
const std::filesystem::path kFileSeed = kCorpus / "fuzz_account_file" / "sealed_pending_and_notes";

// A small state with one of each later record: a contact whose first
// contact is pending, a replay tag with its prekey id, the last sync's time,
// unopened counts in two mailboxes, one of them in two groups, and a kept
// item of every kind.
AccountState seed_state() {
  AccountState s = test::new_state();
  const Identity bob = Identity::generate(test::kFixtureNow);
  PrekeyStore bob_store = PrekeyStore::create(7, test::kFixtureNow);
  const auto otk = bob_store.generate_one_time_prekey();
  const PrekeyBundle bundle = build_bundle(bob_store, bob, test::kFixtureNow, otk);
  auto started = pqxdh_initiate(s.identity, bundle, Content::new_text("hello").to_bytes());
  EXPECT_TRUE(started.has_value());
  Contact contact = test::bare_contact(bob, "Bob");
  if (started) {
    contact.pending_first_contact =
        PendingFirstContact{inbox_id(bundle.fixed_inbox_key), std::move(started->message)};
  }
  s.contacts.emplace(contact_id(bob.cert.identity), std::move(contact));

  ReplayTag tag{};
  tag.fill(0x42);
  s.insert_seen_init(tag, s.prekeys.spk_id);
  s.last_sync_day = test::kFixtureNow / kSecondsPerDay;
  s.sync_notes.last_sync_at = test::kFixtureNow;
  MailboxId fixed{};
  fixed.fill(1);
  MailboxId day{};
  day.fill(2);
  constexpr std::uint64_t kFirstId = (std::uint64_t{1} << 53) + 1;
  s.sync_notes.unopened[{fixed, kFirstId}] = UnopenedCount{test::kFixtureNow - 7200, 3};
  s.sync_notes.unopened[{fixed, kFirstId + 4}] = UnopenedCount{test::kFixtureNow - 7200, 3};
  s.sync_notes.unopened[{fixed, kFirstId + 9}] = UnopenedCount{test::kFixtureNow, 1};
  s.sync_notes.unopened[{day, 77}] = UnopenedCount{test::kFixtureNow - 60, 2};
  const auto kept = [&](const MailboxId& mailbox, std::uint64_t id, const Envelope& envelope) {
    Writer w;
    envelope.encode(w);
    return KeptItem{mailbox, id, test::kFixtureNow - 600, 2, w.take_public()};
  };
  const Envelope junk{kEnvelopeSuite, EnvelopeMessage{Bytes(90, 7), Bytes(40, 8)}};
  s.kept.unopened_fixed.push_back(kept(fixed, kFirstId + 20, junk));
  s.kept.unopened_days.push_back(kept(day, 78, junk));
  if (started) {
    const Envelope first{kEnvelopeSuite, started->message};
    s.kept.waiting.push_back(
        WaitingSender{contact_id(s.identity.cert.identity), {kept(fixed, kFirstId + 21, first)}});
    InitMessage newer = started->message;
    newer.version = kInitVersion + 1;
    s.kept.unchecked.push_back(kept(fixed, kFirstId + 22, Envelope{kEnvelopeSuite, newer}));
  }
  s.kept.unacknowledged[fixed] = {kFirstId + 30, kFirstId + 31};
  s.kept.last_day_unfinished = true;
  return s;
}

Bytes read_seed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_seed(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void expect_every_later_record(const CoreResult<AccountState>& state) {
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_EQ(state->contacts.size(), 1U);
  EXPECT_TRUE(state->contacts.begin()->second.pending_first_contact.has_value());
  EXPECT_NE(state->sync_notes.last_sync_at, 0U);
  EXPECT_EQ(state->sync_notes.init_prekeys.size(), 1U);
  EXPECT_EQ(state->sync_notes.unopened.size(), 4U);
  EXPECT_EQ(state->kept.unopened_fixed.size(), 1U);
  EXPECT_EQ(state->kept.unopened_days.size(), 1U);
  EXPECT_EQ(state->kept.waiting.size(), 1U);
  EXPECT_EQ(state->kept.unchecked.size(), 1U);
  EXPECT_EQ(state->kept.unacknowledged.size(), 1U);
  EXPECT_TRUE(state->kept.last_day_unfinished);
  // In the form the kept record's reader checks.
  EXPECT_FALSE(state->kept_damaged);
}

TEST(FuzzSeedsTest, StateAndFileSeedsCarryPendingFirstContactsAndSyncNotes) {
  if (std::getenv("QV_WRITE_FUZZ_SEEDS") != nullptr) {
    const Bytes state = test::state_bytes(seed_state());
    write_seed(kStateSeed, state);
    // The file target seals what follows its first byte (not 0) and the 16
    // bytes of salt as the state's plaintext.
    StoreSalt salt{};
    salt.fill(0x5a);
    Writer file;
    file.u8(1);
    file.raw(salt);
    file.raw(state);
    write_seed(kFileSeed, test::plain(file.take_secret()));
  }

  expect_every_later_record(decode_state(read_seed(kStateSeed)));
  const Bytes file = read_seed(kFileSeed);
  ASSERT_GT(file.size(), 1 + kStoreSaltBytes);
  EXPECT_NE(file.front(), 0);
  expect_every_later_record(decode_state(ByteView(file).subspan(1 + kStoreSaltBytes)));
}

}  // namespace
}  // namespace qv::net
