/*
 * Checks how envelopes are laid out, padded and read back. Messages and init records go through
 * to_padded_bytes and from_padded, and hand-written bytes then show which error the parser reports
 * when input is bad. The final test fixes which parts of an init message its replay tag depends
 * on. sample_init builds the same value on each call, so a result can be compared with a fresh
 * copy.
 */
#include "core/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// ct1 and ct2 have the same length but different fill bytes, so a mix-up of the two shows when
// encodings are compared.
InitMessage sample_init() {
  InitMessage m;
  m.spk_id = 300;
  m.otk_id = 7;
  m.ek_pub.fill(0x11);
  m.ct1 = Bytes(1088, 0x22);
  m.ct2 = Bytes(1088, 0x33);
  m.sealed = Bytes(9000, 0x44);
  return m;
}

TEST(EnvelopeTest, BothVariantsRoundTripThroughTheirBuckets) {
  const EnvelopeBody message = EnvelopeMessage{Bytes(2352, 0xA1), Bytes(272, 0xB2)};
  const Bytes small = Envelope::to_padded_bytes(message);
  ASSERT_EQ(small.size(), 16384u);
  // The encoding opens with the suite, 2, then the variant index: 1 for EnvelopeMessage, and 0 for
  // InitMessage further down.
  EXPECT_EQ(small[0], 0x02);
  EXPECT_EQ(small[1], 0x01);
  auto opened = Envelope::from_padded(small);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->suite, 2);
  // m points into opened, which is assigned again below, so its checks must come before that.
  const auto& m = std::get<EnvelopeMessage>(opened->body);
  EXPECT_EQ(m.header, Bytes(2352, 0xA1));
  EXPECT_EQ(m.body, Bytes(272, 0xB2));

  // A body past the smallest bucket moves to 65536, then to multiples of it.
  const Bytes large = Envelope::to_padded_bytes(EnvelopeMessage{Bytes(2352, 1), Bytes(16400, 2)});
  EXPECT_EQ(large.size(), 65536u);
  // The body alone fills 65536 bytes, so the header and marker push the result to 2 * 65536 =
  // 131072.
  const Bytes huge = Envelope::to_padded_bytes(EnvelopeMessage{Bytes(10, 1), Bytes(65536, 2)});
  EXPECT_EQ(huge.size(), 131072u);

  const Bytes init = Envelope::to_padded_bytes(sample_init());
  EXPECT_EQ(init.size(), 16384u);
  EXPECT_EQ(init[1], 0x00);
  opened = Envelope::from_padded(init);
  ASSERT_TRUE(opened);
  const auto& i = std::get<InitMessage>(opened->body);
  EXPECT_EQ(i.version, 2);
  EXPECT_EQ(i.spk_id, 300u);
  EXPECT_EQ(i.otk_id, 7u);
  EXPECT_EQ(i.sealed, sample_init().sealed);
  // Comparing whole encodings also covers ek_pub, ct1 and ct2, which are not checked one by one.
  EXPECT_EQ(encode_record(i), encode_record(sample_init()));

  // Zeros beyond the bucket are not compared with the bucket sizes.
  Bytes longer = small;
  longer.resize(small.size() + 5000, 0);
  EXPECT_TRUE(Envelope::from_padded(longer));
}

struct OpenCase {
  std::string name;
  Bytes input;
  std::string error;
};

// The order is padding, decoding, then suite. Trailing zeros are dropped and the last non-zero
// byte must be the marker 0x80. An unknown suite is reported only once the rest decodes, so suite
// 3 with variant 2 gives the encoding error. In the length case, FF FF FF FF 0F is the varint for
// 2^32 - 1, far more than the bytes that follow.
TEST(EnvelopeTest, OpeningFailuresInTheirOrder) {
  const OpenCase cases[] = {
      {"empty", {}, "malformed input: envelope padding"},
      {"only zeros", Bytes(16384, 0), "malformed input: envelope padding"},
      {"last non-zero byte 7f",
       {0x02, 0x01, 0x00, 0x00, 0x7F, 0x00},
       "malformed input: envelope padding"},
      {"suite 3", {0x03, 0x01, 0x00, 0x00, 0x80}, "unsupported cipher suite 0x0003"},
      {"variant 2", {0x02, 0x02, 0x80}, "malformed input: encoding"},
      {"suite 3 and variant 2", {0x03, 0x02, 0x80}, "malformed input: encoding"},
      {"trailing bytes",
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x80},
       "malformed input: trailing bytes"},
      {"length past the end",
       {0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80},
       "malformed input: encoding"},
      {"suite varint too long",
       {0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80},
       "malformed input: encoding"},
      {"init cut short", {0x02, 0x00, 0x02, 0x05, 0x80}, "malformed input: encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = Envelope::from_padded(c.input);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
  }
  // The smallest ratchet message: two empty byte strings, marker, no zeros.
  const auto empty = Envelope::from_padded(Bytes{0x02, 0x01, 0x00, 0x00, 0x80});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<EnvelopeMessage>(empty->body).header.empty());
  // from_bytes has no padding and no suite test.
  const auto other_suite = Envelope::from_bytes(Bytes{0x03, 0x01, 0x00, 0x00});
  ASSERT_TRUE(other_suite);
  EXPECT_EQ(other_suite->suite, 3);
}

// The ids and the sealed part can change without changing the tag, so a replay altered there is
// still recognised.
TEST(InitMessageTest, ReplayTagCoversKeysAndCiphertextsOnly) {
  InitMessage m = sample_init();
  const ReplayTag tag = init_replay_tag(m);
  m.sealed[0] ^= 1;
  m.spk_id = 1;
  m.otk_id.reset();
  EXPECT_EQ(init_replay_tag(m), tag);
  for (int field = 0; field < 3; ++field) {
    InitMessage changed = sample_init();
    // One field changes per round. Index 31 here and 1087 in ct1 are last bytes, so a tag over a
    // shortened field would be noticed.
    if (field == 0) changed.ek_pub[31] ^= 1;
    if (field == 1) changed.ct1[1087] ^= 1;
    if (field == 2) changed.ct2[0] ^= 1;
    EXPECT_NE(init_replay_tag(changed), tag) << field;
  }
}

}  // namespace
}  // namespace qv
