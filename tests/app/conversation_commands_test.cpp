/*
 * Drives the account commands directly, as plain function calls on real devices that share one
 * test mailbox server. Each test builds its devices, creates accounts where it needs them, then
 * checks both the command's answer and what it left behind: the account file, the server's
 * publication counter or the other device's view. A table of calls covers the refusals that the
 * commands have in common, and a two-device conversation covers their normal course. Messages
 * reach the other side when that side runs sync, so the order of the calls matters.
 */
#include "app/conversation_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/app/app_fixture.hpp"

namespace qv::app {
namespace {

using test::read_bytes;

class ConversationCommandsTest : public test::AppTest {};

// Every command of the open account, called with plausible arguments.
struct Call {
  const char* name;
  // Empty after a success, which compares unequal to the expected text, so a command that wrongly
  // gets through fails the loop.
  std::function<std::optional<std::string>(AppState&)> run;  // the error text, if any
};

// The commands answer with different value types; keeping just the error lets them all share the
// one signature in Call.
template <class R>
std::optional<std::string> error_of(const R& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// The calls outlive this function, so the lambdas that need the id capture it by copy.
std::vector<Call> every_call() {
  const std::string id(64, 'a');
  return {
      {"me", [](AppState& a) { return error_of(me(a)); }},
      {"new_invite", [](AppState& a) { return error_of(new_invite(a)); }},
      {"set_profile", [](AppState& a) { return error_of(set_profile(a, "N", "https://x.test")); }},
      {"contacts", [](AppState& a) { return error_of(contacts(a)); }},
      {"messages", [id](AppState& a) { return error_of(messages(a, id)); }},
      {"add_contact",
       [](AppState& a) { return error_of(add_contact(a, "qv2-aaaa", std::nullopt)); }},
      {"send", [id](AppState& a) { return error_of(send(a, id, "hi")); }},
      {"sync", [](AppState& a) { return error_of(sync(a)); }},
      {"accept", [id](AppState& a) { return error_of(accept(a, id)); }},
      {"block", [id](AppState& a) { return error_of(block(a, id)); }},
      {"rename", [id](AppState& a) { return error_of(rename(a, id, "N")); }},
      {"mark_read", [id](AppState& a) { return error_of(mark_read(a, id)); }},
      {"safety", [id](AppState& a) { return error_of(safety(a, id)); }},
      {"set_verified", [id](AppState& a) { return error_of(set_verified(a, id, true)); }},
      {"scan_verify", [](AppState& a) { return error_of(scan_verify(a, "qv2q-aaaa")); }},
  };
}

TEST_F(ConversationCommandsTest, NothingRunsWithoutAnOpenAccountOrOnAPoisonedLock) {
  Device d = device("a");
  // No account has been created yet, so each call has to stop at the missing account, whatever its
  // arguments.
  for (const Call& call : every_call()) EXPECT_EQ(call.run(*d), kNoAccountText) << call.name;
  create_on(d, "Ann");
  // Taken before the lock is poisoned: equal bytes afterwards show that no call saved, not even
  // set_profile, which writes a new file even for unchanged values.
  const Bytes file = read_bytes(d.account_path());
  // An unchanged count shows that the refused calls published no invite either; safety, for one,
  // publishes before it looks up its contact.
  const auto before = server_.counters().publications;
  poison(d);
  for (const Call& call : every_call()) EXPECT_EQ(call.run(*d), kPoisonedLockText) << call.name;
  EXPECT_EQ(read_bytes(d.account_path()), file);
  EXPECT_EQ(server_.counters().publications, before);
}

TEST_F(ConversationCommandsTest, TwoAccountsMeetAndTalk) {
  Device ann = device("ann");
  Device bob = device("bob");
  create_on(ann, "Ann");
  create_on(bob, "Bob");

  auto ann_me = me(*ann);
  ASSERT_TRUE(ann_me.has_value()) << ann_me.error();
  // A failed invite does not fail me itself but arrives in invite_error, so the view having a
  // value is not enough here.
  ASSERT_TRUE(ann_me->invite.has_value()) << ann_me->invite_error.value_or("");
  EXPECT_EQ(ann_me->invite_error, std::nullopt);
  EXPECT_TRUE(ann_me->invite_qr.value_or("").starts_with("<?xml"));
  EXPECT_EQ(ann_me->name, "Ann");
  EXPECT_EQ(ann_me->mailbox, server_.base_url());
  EXPECT_EQ(ann_me->fingerprint.size(), 64u);

  // Bob pastes the link with stray blanks and leaves the name blank.
  auto ann_id = add_contact(*bob, "  " + *ann_me->invite + "\n", "   ");
  ASSERT_TRUE(ann_id.has_value()) << ann_id.error();
  // The contact's id is the fingerprint of the account behind the invite, the same 64 characters
  // that Ann sees as her own.
  EXPECT_EQ(*ann_id, ann_me->fingerprint);
  auto bob_rows = contacts(*bob).value();
  ASSERT_EQ(bob_rows.size(), 1u);
  // A blank name falls back to "Contact " and the first 8 characters of the id.
  EXPECT_EQ(bob_rows[0].name, "Contact " + ann_id->substr(0, 8));
  EXPECT_TRUE(messages(*bob, *ann_id).value().empty());

  auto sent = send(*bob, *ann_id, "hello Ann \n");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(sent->from_me);
  EXPECT_EQ(sent->text, "hello Ann");
  EXPECT_EQ(sent->id.size(), 32u);

  auto events = sync(*ann);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().kind, net::SyncEvent::Kind::Request);
  // Ann never added Bob; the request event is where she learns his id.
  const std::string bob_id = events->front().contact;
  auto rows = contacts(*ann).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, net::ContactStatus::Request);
  EXPECT_EQ(rows[0].last_text, "hello Ann");
  auto received = messages(*ann, bob_id).value();
  ASSERT_EQ(received.size(), 1u);
  // Both sides keep the message under one id, while from_me depends on whose device is asked.
  EXPECT_EQ(received[0].id, sent->id);
  EXPECT_FALSE(received[0].from_me);

