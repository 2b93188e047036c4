// Whatever the page sends, wrong or hostile, is answered with a clear text
// and leaves the account, its file and its stored key as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/app_fixture.hpp"
#include "tests/app/page_channel.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using test::PageChannel;
using test::read_bytes;

// 10 MiB, that is 10,485,760 bytes.
constexpr std::size_t kHuge = 10 * 1024 * 1024;

// Sets up two devices that know each other, with Ann's behind the page. A test sends a bad call
// through page_ and compares Ann's state before and after.
class HostileInputTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ann_ = std::make_unique<Device>(device("ann"));
    bob_ = std::make_unique<Device>(device("bob"));
    ann_key_ = create_on(*ann_, "Ann");
    create_on(*bob_, "Bob");
    // Each step needs the one before: Bob adds Ann from her invite, his message creates the
    // request, Ann's sync reports it, and accepting it makes him her contact. A value() on a
    // failed step throws, so a broken setup fails the test at once.
    const std::string invite = me(**ann_).value().invite.value();
    ann_id_ = add_contact(**bob_, invite, std::nullopt).value();
    ASSERT_TRUE(send(**bob_, ann_id_, "hello").has_value());
    // Each side has its own id for the other: ann_id_ is valid on Bob's device, bob_id_ on Ann's.
    // front() needs at least one event, so Bob's send must come first.
    bob_id_ = sync(**ann_).value().front().contact;
    ASSERT_TRUE(accept(**ann_, bob_id_).has_value());
    // The invite is published and the signed prekey fresh: no command
    // below has a reason of its own to save.
    ASSERT_TRUE(me(**ann_).has_value());
    page_ = std::make_unique<PageChannel>(*ann_, runtime_);
  }

  // What must not change, taken before a call and compared after it.
  struct Snapshot {
    // The file and the key are read from where they are stored, the contacts and messages through
    // the running account. A change made in only one of the two places is therefore noticed as
    // well.
    Bytes file;
    SecretBytes key;
    std::string contacts;
    std::string messages;
    // Paths of everything in the account's directory, so a leftover temporary file or an extra
    // copy counts as a change.
    std::vector<fs::path> beside;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s;
    s.file = read_bytes(ann_->account_path());
    // Needs a stored key: dereferencing an empty secret would be undefined, so take a snapshot
    // only after create_on.
    s.key = *ann_->keys->secret;
    s.contacts = write_json(to_json(contacts(**ann_).value()));
    s.messages = write_json(to_json(messages(**ann_, bob_id_).value()));
    for (const auto& entry : fs::directory_iterator(ann_->account_path().parent_path())) {
      s.beside.push_back(entry.path());
    }
    // directory_iterator gives no fixed order, and unsorted paths could make two equal snapshots
    // differ.
    std::sort(s.beside.begin(), s.beside.end());
    return s;
  }

  // Declared before the devices and the page, so it is destroyed after them: page_ is built from
  // both *ann_ and runtime_ and must go first.
  shell::TaskRuntime runtime_{2};
  std::unique_ptr<Device> ann_;
  std::unique_ptr<Device> bob_;
  std::unique_ptr<PageChannel> page_;
  std::string ann_key_;
  std::string ann_id_;
  std::string bob_id_;
};

struct HostileCase {
  const char* what;
  std::string command;
  Json args;
  // The whole text is compared, which also shows that a huge argument is not echoed back.
  std::string error;
};

