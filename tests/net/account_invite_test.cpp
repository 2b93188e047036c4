#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/invite.hpp"
#include "net/account.hpp"
#include "net/base64.hpp"
#include "net/invite_publication.hpp"
#include "tests/net/contacts_fixture.hpp"
#include "tests/net/file_faults.hpp"

namespace qv::net {
namespace {

using test_support::AccountsFixture;
using Entry = qv::test::MailboxTestServer::DirectoryEntry;

constexpr std::uint64_t kDay = kSecondsPerDay;

TEST(InvitePublicationRuleTest, RenewsOnlyStrictlyOlderPublications) {
  struct Case {
    std::uint64_t published_at;
    std::uint64_t now;
    bool due;
  };
  const std::uint64_t t = 1'800'000'000;
  const Case cases[] = {
      {t, t, false},
      {t, t + kRepublicationAgeSeconds, false},
      {t, t + kRepublicationAgeSeconds + 1, true},
      {t, t - 1, false},  // clock set back: age 0
      {t, 0, false},
      {0, t, true},  // never published
      {0, kRepublicationAgeSeconds, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(republication_due(c.published_at, c.now), c.due) << c.published_at << " " << c.now;
  }
}

class AccountInviteTest : public AccountsFixture {
 protected:
  // Runs the account on a clock the test moves.
  Account& make_at(const std::string& name, std::uint64_t start) {
    now_ = start;
    Account& account = make(name);
    account.clock = [this] { return now_; };
    return account;
  }

  Entry entry_of(const Invite& invite) {
    auto entry = server_.directory_entry(invite.directory_key());
    if (!entry) ADD_FAILURE() << "no directory entry";
    return entry ? std::move(*entry) : Entry{};
  }

  // Decodes and verifies a publication: 20 one-time bundles with different
  // one-time prekeys that the store holds, and one fallback without, all of
  // the account and its current signed prekey, all dated spk_created.
  void expect_publication(const Account& account, const Entry& entry) {
    const PrekeyStore& store = account.state.prekeys;
    ASSERT_EQ(entry.one_time.size(), kOneTimeBundlesPerPublication);
    ASSERT_TRUE(entry.fallback);
    std::vector<Bytes> all = entry.one_time;
    all.push_back(*entry.fallback);
    std::set<std::uint32_t> ids;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto bundle = PrekeyBundle::from_bytes(all[i]);
      ASSERT_TRUE(bundle) << i;
      EXPECT_TRUE(bundle->verify()) << i;
      EXPECT_EQ(bundle->cert.identity, account.state.identity.cert.identity);
      EXPECT_EQ(bundle->spk_id, store.spk_id);
      EXPECT_EQ(bundle->ts, store.spk_created);
      EXPECT_EQ(bundle->one_time.has_value(), i < kOneTimeBundlesPerPublication) << i;
      if (bundle->one_time) {
        ids.insert(bundle->one_time->id);
        const OneTimePrekey* held = store.one_time_prekey(bundle->one_time->id);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->public_part(), *bundle->one_time);
      }
    }
    EXPECT_EQ(ids.size(), kOneTimeBundlesPerPublication);
    const Hash32 id = account.state.invite->invite().directory_key();
    const Key32 write = dir_write_key(account.state.identity, id);
    EXPECT_EQ(entry.write_key, Bytes(write.view().begin(), write.view().end()));
  }

