#include "net/server_text.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv::net {
namespace {

constexpr std::size_t kServerTextScanBytes = 65536;
constexpr char32_t kEllipsis = 0x2026;
constexpr char32_t kEscape = 0x1B;
constexpr char32_t kBell = 0x07;
// The C1 forms of the escape sequences' introducers and terminator.
constexpr char32_t kC1Csi = 0x9B;
constexpr char32_t kC1StringTerminator = 0x9C;

// Each ill-formed sequence becomes one U+FFFD, as a browser shows the page.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    out.push_back(step.value);
    at += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Where `word` (lower-case ASCII) next occurs in `text` from `from` on,
// letters compared without case.
std::size_t find_folded(std::u32string_view text, std::string_view word, std::size_t from = 0) {
  if (word.size() > text.size()) return std::u32string_view::npos;
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && ascii_lower(text[at + i]) == static_cast<char32_t>(word[i])) ++i;
    if (i == word.size()) return at;
  }
  return std::u32string_view::npos;
}

bool is_ascii_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A proxy's or web server's error page: markup from its first character on
// (after white space or a byte order mark), with one of the elements every
// HTML page has.
bool is_html_page(std::u32string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (is_ascii_space(text[start]) || text[start] == 0xFEFF)) ++start;
  if (start == text.size() || text[start] != '<') return false;
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<title", "<body"}) {
    if (find_folded(text, tag, start) != std::u32string_view::npos) return true;
  }
  return false;
}

// The value of a character reference without its "&" and ";", or nothing
// when it names none that titles commonly use.
std::optional<char32_t> character_reference(std::u32string_view name) {
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::u32string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    char32_t value = 0;
    for (const char32_t d : digits) {
      int digit = -1;
      if (d >= '0' && d <= '9') digit = static_cast<int>(d - '0');
      if (hex && ascii_lower(d) >= 'a' && ascii_lower(d) <= 'f') {
        digit = static_cast<int>(ascii_lower(d) - 'a') + 10;
      }
      if (digit < 0) return std::nullopt;
      value = value * (hex ? 16u : 10u) + static_cast<char32_t>(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return kReplacementCodePoint;
    }
    return value;
  }
  static constexpr std::array<std::pair<std::string_view, char32_t>, 6> kNamed = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}}};
  for (const auto& [named, value] : kNamed) {
    if (name.size() == named.size() && find_folded(name, named) == 0) return value;
  }
  return std::nullopt;
}

// The text of the page's first title element, its character references
// read; empty when it has none. Like a browser, a title without its end tag
// runs to the end of the page.
std::u32string html_title(std::u32string_view page) {
  std::size_t open = find_folded(page, "<title");
  while (open != std::u32string_view::npos) {
    const std::size_t after = open + std::string_view("<title").size();
    if (after < page.size() &&
        (page[after] == '>' || page[after] == '/' || is_ascii_space(page[after]))) {
      break;
    }
    open = find_folded(page, "<title", after);
  }
  if (open == std::u32string_view::npos) return {};
  const std::size_t start_tag_end = page.find(U'>', open);
  if (start_tag_end == std::u32string_view::npos) return {};
  const std::size_t from = start_tag_end + 1;
  std::size_t to = find_folded(page, "</title", from);
  if (to == std::u32string_view::npos) to = page.size();
  const std::u32string_view raw = page.substr(from, to - from);

  std::u32string title;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    if (raw[at] == '&') {
      constexpr std::size_t kLongestReference = 10;
      const std::size_t semicolon = raw.find(U';', at + 1);
      if (semicolon != std::u32string_view::npos && semicolon - at <= kLongestReference) {
        if (const auto value = character_reference(raw.substr(at + 1, semicolon - at - 1))) {
          title.push_back(*value);
          at = semicolon;
          continue;
        }
      }
    }
    title.push_back(raw[at]);
  }
  return title;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The characters with the Unicode Bidi_Control property: the marks, the
// embeddings and overrides and their end, the isolates and theirs. They
// take no room and change the order in which what follows is drawn.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Where a sequence ends whose introducer ends before `at` (ECMA-48). A
// control sequence runs over its parameter and intermediate bytes to its
// final byte; one cut short by another character ends before it.
std::size_t skip_control_sequence(std::u32string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= 0x20 && text[at] <= 0x3F) ++at;
  if (at < text.size() && text[at] >= 0x40 && text[at] <= 0x7E) ++at;
  return at;
}

// A string sequence runs to its terminator, or to the end of the text as a
// terminal would swallow it.
std::size_t skip_string_sequence(std::u32string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    if (text[at] == kBell || text[at] == kC1StringTerminator) return at + 1;
    if (text[at] == kEscape && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
  }
  return at;
}

bool starts_string_sequence(char32_t c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// Where the escape sequence at `at` ends, or `at` when none starts there.
std::size_t skip_escape(std::u32string_view text, std::size_t at) {
  const char32_t c = text[at];
  if (c == kC1Csi) return skip_control_sequence(text, at + 1);
  // OSC, DCS, SOS, PM and APC in their C1 forms.
  if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
    return skip_string_sequence(text, at + 1);
  }
  if (c != kEscape) return at;
  if (at + 1 == text.size()) return at + 1;
  const char32_t next = text[at + 1];
  if (next == '[') return skip_control_sequence(text, at + 2);
  if (starts_string_sequence(next)) return skip_string_sequence(text, at + 2);
  // A short escape: intermediates, then one final character.
  std::size_t end = at + 1;
  while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x2F) ++end;
  if (end < text.size() && text[end] >= 0x30 && text[end] <= 0x7E) return end + 1;
  return at + 1;  // a lone escape character
}

// Characters of the wide East Asian scripts and the emoji, which take about
// two columns of the error line.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::size_t columns(char32_t c) { return is_wide(c) ? 2 : 1; }

}  // namespace

std::string server_text_excerpt(std::string_view text) {
  // An error reply may be megabytes long; a title or a first line lies near
  // its start, and only that much is widened to whole characters.
  std::u32string decoded = decode_utf8(text.substr(0, kServerTextScanBytes));
  if (is_html_page(decoded)) decoded = html_title(decoded);

  // The line, until it is known to be longer than an excerpt may be.
  std::u32string line;
  std::size_t width = 0;
  bool space_pending = false;
  for (std::size_t at = 0; at < decoded.size() && width <= kServerTextExcerptColumns;) {
    if (const std::size_t end = skip_escape(decoded, at); end != at) {
      at = end;
      continue;
    }
    const char32_t c = decoded[at++];
    if (is_bidi_control(c)) continue;
    if (is_control(c) || is_white_space(c)) {
      space_pending = !line.empty();
      continue;
    }
    if (space_pending) {
      line.push_back(' ');
      ++width;
      space_pending = false;
    }
    line.push_back(c);
    width += columns(c);
  }

  if (width > kServerTextExcerptColumns) {
    // Room for the ellipsis; no space left before it.
    std::size_t kept = 0;
    std::size_t used = 0;
    while (kept < line.size() && used + columns(line[kept]) < kServerTextExcerptColumns) {
      used += columns(line[kept]);
      ++kept;
    }
    line.resize(kept);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line.push_back(kEllipsis);
  }

  std::string out;
  out.reserve(line.size());
  for (const char32_t c : line) append_utf8(out, c);
  return out;
}

}  // namespace qv::net