  ASSERT_TRUE(accept(*ann, bob_id).has_value());
  ASSERT_TRUE(rename(*ann, bob_id, "  Bobby ").has_value());
  ASSERT_TRUE(mark_read(*ann, bob_id).has_value());
  ASSERT_TRUE(send(*ann, bob_id, "hi Bob").has_value());
  // The earlier rows are a copy, so they have to be fetched again to show the changes.
  rows = contacts(*ann).value();
  EXPECT_EQ(rows[0].status, net::ContactStatus::Accepted);
  EXPECT_EQ(rows[0].name, "Bobby");
  EXPECT_EQ(rows[0].unread, 0u);

  auto bob_events = sync(*bob);
  ASSERT_TRUE(bob_events.has_value()) << bob_events.error();
  auto at_bob = messages(*bob, *ann_id).value();
  // Bob's own "hello Ann" comes first, then the reply that sync fetched.
  ASSERT_EQ(at_bob.size(), 2u);
  EXPECT_EQ(at_bob[1].text, "hi Bob");
  EXPECT_FALSE(at_bob[1].from_me);

  // The safety view agrees on both sides; verifying is remembered.
  auto ann_safety = safety(*ann, bob_id);
  auto bob_safety = safety(*bob, *ann_id);
  ASSERT_TRUE(ann_safety.has_value()) << ann_safety.error();
  ASSERT_TRUE(bob_safety.has_value()) << bob_safety.error();
  EXPECT_EQ(ann_safety->number, bob_safety->number);
  EXPECT_FALSE(ann_safety->verified);
  EXPECT_TRUE(ann_safety->my_qr.starts_with("<?xml"));
  auto scanned = scan_verify(*bob, " " + ann_safety->my_code + " ");
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  // The scan is given no contact id: it finds the contact from the code and answers whose it was.
  EXPECT_EQ(*scanned, *ann_id);
  EXPECT_TRUE(safety(*bob, *ann_id).value().verified);
  ASSERT_TRUE(set_verified(*bob, *ann_id, false).has_value());
  EXPECT_FALSE(safety(*bob, *ann_id).value().verified);

  // A blocked contact leaves the list; the messages stay reachable.
  ASSERT_TRUE(block(*ann, bob_id).has_value());
  EXPECT_TRUE(contacts(*ann).value().empty());
  EXPECT_EQ(messages(*ann, bob_id).value().size(), 2u);
  EXPECT_EQ(send(*ann, bob_id, "x").error(), net::kBlockedText);
}

TEST_F(ConversationCommandsTest, UnknownContactsAreRefused) {
  Device d = device("a");
  create_on(d, "Ann");
  // As long as a real id, but no contact was ever added under it.
  const std::string unknown(64, '0');
  const auto publications = server_.counters().publications;
  EXPECT_EQ(messages(*d, unknown).error(), net::kUnknownContactText);
  EXPECT_EQ(rename(*d, unknown, "N").error(), net::kUnknownContactText);
  // The own verify code comes first, and with it the invite's publication.
  EXPECT_EQ(safety(*d, unknown).error(), net::kUnknownContactText);
  EXPECT_GT(server_.counters().publications, publications);
  // The invite stays in the account although the command as a whole answered with an error.
  EXPECT_TRUE(d.app->lock_account().value()->state.invite.has_value());
}

TEST_F(ConversationCommandsTest, MeWithTheServerDownStillAnswersTheProfile) {
  Device d = device("a");
  create_on(d, "Ann");
  server_.stop();
  auto view = me(*d);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->invite, std::nullopt);
  EXPECT_EQ(view->invite_qr, std::nullopt);
  EXPECT_TRUE(view->invite_error.has_value());
  EXPECT_EQ(view->name, "Ann");
  EXPECT_EQ(view->fingerprint.size(), 64u);
  // TearDown stops the server once more, so it is left running as in the other tests.
  server_.start();
}

TEST_F(ConversationCommandsTest, SetProfileTrimsAndAlwaysSaves) {
  Device d = device("a");
  create_on(d, "Ann");
  // The name is trimmed before the check, so blanks alone count as empty.
  EXPECT_EQ(set_profile(*d, " \t", server_.base_url()).error(), net::kEmptyNameText);

  const Bytes before = read_bytes(d.account_path());
  ASSERT_TRUE(set_profile(*d, "Ann", server_.base_url()).has_value());
  EXPECT_NE(read_bytes(d.account_path()), before);  // saved again, under a fresh nonce

  // Unlike the name, a blank mailbox is accepted and stored as an empty string.
  ASSERT_TRUE(set_profile(*d, "  Ann B ", "   ").has_value());
  AppState reopened(d.account_path());
  // A new AppState holds no account until status opens the file with the stored key; without this
  // call lock_account would answer an error. Reading through it proves that the values reached the
  // disk.
  ASSERT_EQ(status(reopened, d.platform).state, kStateReady);
  auto guard = reopened.lock_account();
  EXPECT_EQ((*guard)->state.name, "Ann B");
  EXPECT_EQ((*guard)->state.mailbox, "");
}

}  // namespace
}  // namespace qv::app