TEST_F(HostileInputTest, HugeAndMalformedArgumentsGetAClearTextAndChangeNothing) {
  const std::string huge(kHuge, 'a');
  const std::string blanks(kHuge, ' ');
  const std::string bob = bob_id_;
  // Apart from the value under test, arguments are mostly of the right kind, so the refusal points
  // at that value. Some cases pin the order of checks: create with a blank name is refused for the
  // name although an account exists, and a two-byte backup is refused for its recovery key first.
  // Arguments that are not an object count as having no keys, so the first key is reported
  // missing. The largest 64-bit number, 18446744073709551615, must appear in full, neither rounded
  // nor wrapped.
  const std::vector<HostileCase> cases = {
      {"huge id", "messages", Json{{"id", huge}}, "unknown contact"},
      {"huge id", "accept", Json{{"id", huge}}, "unknown contact"},
      {"huge id", "block", Json{{"id", huge}}, "unknown contact"},
      {"huge id", "mark_read", Json{{"id", huge}}, "unknown contact"},
      {"huge id", "safety", Json{{"id", huge}}, "unknown contact"},
      {"huge id", "set_verified", Json{{"id", huge}, {"verified", true}}, "unknown contact"},
      {"huge id", "rename", Json{{"id", huge}, {"name", "N"}}, "unknown contact"},
      {"huge id", "send", Json{{"id", huge}, {"text", "x"}}, "unknown contact"},
      {"huge blank name", "rename", Json{{"id", bob}, {"name", blanks}}, "name can't be empty"},
      {"huge blank name", "set_profile", Json{{"name", blanks}, {"mailbox", ""}},
       "name can't be empty"},
      {"huge blank name", "create", Json{{"name", blanks}}, "pick a name your contacts will see"},
      {"huge blank text", "send", Json{{"id", bob}, {"text", blanks}}, "empty message"},
      {"huge code", "add_contact", Json{{"code", huge}, {"name", huge}},
       "malformed input: invite code prefix"},
      {"huge code", "scan_verify", Json{{"code", huge}}, "malformed input: verify code prefix"},
      {"huge recovery key", "restore", Json{{"backup", Bytes{1, 2}}, {"recovery", huge}},
       "that recovery key is not valid; check for typos"},
      {"huge backup", "restore", Json{{"backup", Bytes(kHuge, 0x51)}, {"recovery", ann_key_}},
       "that recovery key does not open this backup"},
      {"create over an account", "create", Json{{"name", "Eve"}}, "an account already exists here"},
      {"number for text", "messages", Json{{"id", 5}},
       "invalid args `id` for command `messages`: expected a string, found a number"},
      {"number for text", "send", Json{{"id", bob}, {"text", 1e300}},
       "invalid args `text` for command `send`: expected a string, found a number"},
      {"number for text", "add_contact", Json{{"code", 7}},
       "invalid args `code` for command `add_contact`: expected a string, found a number"},
      {"number for text", "restore", Json{{"backup", Bytes{}}, {"recovery", 12345}},
       "invalid args `recovery` for command `restore`: expected a string, found a number"},
      {"array for text", "rename", Json{{"id", Json::array({bob})}, {"name", "N"}},
       "invalid args `id` for command `rename`: expected a string, found an array"},
      {"object for text", "scan_verify", Json{{"code", Json{{"code", "qv2q-"}}}},
       "invalid args `code` for command `scan_verify`: expected a string, found an object"},
      {"number for an optional text", "create", Json{{"name", "Eve"}, {"mailbox", 0}},
       "invalid args `mailbox` for command `create`: expected a string or null, found a number"},
      {"number for a flag", "set_verified", Json{{"id", bob}, {"verified", 1}},
       "invalid args `verified` for command `set_verified`: expected a boolean, found a number"},
      {"text for bytes", "restore", Json{{"backup", huge}, {"recovery", ann_key_}},
       "invalid args `backup` for command `restore`: expected an array of byte values, found a "
       "string"},
      {"nested bytes", "restore",
       Json{{"backup", Json::array({Json::array({1})})}, {"recovery", ""}},
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found an "
       "array"},
      {"a huge number in the bytes", "restore",
       Json{{"backup", Json::array({1, 18446744073709551615u})}, {"recovery", ""}},
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found "
       "18446744073709551615"},
      {"arguments not an object", "messages", Json::array({bob}),
       "invalid args `id` for command `messages`: command messages missing required key id"},
      {"arguments null", "send", Json(nullptr),
       "invalid args `id` for command `send`: command send missing required key id"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what + (" / " + c.command));
    // Taken anew for each case, so a change is blamed on the call that made it and not on every
    // later one.
    const Snapshot before = snapshot();
    const test::PageAnswer answer = page_->call_with(c.command, c.args);
    // Cut to 200 characters, since an unexpected answer could repeat megabytes of input.
    EXPECT_FALSE(answer.resolved) << answer.json.substr(0, 200);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(snapshot() == before) << "something changed";
  }
}

