// The commands as the page sees them: JSON in through the dispatcher, the
// real command table and task runtime, JSON out.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/pq/ml_dsa.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/page_channel.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::PageChannel;
using test::read_bytes;

// Runs account scenarios through the JSON commands, over PageChannels that share one task runtime.
// In the long test the devices meet through the fixture's mailbox server, and later steps use the
// ids, links and keys that earlier ones returned, so the order of calls matters. The other test
// writes contacts straight into the account state under its lock, then compares the listing as
// text. QR codes are checked from outside: the SVG is drawn and scanned by the rsvg-convert and
// zbarimg programs, which must be installed.
class PageCallsTest : public test::AppTest {
 protected:
  // The keys of a JSON object, in the order they were written.
  static std::vector<std::string> keys_of(const Json& object) {
    // The lists this is compared with are not alphabetical, so the checks hold only while Json
    // keeps members in written order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  // The recovery key as a person might type it: lower case, blanks for
  // hyphens, a line break at the end.
  static std::string typed_loosely(const std::string& shown) {
    std::string typed = " ";
    for (const char c : shown) {
      // The cast to unsigned char comes first because tolower is undefined for negative values,
      // which a plain char may hold. Digits pass through unchanged.
      typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return typed + "\n";
  }

  // Reads the QR code back the way a camera would: the SVG drawn to pixels,
  // then scanned. Answers the decoded text.
  std::string scan_qr(const std::string& svg) {
    // The counter goes up here and is only read on the next line, so the SVG and PNG of one scan
    // share a number.
    const fs::path svg_file = scratch_ / ("qr" + std::to_string(++scans_) + ".svg");
    const fs::path png_file = scratch_ / ("qr" + std::to_string(scans_) + ".png");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the converter opens it.
    std::ofstream(svg_file) << svg;
    // The single quotes keep a path with blanks as one shell argument.
    const std::string draw = "rsvg-convert --zoom=2 -o '" + png_file.string() + "' '" +
                             svg_file.string() + "' 2>/dev/null";
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The command text is printed on failure.
    EXPECT_EQ(std::system(draw.c_str()), 0) << draw;
    const std::string scan = "zbarimg --raw -q '" + png_file.string() + "' 2>/dev/null";
    std::string out;
    // If the pipe cannot be opened, the result stays empty and the caller's comparison fails.
    if (FILE* pipe = ::popen(scan.c_str(), "r")) {
      std::array<char, 4096> buffer{};
      std::size_t n = 0;
      // Reads until the scanner closes its output, so an answer longer than the buffer is joined
      // from several pieces.
      while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
      // Waits for the scanner to exit and checks its status, after its output has been drained.
      EXPECT_EQ(::pclose(pipe), 0) << scan;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The channels keep a reference to this runtime. As a fixture member it outlives the devices and
  // channels declared in a test body.
  shell::TaskRuntime runtime_{4};
  // Scans made so far in this test; it keeps a later scan from overwriting the files of an earlier
  // one.
  int scans_ = 0;
};

TEST_F(PageCallsTest, TwoPeopleMeetTalkVerifyAndRestoreThroughJson) {
  Device ann_device = device("ann");
  Device bob_device = device("bob");
  PageChannel ann(ann_device, runtime_);
  PageChannel bob(bob_device, runtime_);
  // Already dumped, so it carries its own quotes and can be spliced into the raw JSON texts below
  // as a complete value.
  const std::string mailbox = Json(server_.base_url()).dump();

  EXPECT_EQ(ann.ok("status"), R"({"state":"none","error":null})");
  // The answer to create is the recovery key as a JSON string. It is kept until the end, where it
  // opens the backup.
  const std::string ann_key =
      Json::parse(ann.ok("create", R"({"name":" Ann ","mailbox":)" + mailbox + "}"))
          .get<std::string>();
  // 52 symbols in 13 groups of four, with 12 hyphens between them: 52 + 12 = 64.
  EXPECT_EQ(ann_key.size(), 64u);
  // The unknown member "extra" must not make the call fail.
  bob.ok("create", R"({"name":"Bob","mailbox":)" + mailbox + R"(,"extra":[1]})");
  EXPECT_EQ(ann.ok("status"), R"({"state":"ready","error":null})");

  // Ann's profile, with her invite as a link and as a QR code.
  const Json ann_me = Json::parse(ann.ok("me"));
  EXPECT_EQ(keys_of(ann_me), (std::vector<std::string>{"name", "short_id", "fingerprint", "invite",
                                                       "invite_qr", "invite_error", "mailbox"}));
  // The account was created as " Ann ", so the blanks around the name have been cut.
  EXPECT_EQ(ann_me["name"], "Ann");
  EXPECT_EQ(ann_me["mailbox"], server_.base_url());
  EXPECT_TRUE(ann_me["invite_error"].is_null());
  const std::string invite = ann_me["invite"].get<std::string>();
  EXPECT_TRUE(invite.starts_with("https://")) << invite;
  EXPECT_NE(invite.find("/s#qv2-"), std::string::npos) << invite;
  // The fingerprint doubles as the contact id under which the other devices list Ann.
  const std::string ann_id = ann_me["fingerprint"].get<std::string>();
  EXPECT_EQ(scan_qr(ann_me["invite_qr"].get<std::string>()), invite);

  // Bob adds her from the link and writes first.
  EXPECT_EQ(bob.ok("add_contact", Json{{"code", invite}, {"name", nullptr}}.dump()),
            Json(ann_id).dump());
  // The trailing blanks are cut before sending: the answer already shows the text that Ann will
  // receive.
  const Json sent =
      Json::parse(bob.ok("send", Json{{"id", ann_id}, {"text", "hello Ann  "}}.dump()));
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"id", "from_me", "text", "ts"}));
  EXPECT_EQ(sent["text"], "hello Ann");
  EXPECT_EQ(sent["from_me"], true);

  // Ann's sync brings a message request with the message.
  const Json events = Json::parse(ann.ok("sync"));
  // Fatal, since the next lines index the first event.
  ASSERT_TRUE(events.is_array() && !events.empty()) << events;
  ASSERT_TRUE(events[0].contains("Request")) << events;
  // Ann learns Bob's id from the event alone; the calls she makes about him below use it.
  const std::string bob_id = events[0]["Request"]["contact"].get<std::string>();
  // Looks for the whole record in the event text, so its place in the list is left open. The
  // message id must be the one Bob got from his own send.
  EXPECT_NE(events.dump().find(R"({"Message":{"contact":")" + bob_id + R"(","message_id":")" +
                               sent["id"].get<std::string>() + "\"}}"),
            std::string::npos)
      << events;
  const Json rows = Json::parse(ann.ok("contacts"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "Request");
  EXPECT_EQ(rows[0]["last_text"], "hello Ann");
  EXPECT_EQ(rows[0]["unread"], 1);
  // Same id, text and time as Bob's row; only from_me differs, as each side sees the message from
  // its own end.
  EXPECT_EQ(
      Json::parse(ann.ok("messages", Json{{"id", bob_id}}.dump())),
      Json::array({Json{
          {"id", sent["id"]}, {"from_me", false}, {"text", "hello Ann"}, {"ts", sent["ts"]}}}));

  // Used again on the restored device at the end, where Bob must still have the same id.
  const std::string by_id = Json{{"id", bob_id}}.dump();
  // A command with nothing to report answers with JSON null.
  EXPECT_EQ(ann.ok("accept", by_id), "null");
  // The quotes in the name must survive while the line break at its end is cut.
  EXPECT_EQ(ann.ok("rename", Json{{"id", bob_id}, {"name", "Bob \"B\"\n"}}.dump()), "null");
  EXPECT_EQ(ann.ok("mark_read", by_id), "null");
  // One listing read after all three changes, so none of them may undo another.
  const Json renamed = Json::parse(ann.ok("contacts"))[0];
  EXPECT_EQ(renamed["status"], "Accepted");
  EXPECT_EQ(renamed["name"], "Bob \"B\"");
  EXPECT_EQ(renamed["unread"], 0);

  ann.ok("send", Json{{"id", bob_id}, {"text", "hi Bob"}}.dump());
  const Json bob_events = Json::parse(bob.ok("sync"));
  // Exactly one event: Bob added Ann himself, so her reply raises no request on his side.
  ASSERT_EQ(bob_events.size(), 1u) << bob_events;
  EXPECT_TRUE(bob_events[0].contains("Message"));

  // Verification: both see one safety number; Bob scans Ann's code.
  const Json ann_safety = Json::parse(ann.ok("safety", by_id));
  const Json bob_safety = Json::parse(bob.ok("safety", Json{{"id", ann_id}}.dump()));
  EXPECT_EQ(keys_of(ann_safety),
            (std::vector<std::string>{"number", "verified", "my_code", "my_qr"}));
  // The number must not depend on which of the two asks for it.
  EXPECT_EQ(ann_safety["number"], bob_safety["number"]);
  EXPECT_EQ(ann_safety["verified"], false);
  const std::string ann_code = ann_safety["my_code"].get<std::string>();
  EXPECT_TRUE(ann_code.starts_with("qv2q-"));
  EXPECT_EQ(scan_qr(ann_safety["my_qr"].get<std::string>()), ann_code);
  // The code alone identifies the contact; the answer is the id of the one it verified.
  EXPECT_EQ(bob.ok("scan_verify", Json{{"code", ann_code}}.dump()), Json(ann_id).dump());
  EXPECT_EQ(Json::parse(bob.ok("safety", Json{{"id", ann_id}}.dump()))["verified"], true);
  // Bob's scan marked Ann only in his account. Ann marks Bob separately, here by hand and without
  // a scan.
  EXPECT_EQ(ann.ok("set_verified", Json{{"id", bob_id}, {"verified", true}}.dump()), "null");
  EXPECT_EQ(Json::parse(ann.ok("safety", by_id))["verified"], true);

  // A new invite: the old link is refused, the new one works.
  EXPECT_EQ(ann.ok("new_invite"), "null");
  const std::string new_invite = Json::parse(ann.ok("me"))["invite"].get<std::string>();
  EXPECT_NE(new_invite, invite);
  // Carol has not used any invite yet, so the refusal below comes from the link itself and not
  // from an existing contact.
  Device carol_device = device("carol");
  PageChannel carol(carol_device, runtime_);
  carol.ok("create", R"({"name":"Carol","mailbox":)" + mailbox + "}");
  // Uses call instead of ok, because ok would record a test failure on a rejection.
  const test::PageAnswer refused = carol.call("add_contact", Json{{"code", invite}}.dump());
  EXPECT_FALSE(refused.resolved) << refused.json;
  EXPECT_EQ(refused.error(), net::kInviteGoneText);
  // A refused invite must leave no half-added contact behind.
  EXPECT_EQ(carol.ok("contacts"), "[]");
  EXPECT_EQ(carol.ok("add_contact", Json{{"code", new_invite}, {"name", "Ann"}}.dump()),
            Json(ann_id).dump());

  // The backup, restored on a fresh data folder with the key typed loosely.
  const std::string ann_contacts = ann.ok("contacts");
  // Both listings are taken as raw text before the export, to be compared byte for byte after the
  // restore.
  const std::string ann_messages = ann.ok("messages", by_id);
  // The answer is the path of the written file, which must lie directly in the device's downloads
  // folder.
  const fs::path backup = Json::parse(ann.ok("export_backup")).get<std::string>();
  EXPECT_EQ(backup.parent_path(), *ann_device.handle.downloads);
  Device fresh_device = device("fresh");
  PageChannel fresh(fresh_device, runtime_);
  EXPECT_EQ(fresh.ok("status"), R"({"state":"none","error":null})");
  // The arguments go in as a Json value, which avoids writing the file's contents to text and
  // parsing them again.
  EXPECT_EQ(fresh.ok_with("restore", Json{{"backup", read_bytes(backup)},
                                          {"recovery", typed_loosely(ann_key)}}),
            "null");
  EXPECT_EQ(fresh.ok("status"), R"({"state":"ready","error":null})");
  EXPECT_EQ(fresh.ok("contacts"), ann_contacts);
  EXPECT_EQ(fresh.ok("messages", by_id), ann_messages);
  // Restoring keeps the old recovery key instead of issuing a new one.
  EXPECT_EQ(Json::parse(fresh.ok("recovery")).get<std::string>(), ann_key);

  // And after a restart of the program over that folder.
  fresh_device.app = std::make_unique<AppState>(fresh_device.account_path());
  // No restore call this time: the ready state and the contacts must come from what the folder
  // holds.
  PageChannel restarted(fresh_device, runtime_);
  EXPECT_EQ(restarted.ok("status"), R"({"state":"ready","error":null})");
  EXPECT_EQ(restarted.ok("contacts"), ann_contacts);
}

// A contact with a made-up account key of repeated bytes, so that its short
// id is fixed.
net::Contact fixed_contact(std::uint8_t key_byte, std::string name, net::ContactStatus status) {
  // The short ids in the expected text belong to these exact key bytes; another fill byte or key
  // length calls for new expected values.
  net::Contact c;
  c.cert.identity.ed25519.fill(key_byte);
  c.cert.identity.mldsa = Bytes(pq::mldsa65::kPublicKeyBytes, key_byte);
  c.name = std::move(name);
  c.status = status;
  return c;
}

// Every byte of the id is id_byte, and from_me keeps its default.
net::StoredMessage stored(std::uint8_t id_byte, std::string text, std::uint64_t ts) {
  net::StoredMessage m;
  m.id.fill(id_byte);
  m.text = std::move(text);
  m.ts = ts;
  return m;
}

TEST_F(PageCallsTest, TheContactListIsWrittenByteForByte) {
  Device d = device("a");
  PageChannel page(d, runtime_);
  // The account must exist before its state can be locked and filled. This create names no
  // mailbox.
  page.ok("create", R"({"name":"Ann"})");

  std::string hundred;  // 100 characters of 1 to 4 bytes each
  // One round is 1 + 2 + 4 + 3 = 10 bytes for four characters, so 25 rounds give 100 characters in
  // 250 bytes. The 20 rounds below give the 80 characters that the listing keeps.
  for (int i = 0; i < 25; ++i) hundred += "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC";
  std::string eighty;
  for (int i = 0; i < 20; ++i) eighty += "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC";
  // The ids are map keys picked for their sort order, '0' before 'a', and are not derived from the
  // contacts' keys.
  const std::string id_a(64, 'a'), id_b(64, 'b'), id_c(64, 'c'), id_d(64, 'd'), id_e(64, 'e'),
      id_0(64, '0');
  {
    // The guard lives in this inner block so that the lock is released before the contacts command
    // runs.
    auto guard = d.app->lock_account();
    ASSERT_TRUE(guard.has_value());
    auto& contacts = (*guard)->state.contacts;
    contacts.clear();
    // No messages: after every contact with one, in id order.
    contacts.emplace(id_0, fixed_contact(1, "Zed", net::ContactStatus::Accepted));
    // Holds a quote, a backslash, a line break, a tab, a bare control byte and a slash. The slash
    // alone must come out unescaped.
    net::Contact a = fixed_contact(2, "Q \"q\" b\\s\nl\tt\x01/", net::ContactStatus::Accepted);
    a.verified = true;
    // Set by hand: the expected count stays 3, so the two appends that follow must not add to it.
    a.unread = 3;
    a.append_message(stored(1, "older", 5000));
    a.append_message(stored(2, hundred, 7000));
    contacts.emplace(id_a, std::move(a));
    // Ties with a's last message: after a, in id order.
    net::Contact b = fixed_contact(3, "Bee", net::ContactStatus::Request);
    b.append_message(stored(3, "tie", 7000));
    contacts.emplace(id_b, std::move(b));
    net::Contact c = fixed_contact(4, "Blocked", net::ContactStatus::Blocked);
    // The largest time of all, so only the blocked status can keep this contact out of the list.
    c.append_message(stored(4, "never listed", 99999));
    contacts.emplace(id_c, std::move(c));
    contacts.emplace(id_d, fixed_contact(5, "Dee", net::ContactStatus::Accepted));
    // The last stored message counts, not the latest clock.
    net::Contact e = fixed_contact(6, "\xC3\x89ve", net::ContactStatus::Accepted);
    e.append_message(stored(5, "from a clock ahead", 20000));
    e.append_message(stored(6, "last", 9000));
    contacts.emplace(id_e, std::move(e));
  }

  const std::string expected =
      R"([{"id":")" + id_e +
      R"(","name":"Éve","short_id":"b105 7fe8 be80 580e","status":"Accepted","verified":false,)"
      R"("pq_confirmed":false,"unread":0,"last_text":"last","last_ts":9000},)"
      R"({"id":")" +
      id_a +
      R"(","name":"Q \"q\" b\\s\nl\tt\u0001/","short_id":"87bf 32b1 409c 9d6a","status":"Accepted",)"
      R"("verified":true,"pq_confirmed":false,"unread":3,"last_text":")" +
      eighty +
      R"(","last_ts":7000},)"
      R"({"id":")" +
      id_b +
      R"(","name":"Bee","short_id":"25f4 26ee 56ee d40a","status":"Request","verified":false,)"
      R"("pq_confirmed":false,"unread":0,"last_text":"tie","last_ts":7000},)"
      R"({"id":")" +
      id_0 +
      R"(","name":"Zed","short_id":"eab4 edde c1e5 33f0","status":"Accepted","verified":false,)"
      R"("pq_confirmed":false,"unread":0,"last_text":null,"last_ts":0},)"
      R"({"id":")" +
      id_d +
      R"(","name":"Dee","short_id":"f73c 666f 93b7 bb7e","status":"Accepted","verified":false,)"
      R"("pq_confirmed":false,"unread":0,"last_text":null,"last_ts":0}])";
  EXPECT_EQ(page.ok("contacts"), expected);
}

}  // namespace
}  // namespace qv::app
