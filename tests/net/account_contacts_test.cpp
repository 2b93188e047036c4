/*
 * Tests how an Account adds, verifies and edits contacts, and what each operation writes to disk.
 * Typically one account makes an invite or a verify code, a second one takes it through
 * add_contact or scan_verify, and the test reads the outcome from the second account's memory, its
 * saved file and the servers' counters. Adding a contact and changing the mailbox touch memory
 * only, while scanning a code and editing a contact also save. Comparing file_bytes before and
 * after an operation shows whether it saved, and reopen shows what a later start would load. The
 * refusal tests run tables of inputs with the exact error text expected for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fingerprint.hpp"
#include "core/invite.hpp"
#include "net/account.hpp"
#include "tests/net/contacts_fixture.hpp"

namespace qv::net {
namespace {

using test_support::AccountsFixture;

// Adds the step that many tests start from. The contact it creates exists only in Bob's memory
// until some later operation saves.
class AccountContactsTest : public AccountsFixture {
 protected:
  // Bob, who has added Alice from her invite.
  std::string bob_adds_alice(Account& alice, Account& bob) {
    auto added = bob.add_contact(published_invite(alice), std::nullopt);
    // A fatal gtest assertion needs a function returning void, so a failure is recorded here and
    // the caller goes on with an empty id.
    if (!added) ADD_FAILURE() << added.error();
    return added ? *added : std::string();
  }
};

TEST_F(AccountContactsTest, AddContactFromInviteOnOwnServer) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  // Taken before the add, so that the comparison further down can show that the file was not
  // written.
  const std::string before = file_bytes("bob");

  const std::string invite = published_invite(alice);
  const auto added = bob.add_contact(invite, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, id_of(alice));

  const Contact& c = bob.state.contacts.at(*added);
  // With no name given, the contact is named after the first eight characters of its id.
  EXPECT_EQ(c.name, "Contact " + added->substr(0, 8));
  EXPECT_EQ(c.status, ContactStatus::Accepted);
  EXPECT_FALSE(c.verified);
  EXPECT_EQ(c.unread, 0u);
  EXPECT_TRUE(c.messages.empty());
  EXPECT_FALSE(c.ratchet);
  EXPECT_EQ(c.cert.identity, alice.state.identity.cert.identity);
  ASSERT_TRUE(c.bundle);
  EXPECT_TRUE(c.bundle->verify());
  // The first lookup hands out one of the one-time bundles.
  ASSERT_TRUE(c.bundle->one_time);
  // The id handed out must be one for which Alice still holds the prekey; otherwise she could not
  // answer a session started from this bundle.
  EXPECT_TRUE(alice.state.prekeys.one_time_prekey(c.bundle->one_time->id));

  // Adding saves nothing; the next saving operation writes the contact.
  EXPECT_EQ(file_bytes("bob"), before);
  EXPECT_TRUE(reopen("bob").state.contacts.empty());
  // There is nothing unread here; the call serves only as an operation that saves, and it carries
  // the contact to disk with it.
  ASSERT_TRUE(bob.mark_read(*added));
  EXPECT_TRUE(reopen("bob").state.contacts.contains(*added));
}

TEST_F(AccountContactsTest, AddContactTakesLinksAndGivenNames) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  // Called for its effect of publishing; the invite itself is then read from Alice's state so that
  // its link form can be built.
  ASSERT_FALSE(published_invite(alice).empty());
  const Invite invite = alice.state.invite->invite();

  // The link is wrapped in spaces and a newline, as pasted text may be, and still has to parse.
  // The name passed in replaces the default one.
  const auto added = bob.add_contact("  " + invite.link() + "\n", std::string("Alice"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(bob.state.contacts.at(*added).name, "Alice");
}

TEST_F(AccountContactsTest, InviteNamingAnotherServerIsLookedUpThereOnly) {
  // Alice lives on the second server, so her directory entry is there and not on Bob's server.
  Account& alice = make("alice", &other_server_);
  Account& bob = make("bob");
  Invite invite = alice.current_invite().value();
  // Set on this local copy, so that the code made from it names the server to ask.
  invite.mailbox = other_server_.base_url();
  const auto bob_lookups = server_.counters().lookups;

  const auto added = bob.add_contact(invite.text(), std::nullopt);
  ASSERT_TRUE(added) << added.error();
  // Nothing was looked up on this server before, so the total itself can be tested; Bob's server
  // is compared with the count taken above.
  EXPECT_EQ(other_server_.counters().lookups, 1u);
  EXPECT_EQ(server_.counters().lookups, bob_lookups);

  // Nothing of the invite's server stays with the account: its own client
  // and URL are unchanged, later requests go to its own server, and the
  // saved state does not hold the other URL.
  EXPECT_EQ(bob.client.base(), server_.base_url());
  EXPECT_EQ(bob.state.mailbox, server_.base_url());
  const auto other_publications = other_server_.counters().publications;
  ASSERT_TRUE(bob.current_invite());
  EXPECT_EQ(other_server_.counters().publications, other_publications);
  // Searches the encoded state for the bytes of the URL, which covers every field at once;
  // reaching the end means that it occurs nowhere.
  const SecretBytes saved = encode_state(bob.state);
  const std::string other = other_server_.base_url();
  EXPECT_EQ(std::search(saved.begin(), saved.end(), other.begin(), other.end()), saved.end());

  // An entry that only the account's own server holds is not found through
  // an invite that names the other server.
  Account& carol = make("carol");
  // The reverse situation: Carol's entry is on Bob's own server, but her invite names the other
  // one. Falling back to the own server would make this add succeed.
  Invite on_own = carol.current_invite().value();
  on_own.mailbox = other_server_.base_url();
  EXPECT_EQ(bob.add_contact(on_own.text(), std::nullopt).error(), kInviteGoneText);
}

TEST_F(AccountContactsTest, AddContactFailuresAddNothing) {
  Account& alice = make("alice");
  Account& mallory = make("mallory");
  Account& bob = make("bob");
  const Invite good = alice.current_invite().value();

  // Mallory files her own bundle under a directory id made from Alice's
  // prefix and a nonce of her choice.
  Invite forged = good;
  // Flipping one nonce bit leaves Alice's prefix in the invite but gives a different directory id,
  // so Mallory can file there without touching Alice's real entry.
  forged.nonce[0] ^= 1;
  const Hash32 forged_id = forged.directory_key();
  const Bytes bundle =
      build_bundle(mallory.state.prekeys, mallory.state.identity, 1, {}).to_bytes();
  // The write key comes from Mallory's own identity and the server accepts it. The refusal
  // therefore has to come from Bob, who compares the bundle's identity with the prefix in the
  // invite.
  ASSERT_TRUE(mallory.client.publish_directory(
      forged_id, dir_write_key(mallory.state.identity, forged_id).view(), bundle, {}));

  // Changes another nonce byte than the forged invite does, so this id differs from both the real
  // and the forged one and has no entry.
  Invite unpublished = good;
  unpublished.nonce[1] ^= 1;
  Invite unreachable = good;
  unreachable.mailbox = "https://127.0.0.1:1";

  // One refused code. The optional arrange step runs right before the call, so a planned server
  // failure hits that case's lookup.
  struct Case {
    std::string code;
    std::function<void()> arrange;
    std::string error;
  };
  // The first four cases fail while parsing. Replacing the four characters "qv2-" by "QV2-" shows
  // that the prefix is case-sensitive. "aa" is valid base32 for a single byte and so fails on
  // length, while "abc" has three characters, which no whole number of bytes encodes to, and fails
  // in the decoder. The other three parse and fail at the lookup or on its result.
  const Case cases[] = {
      {"QV2-" + good.text().substr(4), {}, "malformed input: invite code prefix"},
      {good.text() + "@", {}, "malformed input: invite mailbox"},
      {"qv2-aa", {}, "malformed input: invite code length"},
      {"qv2-abc", {}, "malformed input: base32"},
      {unpublished.text(), {}, std::string(kInviteGoneText)},
      {forged.text(), {}, CoreError::identity_mismatch().message()},
      {good.text(), [&] { server_.fail_next(500, "try later"); }, "mailbox: 500 try later"},
  };
  for (const Case& c : cases) {
    if (c.arrange) c.arrange();
    const auto added = bob.add_contact(c.code, std::nullopt);
    ASSERT_FALSE(added) << c.code;
    EXPECT_EQ(added.error(), c.error) << c.code;
    EXPECT_TRUE(bob.state.contacts.empty()) << c.code;
  }
  // A server that cannot be reached fails with the transport's own text.
  const auto added = bob.add_contact(unreachable.text(), std::nullopt);
  // Only a non-empty text is required here, because the wording belongs to the transport.
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  EXPECT_TRUE(bob.state.contacts.empty());
}

TEST_F(AccountContactsTest, AddingAKnownContactOnlyRenewsBundleAndStatus) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  const std::string id = bob_adds_alice(alice, bob);
  // This reference is used again after the second add, so the existing entry must be updated in
  // place and not erased and inserted anew.
  Contact& c = bob.state.contacts.at(id);
  ASSERT_TRUE(bob.rename(id, "Ally"));
  ASSERT_TRUE(bob.set_verified(id, true));
  // Blocking first makes the return to Accepted visible; name, verified mark, messages and unread
  // count are given non-default values so that a reset would show.
  ASSERT_TRUE(bob.block(id));
  c.messages.push_back(StoredMessage{{}, true, "hi", 1});
  c.unread = 3;
  const std::uint32_t first_one_time = c.bundle->one_time->id;

  // The name "Other" is passed on purpose: for a known contact the stored name wins.
  const auto again = bob.add_contact(alice.state.invite->invite().text(), std::string("Other"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(c.status, ContactStatus::Accepted);
  EXPECT_EQ(c.name, "Ally");
  EXPECT_TRUE(c.verified);
  EXPECT_EQ(c.unread, 3u);
  EXPECT_EQ(c.messages.size(), 1u);
  ASSERT_TRUE(c.bundle && c.bundle->one_time);
  // A different one-time id proves that the bundle was fetched again and not kept from the first
  // add.
  EXPECT_NE(c.bundle->one_time->id, first_one_time);

  // Unverified stays unverified.
  ASSERT_TRUE(bob.set_verified(id, false));
  // Together with the verified case above, this shows that adding by invite neither sets nor
  // clears the mark.
  ASSERT_TRUE(bob.add_contact(alice.state.invite->invite().text(), std::nullopt));
  EXPECT_FALSE(c.verified);
}

TEST_F(AccountContactsTest, VerifyCodesScannedBothWays) {
  Account& alice = make("alice");
  Account& bob = make("bob");

  // Bob does not know Alice yet: her code brings her in, verified.
  const auto alice_code = alice.my_verify_code();
  ASSERT_TRUE(alice_code) << alice_code.error();
  EXPECT_TRUE(alice_code->starts_with("qv2q-"));
  const auto scanned = bob.scan_verify(*alice_code);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(*scanned, id_of(alice));
  {
    const Contact& c = bob.state.contacts.at(*scanned);
    EXPECT_EQ(c.status, ContactStatus::Accepted);
    EXPECT_TRUE(c.verified);
    EXPECT_EQ(c.name, "Contact " + scanned->substr(0, 8));
    EXPECT_TRUE(c.bundle);
    EXPECT_FALSE(c.ratchet);
  }
  // Unlike add_contact, scan_verify saves by itself, so the reopened account already has the
  // contact.
  EXPECT_TRUE(reopen("bob").state.contacts.at(*scanned).verified);

  // Alice knows Bob as a message request: his code verifies him and leaves
  // the request a request.
  const std::string bob_id = bob_adds_alice(bob, alice);
  // Set by hand because adding from an invite gives Accepted. The scan must raise the verified
  // mark without accepting the request on Alice's behalf.
  alice.state.contacts.at(bob_id).status = ContactStatus::Request;
  const auto bob_code = bob.my_verify_code();
  ASSERT_TRUE(bob_code) << bob_code.error();
  const std::string before = file_bytes("alice");
  const auto back = alice.scan_verify(*bob_code);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bob_id);
  EXPECT_TRUE(alice.state.contacts.at(bob_id).verified);
  EXPECT_EQ(alice.state.contacts.at(bob_id).status, ContactStatus::Request);
  EXPECT_NE(file_bytes("alice"), before);
  EXPECT_TRUE(reopen("alice").state.contacts.at(bob_id).verified);

  // Both sides compute the same safety number.
  EXPECT_EQ(alice.safety_number(bob_id).value(), bob.safety_number(*scanned).value());
}

TEST_F(AccountContactsTest, ScanVerifyFailuresChangeNothing) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  Account& carol = make("carol");
  const std::string alice_id = bob_adds_alice(alice, bob);
  // Adding alone leaves the file without Alice; this saves her, so the snapshots in the loop start
  // from a file that matches memory.
  ASSERT_TRUE(bob.mark_read(alice_id));
  const InviteNonce nonce = alice.state.invite->nonce;
  const std::uint64_t now = alice.now();

  // Another device of Alice's account: her account key, a device of its own.
  Identity other_device = Identity::generate();
  // Puts Alice's account key into a freshly generated identity, so the code names her account but
  // comes from a device key that she never published.
  other_device.cert.identity = alice.state.identity.cert.identity;
  const std::string other_device_code = VerifyCode::create(other_device, nonce, now).text();

  VerifyCode forged = VerifyCode::create(alice.state.identity, nonce, now);
  forged.sig[0] ^= 1;
  // An id made with this nonce has no directory entry, so a scanner who does not know Alice finds
  // no keys for her.
  InviteNonce never_published = nonce;
  never_published[0] ^= 1;

  struct Case {
    Account* scanner;
    std::string code;
    std::string error;
  };
  // Codes are refused on both sides of the clock: one dated 61 before now and one dated 120 after
  // it both count as expired. The prefix case cuts the five characters "qv2q-" and puts the invite
  // prefix in their place. The other-device code appears twice because the error depends on the
  // scanner: Bob already has Alice as a contact, Carol does not.
  const Case cases[] = {
      {&bob, VerifyCode::create(alice.state.identity, nonce, now - 61).text(),
       "malformed input: verify code expired"},
      {&bob, VerifyCode::create(alice.state.identity, nonce, now + 120).text(),
       "malformed input: verify code expired"},
      {&bob, "qv2-" + VerifyCode::create(alice.state.identity, nonce, now).text().substr(5),
       "malformed input: verify code prefix"},
      {&bob, forged.text(), CoreError::bad_signature().message()},
      {&bob, other_device_code, std::string(kOtherDeviceText)},
      {&carol, other_device_code, std::string(kCodeMismatchText)},
      {&carol, VerifyCode::create(alice.state.identity, never_published, now).text(),
       std::string(kNoKeysText)},
  };
  for (const Case& c : cases) {
    // The file is looked up by account name, so the scanner has to be mapped back to the name it
    // was made with.
    const std::string name = c.scanner == &bob ? "bob" : "carol";
    const std::string before = file_bytes(name);
    const std::size_t contacts = c.scanner->state.contacts.size();
    const auto scanned = c.scanner->scan_verify(c.code);
    ASSERT_FALSE(scanned) << c.error;
    EXPECT_EQ(scanned.error(), c.error);
    EXPECT_EQ(c.scanner->state.contacts.size(), contacts) << c.error;
    EXPECT_EQ(file_bytes(name), before) << c.error;
  }
  // The contact count would not reveal a mark set by one of the failed scans, so it is tested
  // separately.
  EXPECT_FALSE(bob.state.contacts.at(alice_id).verified);
}

// A session with itself would take the place of the account's own ratchet
// state: its own invite, in any form, and its own verify code are refused
// before anything is looked up, and nothing changes.
TEST_F(AccountContactsTest, OwnInviteAndVerifyCodeAreRefusedBeforeAnyLookup) {
  Account& alice = make("alice");
  const Invite invite = Invite::parse(published_invite(alice)).value();
  Invite naming_server = invite;
  naming_server.mailbox = other_server_.base_url();
  // Invite and code are made before the counters and the file are read, so that whatever making
  // them costs is not counted against the refusals.
  const std::string code = alice.my_verify_code().value();
  // Both servers are summed because one of the invites names the other server, and a lookup there
  // would count as well.
  const auto lookups = server_.counters().lookups + other_server_.counters().lookups;
  const std::string before = file_bytes("alice");

  struct Case {
    std::string text;
    bool verify_code;
    std::string_view error;
  };
  const Case cases[] = {
      {invite.text(), false, kOwnInviteText},
      {"  " + invite.link() + "\n", false, kOwnInviteText},
      {naming_server.text(), false, kOwnInviteText},
      {code, true, kOwnVerifyCodeText},
  };
  for (const Case& c : cases) {
    const auto added = c.verify_code ? alice.scan_verify(c.text) : alice.add_contact(c.text, {});
    ASSERT_FALSE(added) << c.text;
    EXPECT_EQ(added.error(), c.error) << c.text;
  }
  EXPECT_TRUE(alice.state.contacts.empty());
  EXPECT_EQ(server_.counters().lookups + other_server_.counters().lookups, lookups);
  EXPECT_EQ(file_bytes("alice"), before);
}

// A withdrawn invite's entry holds a tombstone, which reads as no entry at
// all: the person is told to ask for a new invite, not that it is damaged.
TEST_F(AccountContactsTest, WithdrawnInviteReadsAsNoEntry) {
  Account& alice = make("alice");
  const std::string old_invite = published_invite(alice);
  // Copied before new_invite replaces the invite, since the old nonce is needed to build a code
  // for the withdrawn entry.
  const InviteNonce old_nonce = alice.state.invite->nonce;
  ASSERT_TRUE(alice.new_invite());

  Account& bob = make("bob");
  const auto added = bob.add_contact(old_invite, std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kInviteGoneText);

  Account& carol = make("carol");
  // Built by hand because Alice's own code would use her current invite. Carol's clock dates it as
  // fresh, so it fails on the missing entry and not on its age.
  const std::string old_code =
      VerifyCode::create(alice.state.identity, old_nonce, carol.now()).text();
  const auto scanned = carol.scan_verify(old_code);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), kNoKeysText);
  EXPECT_TRUE(bob.state.contacts.empty());
  EXPECT_TRUE(carol.state.contacts.empty());

  // The new invite works.
  EXPECT_TRUE(bob.add_contact(published_invite(alice), std::nullopt));
}

TEST_F(AccountContactsTest, EditsChangeTheContactAndSave) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  const std::string id = bob_adds_alice(alice, bob);
  Contact& c = bob.state.contacts.at(id);
  // An empty ratchet is enough to show that blocking drops it, and the stored message shows that
  // blocking keeps the history.
  c.ratchet.emplace();
  c.messages.push_back(StoredMessage{{}, false, "hello", 2});
  c.unread = 1;

  // One edit and the condition that must hold after it, tested on the contact in memory and again
  // on the reopened one.
  struct Step {
    const char* what;
    std::function<AccountResult<void>()> run;
    std::function<bool(const Contact&)> holds;
  };
  // The steps build on each other, so their order matters. Rename strips the space, the tab and
  // the trailing no-break space but keeps the inner space, giving "Alice B". Accept follows block
  // to show that the status returns while the dropped ratchet does not.
  const Step steps[] = {
      {"rename trims", [&] { return bob.rename(id, " \tAlice B\u00a0"); },
       [](const Contact& k) { return k.name == "Alice B"; }},
      {"mark read", [&] { return bob.mark_read(id); },
       [](const Contact& k) { return k.unread == 0; }},
      {"mark read again", [&] { return bob.mark_read(id); },
       [](const Contact& k) { return k.unread == 0; }},
      {"verify", [&] { return bob.set_verified(id, true); },
       [](const Contact& k) { return k.verified; }},
      {"unverify", [&] { return bob.set_verified(id, false); },
       [](const Contact& k) { return !k.verified; }},
      {"block", [&] { return bob.block(id); },
       [](const Contact& k) {
         return k.status == ContactStatus::Blocked && !k.ratchet && k.bundle &&
                k.messages.size() == 1;
       }},
      {"block again", [&] { return bob.block(id); },
       [](const Contact& k) { return k.status == ContactStatus::Blocked; }},
      {"accept", [&] { return bob.accept(id); },
       [](const Contact& k) { return k.status == ContactStatus::Accepted && !k.ratchet; }},
  };
  for (const Step& s : steps) {
    const std::string before = file_bytes("bob");
    const auto done = s.run();
    ASSERT_TRUE(done) << s.what << ": " << done.error();
    EXPECT_TRUE(s.holds(c)) << s.what;
    // Holds for the repeated steps too: marking read twice changes no field, yet the file must be
    // written again, and saving the same state must give different bytes.
    EXPECT_NE(file_bytes("bob"), before) << s.what << " did not save";
    EXPECT_TRUE(s.holds(reopen("bob").state.contacts.at(id))) << s.what;
  }
}

TEST_F(AccountContactsTest, UnknownIdsAndEmptyNamesAreRefused) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  const std::string id = bob_adds_alice(alice, bob);
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(ch)); });
  // An id without letters would equal its upper-case form and name the real contact, so the cases
  // below would not test an unknown id.
  ASSERT_NE(upper, id);

  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> run;  // the error text
    std::string error;
  };
  // A success becomes an empty string, which matches none of the expected texts, so an operation
  // that wrongly succeeds fails the comparison. The parameter is generic because the operations
  // return different result types.
  auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  const Case cases[] = {
      {"safety number", [&](const std::string& k) { return error_of(bob.safety_number(k)); },
       std::string(kUnknownContactText)},
      {"set verified", [&](const std::string& k) { return error_of(bob.set_verified(k, true)); },
       std::string(kUnknownContactText)},
      {"block", [&](const std::string& k) { return error_of(bob.block(k)); },
       std::string(kUnknownContactText)},
      {"accept", [&](const std::string& k) { return error_of(bob.accept(k)); },
       std::string(kUnknownContactText)},
      {"mark read", [&](const std::string& k) { return error_of(bob.mark_read(k)); },
       std::string(kUnknownContactText)},
      {"rename", [&](const std::string& k) { return error_of(bob.rename(k, "Name")); },
       std::string(kUnknownContactText)},
      {"rename blank", [&](const std::string& k) { return error_of(bob.rename(k, " \t\n")); },
       std::string(kEmptyNameText)},
      {"rename empty", [&](const std::string& k) { return error_of(bob.rename(k, "")); },
       std::string(kEmptyNameText)},
  };
  const std::string before = file_bytes("bob");
  for (const Case& c : cases) {
    // Each operation is tried with the right id in the wrong case, with a name that is no id, and
    // with an empty key.
    for (const std::string& key : {upper, std::string("nobody"), std::string()}) {
      EXPECT_EQ(c.run(key), c.error) << c.what << " " << key;
    }
  }
  // The name is tested before the id: a known id with a blank name fails alike.
  EXPECT_EQ(bob.rename(id, "  ").error(), kEmptyNameText);
  EXPECT_EQ(bob.state.contacts.at(id).name, "Contact " + id.substr(0, 8));
  EXPECT_EQ(file_bytes("bob"), before);
}

TEST_F(AccountContactsTest, ReadingOperationsAndMailboxChangeDoNotSave) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  const std::string id = bob_adds_alice(alice, bob);
  // Writes the contact to the file, so that the snapshot is current and any later difference comes
  // from the operations under test.
  ASSERT_TRUE(bob.mark_read(id));
  const std::string before = file_bytes("bob");

  const auto number = bob.safety_number(id);
  ASSERT_TRUE(number);
  // The expected value is computed directly from the two account keys, not through either account.
  EXPECT_EQ(*number, qv::safety_number(alice.state.identity.cert.identity,
                                       bob.state.identity.cert.identity));
  EXPECT_EQ(bob.contact(id).value()->name, bob.state.contacts.at(id).name);
  ASSERT_TRUE(bob.contact_mut(id));

  bob.set_mailbox("");
  EXPECT_EQ(bob.state.mailbox, "");
  EXPECT_EQ(bob.client.base(), "");
  // The state keeps the address as typed, while the client drops the trailing slash from its base.
  bob.set_mailbox(other_server_.base_url() + "/");
  EXPECT_EQ(bob.state.mailbox, other_server_.base_url() + "/");
  EXPECT_EQ(bob.client.base(), other_server_.base_url());
  EXPECT_EQ(file_bytes("bob"), before);
  // The file still names the first server, so the change would be lost on a restart unless
  // something else saves.
  EXPECT_EQ(reopen("bob").state.mailbox, server_.base_url());

  // The new client is the one that publishes.
  ASSERT_TRUE(bob.new_invite());
  // The entry being on the second server shows that set_mailbox replaced the client that sends
  // requests, not just the stored text.
  EXPECT_TRUE(other_server_.directory_entry(bob.state.invite->invite().directory_key()));
}

TEST_F(AccountContactsTest, FailedSaveKeepsTheChangeInMemory) {
  Account& alice = make("alice");
  Account& bob = make("bob");
  const std::string id = bob_adds_alice(alice, bob);
  // Points the account at a file in a directory that this test does not create, so the saves below
  // fail while the operations themselves can run.
  bob.path = scratch_ / "gone" / "bob";

  const auto renamed = bob.rename(id, "Alice");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("storage error: ")) << renamed.error();
  // The edit is made before the save and is not rolled back, so a caller must not read a storage
  // error as "nothing happened".
  EXPECT_EQ(bob.state.contacts.at(id).name, "Alice");

  const auto blocked = bob.block(id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(bob.state.contacts.at(id).status, ContactStatus::Blocked);

  const auto scanned = bob.scan_verify(alice.my_verify_code().value());
  ASSERT_FALSE(scanned);
  // The prefix shows that the scan itself went through and only the save failed, which is why the
  // contact is verified in memory.
  EXPECT_TRUE(scanned.error().starts_with("storage error: ")) << scanned.error();
  EXPECT_TRUE(bob.state.contacts.at(id).verified);
}

}  // namespace
}  // namespace qv::net