// Each argument of every command, in turn given a number while the others
// are of their right kinds.
TEST_F(HostileInputTest, ANumberInPlaceOfAnyArgumentIsRefusedBeforeTheBody) {
  // What the argument reader expects under a key, not what the body later makes of the value.
  enum class Kind { Text, OptionalText, Bytes, Flag };
  struct Argument {
    std::string key;
    Kind kind;
  };
  // Written by hand, so a new command that takes arguments needs a line here to be covered.
  // Commands without arguments have nothing to replace and are left out.
  const std::vector<std::pair<std::string, std::vector<Argument>>> commands = {
      {"restore", {{"backup", Kind::Bytes}, {"recovery", Kind::Text}}},
      {"set_profile", {{"name", Kind::Text}, {"mailbox", Kind::Text}}},
      {"messages", {{"id", Kind::Text}}},
      {"add_contact", {{"code", Kind::Text}, {"name", Kind::OptionalText}}},
      {"send", {{"id", Kind::Text}, {"text", Kind::Text}}},
      {"create", {{"name", Kind::Text}, {"mailbox", Kind::OptionalText}}},
      {"accept", {{"id", Kind::Text}}},
      {"block", {{"id", Kind::Text}}},
      {"rename", {{"id", Kind::Text}, {"name", Kind::Text}}},
      {"mark_read", {{"id", Kind::Text}}},
      {"safety", {{"id", Kind::Text}}},
      {"set_verified", {{"id", Kind::Text}, {"verified", Kind::Flag}}},
      {"scan_verify", {{"code", Kind::Text}}},
  };
  // Bob's id stands in for every text, even names and codes. That is enough, because the reader
  // looks only at the kind and the body must not run.
  auto right_value = [&](Kind kind) -> Json {
    switch (kind) {
      case Kind::Bytes: return Json::array({1, 2});
      case Kind::Flag: return true;
      case Kind::Text:
      case Kind::OptionalText: return bob_id_;
    }
    // Reached only by a value outside the enum; the switch covers every Kind.
    return nullptr;
  };
  // The wording has to match the reader's messages letter for letter, as it is pasted into the
  // expected error below.
  auto expected = [](Kind kind) -> std::string {
    switch (kind) {
      case Kind::Text: return "a string";
      case Kind::OptionalText: return "a string or null";
      case Kind::Bytes: return "an array of byte values";
      case Kind::Flag: return "a boolean";
    }
    return "";
  };
  for (const auto& [command, arguments] : commands) {
    for (const Argument& wrong : arguments) {
      SCOPED_TRACE(command + " " + wrong.key);
      Json args = Json::object();
      for (const Argument& a : arguments) args[a.key] = right_value(a.kind);
      // Overwrites one of the right values just filled in, so exactly one argument is wrong and
      // the order of reading cannot matter. For send and text this gives the right id with text
      // -0.5, and the error must name text.
      args[wrong.key] = -0.5;
      const Snapshot before = snapshot();
      const test::PageAnswer answer = page_->call_with(command, args);
      EXPECT_FALSE(answer.resolved) << answer.json;
      EXPECT_EQ(answer.error(), "invalid args `" + wrong.key + "` for command `" + command +
                                    "`: expected " + expected(wrong.kind) + ", found a number");
      EXPECT_TRUE(snapshot() == before) << "something changed";
    }
  }
}

TEST_F(HostileInputTest, AHugeMessageIsRefusedByTheServerAndNotStored) {
  const std::string messages_before = write_json(to_json(messages(**ann_, bob_id_).value()));
  // This text is of the right kind and not blank, so it gets past the checks that refuse the
  // earlier send cases, and the refusal has to come later in the sending.
  const test::PageAnswer answer =
      page_->call_with("send", Json{{"id", bob_id_}, {"text", std::string(kHuge, 'x')}});
  EXPECT_FALSE(answer.resolved);
  // Only some text is required here; its wording is not pinned.
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(write_json(to_json(messages(**ann_, bob_id_).value())), messages_before);
  // The account goes on working.
  EXPECT_TRUE(page_->call("send", Json{{"id", bob_id_}, {"text", "short"}}.dump()).resolved);
}

TEST_F(HostileInputTest, TextsThatAreNotUtf8AreKeptReadable) {
  // The page's JSON cannot carry these (a lone surrogate escape does not
  // parse), but a body must cope with any bytes it is handed: they reach the
  // file and the page as U+FFFD, and the account still opens.
  const std::string broken = "a\xFF\xED\xA0\x80z";
  // A high surrogate alone, a low one followed by a plain letter, and a raw FF byte: the parser
  // refuses all three.
  EXPECT_ANY_THROW(Json::parse(R"({"name":"\ud800"})"));
  EXPECT_ANY_THROW(Json::parse(R"({"name":"\udc00\u0041"})"));
  EXPECT_ANY_THROW(Json::parse("{\"name\":\"a\xFFz\"}"));

  // Hands over a ready Json value, because the same bytes sent as JSON text would already fail in
  // the parser.
  EXPECT_EQ(page_->ok_with("rename", Json{{"id", bob_id_}, {"name", broken}}), "null");
  const std::string shown = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz";
  EXPECT_EQ(Json::parse(page_->ok("contacts"))[0]["name"], shown);
  // A second state on the same file, so the name checked below comes from what was saved and not
  // from memory.
  AppState restarted(ann_->account_path());
  // An assert, because value() on the contacts would throw if the account had not opened.
  ASSERT_EQ(status(restarted, ann_->platform).state, kStateReady);
  EXPECT_EQ(contacts(restarted).value()[0].name, shown);
}

}  // namespace
}  // namespace qv::app
