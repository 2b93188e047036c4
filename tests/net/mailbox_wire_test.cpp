/*
 * Fixes the exact text that the mailbox wire code writes and the replies it accepts. Request
 * bodies and error lines are compared as whole strings, so a changed space, comma or member order
 * fails a test. A fetch reply goes through two steps in order: parse_items turns JSON into items
 * whose blobs are still base64 text, then decode_blobs takes those items over and gives bytes.
 * Both steps return a value or an error text, so the tests check which one they got before they
 * read it.
 */
#include "net/mailbox_wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv::net {
namespace {

// The result owns a copy of the characters. A literal's closing null is not part of the view, so
// "f" gives one byte.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes that count up from start make their place visible in the hex output. The cast wraps past
// 0xff back to 0; 64 bytes from 0x80 end at 0xbf and do not reach that point.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// The lower-case hex of counting<32>(0). The write key and the Ed25519 public key are both 32
// bytes long, so both tests use it.
constexpr char kWriteHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(MailboxWireTest, DirectoryEntryBodyIsCompactJsonInFixedOrder) {
  const auto write = counting<kWriteKeyBytes>(0);
  // The lengths cover base64 with and without padding: "foo" is three bytes and gives Zm9v, while
  // "f" is one byte and "revoked" seven, so both end in ==. The list's order must survive into the
  // array.
  const Bytes one_time[] = {bytes_of("revoked"), bytes_of("foo")};
  EXPECT_EQ(directory_entry_body(write, bytes_of("f"), one_time),
            std::string(R"({"write":")") + kWriteHex +
                R"(","fallback":"Zg==","one_time":["cmV2b2tlZA==","Zm9v"]})");
  // No fallback is a literal null; no one-time bundles an empty array.
  EXPECT_EQ(directory_entry_body(write, std::nullopt, {}),
            std::string(R"({"write":")") + kWriteHex + R"(","fallback":null,"one_time":[]})");
  // The tombstone that withdraws an invite.
  const Bytes revoked[] = {bytes_of("revoked")};
  EXPECT_EQ(directory_entry_body(write, std::nullopt, revoked),
            std::string(R"({"write":")") + kWriteHex +
                R"(","fallback":null,"one_time":["cmV2b2tlZA=="]})");
}

TEST(MailboxWireTest, AuthBodyIsPrettyJsonWithIdsOnlyForAnAck) {
  const auto pub = counting<kEd25519PublicKeyBytes>(0);
  const auto sig = counting<kEd25519SignatureBytes>(0x80);
  const std::string sig_hex =
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

  // Without ids the member is left out altogether rather than written as null, so no comma follows
  // the signature. The text ends at the closing brace, with no line feed.
  EXPECT_EQ(auth_body(pub, 1700000000, sig, std::nullopt),
            std::string("{\n  \"public\": \"") + kWriteHex +
                "\",\n  \"ts\": 1700000000,\n  \"sig\": \"" + sig_hex + "\"\n}");

  // The middle id is the largest 64-bit value. A double could not hold it exactly, so a writer
  // that went through floating point would change its digits. The order 3, largest, 0 also shows
  // that ids are not sorted.
  const std::uint64_t ids[] = {3, 18446744073709551615ULL, 0};
  EXPECT_EQ(auth_body(pub, 0, sig, ids),
            std::string("{\n  \"public\": \"") + kWriteHex + "\",\n  \"ts\": 0,\n  \"sig\": \"" +
                sig_hex +
                "\",\n  \"ids\": [\n    3,\n    18446744073709551615,\n    0\n  ]\n}");
}

// The status, then the body as its excerpt quotes it (server_text_test.cpp
// holds the excerpt's own cases); an empty body leaves the space.
TEST(MailboxWireTest, StatusErrorQuotesTheBodysExcerpt) {
  EXPECT_EQ(mailbox_status_error(500, "boom"), "mailbox: 500 boom");
  EXPECT_EQ(mailbox_status_error(301, ""), "mailbox: 301 ");
  EXPECT_EQ(mailbox_status_error(502, "<html><title>Bad Gateway</title><body>x</body></html>"),
            "mailbox: 502 Bad Gateway");
  // The limit applies to the excerpt, not to the whole line: the ellipsis takes one column, which
  // leaves kServerTextExcerptColumns - 1 for the text, and "mailbox: 503 " comes on top.
  EXPECT_EQ(mailbox_status_error(503, std::string(3000, 'x')),
            "mailbox: 503 " + std::string(kServerTextExcerptColumns - 1, 'x') + "\u2026");
}