  std::uint64_t now_ = 0;
};

TEST_F(AccountInviteTest, FirstRequestMakesPublishesAndSaves) {
  Account& alice = make_at("alice", 1'800'000'000);
  const std::string before = file_bytes("alice");

  const auto invite = alice.current_invite();
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_FALSE(invite->mailbox);
  const Fingerprint fp = fingerprint(alice.state.identity.cert.identity);
  EXPECT_TRUE(
      std::equal(invite->fingerprint_prefix.begin(), invite->fingerprint_prefix.end(), fp.begin()));
  ASSERT_TRUE(alice.state.invite);
  EXPECT_EQ(alice.state.invite->nonce, invite->nonce);
  EXPECT_EQ(alice.state.invite->published_at, now_);
  EXPECT_EQ(alice.state.prekeys.one_time.size(), kOneTimeBundlesPerPublication);
  expect_publication(alice, entry_of(*invite));

  EXPECT_NE(file_bytes("alice"), before);
  EXPECT_EQ(reopen("alice").state.invite, alice.state.invite);
}

TEST_F(AccountInviteTest, RepublishesOnlyAfterSevenDays) {
  const std::uint64_t t = 1'800'000'000;
  Account& alice = make_at("alice", t);
  const Invite first = alice.current_invite().value();

  struct Step {
    std::uint64_t at;
    bool publishes;
  };
  const Step steps[] = {
      {t + 60, false},
      {t - 3600, false},  // a clock set back
      {t + kRepublicationAgeSeconds, false},
      {t + kRepublicationAgeSeconds + 1, true},
      {t + kRepublicationAgeSeconds + 2, false},
  };
  for (const Step& s : steps) {
    now_ = s.at;
    const auto publications = server_.counters().publications;
    const std::size_t held = alice.state.prekeys.one_time.size();
    const std::string before = file_bytes("alice");

    const auto invite = alice.current_invite();
    ASSERT_TRUE(invite) << invite.error();
    EXPECT_EQ(invite->text(), first.text()) << s.at;
    EXPECT_EQ(server_.counters().publications - publications, s.publishes ? 1u : 0u) << s.at;
    EXPECT_EQ(alice.state.prekeys.one_time.size() - held,
              s.publishes ? kOneTimeBundlesPerPublication : 0u)
        << s.at;
    EXPECT_EQ(file_bytes("alice") != before, s.publishes) << s.at;
    if (s.publishes) {
      EXPECT_EQ(alice.state.invite->published_at, s.at);
      expect_publication(alice, entry_of(first));
    }
  }
}

TEST_F(AccountInviteTest, RotationRepublishesAtOnce) {
  const std::uint64_t t = 1'800'000'000;
  Account& alice = make_at("alice", t);
  alice.state.prekeys.spk_created = t;
  ASSERT_TRUE(alice.current_invite());
  const std::uint32_t old_spk = alice.state.prekeys.spk_id;

  now_ = t + 14 * kDay;
  alice.state.invite->published_at = now_ - 60;
  const auto invite = alice.current_invite();
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(alice.state.prekeys.spk_id, old_spk + 1);
  EXPECT_EQ(alice.state.prekeys.spk_created, now_);
  EXPECT_EQ(alice.state.invite->published_at, now_);
  expect_publication(alice, entry_of(*invite));
}

TEST_F(AccountInviteTest, FailedPublicationKeepsItsKeysSavedAndRetries) {
  const std::uint64_t t = 1'800'000'000;
  Account& alice = make_at("alice", t);
  alice.state.prekeys.spk_created = t;

  server_.fail_next(503, "down");
  const auto failed = alice.current_invite();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "mailbox: 503 down");
  ASSERT_TRUE(alice.state.invite);
  EXPECT_EQ(alice.state.invite->published_at, 0u);
  EXPECT_EQ(alice.state.prekeys.one_time.size(), kOneTimeBundlesPerPublication);
  // The keys were saved before the publication was tried (it may have been
  // stored all the same); the file does not call them published.
  const Account from_file = reopen("alice");
  EXPECT_EQ(from_file.state.invite, alice.state.invite);
  EXPECT_EQ(from_file.state.prekeys.one_time.size(), kOneTimeBundlesPerPublication);
  const std::string before = file_bytes("alice");

  // Never published: the next request publishes the same invite and saves.
  const PublishedInvite kept = *alice.state.invite;
  const auto retried = alice.current_invite();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->nonce, kept.nonce);
  EXPECT_EQ(alice.state.invite->published_at, t);
  EXPECT_NE(file_bytes("alice"), before);

