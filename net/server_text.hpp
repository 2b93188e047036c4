// A server's own words inside one of our error texts: whatever a mailbox
// server or a proxy in front of it answers, the page shows one short plain
// line of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::net {

// The most room an excerpt takes, in columns: a character of the wide East
// Asian scripts counts two, every other character one, the ellipsis of a cut
// included. Behind the page's prefixes an error text of words, capitals, long
// tokens or wide characters then fits two lines of the error line in the
// narrowest window (380 px).
inline constexpr std::size_t kServerTextExcerptColumns = 40;

// One short plain line of `text`, valid UTF-8 whatever the input:
// - bytes that are not UTF-8 become U+FFFD, one per ill-formed sequence;
// - of an HTML page only the text of its title, or nothing without one;
// - terminal escape sequences (CSI, OSC and the other string sequences,
//   short escapes) go whole; other control characters and every run of
//   white space become one space; none at either end;
// - the bidirectional formatting characters (the Unicode Bidi_Control
//   property) go, so nothing turns the words around on screen;
// - cut between characters at kServerTextExcerptColumns, marked with "…".
std::string server_text_excerpt(std::string_view text);

}  // namespace qv::net
