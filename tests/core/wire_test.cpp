/*
 * Pins the wire format of Writer and Reader byte by byte: varints, booleans and tags, byte strings
 * and texts with a length in front, and lists, maps and sets with a count. The earlier tests check
 * single fields against hex strings; the later ones send the Sample record through encode_record,
 * take_record and decode_record. A field read gives a value or a DecodeFailure. decode_record
 * turns such a failure into a CoreError and also refuses leftover bytes, which take_record hands
 * back.
 */
#include "core/wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/vectors.hpp"

namespace qv {
namespace {

using test::tohex;
using test::unhex;

// Selects the Reader and Writer call for a table row, since the point at which a varint overflows
// depends on the width.
enum class Width { U16, U32, U64 };

// Widens each result to 64 bits so that one table can serve the three widths. QV_TRY returns the
// failure from this function when the read fails.
Decoded<std::uint64_t> read_varint(Reader& r, Width width) {
  switch (width) {
    case Width::U16: {
      QV_TRY(const std::uint16_t v, r.u16());
      return v;
    }
    case Width::U32: {
      QV_TRY(const std::uint32_t v, r.u32());
      return v;
    }
    case Width::U64: return r.u64();
  }
  // Reached only if width holds none of the enumerators, as each case above returns.
  return std::unexpected(DecodeFailure::Truncated);
}

struct EncodeCase {
  Width width;
  std::uint64_t value;
  const char* hex;
};

TEST(WireTest, VarintsEncodeShortestAndReadBack) {
  // A byte carries seven bits, lowest group first, with the top bit set while more follow. 300 is
  // 2 * 128 + 44: 44 is 0x2c and becomes ac with the top bit, then comes 02. The pairs 127 and
  // 128, and 16383 and 16384, lie on both sides of a change in length.
  const EncodeCase cases[] = {
      {Width::U64, 0, "00"},
      {Width::U64, 127, "7f"},
      {Width::U64, 128, "8001"},
      {Width::U64, 300, "ac02"},
      {Width::U64, 16383, "ff7f"},
      {Width::U64, 16384, "808001"},
      {Width::U64, std::uint64_t{1} << 40, "808080808020"},
      {Width::U64, std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
      {Width::U16, 65535, "ffff03"},
      {Width::U32, 4294967295u, "ffffffff0f"},
  };
  for (const auto& c : cases) {
    Writer w;
    switch (c.width) {
      case Width::U16: w.u16(static_cast<std::uint16_t>(c.value)); break;
      case Width::U32: w.u32(static_cast<std::uint32_t>(c.value)); break;
      case Width::U64: w.u64(c.value); break;
    }
    const Bytes bytes = w.take_public();
    EXPECT_EQ(tohex(bytes), c.hex) << c.value;
    Reader r(bytes);
    // A Decoded that holds a failure is unequal to any value, so a failed read is reported here
    // instead of being dereferenced.
    EXPECT_EQ(read_varint(r, c.width), c.value) << c.hex;
    EXPECT_EQ(r.remaining(), 0u) << c.hex;
  }
}

// expected holds either the value or the failure, and the type stored there decides which check a
// row gets.
struct DecodeCase {
  Width width;
  const char* hex;
  std::variant<std::uint64_t, DecodeFailure> expected;
};

TEST(WireTest, VarintLimitsPerWidth) {
  using enum DecodeFailure;
  // The last byte may hold only the bits still free in the width. For U64 that is 64 - 9 * 7 = 1,
  // so the tenth byte is at most 01; for U32 it is 4 bits, at most 0f; for U16 it is 2 bits, at
  // most 03. A continuation bit on that byte is an overflow even if the input ends there, while
  // input that ends sooner is Truncated.
  const DecodeCase cases[] = {
      {Width::U64, "", Truncated},
      {Width::U64, "80", Truncated},
      {Width::U64, "ffffffffffffffffff", Truncated},
      {Width::U64, "ffffffffffffffffff02", VarintOverflow},
      {Width::U64, "ffffffffffffffffffff", VarintOverflow},
      {Width::U64, "ffffffffffffffffff81", VarintOverflow},
      {Width::U64, "8000", 0u},  // longer than needed, still accepted
      {Width::U64, "80808080808080808000", 0u},
      {Width::U16, "ffff03", 65535u},
      {Width::U16, "ffff04", VarintOverflow},
      {Width::U16, "808080", VarintOverflow},
      {Width::U16, "808000", 0u},
      {Width::U16, "8080", Truncated},
      {Width::U32, "ffffffff0f", 4294967295u},
      {Width::U32, "ffffffff10", VarintOverflow},
      {Width::U32, "8080808080", VarintOverflow},
      {Width::U32, "8080808000", 0u},
      {Width::U32, "ffffffff", Truncated},
  };
  for (const auto& c : cases) {
    const Bytes bytes = unhex(c.hex);
    Reader r(bytes);
    const auto got = read_varint(r, c.width);
    if (const auto* value = std::get_if<std::uint64_t>(&c.expected)) {
      EXPECT_EQ(got, *value) << c.hex;
    } else {
      EXPECT_EQ(got, std::unexpected(std::get<DecodeFailure>(c.expected))) << c.hex;
    }
  }
}

TEST(WireTest, BooleansTagsAndVariants) {
  using enum DecodeFailure;
  // The braces matter: Bytes{b} is one byte of value b, while Bytes(b) would be b zero bytes.
  const auto one = [](std::uint8_t b) { return Bytes{b}; };
  EXPECT_EQ(Reader(one(0)).boolean(), false);
  EXPECT_EQ(Reader(one(1)).boolean(), true);
  EXPECT_EQ(Reader(one(2)).boolean(), std::unexpected(InvalidBool));
  EXPECT_EQ(Reader(Bytes{}).boolean(), std::unexpected(Truncated));
  // An option tag takes the same two values as a boolean but reports a failure of its own.
  EXPECT_EQ(Reader(one(1)).option_tag(), true);
  EXPECT_EQ(Reader(one(2)).option_tag(), std::unexpected(InvalidOptionTag));
  EXPECT_EQ(Reader(one(0xff)).option_tag(), std::unexpected(InvalidOptionTag));
  // A status-like enumeration of three variants.
  EXPECT_EQ(Reader(one(2)).variant(3), 2u);
  // variant(3) accepts 0 to 2. The index is a varint, so 8001 is read as 128 and is out of range,
  // while ffffffff10 does not fit 32 bits and fails before the range matters.
  EXPECT_EQ(Reader(one(3)).variant(3), std::unexpected(UnknownVariant));
  EXPECT_EQ(Reader(unhex("8001")).variant(3), std::unexpected(UnknownVariant));
  EXPECT_EQ(Reader(unhex("ffffffff10")).variant(3), std::unexpected(VarintOverflow));
}

struct TextCase {
  const char* what;
  const char* hex;  // the field's bytes, after the length
  bool valid_utf8;
};

TEST(WireTest, TextMustBeUtf8WhileByteStringsTakeAnything) {
  const TextCase cases[] = {
      {"ascii", "6869", true},
      {"empty", "", true},
      {"two, three and four byte forms", "c3a9e282acf09f9880", true},
      {"largest code point", "f48fbfbf", true},
      {"bad continuation", "c328", false},
      {"overlong slash", "c0af", false},
      {"overlong three bytes", "e080af", false},
      {"overlong four bytes", "f08282ac", false},
      {"surrogate", "eda080", false},
      {"above U+10FFFF", "f4908080", false},
      {"cut sequence", "e282", false},
      {"lone continuation", "80", false},
      {"invalid lead", "ff", false},
  };
  for (const auto& c : cases) {
    const Bytes content = unhex(c.hex);
    Writer w;
    // Written with bytes() so that invalid UTF-8 can be put on the wire. Texts and byte strings
    // share one layout, a length and then the content, which lets the same field be read in each
    // way below.
    w.bytes(content);
    const Bytes field = w.take_public();

    Reader as_text(field);
    const auto text = as_text.text();
    if (c.valid_utf8) {
      ASSERT_TRUE(text.has_value()) << c.what;
      EXPECT_EQ(Bytes(text->begin(), text->end()), content) << c.what;
    } else {
      EXPECT_EQ(text, std::unexpected(DecodeFailure::InvalidUtf8)) << c.what;
    }
    Reader as_bytes(field);
    EXPECT_EQ(as_bytes.bytes(), content) << c.what;
    Reader as_secret(field);
    // The secret variant must not check for UTF-8 either. Each read has its own Reader because
    // reading moves the position.
    const auto secret = as_secret.secret_bytes();
    ASSERT_TRUE(secret.has_value()) << c.what;
    EXPECT_EQ(Bytes(secret->begin(), secret->end()), content) << c.what;
  }
}

TEST(WireTest, HugeAnnouncedLengthsFailCheaply) {
  // 2^40 announced, three bytes present. Reserving the announced size would
  // abort under the sanitizers and throw bad_alloc without them.
  const Bytes input = unhex("808080808020" "010203");
  using enum DecodeFailure;
  EXPECT_EQ(Reader(input).bytes(), std::unexpected(Truncated));
  EXPECT_EQ(Reader(input).secret_bytes().error(), Truncated);
  EXPECT_EQ(Reader(input).text(), std::unexpected(Truncated));
  // For lists, maps and sets the announced number counts items, not bytes. The three bytes present
  // may be read as items before the input runs out, so the count alone must not decide how much
  // memory is set aside.
  EXPECT_EQ(Reader(input).list<std::uint8_t>([](Reader& r) { return r.u8(); }).error(), Truncated);
  EXPECT_EQ((Reader(input).map<std::uint8_t, std::uint8_t>([](Reader& r) { return r.u8(); },
                                                           [](Reader& r) { return r.u8(); })
                 .error()),
            Truncated);
  EXPECT_EQ(Reader(input).set<std::uint8_t>([](Reader& r) { return r.u8(); }).error(), Truncated);
  // One byte short of what a length announces.
  EXPECT_EQ(Reader(unhex("03aabb")).bytes(), std::unexpected(Truncated));
  // raw reads no length; the size of the destination says how many bytes are needed, here one more
  // than there are.
  std::array<std::uint8_t, 4> fixed{};
  EXPECT_EQ(Reader(unhex("aabbcc")).raw(fixed), std::unexpected(Truncated));
}

Decoded<std::string> read_text(Reader& r) { return r.text(); }
Decoded<std::uint32_t> read_u32(Reader& r) { return r.u32(); }

TEST(WireTest, MapsAndSetsTakeAnyOrderAndWriteAscending) {
  // Keys in descending order, "b" twice: the second value wins.
  const Bytes input = unhex("04" "017a05" "0162" "01" "016101" "016203");
  // The input is a count of four and then pairs, such as 017a05 for the key "z" with the value 5.
  // The repeated key leaves three entries, yet all four pairs must be consumed.
  Reader r(input);
  const auto map = r.map<std::string, std::uint32_t>(read_text, read_u32);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(r.remaining(), 0u);
  const std::map<std::string, std::uint32_t> expected = {{"a", 1}, {"b", 3}, {"z", 5}};
  EXPECT_EQ(*map, expected);

  // Keys compare as unsigned bytes, a prefix first.
  const std::map<std::string, std::uint32_t> keys = {
      {"\xC3\xA9", 4}, {"z", 3}, {"ab", 2}, {"a", 1}};
  Writer w;
  // std::string compares its characters as unsigned values, so c3 is 195 and sorts after "z",
  // which is 122. Taken as a signed char it would be -61 and come first.
  w.map(keys, [](Writer& x, const std::string& k) { x.text(k); },
        [](Writer& x, std::uint32_t v) { x.u32(v); });
  EXPECT_EQ(tohex(w.take_public()), "04" "016101" "02616202" "017a03" "02c3a904");

  const Bytes set_input = unhex("04" "05" "01" "05" "03");
  Reader sr(set_input);
  const auto set = sr.set<std::uint32_t>(read_u32);
  ASSERT_TRUE(set.has_value());
  // The repeated 5 is stored once, so the count written below is 03 and not 04. Reading a set and
  // writing it again need not give back the input bytes.
  EXPECT_EQ(*set, (std::set<std::uint32_t>{1, 3, 5}));
  Writer sw;
  sw.set(*set, [](Writer& x, std::uint32_t v) { x.u32(v); });
  EXPECT_EQ(tohex(sw.take_public()), "03010305");
}

// A record with a field of every kind, for whole-record behaviour.
struct Sample {
  std::uint8_t version = 0;
  std::uint16_t suite = 0;
  bool flag = false;
  std::optional<std::uint32_t> maybe;
  std::uint32_t status = 0;  // an enumeration of three variants
  std::array<std::uint8_t, 4> tag{};
  Bytes blob;
  std::string name;
  std::vector<std::uint16_t> numbers;
  std::map<std::string, Bytes> entries;
  std::set<std::uint32_t> ids;

  // Compares every field, so a field forgotten in encode or decode makes the round trip fail as
  // long as its sample value is not the default.
  bool operator==(const Sample&) const = default;

  // The fields must be written in the order in which decode reads them. The encoding holds no
  // names or field numbers, so a swap on one side alone would make every later read start from the
  // wrong bytes.
  void encode(Writer& w) const {
    w.u8(version);
    w.u16(suite);
    w.boolean(flag);
    w.option(maybe, [](Writer& x, std::uint32_t v) { x.u32(v); });
    w.variant(status);
    // The tag goes out as four bare bytes, because array<4> in decode knows the size. The blob
    // after it can have any size and so carries a length.
    w.raw(tag);
    w.bytes(blob);
    w.text(name);
    w.list(numbers, [](Writer& x, std::uint16_t v) { x.u16(v); });
    w.map(entries, [](Writer& x, const std::string& k) { x.text(k); },
          [](Writer& x, const Bytes& v) { x.bytes(v); });
    w.set(ids, [](Writer& x, std::uint32_t v) { x.u32(v); });
  }
  // QV_TRY leaves at the first failure, so a partly filled Sample is never returned.
  static Decoded<Sample> decode(Reader& r) {
    Sample s;
    QV_TRY(s.version, r.u8());
    QV_TRY(s.suite, r.u16());
    QV_TRY(s.flag, r.boolean());
    QV_TRY(s.maybe, r.option<std::uint32_t>(read_u32));
    // The limit of three variants is enforced on reading; the writer is given only the value.
    QV_TRY(s.status, r.variant(3));
    QV_TRY(s.tag, r.array<4>());
    QV_TRY(s.blob, r.bytes());
    QV_TRY(s.name, r.text());
    QV_TRY(s.numbers, r.list<std::uint16_t>([](Reader& x) { return x.u16(); }));
    // The parentheses around the call keep the comma between its template arguments from splitting
    // the arguments of the macro.
    QV_TRY(s.entries,
           (r.map<std::string, Bytes>(read_text, [](Reader& x) { return x.bytes(); })));
    QV_TRY(s.ids, r.set<std::uint32_t>(read_u32));
    return s;
  }
};

// The values 300 and 128 need two varint bytes each, the name is one character of two bytes, and
// one entry has an empty value. Entries and ids are listed out of order, so the expected hex also
// shows the sorting.
Sample sample() {
  Sample s;
  s.version = 2;
  s.suite = 300;
  s.flag = true;
  s.maybe = 128;
  s.status = 2;
  s.tag = {0xde, 0xad, 0xbe, 0xef};
  s.blob = {0x00, 0xff};
  s.name = "\xC3\xA9";
  s.numbers = {1, 65535};
  s.entries = {{"b", {7}}, {"a", {}}};
  s.ids = {5, 1};
  return s;
}

// The bytes follow encode: version 02, suite ac02, flag 01, then 018001 for a present option
// holding 128, status 02 and the bare tag. The remaining fields begin with a length or a count, as
// in 0200ff for the two-byte blob.
constexpr const char* kSampleHex =
    "02" "ac02" "01" "018001" "02" "deadbeef" "0200ff" "02c3a9" "0201ffff03"
    "02" "016100" "01620107" "020105";

TEST(WireTest, RecordEncodesFieldsInOrder) {
  const Bytes bytes = encode_record(sample());
  EXPECT_EQ(tohex(bytes), kSampleHex);
  // The secret encoder must give the same bytes; only the container that holds them differs.
  const SecretBytes secret = encode_secret_record(sample());
  EXPECT_EQ(Bytes(secret.begin(), secret.end()), bytes);
  const auto back = decode_record<Sample>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());

  Sample absent = sample();
  // An absent option has to come back absent and not as a present zero.
  absent.maybe.reset();
  const auto absent_back = decode_record<Sample>(encode_record(absent));
  ASSERT_TRUE(absent_back.has_value());
  EXPECT_EQ(*absent_back, absent);
}

TEST(WireTest, OutsideRecordsRefuseTrailingBytesAndCutInput) {
  Bytes bytes = unhex(kSampleHex);
  // Every shorter prefix, the empty one included, ends before the last id has been read, so each
  // cut must be seen as truncation and never as a complete, smaller record.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const ByteView cut = ByteView(bytes).first(n);
    EXPECT_EQ(take_record<Sample>(cut).error(), DecodeFailure::Truncated) << n;
    EXPECT_EQ(decode_record<Sample>(cut).error(), CoreError::malformed("encoding")) << n;
  }
  bytes.push_back(0x00);
  // The record itself is whole here, so the message names the extra byte and not the encoding.
  EXPECT_EQ(decode_record<Sample>(bytes).error(), CoreError::malformed("trailing bytes"));
  // The inside reader hands the rest back instead.
  const auto taken = take_record<Sample>(bytes);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first, sample());
  EXPECT_EQ(Bytes(taken->second.begin(), taken->second.end()), Bytes{0x00});

  // A failure inside a field is "encoding" too: option tag 02 in place of 01.
  Bytes bad = unhex(kSampleHex);
  // One byte of version, two of suite and one of flag fill offsets 0 to 3, which puts the option
  // tag at offset 4.
  bad[4] = 0x02;
  EXPECT_EQ(take_record<Sample>(bad).error(), DecodeFailure::InvalidOptionTag);
  // decode_record gives the same error as for cut input. The exact cause is visible only through
  // take_record.
  EXPECT_EQ(decode_record<Sample>(bad).error(), CoreError::malformed("encoding"));
}

}  // namespace
}  // namespace qv