// Error pages often begin their title with the status already; the text
// shows it once. Only the status as a whole word counts.
TEST(MailboxWireTest, StatusErrorShowsTheStatusOnce) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // When the excerpt begins with the status, it follows "mailbox: " directly. A colon, a space or
  // the end of the text may close the number, so "503: Service" counts and "500ms" does not. A
  // title of just "503" leaves no trailing space, unlike an empty body. In "Error 500" the status
  // is not at the start, so it is written in front as well.
  const Case cases[] = {
      {500,
       "<html><head><title>500 Internal Server Error</title></head>"
       "<body><h1>Internal Server Error</h1></body></html>",
       "mailbox: 500 Internal Server Error"},
      {500, "<html><title>Internal Server Error</title></html>",
       "mailbox: 500 Internal Server Error"},
      {404, "404 page not found\n", "mailbox: 404 page not found"},
      {502, "<html><title>\n  502 -  Bad   Gateway </title></html>", "mailbox: 502 - Bad Gateway"},
      {503, "<html><title>503: Service Unavailable</title></html>",
       "mailbox: 503: Service Unavailable"},
      {503, "<html><title>503</title></html>", "mailbox: 503"},
      // A longer number, a word that begins with the digits, another
      // status: not the status.
      {500, "<html><title>5000 things</title></html>", "mailbox: 500 5000 things"},
      {500, "500ms and no answer", "mailbox: 500 500ms and no answer"},
      {404, "<html><title>502 Bad Gateway</title></html>", "mailbox: 404 502 Bad Gateway"},
      {500, "Error 500", "mailbox: 500 Error 500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailbox_status_error(c.status, c.body), c.error) << c.body;
  }
}

TEST(MailboxWireTest, ItemsAcceptsAnyMemberOrderAndSkipsOtherMembers) {
  struct Case {
    const char* json;
    std::vector<RawItem> items;
  };
  // The last case hides decoys: an "items" inside "x" and an "id" and "blob" inside "extra" hold
  // wrong types, yet must be skipped because they are nested in unknown members. Its first item
  // also has blob before id. An empty blob is a valid string here, and "Zg==" stays undecoded.
  const Case cases[] = {
      {R"({"items":[]})", {}},
      {" \r\n\t{ \"items\" : [ { \"id\" : 1 , \"blob\" : \"Zg==\" } ] }\n ", {{1, "Zg=="}}},
      {R"({"x":{"items":[1,{"id":"s"}]},"items":[{"blob":"","extra":[{"id":1,"blob":2}],)"
       R"("id":18446744073709551615},{"id":0,"blob":"Zm9v","n":null}],"y":[[],{}]})",
       {{18446744073709551615ULL, ""}, {0, "Zm9v"}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_items(c.json);
    // Stops the test here on failure, because the lines below read the parsed value.
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), c.items.size()) << c.json;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ((*parsed)[i].id, c.items[i].id) << c.json;
      EXPECT_EQ((*parsed)[i].blob, c.items[i].blob) << c.json;
    }
  }
}

