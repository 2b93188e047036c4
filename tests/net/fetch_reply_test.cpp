/*
 * Feeds JSON replies to FetchReplyReader and records the items it hands over, whether the reply
 * was complete, and the error text. One helper turns each run into a Reading, which the tests
 * compare as a whole. The first test cuts the same replies at different places and expects equal
 * readings; the second pins which faults spoil a single item and which end the reading.
 */
#include "net/fetch_reply.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qv::net {
namespace {

// What the reader handed over, and how the reply ended.
struct Reading {
  std::vector<std::string> items;  // "id:blob" or "id!error"
  bool complete = false;
  std::string error;

  // Lets EXPECT_EQ compare items, end state and error at once; PrintTo below makes a mismatch
  // readable.
  bool operator==(const Reading&) const = default;
  friend void PrintTo(const Reading& r, std::ostream* os) {
    for (const std::string& item : r.items) *os << "[" << item << "] ";
    *os << (r.complete ? "complete" : "broken") << " " << r.error;
  }
};

// Stops at the first feed that returns false, and calls finish only if none did, so complete needs
// both. A reply that is merely cut short is therefore caught by finish. The piece size must not be
// zero for a non-empty reply, or the loop would not advance.
Reading read_in_pieces(std::string_view reply, std::size_t piece, std::size_t blob_limit = 64) {
  Reading out;
  FetchReplyReader reader(blob_limit, [&](ReplyItem item) {
    out.items.push_back(std::to_string(item.id) +
                        (item.blob ? ":" + *item.blob : "!" + item.blob.error()));
  });
  bool going = true;
  for (std::size_t at = 0; going && at < reply.size(); at += piece) {
    going = reader.feed(reply.substr(at, piece));
  }
  out.complete = going && reader.finish();
  out.error = reader.error();
  return out;
}

// The answer never depends on where the reply is cut into pieces.
TEST(FetchReplyReaderTest, PiecesOfAnySizeReadAsTheWhole) {
  // The checks after the loop pick replies 4, 5 and 6 by index, so new ones belong at the end. The
  // inputs give a cut many places to fall: inside escapes, numbers, a two-byte character and
  // skipped members that themselves contain "items" or a closing brace.
  const std::string replies[] = {
      R"({"items":[{"id":1,"blob":"Zg=="},{"blob":"YWI=","id":18446744073709551615}]})",
      " {\"x\":[{\"items\":1},\"\\\"}\"],\"items\":[{\"id\":0,\"blob\":\"\",\"n\":-1.5e+3}]} ",
      R"({"items":[{"id":1,"blob":7},{"id":2,"blob":"QQ=="}]})",
      R"({"items":[{"id":1,"blob":"QQ=="},{"id":2,"id":3,"blob":""}]})",
      R"({"it\u0065ms":[{"\u0069d":5,"blob":"\u0041\/"}]})",
      R"({"items":[{"id":1,"blob":"\ud83d\ude00"},{"id":2,"blob":"\ud83d"}]})",
      "{\"items\":[{\"id\":1,\"blob\":\"\xc3\xa9\"},{\"id\":2,\"blob\":\"\xc3\"}]}",
      R"({"items":[{"id":1,"blob":"QQ=="}],"items":[]})",
      R"({"items":[{"id":01,"blob":""}]})",
      R"({"items":[{"id":1,"blob":"QQ=="})",
  };
  for (const std::string& reply : replies) {
    const Reading whole = read_in_pieces(reply, reply.size());
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      EXPECT_EQ(read_in_pieces(reply, piece), whole) << reply << " in pieces of " << piece;
    }
  }
  // Escapes are read as JSON means them, in member names too.
  EXPECT_EQ(read_in_pieces(replies[4], 1).items, std::vector<std::string>{"5:A/"});
  // The surrogate pair in item 1 joins into one four-byte UTF-8 character. Item 2 has only the
  // first half, which ends the reading, but item 1 has already been handed over and stays.
  const Reading emoji = read_in_pieces(replies[5], 1);
  EXPECT_EQ(emoji.items, std::vector<std::string>{"1:\xf0\x9f\x98\x80"});
  EXPECT_FALSE(emoji.complete);
  // The same holds for raw bytes: c3 a9 is a whole character, while c3 followed by the closing
  // quote is not.
  const Reading cut_character = read_in_pieces(replies[6], 1);
  EXPECT_EQ(cut_character.items, std::vector<std::string>{"1:\xc3\xa9"});
  EXPECT_FALSE(cut_character.complete);
}

// An item whose blob cannot be used is handed over with the reason, so that
// its id can still be acknowledged, and the reading goes on; an item that
// cannot be named ends it.
TEST(FetchReplyReaderTest, BlobFaultsSpoilOneItemAndOtherFaultsEndTheReading) {
  struct Case {
    std::string reply;
    Reading reading;
  };
  // Completes a reply with a second, sound item. "9:QQ==" in the result shows that the reading
  // went on past the first item, and its absence that it stopped there.
  const std::string more = R"(,{"id":9,"blob":"QQ=="}]})";
  // Each expected Reading is listed in field order: items, complete, error. The blob limit is 64,
  // the helper's default, so 64 letters pass and 65 spoil the item. In the last four cases item 9
  // comes before the fault and is still delivered, although the reply as a whole is broken.
  const Case cases[] = {
      {R"({"items":[{"id":1,"blob":null})" + more,
       {{"1!fetch reply: \"blob\" is not a string", "9:QQ=="}, true, ""}},
      {R"({"items":[{"id":1,"blob":["x",{"y":1}]})" + more,
       {{"1!fetch reply: \"blob\" is not a string", "9:QQ=="}, true, ""}},
      {R"({"items":[{"id":1})" + more,
       {{"1!fetch reply: missing member \"blob\"", "9:QQ=="}, true, ""}},
      {R"({"items":[{"id":1,"blob":"","blob":"QQ=="})" + more,
       {{"1!fetch reply: repeated member \"blob\"", "9:QQ=="}, true, ""}},
      {R"({"items":[{"id":1,"blob":")" + std::string(65, 'A') + R"("})" + more,
       {{"1!fetch reply: blob longer than 64 characters", "9:QQ=="}, true, ""}},
      {R"({"items":[{"id":1,"blob":")" + std::string(64, 'A') + R"("})" + more,
       {{"1:" + std::string(64, 'A'), "9:QQ=="}, true, ""}},
      {R"({"items":[{"blob":"QQ=="})" + more, {{}, false, "fetch reply: missing member \"id\""}},
      {R"({"items":[{"id":"1","blob":"QQ=="})" + more,
       {{}, false, "fetch reply: \"id\" is not an unsigned 64-bit integer"}},
      {R"({"items":[{"id":9,"blob":"QQ=="},5]})",
       {{"9:QQ=="}, false, "fetch reply: item is not an object"}},
      {R"({"items":[{"id":9,"blob":"QQ=="}]})" + std::string("x"),
       {{"9:QQ=="}, false, "fetch reply: invalid JSON"}},
      {R"({"items":[{"id":9,"blob":"QQ=="}],"x":)" + std::string(600, '['),
       {{"9:QQ=="}, false, "fetch reply: nested too deeply"}},
      {R"({"items":[{"id":9,"blob":"QQ=="})",
       {{"9:QQ=="}, false, "fetch reply: reply ended early"}},
  };
  for (const Case& c : cases) {
    // The message shows only the first 80 characters, as the nesting case alone has 600 brackets.
    EXPECT_EQ(read_in_pieces(c.reply, c.reply.size()), c.reading) << c.reply.substr(0, 80);
  }
}

}  // namespace
}  // namespace qv::net
