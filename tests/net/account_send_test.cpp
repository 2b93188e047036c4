#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/envelope.hpp"
#include "tests/net/account_pair.hpp"
#include "tests/net/file_faults.hpp"

namespace qv::net {
namespace {

using test_support::kDeliverPath;
using test_support::kRefusedText;
using test_support::kRejectedStatus;
using test_support::kRejectedText;

// Forwards every request to the real client, except that deliveries go
// through `on_delivery`, which decides what the account is told.
class DeliveryTap final : public HttpClient {
 public:
  using Hook = std::function<HttpResult(const HttpRequest&, const HttpClient& inner)>;

  explicit DeliveryTap(std::shared_ptr<const HttpClient> inner) : inner_(std::move(inner)) {}

  HttpResult send(const HttpRequest& request) const override {
    if (on_delivery && request.url.find(kDeliverPath) != std::string::npos) {
      return on_delivery(request, *inner_);
    }
    return inner_->send(request);
  }

  Hook on_delivery;

 private:
  std::shared_ptr<const HttpClient> inner_;
};

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> texts_of(const Contact& contact) {
  std::vector<std::string> texts;
  for (const StoredMessage& m : contact.messages) texts.push_back(m.text);
  return texts;
}

class AccountSendTest : public test_support::AccountPairTest {
 protected:
  std::size_t deliveries() { return server_.counters().deliveries; }

  // The party's account from its file, over a tap on the real client.
  Account tapped(const Party& party, const std::shared_ptr<DeliveryTap>& tap) {
    return reopen(party, tap);
  }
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

TEST_F(AccountSendTest, FailedSecondDeliveryStoresNoTextButKeepsTheSession) {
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
  // The session went into the file before its first item left; the text
  // that never arrived did not.
  const Account again = reopen(b);
  EXPECT_TRUE(again.state.contacts.at(ann).ratchet.has_value());
  EXPECT_TRUE(again.state.contacts.at(ann).messages.empty());

  // The next send continues the session that the first contact opened.
  ASSERT_TRUE(b->send(ann, "again").has_value());
  const auto events = a->sync();
  ASSERT_TRUE(events.has_value()) << events.error();
  const Contact& bob = a->state.contacts.at(id_of(b));
  ASSERT_EQ(bob.messages.size(), 1U);
  EXPECT_EQ(bob.messages[0].text, "again");
}

// A first-contact message that the server refused would leave every later
// message sealed in a session the contact cannot open; the first contact is
// undone instead, and the next send makes it again.
TEST_F(AccountSendTest, RefusedFirstContactIsMadeAgainByTheNextSend) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  b.http->refuse(std::string(kDeliverPath), 0, kRejectedStatus);

  const auto sent = b->send(ann, "first try");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kRejectedText);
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

// A text that reached the server while the file still held the old sending
// state (the program ended before its save) must not have its message key
// used again by the next run: the server would hold two texts under one key
// and nonce, and the contact could not open the second.
TEST_F(AccountSendTest, ATextOnTheServerButNotInTheFileDoesNotLendItsKeyToTheNext) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  ASSERT_TRUE(b->send(ann, "hello").has_value());
  ASSERT_TRUE(a->sync().has_value());

  auto tap = std::make_shared<DeliveryTap>(real_http_);
  Bytes file_at_delivery;
  tap->on_delivery = [&](const HttpRequest& request, const HttpClient& inner) {
    HttpResult reply = inner.send(request);
    if (file_at_delivery.empty()) file_at_delivery = read_all(b.path);
    return reply;
  };
  Account before_the_end = tapped(b, tap);
  ASSERT_TRUE(before_the_end.send(ann, "second").has_value());

  // The program ends right after the delivery, before any later save.
  write_all(b.path, file_at_delivery);
  Account next_run = reopen(b);
  ASSERT_TRUE(next_run.send(ann, "third").has_value());

  ASSERT_TRUE(a->sync().has_value());
  EXPECT_EQ(texts_of(a->state.contacts.at(id_of(b))),
            (std::vector<std::string>{"hello", "second", "third"}));
}

TEST_F(AccountSendTest, ASaveThatFailsBeforeDeliverySendsNothingAndUndoesTheFirstContact) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  AccountResult<StoredMessage> sent;
  {
    const test::FileSizeLimit limit(64);
    sent = b->send(ann, "not yet");
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("storage error: ")) << sent.error();
  EXPECT_EQ(deliveries(), 0U);
  const Contact& contact = b->state.contacts.at(ann);
  EXPECT_TRUE(contact.bundle.has_value());
  EXPECT_FALSE(contact.ratchet.has_value());
  EXPECT_FALSE(contact.profile_sent);

  ASSERT_TRUE(b->send(ann, "now").has_value());
  ASSERT_TRUE(a->sync().has_value());
  EXPECT_EQ(texts_of(a->state.contacts.at(id_of(b))), std::vector<std::string>{"now"});
}

// The first save's folder flush fails after the rename: the file holds the
// new session all the same, so it is not undone and the items go out.
TEST_F(AccountSendTest, ASaveThatFailsOnlyAfterTheRenameCountsAsSaved) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  AccountResult<StoredMessage> sent;
  {
    const test::FolderFlushFault fault(1);
    sent = b->send(ann, "hello");
  }
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(deliveries(), 2U);
  // The file and memory agree: Bob from his file carries on the session.
  Account again = reopen(b);
  ASSERT_TRUE(again.send(ann, "again").has_value());
  ASSERT_TRUE(a->sync().has_value());
  EXPECT_EQ(texts_of(a->state.contacts.at(id_of(b))), (std::vector<std::string>{"hello", "again"}));
}

