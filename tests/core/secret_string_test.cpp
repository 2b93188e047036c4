/*
 * Checks that SecretString can be used like an ordinary string while its characters stay out of
 * the object itself, where the wiping allocator would not reach them. The placement tests compare
 * the data pointer with the object's address range, or search the raw storage after the destructor
 * has run. The others cover moves, comparisons and assignments from the string's own characters.
 * The last one runs two Readers over the same bytes, one for a plain and one for a secret text,
 * and expects them to accept and refuse alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/secret.hpp"
#include "core/wire.hpp"

namespace qv {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Whether characters are kept inside the string object itself.
bool inside_object(const SecretString& s) {
  // std::less gives a total order even for pointers into unrelated blocks, where the built-in
  // operators promise none. An empty string counts as not inside, wherever its data pointer leads.
  const auto* first = reinterpret_cast<const char*>(&s);
  return !s.empty() && std::less_equal<const char*>{}(first, s.data()) &&
         std::less<const char*>{}(s.data(), first + sizeof(SecretString));
}

// A short string kept inside the object would never reach the wiping
// allocator: the characters must sit in an allocated block on every road.
TEST(SecretStringTest, CharactersNeverLiveInsideTheObject) {
  // Fifteen and sixteen characters lie on both sides of a common limit for texts kept inline by
  // std::string, so a fallback to inline storage would show in the shorter cases.
  const std::string_view texts[] = {"", "a", "fifteen chars!!", "sixteen chars!!!",
                                    "a longer text that needs a block of its own anyway"};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    SecretString constructed(text);
    EXPECT_FALSE(inside_object(constructed));

    SecretString assigned;
    assigned = text;
    EXPECT_FALSE(inside_object(assigned));

    SecretString moved_from("something else");
    SecretString moved_to(std::move(moved_from));
    EXPECT_FALSE(inside_object(moved_to));
    moved_from = text;  // a moved-from string is used again
    EXPECT_FALSE(inside_object(moved_from));

    SecretString grown;
    // Appending one character at a time takes the string through its growth steps, which a single
    // assignment of the whole text skips.
    for (const char c : text) grown += c;
    EXPECT_FALSE(inside_object(grown));
    EXPECT_EQ(grown, text);
  }
}

TEST(SecretStringTest, StorageOfADestroyedShortStringHoldsNoCharacters) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  // Placement new puts the object into an array that outlives it, so its bytes can still be read
  // after the destructor call. Both texts begin with "pin", so one search finds either.
  auto* s = new (storage) SecretString("pin 1234");
  *s = "pin 5678";
  s->~SecretString();
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find("pin"), std::string_view::npos);
}

TEST(SecretStringTest, MovingLeavesTheSourceEmpty) {
  SecretString a("message text");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b, "message text");
  SecretString c("other");
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c, "message text");

  // The source is a std::string here. The standard leaves a moved-from string valid but
  // unspecified, so its being empty is a promise of SecretString's constructor.
  std::string plain = "a plain text moved in";
  SecretString d(std::move(plain));
  EXPECT_EQ(d, "a plain text moved in");
  EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretStringTest, ReadsAndComparesLikeAString) {
  const SecretString name("Contact 0123abcd");
  EXPECT_EQ(name, "Contact 0123abcd");
  EXPECT_EQ(name, "Contact 0123abcd"s);
  EXPECT_EQ(name, "Contact 0123abcd"sv);
  EXPECT_EQ("Contact 0123abcd"s, name);
  EXPECT_NE(name, "Contact");
  EXPECT_EQ(name, SecretString("Contact 0123abcd"));
  EXPECT_LT(SecretString("a"), SecretString("b"));
  EXPECT_LT(SecretString("a"), "b"s);
  EXPECT_TRUE(name.starts_with("Contact "));
  // "Contact " fills positions 0 to 7, so position 8 is the first digit.
  EXPECT_EQ(name.substr(8, 4), "0123");
  EXPECT_EQ(name.size(), 16u);
  const std::string_view view = name;
  const std::string copy = name;
  EXPECT_EQ(view, "Contact 0123abcd");
  EXPECT_EQ(copy, "Contact 0123abcd");
  EXPECT_EQ(std::string(name), "Contact 0123abcd");
  EXPECT_EQ(testing::PrintToString(name), "\"Contact 0123abcd\"");
}

TEST(SecretStringTest, ItsOwnCharactersCanBeAssignedAndAppended) {
  SecretString s("hello world, hello again");
  s = s.substr(6, 5);
  EXPECT_EQ(s, "world");
  // The source is the string being grown, so its characters must be copied before the old block is
  // released. Five characters become ten here, and the next line doubles them to twenty.
  s.append(s);
  s += s.view();
  EXPECT_EQ(s, "worldworldworldworld");
  const SecretString& same = s;
  s = same;
  EXPECT_EQ(s, "worldworldworldworld");
}

TEST(SecretStringTest, WireTextsReadAsSecretStringsWithTheSameChecks) {
  struct Case {
    Bytes input;
    std::optional<std::string_view> text;
  };
  // Each input is a length followed by content: {1, 0xff} has the right length but is not UTF-8,
  // and {4, 'a'} announces four bytes where one follows.
  const Case cases[] = {
      {{3, 'a', 'b', 'c'}, "abc"},   {{0}, ""},
      {{2, 0xc3, 0xa9}, "\xc3\xa9"}, {{1, 0xff}, std::nullopt},
      {{4, 'a'}, std::nullopt},
  };
  for (const Case& c : cases) {
    Reader plain(c.input);
    Reader secret(c.input);
    const auto as_plain = plain.text();
    const auto as_secret = secret.secret_text();
    ASSERT_EQ(as_secret.has_value(), c.text.has_value());
    ASSERT_EQ(as_plain.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(*as_secret, *c.text);
      EXPECT_EQ(*as_plain, *c.text);
    } else {
      EXPECT_EQ(as_secret.error(), as_plain.error());
    }
    // Both must stop at the same place, after a failure too, so that one call can replace the
    // other without shifting later reads.
    EXPECT_EQ(secret.remaining(), plain.remaining());
  }
}

}  // namespace
}  // namespace qv
