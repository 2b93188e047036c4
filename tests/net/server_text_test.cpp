/*
 * Tests the function that turns whatever a server sent into one short line fit for display. An
 * HTML page is reduced to its title; escape sequences and direction marks go, white space is
 * folded, broken UTF-8 is replaced, and what remains is cut to kServerTextExcerptColumns. The cut
 * has to count the cleaned text, since removed characters take no room. Two tables compare exact
 * results, and a last test feeds pseudo-random bytes and checks just the properties that any
 * excerpt must have.
 */
#include "net/server_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/wire.hpp"

namespace qv::net {
namespace {

// One column on screen but three bytes in UTF-8, so the expected lengths below count columns, not
// bytes.
const std::string kEllipsis = "\u2026";
const std::string kReplacement = "\ufffd";

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// What servers and the proxies in front of them really answer, each as one
// short plain line.
TEST(ServerTextTest, ExcerptIsOneShortPlainLine) {
  const std::size_t room = kServerTextExcerptColumns;
  struct Case {
    // Printed on failure in place of the text, which may hold raw control characters.
    const char* what;
    std::string text;
    std::string excerpt;
  };
  // The row with a null byte passes its length, 10, because a string built from the bare literal
  // would stop at the null; U+0085 counts as two of those bytes. Some literals are split so that a
  // hex escape does not take in the next letter. References are decoded in decimal and hex, while
  // an unknown one stays as written. A cut-off sequence such as e2 82 gives one mark, but c0 af
  // gives two, as neither byte can begin a valid sequence. The sentence row spells out its result,
  // so it may need rewriting if the column limit changes.
  const Case cases[] = {
      {"plain words", "slow down", "slow down"},
      {"nothing", "", ""},
      {"an HTML error page: its title",
       "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>502 Bad Gateway</title>"
       "</head><body><h1>502 Bad Gateway</h1><hr><center>proxy</center></body></html>\r\n",
       "502 Bad Gateway"},
      {"an HTML title with references and line breaks",
       "\n  <HTML>\n<HEAD>\n<TITLE lang=\"en\">\n  Service &amp; Co &#8212;\n  down&#x21; "
       "&unknown;</TITLE><title>second</title>",
       "Service & Co \u2014 down! &unknown;"},
      {"an HTML page without a title: nothing",
       "<html><body><p>An error occurred while processing your request.</p></body></html>", ""},
      {"a title element's look-alike is not one", "<html><titles>no</titles>", ""},
      {"text that merely mentions a tag is not a page", "expected <title> in request",
       "expected <title> in request"},
      {"words across CRLF", "Internal error\r\nat Layer.handle (app.js)\r\n",
       "Internal error at Layer.handle (app.js)"},
      {"runs of white space", "  too \t many\n\n\n requests \u00a0\u2003 ", "too many requests"},
      {"other control characters",
       std::string("a\0b\x7f"
                   "c\x07"
                   "d\u0085e",
                   10),
       "a b c d e"},
      {"terminal colours", "\x1b[1;31mRED\x1b[0m alert\x1b[K", "RED alert"},
      {"a window title and a link (OSC, both terminators)",
       "\x1b]0;build #7\x07ok \x1b]8;;https://example.test/\x1b\\here\x1b]8;;\x1b\\", "ok here"},
      {"short escapes and C1 sequences",
       "\x1b(Bcharset \x1b"
       "7saved \u009b2Jcleared \u009d0;t\u009cend",
       "charset saved cleared end"},
      {"an unterminated OSC swallows the rest", "kept\x1b]2;lost", "kept"},
      {"a lone escape at the end", "end\x1b", "end"},
      {"Latin-1 bytes", "Erreur: d\xe9lai d\xe9pass\xe9",
       "Erreur: d" + kReplacement + "lai d" + kReplacement + "pass" + kReplacement},
      {"ill-formed UTF-8: one mark per broken sequence",
       "a\xe2\x82z \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
       "a" + kReplacement + "z " + repeat(kReplacement, 2) + " " + repeat(kReplacement, 3) + " " +
           repeat(kReplacement, 4) + " " + kReplacement},
      {"exactly as long as an excerpt may be", std::string(room, 'y'), std::string(room, 'y')},
      {"3000 characters", std::string(3000, 'x'), std::string(room - 1, 'x') + kEllipsis},
      {"a page of sentences: no space before the mark", repeat("a long line of server text. ", 800),
       "a long line of server text. a long line" + kEllipsis},
      {"two-byte characters cut between characters", repeat("\u00e9", 3000),
       repeat("\u00e9", room - 1) + kEllipsis},
      {"wide characters count two columns", repeat("\u670d", 3000),
       repeat("\u670d", (room - 1) / 2) + kEllipsis},
      {"the cut counts after white space is folded", repeat("\n", 3000) + std::string(room, 'z'),
       std::string(room, 'z')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_text_excerpt(c.text), c.excerpt) << c.what;
  }
}

// Bidirectional formatting characters reorder what follows them on screen,
// so a server's words could read as something else; they go, and take no
// room. Other invisible characters that join or shape letters stay.
TEST(ServerTextTest, BidirectionalFormattingCharactersGo) {
  const std::size_t room = kServerTextExcerptColumns;
  struct Case {
    const char* what;
    std::string text;
    std::string excerpt;
  };
  // Marks written as references must go too, so removal has to come after the title's references
  // are decoded. In the row with room letters between two marks, no ellipsis appears, which shows
  // that the marks were not counted. U+200D is invisible as well but stays, because removing it
  // would split the emoji and change the letters.
  const Case cases[] = {
      {"a right-to-left override turning the words around", "\u202eyrevileD deliaf",
       "yrevileD deliaf"},
      {"embeddings, overrides and their end",
       "\u202aone\u202c \u202btwo\u202c \u202dthree\u202c", "one two three"},
      {"isolates", "\u2066a\u2069 \u2067b\u2069 \u2068c\u2069", "a b c"},
      {"marks inside a word", "ab\u200ec\u200fd\u061ce", "abcde"},
      {"only marks: nothing", "\u202e \u200f\u2066", ""},
      {"in an HTML title, written out or as references",
       "<html><title>\u202e&#8238;&#x202E;ton dnuof</title></html>", "ton dnuof"},
      {"they take no room", "\u202e" + std::string(room, 'y') + "\u202c",
       std::string(room, 'y')},
      {"joiners of an emoji sequence and of a script stay",
       "\U0001F469\u200d\U0001F4BB \u0915\u094d\u200d\u0937",
       "\U0001F469\u200d\U0001F4BB \u0915\u094d\u200d\u0937"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_text_excerpt(c.text), c.excerpt) << c.what;
  }
}

// Whatever bytes arrive, the excerpt is valid UTF-8, one line without
// control characters, and within its room.
TEST(ServerTextTest, AnyBytesGiveAShortValidLine) {
  // The seed fixes the generator's output, but the standard leaves the distributions' method to
  // the library, so a round number may mean other text on another platform.
  std::mt19937 random(20261217);
  // Bytes that start and continue UTF-8 sequences, escapes, markup and
  // white space, so the odd cases come up often.
  const std::string alphabet =
      "\x1b[]\\;m\a\r\n\t <>/&#xtile\x80\x9b\xbf\xc2\xe2\xed\xf0\xf4\xff"
      "aZ";
  // The upper bound is inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 400);
  for (int round = 0; round < 2000; ++round) {
    std::string text(length(random), '\0');
    for (char& c : text) c = alphabet[pick(random)];
    const std::string excerpt = server_text_excerpt(text);
    // Comes first because the character count below relies on well-formed UTF-8.
    ASSERT_TRUE(is_valid_utf8(excerpt)) << round;
    std::size_t characters = 0;
    for (const char c : excerpt) {
      // char may be signed, and then bytes from 0x80 up would be negative and fail the comparison
      // with 0x20.
      const auto byte = static_cast<std::uint8_t>(c);
      ASSERT_GE(byte, 0x20) << round << ": " << excerpt;
      ASSERT_NE(byte, 0x7F) << round << ": " << excerpt;
      // Continuation bytes have the form 10xxxxxx, so skipping them counts one per character: c3
      // a9 counts once. This counts characters, not columns.
      if ((byte & 0xC0) != 0x80) ++characters;
    }
    ASSERT_LE(characters, kServerTextExcerptColumns) << round;
    // Adding to i instead of subtracting from size() keeps an empty excerpt from wrapping round to
    // a huge bound.
    for (std::size_t i = 0; i + 1 < excerpt.size(); ++i) {
      // The control characters U+0080 to U+009F pass the byte checks above, because in UTF-8 they
      // are c2 followed by 80 to 9f. From c2 a0 on, the characters are no longer controls.
      const bool c1 = excerpt[i] == '\xc2' && static_cast<std::uint8_t>(excerpt[i + 1]) < 0xA0;
      ASSERT_FALSE(c1) << round << ": " << excerpt;
    }
    // An empty excerpt is allowed here: it neither starts nor ends with a space.
    EXPECT_FALSE(excerpt.starts_with(' ') || excerpt.ends_with(' ')) << round << ": " << excerpt;
  }
}

}  // namespace
}  // namespace qv::net
