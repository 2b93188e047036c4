/*
 * Checks the records handed to the page in two stages: how account state becomes view structs, and
 * how those become JSON text. The JSON tests fill views by hand and compare exact text, so member
 * order, nulls and escapes are all fixed. The build tests fill an AccountState or Contact
 * directly, with no server or task runtime, and look at the selection, order and shortening of
 * what comes out.
 */
#include "app/views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/text.hpp"

namespace qv::app {
namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // Steps from one character to the next by its byte length. The loop ends only because that
  // length is at least 1.
  for (std::size_t pos = 0; pos < text.size(); pos += code_point_at(text, pos).length) ++count;
  return count;
}

TEST(ViewJsonTest, RecordsAreCompactInDeclaredOrderWithNulls) {
  struct Case {
    Json value;
    std::string json;
  };
  // An absent optional is written as null and not left out, while an empty mailbox stays "". The
  // unread and last_ts extremes are the largest 32-bit and 64-bit unsigned values, which must
  // appear digit for digit; a detour through double would round the second. The message id sets
  // two bytes, and the rest show as zeros up to 32 hex digits.
  const std::vector<Case> cases = {
      {to_json(StatusView{"none", std::nullopt}), R"({"state":"none","error":null})"},
      {to_json(StatusView{"locked", "bad stored key"}),
       R"({"state":"locked","error":"bad stored key"})"},
      {to_json(MeView{"Ann", "0011 2233 4455 6677", "ab", std::nullopt, std::nullopt,
                      "could not fetch", "https://m.example"}),
       R"({"name":"Ann","short_id":"0011 2233 4455 6677","fingerprint":"ab","invite":null,)"
       R"("invite_qr":null,"invite_error":"could not fetch","mailbox":"https://m.example"})"},
      {to_json(MeView{"Ann", "s", "f", "https://x/#qv2-a", "<svg/>", std::nullopt, ""}),
       R"({"name":"Ann","short_id":"s","fingerprint":"f","invite":"https://x/#qv2-a",)"
       R"("invite_qr":"<svg/>","invite_error":null,"mailbox":""})"},
      {to_json(SafetyView{"12345 67890", true, "qv2q-abc", "<svg/>"}),
       R"({"number":"12345 67890","verified":true,"my_code":"qv2q-abc","my_qr":"<svg/>"})"},
      {to_json(ContactView{"c0", "Bo", "s", net::ContactStatus::Request, false, true, 4294967295u,
                           std::nullopt, 0}),
       R"({"id":"c0","name":"Bo","short_id":"s","status":"Request","verified":false,)"
       R"("pq_confirmed":true,"unread":4294967295,"last_text":null,"last_ts":0})"},
      {to_json(ContactView{"c1", "Cy", "s", net::ContactStatus::Accepted, true, false, 0, "hi",
                           18446744073709551615u}),
       R"({"id":"c1","name":"Cy","short_id":"s","status":"Accepted","verified":true,)"
       R"("pq_confirmed":false,"unread":0,"last_text":"hi","last_ts":18446744073709551615})"},
      {to_json(MessageView{"000102", false, "", 1750000000123}),
       R"({"id":"000102","from_me":false,"text":"","ts":1750000000123})"},
      {to_json(std::vector<MessageView>{}), "[]"},
      {to_json(
           std::vector<net::SyncEvent>{net::SyncEvent::request("aa"),
                                       net::SyncEvent::message("bb", net::MessageId{0x0f, 0xa0})}),
       R"([{"Request":{"contact":"aa"}},)"
       R"({"Message":{"contact":"bb","message_id":"0fa00000000000000000000000000000"}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.json);
}

TEST(ViewJsonTest, TextIsEscapedOnlyWhereJsonMust) {
  // Mixes characters that JSON must escape with two that it need not, the slash and the two-byte
  // é.
  const std::string name = "a\"b\\c\nd\x01/\xC3\xA9\te\b\f\r\x1F";
  EXPECT_EQ(write_json(to_json(MessageView{"", true, name, 0})),
            "{\"id\":\"\",\"from_me\":true,\"text\":"
            R"("a\"b\\c\nd\u0001/)"
            "\xC3\xA9"
            R"(\te\b\f\r\u001f","ts":0})");
  // What the page parses back is the text as it was.
  EXPECT_EQ(Json::parse(write_json(Json(name))).get<std::string>(), name);
}

TEST(ViewBuildTest, LastTextKeepsEightyCharactersWhateverTheirBytes) {
  std::string hundred;
  // Each round adds four characters in 10 bytes. Eighty characters are thus 20 rounds or 200
  // bytes, a cut that a limit counted in bytes would miss.
  for (int i = 0; i < 25; ++i) hundred += "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC";  // a é 😀 €
  // Checks the counting helper against a known length before the results below lean on it.
  ASSERT_EQ(code_points(hundred), 100u);
  // The result is a view into hundred, so that string must stay alive while cut is used.
  const std::string_view cut = first_chars(hundred, kLastTextChars);
  EXPECT_EQ(code_points(cut), kLastTextChars);
  EXPECT_EQ(cut.size(), 20u * 10u);
  EXPECT_TRUE(hundred.starts_with(cut));

  // Exactly at the limit: nothing may be lost.
  const std::string eighty(80, 'x');
  EXPECT_EQ(first_chars(eighty, kLastTextChars), eighty);
  EXPECT_EQ(first_chars("", kLastTextChars), "");
}

net::StoredMessage stored(std::uint64_t ts, std::string text, bool from_me = false) {
  // The id starts with the low byte of ts and is zero after that, so 500 gives 0xF4 first. Two
  // messages with the same ts also share an id.
  return net::StoredMessage{net::MessageId{static_cast<std::uint8_t>(ts)}, from_me, std::move(text),
                            ts};
}

TEST(ViewBuildTest, ContactListSkipsBlockedAndSortsByLastStoredMessage) {
  net::AccountState state;
  auto add = [&](std::string id, net::ContactStatus status,
                 std::vector<net::StoredMessage> messages) -> net::Contact& {
    // Indexing creates the contact on first use. The returned reference lets the caller set
    // further fields.
    net::Contact& contact = state.contacts[id];
    contact.name = "name " + id;
    contact.status = status;
    // Assigned as a whole, so the messages keep exactly the order given here.
    contact.messages = std::move(messages);
    return contact;
  };
  add("a", net::ContactStatus::Accepted, {stored(500, "from a")});
  add("b", net::ContactStatus::Accepted, {});
  // Arrived last but written on a clock that runs behind: it sorts by 100.
  add("c", net::ContactStatus::Accepted, {stored(900, "early"), stored(100, "late")});
  // Has the latest time of all, so it would come first if blocked contacts were listed.
  add("d", net::ContactStatus::Blocked, {stored(1000, "blocked")});
  // Ties with a at 500, and id order puts it second. Its last message is an outgoing one, which
  // counts for sorting like any other.
  net::Contact& e = add("e", net::ContactStatus::Request, {stored(500, "from e", true)});
  e.unread = 3;
  e.verified = true;
  // The ratchet is optional and empty in a new contact, so it must be created before its flag can
  // be set. Contacts without one report pq_confirmed as false.
  e.ratchet.emplace();
  e.ratchet->pq_confirmed = true;
  add("f", net::ContactStatus::Accepted, {});

  const auto views = contact_views(state);
  std::vector<std::string> order;
  for (const auto& view : views) order.push_back(view.id);
  // a and e at 500, c at 100, then b and f, which have no messages, by id. The indexes used below
  // rest on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "e", "c", "b", "f"}));

  EXPECT_EQ(views[1].status, net::ContactStatus::Request);
  EXPECT_EQ(views[1].unread, 3u);
  EXPECT_TRUE(views[1].verified);
  EXPECT_TRUE(views[1].pq_confirmed);
  EXPECT_FALSE(views[0].pq_confirmed);
  EXPECT_EQ(views[2].last_text, "late");
  EXPECT_EQ(views[2].last_ts, 100u);
  // With no message there is no text at all, which differs from an empty text, and the time falls
  // back to 0.
  EXPECT_EQ(views[3].last_text, std::nullopt);
  EXPECT_EQ(views[3].last_ts, 0u);
  EXPECT_EQ(views[3].name, "name b");
  EXPECT_EQ(views[3].short_id, net::short_id(state.contacts["b"]));
}

TEST(ViewBuildTest, MessageRowsKeepStoredOrder) {
  net::Contact contact;
  // The later time comes first on purpose: sorting by ts would swap the two rows.
  contact.messages = {stored(9, "one", true), stored(3, "two")};
  const auto views = message_views(contact);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(write_json(to_json(views)),
            R"([{"id":"09000000000000000000000000000000","from_me":true,"text":"one","ts":9},)"
            R"({"id":"03000000000000000000000000000000","from_me":false,"text":"two","ts":3}])");
}

TEST(ViewBuildTest, MeViewNamesTheAccountByItsOwnKey) {
  // The identity keeps its default contents; the checks only compare what the view and the id
  // functions make of the same key.
  net::AccountState state;
  state.name = "Ann";
  state.mailbox = "https://m.example";
  const MeView view = me_view(state);
  EXPECT_EQ(view.name, "Ann");
  EXPECT_EQ(view.mailbox, "https://m.example");
  // The account's own fingerprint is computed as a contact id, so it equals the id under which
  // others list this account.
  EXPECT_EQ(view.fingerprint, net::contact_id(state.identity.cert.identity));
  EXPECT_EQ(view.fingerprint.size(), net::kContactIdChars);
  EXPECT_EQ(view.short_id, short_fingerprint(state.identity.cert.identity));
  // me_view works from the state alone and leaves the invite fields empty; in the me command's
  // answer they are filled.
  EXPECT_FALSE(view.invite || view.invite_qr || view.invite_error);
}

}  // namespace
}  // namespace qv::app
