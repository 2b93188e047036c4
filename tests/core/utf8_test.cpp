/*
 * Feeds byte sequences to decode_utf8_at one step at a time and compares the whole list of steps,
 * each with its value, length and well-formedness. The length a step returns decides where the
 * next one starts, so a wrong split of ill-formed input shows up as a different list.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/hex.hpp"

namespace qv {
namespace {

// Holds the fields of a Utf8Step with a comparison, so that whole vectors of steps can be compared
// at once.
struct Step {
  char32_t value;
  std::size_t length;
  bool well_formed;
  bool operator==(const Step&) const = default;
};

Step ok(char32_t value, std::size_t length) { return {value, length, true}; }
// An ill-formed sequence of `length` bytes.
Step bad(std::size_t length) { return {kReplacementCodePoint, length, false}; }

// GoogleTest finds this through the namespace of Step and uses it to print mismatches. std::hex
// sticks to the stream, so std::dec must come before the length.
std::ostream& operator<<(std::ostream& out, const Step& step) {
  return out << "{U+" << std::hex << static_cast<std::uint32_t>(step.value) << std::dec << ", "
             << step.length << (step.well_formed ? "}" : ", ill-formed}");
}

std::vector<Step> steps_of(const Bytes& bytes) {
  std::vector<Step> out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    out.push_back({step.value, step.length, step.well_formed});
    // Ill-formed steps must have a length of at least 1 too, or this loop would never end.
    pos += step.length;
  }
  return out;
}

// The edges of each sequence length and of the ranges RFC 3629 leaves out,
// and how ill-formed input splits into maximal subparts (the examples of
// the Unicode standard and of the WHATWG Encoding decoder).
TEST(Utf8Test, DecodesOneCharacterOrOneMaximalSubpartAtATime) {
  struct Case {
    const char* what;
    const char* hex;
    std::vector<Step> steps;
  };
  // In e28241 the byte 82 may follow e2 but 41 may not, so two bytes form one bad step and 'A' is
  // decoded by itself. In e080af the byte 80 is not allowed after e0, so each of the three bytes
  // is a bad step of its own.
  const Case cases[] = {
      {"sequence edges",
       "007fc280dfbfe0a080efbfbff0908080f48fbfbf",
       {ok(0, 1), ok(0x7F, 1), ok(0x80, 2), ok(0x7FF, 2), ok(0x800, 3), ok(0xFFFF, 3),
        ok(0x10000, 4), ok(0x10FFFF, 4)}},
      {"around the surrogates", "ed9fbfee8080", {ok(0xD7FF, 3), ok(0xE000, 3)}},
      {"the replacement character itself", "efbfbd", {ok(0xFFFD, 3)}},
      {"lone continuation bytes", "80bf", {bad(1), bad(1)}},
      {"overlong two-byte leads", "c0afc1bf", {bad(1), bad(1), bad(1), bad(1)}},
      {"overlong three and four bytes",
       "e080aff08282ac",
       {bad(1), bad(1), bad(1), bad(1), bad(1), bad(1), bad(1)}},
      {"a surrogate", "eda080", {bad(1), bad(1), bad(1)}},
      {"above U+10FFFF", "f4908080", {bad(1), bad(1), bad(1), bad(1)}},
      {"leads of five and six bytes",
       "f888808080fc",
       {bad(1), bad(1), bad(1), bad(1), bad(1), bad(1)}},
      {"a start broken by ASCII", "e28241f09f9841", {bad(2), ok('A', 1), bad(3), ok('A', 1)}},
      {"a start broken by another start", "e2e282ac", {bad(1), ok(0x20AC, 3)}},
      {"cut off by the end: two bytes of three", "41e282", {ok('A', 1), bad(2)}},
      {"cut off by the end: three bytes of four", "f09f98", {bad(3)}},
      {"cut off by the end: a lead alone", "c3", {bad(1)}},
  };
  for (const auto& c : cases) {
    const auto bytes = from_hex(c.hex);
    ASSERT_TRUE(bytes.has_value()) << c.what;
    EXPECT_EQ(steps_of(std::vector<std::uint8_t>(bytes->begin(), bytes->end())), c.steps) << c.what;
  }
}

}  // namespace
}  // namespace qv