  // A publication that was due only to a rotation is not repeated after it
  // failed: the age rule decides from then on.
  now_ = t + 14 * kDay;
  alice.state.invite->published_at = now_ - 60;
  server_.fail_next(503, "down");
  ASSERT_FALSE(alice.current_invite());
  const auto publications = server_.counters().publications;
  ASSERT_TRUE(alice.current_invite());
  EXPECT_EQ(server_.counters().publications, publications);
}

TEST_F(AccountInviteTest, NewInviteRevokesTheOldEntry) {
  Account& alice = make_at("alice", 1'800'000'000);

  // Nothing to revoke the first time.
  const auto made = alice.new_invite();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(server_.counters().publications, 1u);

  const Invite old = *made;
  const auto replaced = alice.new_invite();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->fingerprint_prefix, old.fingerprint_prefix);
  EXPECT_NE(replaced->nonce, old.nonce);
  EXPECT_EQ(reopen("alice").state.invite->nonce, replaced->nonce);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string old_path = "/v1/dir/" + hex_lower(old.directory_key());
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, old_path);
  EXPECT_NE(requests[1].body.find("\"fallback\":null,\"one_time\":[\"cmV2b2tlZA==\"]}"),
            std::string::npos)
      << requests[1].body;
  EXPECT_EQ(requests[2].path, "/v1/dir/" + hex_lower(replaced->directory_key()));

  const Entry tombstone = entry_of(old);
  EXPECT_FALSE(tombstone.fallback);
  ASSERT_EQ(tombstone.one_time.size(), 1u);
  EXPECT_EQ(tombstone.one_time[0], Bytes(kRevokedEntry.begin(), kRevokedEntry.end()));
  expect_publication(alice, entry_of(*replaced));

  // Whoever holds the old invite no longer finds a bundle under it.
  Account& bob = make("bob");
  EXPECT_FALSE(bob.add_contact(old.text(), std::nullopt));
  EXPECT_TRUE(bob.state.contacts.empty());
}

TEST_F(AccountInviteTest, NewInviteSurvivesAFailedRevocation) {
  Account& alice = make_at("alice", 1'800'000'000);
  const Invite old = alice.current_invite().value();

  server_.fail_next(500, "no");
  const auto replaced = alice.new_invite();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->nonce, old.nonce);
  EXPECT_EQ(entry_of(old).one_time.size(), kOneTimeBundlesPerPublication);
  expect_publication(alice, entry_of(*replaced));
}