// Both saves of a send fail only after their rename: the text is delivered
// and in the file, so the send says so instead of reporting a failure that
// would have the user send it again.
TEST_F(AccountSendTest, AFinalSaveThatFailsOnlyAfterTheRenameStillAnswersTheMessage) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  AccountResult<StoredMessage> sent;
  {
    const test::FolderFlushFault fault(2);
    sent = b->send(ann, "hello");
  }
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const Account again = reopen(b);
  EXPECT_EQ(texts_of(again.state.contacts.at(ann)), std::vector<std::string>{"hello"});
}

// A first contact is undone only when the server cannot have stored it. One
// that may be there counts as delivered: undone, it would leave the contact
// a session in which nothing after it ever opens.
TEST_F(AccountSendTest, AFailedFirstContactIsUndoneOnlyWhenItCannotBeOnTheServer) {
  struct Case {
    const char* name;
    DeliveryTap::Hook answer;
    bool undone;
  };
  const Case cases[] = {
      {"refused by the server",
       [](const HttpRequest&, const HttpClient&) -> HttpResult {
         return HttpReply{kRejectedStatus, {}};
       },
       true},
      // From a proxy in front of the server, say: the server may have it.
      {"server error",
       [](const HttpRequest&, const HttpClient&) -> HttpResult {
         return HttpReply{503, {}};
       },
       false},
      {"failed before sending",
       [](const HttpRequest&, const HttpClient&) -> HttpResult {
         return std::unexpected(HttpFailure::before_sending("Couldn't connect to server"));
       },
       true},
      {"reply lost after the server stored it",
       [](const HttpRequest& request, const HttpClient& inner) -> HttpResult {
         EXPECT_TRUE(inner.send(request).has_value());
         return std::unexpected(HttpFailure("Timeout was reached"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party a = make_party(std::string("Ann ") + c.name);
    Party b = make_party(std::string("Bob ") + c.name);
    const std::string ann = introduce(b, a);
    ASSERT_TRUE(b->save().has_value());

    auto tap = std::make_shared<DeliveryTap>(real_http_);
    tap->on_delivery = c.answer;
    Account sender = tapped(b, tap);
    ASSERT_FALSE(sender.send(ann, "first").has_value());
    const Account from_file = reopen(b);
    for (const Account* view : {static_cast<const Account*>(&sender), &from_file}) {
      const Contact& contact = view->state.contacts.at(ann);
      EXPECT_EQ(contact.bundle.has_value(), c.undone);
      EXPECT_EQ(contact.ratchet.has_value(), !c.undone);
      EXPECT_EQ(contact.profile_sent, !c.undone);
      EXPECT_EQ(contact.pending_first_contact.has_value(), !c.undone);
    }

    tap->on_delivery = nullptr;
    ASSERT_TRUE(sender.send(ann, "second").has_value());
    EXPECT_FALSE(sender.state.contacts.at(ann).pending_first_contact.has_value());
    ASSERT_TRUE(a->sync().has_value());
    EXPECT_EQ(texts_of(a->state.contacts.at(id_of(b))), std::vector<std::string>{"second"});
  }
}

// The server stored Bob's first-contact message, but Bob hears an error: a
// proxy's 5xx, or the refusal of a copy that the HTTP client sent again after
// the kept connection died. Ann opens the first contact all the same, so
// Bob's session must stay and his next send must carry on in it; both then
// write back and forth and everything arrives, with Ann's repeat of the
// first-contact message acknowledged and ignored.
TEST_F(AccountSendTest, AnErrorAfterAStoredFirstContactLeavesOneConversation) {
  struct Case {
    const char* name;
    void (*arm)(qv::test::MailboxTestServer&);
    std::string error;
  };
  const Case cases[] = {
      {"bad gateway",
       [](qv::test::MailboxTestServer& s) { s.fail_after_next(std::string(kDeliverPath), 502); },
       "mailbox: 502 lost after the fact"},
      {"unavailable",
       [](qv::test::MailboxTestServer& s) { s.fail_after_next(std::string(kDeliverPath), 503); },
       "mailbox: 503 lost after the fact"},
      {"gateway time-out",
       [](qv::test::MailboxTestServer& s) { s.fail_after_next(std::string(kDeliverPath), 504); },
       "mailbox: 504 lost after the fact"},
      {"copy sent again and refused",
       [](qv::test::MailboxTestServer& s) {
         s.drop_after_next(std::string(kDeliverPath), kRejectedStatus);
       },
       "mailbox: 403 sent twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party a = make_party(std::string("Ann ") + c.name);
    Party b = make_party(std::string("Bob ") + c.name);
    const std::string ann = introduce(b, a);
    const std::string bob = id_of(b);

    c.arm(server_);
    const auto failed = b->send(ann, "lost in the error");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(fixed_inbox_items(a), 1U);  // the first-contact message, stored
    EXPECT_TRUE(b->state.contacts.at(ann).ratchet.has_value());
    EXPECT_FALSE(b->state.contacts.at(ann).bundle.has_value());

    // Bob's retry, and a restart from his file on the way.
    b.account.emplace(reopen(b));
    send(b, ann, "one");
    sync(a);
    ASSERT_TRUE(a->state.contacts.contains(bob));
    ASSERT_TRUE(a->accept(bob).has_value());
    EXPECT_EQ(fixed_inbox_items(a), 0U);  // the repeat too is acknowledged
    send(a, bob, "two");
    sync(b);
    send(b, ann, "three");
    sync(a);
    send(a, bob, "four");
    sync(b);
    send(b, ann, "five");
    sync(a);

    EXPECT_EQ(texts_of(a->state.contacts.at(bob)),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_EQ(texts_of(b->state.contacts.at(ann)),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_FALSE(b->state.contacts.at(ann).pending_first_contact.has_value());
  }
}

}  // namespace
}  // namespace qv::net
