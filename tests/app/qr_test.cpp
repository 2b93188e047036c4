#include "app/qr.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv::app {
namespace {

constexpr std::size_t kFinderModules = 7;

std::string svg_head(std::size_t w) {
  const std::string n = std::to_string(w);
  return R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
         R"(version="1.1" width=")" +
         n + R"(" height=")" + n + R"(" viewBox="0 0 )" + n + " " + n +
         R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + n + R"(" height=")" + n +
         R"(" fill="#eee6d8"/><path fill="#0c0b0a" d=")";
}
constexpr std::string_view kSvgTail = R"("/></svg>)";

// The canvas read back from the SVG text without decoding the symbol: each
// "M x y h s v s H x V y" must be one whole module on the module grid, in
// row order, and the rest of the text must be exactly the fixed frame.
struct Canvas {
  std::size_t pixels = 0;  // W
  std::size_t module = 0;  // s
  std::size_t side = 0;    // c, modules per side with the quiet zone
  std::vector<std::vector<bool>> dark;

  bool at(std::size_t row, std::size_t col) const { return dark[row][col]; }
};

std::optional<std::size_t> read_number(std::string_view& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

Canvas parse(const std::string& svg) {
  Canvas canvas;
  const auto width_at = svg.find("width=\"");
  EXPECT_NE(width_at, std::string::npos);
  std::string_view width = std::string_view(svg).substr(width_at + 7);
  canvas.pixels = read_number(width).value_or(0);
  const std::string head = svg_head(canvas.pixels);
  EXPECT_TRUE(svg.starts_with(head)) << svg.substr(0, 400);
  EXPECT_TRUE(svg.ends_with(kSvgTail));
  if (!svg.starts_with(head) || !svg.ends_with(kSvgTail)) return canvas;

  std::string_view d(svg);
  d = d.substr(head.size(), d.size() - head.size() - kSvgTail.size());
  std::optional<std::size_t> last;
  while (!d.empty()) {
    std::optional<std::size_t> x, y, h, v, x2, y2;
    const bool ok = take(d, 'M') && (x = read_number(d)) && take(d, ' ') && (y = read_number(d)) &&
                    take(d, 'h') && (h = read_number(d)) && take(d, 'v') && (v = read_number(d)) &&
                    take(d, 'H') && (x2 = read_number(d)) && take(d, 'V') && (y2 = read_number(d));
    EXPECT_TRUE(ok) << "bad path data at: " << d.substr(0, 40);
    if (!ok) return canvas;
    if (canvas.module == 0) {
      canvas.module = *h;
      canvas.side = canvas.pixels / canvas.module;
      EXPECT_EQ(canvas.side * canvas.module, canvas.pixels);
      canvas.dark.assign(canvas.side, std::vector<bool>(canvas.side, false));
    }
    EXPECT_EQ(*h, canvas.module);
    EXPECT_EQ(*v, canvas.module);
    EXPECT_EQ(*x2, *x);
    EXPECT_EQ(*y2, *y);
    EXPECT_EQ(*x % canvas.module, 0u);
    EXPECT_EQ(*y % canvas.module, 0u);
    const std::size_t row = *y / canvas.module;
    const std::size_t col = *x / canvas.module;
    EXPECT_LT(row, canvas.side);
    EXPECT_LT(col, canvas.side);
    if (row >= canvas.side || col >= canvas.side) return canvas;
    const std::size_t index = row * canvas.side + col;
    EXPECT_TRUE(!last || index > *last) << "modules out of row order";
    last = index;
    canvas.dark[row][col] = true;
  }
  return canvas;
}

// The finder pattern: a dark ring, a light ring and a dark 3 by 3 centre.
bool finder_dark(std::size_t r, std::size_t c) {
  const std::size_t ring = std::min({r, c, kFinderModules - 1 - r, kFinderModules - 1 - c});
  return ring != 1;
}

// Checks what every QR symbol of a given size shares, with no decoding: the
// quiet zone, the three finder patterns with their light separators, the two
// timing patterns and the always-dark module beside the lower-left finder.
void check_structure(const Canvas& canvas, std::size_t version) {
  const std::size_t n = 17 + 4 * version;
  ASSERT_EQ(canvas.side, n + 2 * kQrQuietZoneModules);
  ASSERT_EQ(canvas.module, (kQrMinImagePixels + canvas.side - 1) / canvas.side);
  EXPECT_GE(canvas.pixels, kQrMinImagePixels);
  EXPECT_LT(canvas.pixels - canvas.side, kQrMinImagePixels);

  const std::size_t q = kQrQuietZoneModules;
  for (std::size_t r = 0; r < canvas.side; ++r) {
    for (std::size_t c = 0; c < canvas.side; ++c) {
      const bool in_symbol = r >= q && c >= q && r < q + n && c < q + n;
      if (!in_symbol) {
        ASSERT_FALSE(canvas.at(r, c)) << "quiet zone " << r << "," << c;
      }
    }
  }
  auto module = [&](std::size_t r, std::size_t c) { return canvas.at(q + r, q + c); };
  const std::size_t far = n - kFinderModules;
  for (std::size_t r = 0; r < kFinderModules; ++r) {
    for (std::size_t c = 0; c < kFinderModules; ++c) {
      EXPECT_EQ(module(r, c), finder_dark(r, c));
      EXPECT_EQ(module(r, far + c), finder_dark(r, c));
      EXPECT_EQ(module(far + r, c), finder_dark(r, c));
    }
  }
  for (std::size_t i = 0; i <= kFinderModules; ++i) {
    EXPECT_FALSE(module(kFinderModules, i));
    EXPECT_FALSE(module(i, kFinderModules));
    EXPECT_FALSE(module(kFinderModules, n - 1 - i));
    EXPECT_FALSE(module(i, n - 1 - kFinderModules));
    EXPECT_FALSE(module(n - 1 - i, kFinderModules));
    EXPECT_FALSE(module(n - 1 - kFinderModules, i));
  }
  for (std::size_t i = kFinderModules + 1; i < far - 1; ++i) {
    EXPECT_EQ(module(6, i), i % 2 == 0) << "timing row at " << i;
    EXPECT_EQ(module(i, 6), i % 2 == 0) << "timing column at " << i;
  }
  EXPECT_TRUE(module(4 * version + 9, 8));
}

TEST(QrTest, ShortTextGivesAVersionOneImage) {
  const auto svg = qr_svg("hello");
  ASSERT_TRUE(svg.has_value());
  EXPECT_TRUE(svg->starts_with(svg_head(203) + "M28 28h7v7H28V28M35 28h7v7H35V28"));
  check_structure(parse(*svg), 1);
  EXPECT_EQ(qr_svg("hello"), svg);  // same text, same image
  EXPECT_NE(qr_svg("hellp"), svg);
}

TEST(QrTest, VersionFollowsLengthAndImageFollowsVersion) {
  struct Case {
    std::string text;
    std::size_t version;
    std::size_t pixels;
  };
  const std::vector<Case> cases = {
      {"a", 1, 203},
      {"abcdefghijklmn", 1, 203},   // 14 bytes: the most version 1 holds at M
      {"abcdefghijklmno", 2, 231},  // c = 33, s = 7
      {std::string("a\0b", 3), 1, 203},
      {"", 1, 203},
      {std::string(2331, 'a'), 40, 370},  // c = 185, s = 2
      {std::string(5596, '7'), 40, 370},  // digits pack tighter than bytes
      {std::string(106, 'a'), 6, 245},    // c = 49, s = 5
      {std::string(107, 'a'), 7, 212},    // c = 53, s = 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    const auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg.has_value()) << svg.error();
    const Canvas canvas = parse(*svg);
    EXPECT_EQ(canvas.pixels, c.pixels);
    check_structure(canvas, c.version);
  }
}

TEST(QrTest, TextBeyondVersionFortyIsTooLong) {
  for (const std::string& text : {std::string(2332, 'a'), std::string(5597, '7'),
                                  std::string(7090, '7'), std::string(1'000'000, 'x')}) {
    EXPECT_EQ(qr_svg(text), std::unexpected(std::string(kQrTooLongText))) << text.size();
  }
}

}  // namespace
}  // namespace qv::app
