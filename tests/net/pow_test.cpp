/*
 * Tests a proof of work in which a solver counts up from zero until the digest of id, body and
 * counter begins with enough zero bits. The tests join the parts of that path: a solved counter
 * goes to check_pow, or to pow_attempt_digest and then leading_zero_bits, and must give consistent
 * answers. Fixed answers tie the result to SHA-256 itself, and a comparison ties the two engines
 * to each other. Counters are byte arrays with the highest byte first, so helpers turn them into
 * integers and back.
 */
#include "net/pow.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "tests/support/vectors.hpp"

namespace qv::net {
namespace {

using Id = std::array<std::uint8_t, kPowIdBytes>;

Id filled_id(std::uint8_t v) {
  Id id{};
  id.fill(v);
  return id;
}

Id counting_id() {
  Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// The view borrows the string's memory. With a literal, the temporary string lives until the end
// of the full expression, so the result may be passed straight to a call but not kept in a
// variable.
ByteView text_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads the highest byte first: an array that ends in 01 3f gives 319.
std::uint64_t counter_value(const PowCounter& c) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : c) v = v << 8 | b;
  return v;
}

// The inverse of counter_value. The index runs from the lowest byte, which belongs at the end, so
// 255 sets just the last byte.
PowCounter counter_of(std::uint64_t v) {
  PowCounter c{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[c.size() - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return c;
}

TEST(PowTest, LeadingZeroBitsReadsFromTheFirstByteDown) {
  struct Case {
    std::string hex_prefix;  // the rest of the digest is 0xff
    std::uint32_t bits;
  };
  // Whole zero bytes add eight each, and the first other byte adds its own leading zeros: 000001
  // gives 16 + 7 = 23. In 0080 the top bit of the second byte is set, so the count stops at 8.
  const Case cases[] = {
      {"ff", 0}, {"80", 0}, {"7f", 1}, {"01", 7}, {"00ff", 8}, {"0080", 8},
      {"0001", 15}, {"000080", 16}, {"000001", 23},
  };
  for (const auto& c : cases) {
    PowDigest d{};
    d.fill(0xff);
    const auto prefix = test::unhex(c.hex_prefix);
    std::copy(prefix.begin(), prefix.end(), d.begin());
    EXPECT_EQ(leading_zero_bits(d), c.bits) << c.hex_prefix;
  }
  PowDigest zero{};
  EXPECT_EQ(leading_zero_bits(zero), 256u);
  // 31 zero bytes give 248 bits and the last byte, 01, gives 7 more.
  zero[31] = 1;
  EXPECT_EQ(leading_zero_bits(zero), 255u);
}

// The engines that this processor can run; the portable one always.
std::vector<PowEngine> engines() {
  std::vector<PowEngine> out{PowEngine::Portable};
  // Asked at run time, since running instructions that the processor lacks would end the program.
  // Two entries mean that both engines can be compared.
  if (pow_engine_available(PowEngine::ShaExtensions)) out.push_back(PowEngine::ShaExtensions);
  return out;
}

const char* name_of(PowEngine engine) {
  return engine == PowEngine::Portable ? "portable" : "SHA extensions";
}

// Counters and digests computed independently from the plain 89-byte input.
TEST(PowTest, SolvesKnownAnswers) {
  for (const PowEngine engine : engines()) {
    SCOPED_TRACE(name_of(engine));
    const Id id1 = filled_id(0x11);
    // The first digest starts 0000b8, which is exactly 16 zero bits. The second starts 00002a,
    // which has 18: a counter may exceed the difficulty.
    const PowCounter c1 = solve_pow_with(engine, id1, text_bytes("hello"), 16);
    EXPECT_EQ(counter_value(c1), 319u);
    EXPECT_EQ(test::tohex(pow_attempt_digest(id1, text_bytes("hello"), c1)),
              "0000b86047316c99adef2b8a1ec4cb942afe15f60f648a899572f6abfcb86b06");

    // An empty body is allowed: its digest is SHA-256 of the empty string.
    const Id id2 = counting_id();
    const PowCounter c2 = solve_pow_with(engine, id2, {}, 16);
    EXPECT_EQ(counter_value(c2), 22970u);
    EXPECT_EQ(test::tohex(pow_attempt_digest(id2, {}, c2)),
              "00002a603c99c3274fb0e2bdb2c21e502a50873857991dc166e4acdeaa3c3fa1");
  }
}

// The engines find the same counters for varied ids, bodies (around the
// sizes where SHA-256 padding changes) and difficulties.
TEST(PowTest, EnginesAgree) {
  if (engines().size() < 2) GTEST_SKIP() << "this processor has no SHA extensions";
  EXPECT_EQ(best_pow_engine(), PowEngine::ShaExtensions);
  // A fixed seed makes a failure repeatable. The generator wraps modulo 2^32, and the bytes come
  // from its upper half because the low bits of such a generator repeat quickly.
  std::uint32_t seed = 7;
  const auto next = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  struct Case {
    std::size_t body_bytes;
    std::uint32_t difficulty;
  };
  // SHA-256 padding needs at least nine bytes, so 55 bytes still fit one 64-byte block and 56 do
  // not; 119 is the same edge one block later. Difficulty 20 takes about a million attempts on
  // average for each engine, so higher values slow the test noticeably.
  const Case cases[] = {{0, 0},   {1, 1},   {55, 4},   {56, 8},     {63, 12},
                        {64, 16}, {119, 3}, {300, 16}, {16384, 16}, {5, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body_bytes) + " bytes, difficulty " +
                 std::to_string(c.difficulty));
    Id id{};
    for (auto& b : id) b = next();
    Bytes body(c.body_bytes);
    for (auto& b : body) b = next();
    const PowCounter portable = solve_pow_with(PowEngine::Portable, id, body, c.difficulty);
    EXPECT_EQ(solve_pow_with(PowEngine::ShaExtensions, id, body, c.difficulty), portable);
    // Agreement alone would not show a mistake that both engines share.
    EXPECT_TRUE(check_pow(id, body, portable, c.difficulty));
  }
}

TEST(PowTest, ResultIsTheSmallestCounterThatMeetsTheDifficulty) {
  const Id id = filled_id(0x5a);
  const std::string body(300, 'x');  // several SHA-256 blocks
  const PowCounter c = solve_pow(id, text_bytes(body), kPowDifficulty);
  EXPECT_TRUE(check_pow(id, text_bytes(body), c, kPowDifficulty));
  EXPECT_EQ(solve_pow(id, text_bytes(body), kPowDifficulty), c);
  // Tries every counter below the result, so a solver that skipped one or returned a later match
  // would fail.
  for (std::uint64_t smaller = 0; smaller < counter_value(c); ++smaller) {
    ASSERT_FALSE(check_pow(id, text_bytes(body), counter_of(smaller), kPowDifficulty))
        << smaller;
  }
}

TEST(PowTest, DifficultyBoundaries) {
  const Id id = counting_id();
  // Difficulty 0 is met by the first attempt.
  EXPECT_EQ(counter_value(solve_pow(id, text_bytes("abc"), 0)), 0u);

  // A counter meets exactly the difficulties up to its digest's zero bits.
  const PowCounter c = solve_pow(id, text_bytes("abc"), 12);
  // The digest may have more than the 12 bits asked for, so the exact count is measured before its
  // two sides are tested.
  const std::uint32_t bits = leading_zero_bits(pow_attempt_digest(id, text_bytes("abc"), c));
  ASSERT_GE(bits, 12u);
  EXPECT_TRUE(check_pow(id, text_bytes("abc"), c, bits));
  EXPECT_FALSE(check_pow(id, text_bytes("abc"), c, bits + 1));
  EXPECT_FALSE(check_pow(id, text_bytes("abc"), c, kPowMaxDifficulty));

  // A difficulty above the maximum is refused by an exception instead of starting a search.
  EXPECT_THROW(solve_pow(id, text_bytes("abc"), kPowMaxDifficulty + 1), Stop);
}

TEST(PowTest, ProofIsBoundToIdAndBody) {
  const Id id = filled_id(0x11);
  const PowCounter c = solve_pow(id, text_bytes("hello"), 16);
  ASSERT_TRUE(check_pow(id, text_bytes("hello"), c, 16));
  // A changed input would still pass by chance about once in 65536, but these inputs are fixed, so
  // the outcome is the same in each run.
  EXPECT_FALSE(check_pow(id, text_bytes("hellp"), c, 16));
  EXPECT_FALSE(check_pow(id, text_bytes("hello "), c, 16));
  Id other = id;
  other[31] ^= 1;
  EXPECT_FALSE(check_pow(other, text_bytes("hello"), c, 16));
}

TEST(PowTest, HeaderIsSixteenLowerCaseHexDigits) {
  EXPECT_EQ(pow_header_value(counter_of(0)), "0000000000000000");
  EXPECT_EQ(pow_header_value(counter_of(255)), "00000000000000ff");
  EXPECT_EQ(pow_header_value(counter_of(0x0123456789abcdefULL)), "0123456789abcdef");
  EXPECT_EQ(parse_pow_header("00000000000000ff"), counter_of(255));
  EXPECT_EQ(parse_pow_header("ffffffffffffffff"), counter_of(~0ULL));
  // Besides wrong lengths and upper case, the last three are sixteen characters long, so a length
  // check alone would let the prefix, the space and the g through.
  for (const char* bad : {"", "ff", "00000000000000FF", "000000000000000ff", "0000000000000ff",
                          "0x000000000000ff", " 00000000000000f", "00000000000000g0"}) {
    EXPECT_EQ(parse_pow_header(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv::net