TEST(MailboxWireTest, ItemsRefusesWrongShapes) {
  struct Case {
    const char* json;
    // Rows with nullptr ask for some error text but do not fix its wording, so the reader's
    // messages may change freely.
    const char* error;  // nullptr: the JSON reader's own text
  };
  // A repeated member is refused even when both values are equal, so no rule on which one wins is
  // needed. An id must be written as a plain integer: 1.0 fails although its value is whole, and
  // 18446744073709551616 is one more than the largest id accepted. The rows with text after the
  // closing brace show that the whole input has to be one JSON value, and the last row holds a
  // byte that is not valid UTF-8.
  const Case cases[] = {
      {"", nullptr},
      {"[]", "fetch reply: reply is not an object"},
      {"null", "fetch reply: reply is not an object"},
      {"{}", "fetch reply: missing member \"items\""},
      {R"({"item":[]})", "fetch reply: missing member \"items\""},
      {R"({"items":[],"items":[]})", "fetch reply: repeated member \"items\""},
      {R"({"items":{}})", "fetch reply: \"items\" is not an array"},
      {R"({"items":null})", "fetch reply: \"items\" is not an array"},
      {R"({"items":[1]})", "fetch reply: item is not an object"},
      {R"({"items":[[]]})", "fetch reply: item is not an object"},
      {R"({"items":[{"blob":"Zg=="}]})", "fetch reply: missing member \"id\""},
      {R"({"items":[{"id":1}]})", "fetch reply: missing member \"blob\""},
      {R"({"items":[{"id":1,"id":1,"blob":"Zg=="}]})", "fetch reply: repeated member \"id\""},
      {R"({"items":[{"id":1,"blob":"Zg==","blob":"Zg=="}]})",
       "fetch reply: repeated member \"blob\""},
      {R"({"items":[{"id":"1","blob":"Zg=="}]})",
       "fetch reply: \"id\" is not an unsigned 64-bit integer"},
      {R"({"items":[{"id":-1,"blob":"Zg=="}]})",
       "fetch reply: \"id\" is not an unsigned 64-bit integer"},
      {R"({"items":[{"id":1.0,"blob":"Zg=="}]})",
       "fetch reply: \"id\" is not an unsigned 64-bit integer"},
      {R"({"items":[{"id":18446744073709551616,"blob":"Zg=="}]})",
       "fetch reply: \"id\" is not an unsigned 64-bit integer"},
      {R"({"items":[{"id":{},"blob":"Zg=="}]})",
       "fetch reply: \"id\" is not an unsigned 64-bit integer"},
      {R"({"items":[{"id":1,"blob":null}]})", "fetch reply: \"blob\" is not a string"},
      {R"({"items":[{"id":1,"blob":["Zg=="]}]})", "fetch reply: \"blob\" is not a string"},
      {R"({"items":[]} x)", nullptr},
      {R"({"items":[]}{})", nullptr},
      {R"({"items":[]},)", nullptr},
      {R"({"items":[],})", nullptr},
      {R"({"items":[{"id":1,"blob":"Zg=="}])", nullptr},
      {"{\"items\":[{\"id\":1,\"blob\":\"\xff\"}]}", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_items(c.json);
    ASSERT_FALSE(parsed.has_value()) << c.json;
    if (c.error != nullptr) {
      EXPECT_EQ(parsed.error(), c.error) << c.json;
    } else {
      EXPECT_FALSE(parsed.error().empty()) << c.json;
    }
  }
}

TEST(MailboxWireTest, OneBadBlobFailsTheWholeFetch) {
  auto good = parse_items(R"({"items":[{"id":7,"blob":"Zm9v"},{"id":8,"blob":""}]})");
  ASSERT_TRUE(good.has_value());
  // The items are moved in, so good must not be read after this. The empty blob decodes to an item
  // with no bytes; it is not an error.
  const auto decoded = decode_blobs(std::move(*good));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::vector<FetchedItem>{{7, bytes_of("foo")}, {8, {}}}));

  // The line feed reaches the decoder through a JSON escape.
  auto bad = parse_items(R"({"items":[{"id":1,"blob":"Zg=="},{"id":2,"blob":"Zg==\n"}]})");
  // Parsing succeeds because parse_items checks that a blob is a string, not that it is base64.
  ASSERT_TRUE(bad.has_value());
  // Item 1 would decode by itself, but the result is a value or an error, so nothing of it is
  // handed out. The decoder does not skip white space: the line feed after the padding is enough
  // to refuse item 2.
  const auto refused = decode_blobs(std::move(*bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid base64");
}

}  // namespace
}  // namespace qv::net