// The old invite is withdrawn either way; the file takes the new one, not
// yet published, so that the next request publishes it.
TEST_F(AccountInviteTest, NewInviteWhosePublicationFailsIsSavedUnpublished) {
  Account& alice = make_at("alice", 1'800'000'000);
  const Invite old = alice.current_invite().value();
  alice.set_mailbox("https://127.0.0.1:1");

  const auto replaced = alice.new_invite();
  ASSERT_FALSE(replaced);
  ASSERT_TRUE(alice.state.invite);
  EXPECT_NE(alice.state.invite->nonce, old.nonce);
  EXPECT_EQ(alice.state.invite->published_at, 0u);
  EXPECT_EQ(reopen("alice").state.invite, alice.state.invite);
}

// Bundles naming keys that only memory held would be published for a run
// that may end before the keys reach the file; a contact who then takes one
// writes a first contact that never opens, and is told it was sent. A
// republication is due by age alone, or by a rotation of the signed prekey
// as well: a rotation that stayed in memory only would later be written
// without ever being published.
TEST_F(AccountInviteTest, ARepublicationWhoseSaveFailsPublishesNothing) {
  struct Case {
    std::string name;
    std::uint64_t later;
    bool rotates;
  };
  const Case cases[] = {
      {"by-age", kRepublicationAgeSeconds + 1, false},
      {"by-rotation", kSignedPrekeyLifetimeSeconds, true},
  };
  const std::uint64_t t = 1'800'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alice_name = "alice-" + c.name;
    Account& alice = make_at(alice_name, t);
    alice.state.prekeys.spk_created = t;
    const std::string shared = published_invite(alice);
    const std::vector<Bytes> entry_before = entry_of(alice.state.invite->invite()).one_time;
    const auto publications = server_.counters().publications;
    const std::uint32_t spk_before = alice.state.prekeys.spk_id;

    now_ = t + c.later;
    AccountResult<Invite> failed;
    {
      const test::FileSizeLimit limit(64);
      failed = alice.current_invite();
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("storage error: ")) << failed.error();
    EXPECT_EQ(server_.counters().publications, publications);
    EXPECT_EQ(entry_of(alice.state.invite->invite()).one_time, entry_before);
    // Memory is back where the file is.
    EXPECT_EQ(alice.state.invite->published_at, t);
    EXPECT_EQ(alice.state.prekeys.one_time.size(), kOneTimeBundlesPerPublication);
    EXPECT_EQ(alice.state.prekeys.spk_id, spk_before);
    EXPECT_EQ(alice.state.prekeys.spk_created, t);

    // The program ends; Bob then uses the invite he was given before.
    Account next_run = reopen(alice_name);
    EXPECT_EQ(next_run.state.prekeys.spk_id, spk_before);
    Account& bob = make("bob-" + c.name);
    const auto alice_id = bob.add_contact(shared, std::nullopt);
    ASSERT_TRUE(alice_id) << alice_id.error();
    ASSERT_TRUE(bob.send(*alice_id, "hello").has_value());
    const auto events = next_run.sync();
    ASSERT_TRUE(events) << events.error();
    ASSERT_TRUE(next_run.state.contacts.contains(id_of(bob)));
    const Contact& seen = next_run.state.contacts.at(id_of(bob));
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].text, "hello");

    // With the storage working again, the rotation is made and published.
    ASSERT_TRUE(alice.current_invite().has_value());
    const Entry published = entry_of(alice.state.invite->invite());
    expect_publication(alice, published);
    EXPECT_EQ(alice.state.prekeys.spk_id, c.rotates ? spk_before + 1 : spk_before);
  }
}

TEST_F(AccountInviteTest, PublicationAtTheStoreLimitReplacesTheOldest) {
  Account& alice = make_at("alice", 1'800'000'000);
  PrekeyStore& store = alice.state.prekeys;
  while (store.one_time.size() < kMaxOneTimePrekeys) store.generate_one_time_prekey();
  std::vector<std::uint32_t> before;
  for (const OneTimePrekey& k : store.one_time) before.push_back(k.id);

  const auto invite = alice.current_invite();
  ASSERT_TRUE(invite) << invite.error();
  ASSERT_EQ(store.one_time.size(), kMaxOneTimePrekeys);
  const std::size_t kept = kMaxOneTimePrekeys - kOneTimeBundlesPerPublication;
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(store.one_time[i].id, before[i + kOneTimeBundlesPerPublication]) << i;
  }
  // Every published bundle names a one-time prekey that is still held.
  expect_publication(alice, entry_of(*invite));
}

TEST_F(AccountInviteTest, VerifyCodeCarriesTheCurrentInvite) {
  Account& alice = make_at("alice", 1'800'000'000);
  const auto code = alice.my_verify_code();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(alice.state.invite);
  const auto parsed = VerifyCode::parse(*code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nonce, alice.state.invite->nonce);
  EXPECT_EQ(parsed->ts, now_);
  EXPECT_TRUE(parsed->matches_cert(alice.state.identity.cert));
  EXPECT_EQ(server_.counters().publications, 1u);

  // A second code within the week publishes nothing.
  ASSERT_TRUE(alice.my_verify_code());
  EXPECT_EQ(server_.counters().publications, 1u);

  // A failing publication fails the code.
  alice.state.invite.reset();
  server_.fail_next(500, "busy");
  EXPECT_EQ(alice.my_verify_code().error(), "mailbox: 500 busy");
}

}  // namespace
}  // namespace qv::net
