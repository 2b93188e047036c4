#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/envelope.hpp"
#include "tests/net/account_pair.hpp"

namespace qv::net {
namespace {

using test_support::kDeliverPath;
using test_support::kRefusedText;

class AccountSendTest : public test_support::AccountPairTest {
 protected:
  std::size_t deliveries() { return server_.counters().deliveries; }
};

TEST_F(AccountSendTest, TextOfWhiteSpaceIsRefusedBeforeTheContactIsLookedUp) {
  Party a = make_party("Ann");
  const std::string texts[] = {"", " ", " \t\r\n", "\u00a0\u3000\u2028"};
  for (const std::string& text : texts) {
    const auto sent = a->send("no such contact", text);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), kEmptyMessageText);
  }
  EXPECT_EQ(deliveries(), 0U);
}

TEST_F(AccountSendTest, FirstSendMakesFirstContactToTheFixedInbox) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);

  const auto sent = b->send(ann, "  hello Ann \n\t ");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->text, "  hello Ann");
  EXPECT_TRUE(sent->from_me);

  // The first-contact message, then the text, both in Ann's fixed inbox.
  EXPECT_EQ(deliveries(), 2U);
  EXPECT_EQ(fixed_inbox_items(a), 2U);

  const Contact& contact = b->state.contacts.at(ann);
  EXPECT_TRUE(contact.ratchet.has_value());
  EXPECT_TRUE(contact.profile_sent);
  EXPECT_FALSE(contact.bundle.has_value());
  ASSERT_EQ(contact.messages.size(), 1U);
  EXPECT_EQ(contact.messages.back(), *sent);

  // Saved: the file holds the message and the new session.
  const Account again = reopen(b);
  const Contact& stored = again.state.contacts.at(ann);
  ASSERT_EQ(stored.messages.size(), 1U);
  EXPECT_EQ(stored.messages.back(), *sent);
  EXPECT_TRUE(stored.ratchet.has_value());

  // Until Ann announces her inbox key, the next text goes to her fixed inbox.
  ASSERT_TRUE(b->send(ann, "still there?").has_value());
  EXPECT_EQ(fixed_inbox_items(a), 3U);
}

TEST_F(AccountSendTest, RefusalsSendNothingAndChangeNothing) {
  Party a = make_party("Ann");

  struct Case {
    const char* name;
    void (*prepare)(Contact&);
    bool unknown_id;
    std::string_view error;
  };
  const Case cases[] = {
      {"blocked", [](Contact& c) { c.status = ContactStatus::Blocked; }, false, kBlockedText},
      {"no session, no bundle", [](Contact& c) { c.bundle.reset(); }, false, kWaitingText},
      {"unknown", [](Contact&) {}, true, kUnknownContactText},
  };
  for (const Case& c : cases) {
    Party p = make_party(std::string("Bob ") + c.name);
    const std::string id = introduce(p, a);
    c.prepare(p->state.contacts.at(id));
    const auto sent = p->send(c.unknown_id ? std::string_view("0123") : std::string_view(id), "hi");
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error(), c.error) << c.name;
    const Contact& contact = p->state.contacts.at(id);
    EXPECT_TRUE(contact.messages.empty()) << c.name;
    EXPECT_FALSE(contact.ratchet.has_value()) << c.name;
  }
  EXPECT_EQ(deliveries(), 0U);
}

TEST_F(AccountSendTest, FailedSecondDeliveryStoresAndSavesNothing) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  b.http->refuse(std::string(kDeliverPath), 1);

  const auto sent = b->send(ann, "lost?");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kRefusedText);
  EXPECT_EQ(fixed_inbox_items(a), 1U);  // the first-contact message arrived
  const Contact& contact = b->state.contacts.at(ann);
  EXPECT_TRUE(contact.messages.empty());
  EXPECT_TRUE(contact.ratchet.has_value());
  EXPECT_FALSE(reopen(b).state.contacts.contains(ann));  // added, never saved

  // The next send continues the session that the first contact opened.
  ASSERT_TRUE(b->send(ann, "again").has_value());
  const auto events = a->sync();
  ASSERT_TRUE(events.has_value()) << events.error();
  const Contact& bob = a->state.contacts.at(id_of(b));
  ASSERT_EQ(bob.messages.size(), 1U);
  EXPECT_EQ(bob.messages[0].text, "again");
}

// A first-contact message that never reached the server would leave every
// later message sealed in a session the contact cannot open; the first
// contact is undone instead, and the next send makes it again.
TEST_F(AccountSendTest, UndeliveredFirstContactIsMadeAgainByTheNextSend) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  b.http->refuse(std::string(kDeliverPath), 0);

  const auto sent = b->send(ann, "first try");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kRefusedText);
  EXPECT_EQ(fixed_inbox_items(a), 0U);
  const Contact& contact = b->state.contacts.at(ann);
  EXPECT_TRUE(contact.bundle.has_value());
  EXPECT_FALSE(contact.ratchet.has_value());
  EXPECT_FALSE(contact.profile_sent);

  ASSERT_TRUE(b->send(ann, "second try").has_value());
  const auto events = a->sync();
  ASSERT_TRUE(events.has_value()) << events.error();
  const std::string bob = id_of(b);
  ASSERT_EQ(events->size(), 2U);
  EXPECT_EQ((*events)[0], SyncEvent::request(bob));
  const Contact& seen = a->state.contacts.at(bob);
  ASSERT_EQ(seen.messages.size(), 1U);
  EXPECT_EQ(seen.messages[0].text, "second try");
}

// The display name goes out once per session; when its envelope never
// reached the server, the next send must carry it, or the contact keeps
// showing a default name for as long as the session lasts.
TEST_F(AccountSendTest, UndeliveredDisplayNameGoesOutWithTheNextSend) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  ASSERT_TRUE(b->send(ann, "hello").has_value());
  ASSERT_TRUE(a->sync().has_value());
  const std::string bob = id_of(b);

  a.http->refuse(std::string(kDeliverPath), 0);
  const auto sent = a->send(bob, "lost");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kRefusedText);
  EXPECT_FALSE(a->state.contacts.at(bob).profile_sent);

  ASSERT_TRUE(a->send(bob, "hi").has_value());
  ASSERT_TRUE(b->sync().has_value());
  const Contact& seen = b->state.contacts.at(ann);
  EXPECT_EQ(seen.name, "Ann");
  ASSERT_EQ(seen.messages.size(), 2U);
  EXPECT_EQ(seen.messages[1].text, "hi");
}

TEST_F(AccountSendTest, SessionWinsOverAPendingBundleAndTheOldestMessageGoes) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  ASSERT_TRUE(b->send(ann, "one").has_value());

  // The invite is added again after the conversation started.
  introduce(b, a);
  Contact& contact = b->state.contacts.at(ann);
  ASSERT_TRUE(contact.bundle.has_value());
  const std::uint32_t ns = contact.ratchet->ns;

  contact.messages.assign(kMaxStoredMessages, StoredMessage{});
  contact.messages.front().text = "oldest";
  const auto sent = b->send(ann, "two");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(fixed_inbox_items(a), 3U);  // one ratchet message, no new first contact
  EXPECT_TRUE(contact.bundle.has_value());
  EXPECT_EQ(contact.ratchet->ns, ns + 1);
  ASSERT_EQ(contact.messages.size(), kMaxStoredMessages);
  EXPECT_EQ(contact.messages.back(), *sent);
  EXPECT_NE(contact.messages.front().text, "oldest");
}

}  // namespace
}  // namespace qv::net
