/*
 * Checks bucket padding: the data, one marker byte, then zeros up to a bucket size. The table test
 * ties bucket_size, pad_to_bucket and unpad_bucket together in a round trip, two others probe what
 * unpadding must keep and refuse, and the last counts allocations through a custom allocator.
 */
#include "core/padding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qv {
namespace {

struct BucketCase {
  std::size_t length;
  std::size_t minimum;
  std::size_t padded;
};

TEST(PaddingTest, BucketTable) {
  const BucketCase cases[] = {
      {0, 0, 256},          {255, 0, 256},         {256, 0, 1024},       {1023, 0, 1024},
      {1024, 0, 2048},      {2047, 0, 2048},       {2048, 0, 4096},      {4095, 0, 4096},
      {4096, 0, 16384},     {8192, 0, 16384},      {16383, 0, 16384},    {16384, 0, 65536},
      {65535, 0, 65536},    {65536, 0, 131072},    {131071, 0, 131072},  {131072, 0, 196608},
      {0, 16384, 16384},    {300, 16384, 16384},   {16383, 16384, 16384}, {16384, 16384, 65536},
      {65535, 16384, 65536}, {65536, 16384, 131072}, {0, 257, 1024},     {0, 65536, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " minimum " << c.minimum);
    // The marker needs a byte of its own, so a length equal to a bucket moves up: 255 + 1 fits
    // 256, but 256 + 1 needs 1024. From 65536 on the table rises in steps of 65536, as 131072
    // gives 196608. A minimum is itself rounded up to a bucket, as 257 gives 1024.
    EXPECT_EQ(bucket_size(c.length, c.minimum), c.padded);
    const Bytes data(c.length, 0x41);
    const Bytes padded = pad_to_bucket(data, c.minimum);
    // A wrong size ends the test here, because the checks below index padded at c.length.
    ASSERT_EQ(padded.size(), c.padded);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
    EXPECT_EQ(padded[c.length], kPadMarker);
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(c.length) + 1,
                            padded.end(), [](std::uint8_t b) { return b == 0; }));
    const auto back = unpad_bucket(padded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), c.length);
  }
}

TEST(PaddingTest, DataEndingInZerosKeepsThem) {
  const Bytes data = {0x41, 0x00, 0x00};
  Bytes expected = {0x41, 0x00, 0x00, 0x80};
  expected.resize(256, 0);
  const Bytes padded = pad_to_bucket(data, 0);
  EXPECT_EQ(padded, expected);
  const auto back = unpad_bucket(padded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->begin(), back->end()), data);

  // Data that itself ends in the marker byte is still told apart.
  const Bytes marker_data = {0x80, 0x80};
  const Bytes marker_padded = pad_to_bucket(marker_data, 0);
  const auto marker_back = unpad_bucket(marker_padded);
  ASSERT_TRUE(marker_back.has_value());
  EXPECT_EQ(Bytes(marker_back->begin(), marker_back->end()), marker_data);
}

TEST(PaddingTest, UnpadRefusesInputWithoutMarker) {
  // What counts is the last non-zero byte, which must be exactly 0x80. The first three inputs have
  // none; in the others it is 0x7f, 0x81 and 0x01, and the 0x80 in front of 0x01 does not help.
  const Bytes cases[] = {{}, {0x00}, Bytes(256, 0), {0x41, 0x7f, 0x00}, {0x81}, {0x80, 0x01}};
  for (const auto& c : cases) EXPECT_FALSE(unpad_bucket(c).has_value()) << c.size();
  const auto empty = unpad_bucket(Bytes{0x80, 0x00});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Counts the allocations of the buffer the padding is written into.
int g_allocations = 0;
// The count is global because containers copy and rebind their allocator, so a count kept in one
// instance would be lost.
template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) {
    ++g_allocations;
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  bool operator==(const CountingAllocator<U>&) const noexcept {
    return true;
  }
};

TEST(PaddingTest, ReservesTheWholeBucketOnce) {
  using Counted = std::vector<std::uint8_t, CountingAllocator<std::uint8_t>>;
  // 70000 bytes and the marker need the 131072 bucket. A buffer first sized for the data alone
  // would have to grow, and the count would exceed 1.
  const Bytes data(70000, 0x55);
  g_allocations = 0;
  const Counted padded = pad_to_bucket<Counted>(data, 0);
  EXPECT_EQ(padded.size(), 131072u);
  EXPECT_EQ(g_allocations, 1);

  const SecretBytes secret = pad_to_bucket<SecretBytes>(ByteView(data).first(10), 0);
  EXPECT_EQ(secret.size(), 256u);
}

}  // namespace
}  // namespace qv
