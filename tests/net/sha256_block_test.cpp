/*
 * Drives the block function that uses the processor's SHA extensions over whole messages and
 * compares the digests with published values and with libsodium. The helper pads a copy of the
 * message, carries one state through its blocks in order and turns that state into bytes at the
 * end. The test asks for the extensions first, since the helper calls the block function without a
 * check of its own.
 */
#include "net/sha256_block.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/vectors.hpp"

namespace qv::net {
namespace {

// SHA-256 of a whole message over the block function, with the padding of
// FIPS 180-4, 5.1.1.
std::array<std::uint8_t, 32> sha256_over_blocks(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> padded = message;
  // The marker byte comes before the zeros and the length takes 8 more bytes, so a 56-byte message
  // needs a second block: 57 bytes are filled up to 120, and the length makes 128.
  padded.push_back(0x80);
  while (padded.size() % kSha256BlockBytes != kSha256BlockBytes - 8) padded.push_back(0);
  const std::uint64_t bits = 8 * static_cast<std::uint64_t>(message.size());
  for (int shift = 56; shift >= 0; shift -= 8)
    padded.push_back(static_cast<std::uint8_t>(bits >> shift));
  Sha256State state = sha256_initial_state();
  for (std::size_t at = 0; at < padded.size(); at += kSha256BlockBytes) {
    sha256_block_on_extensions(state, Sha256Block(padded.data() + at, kSha256BlockBytes));
  }
  return sha256_digest_bytes(state);
}

TEST(Sha256BlockTest, ExtensionsMatchSha256) {
  if (!sha256_extensions_available()) GTEST_SKIP() << "this processor has no SHA extensions";
  // The standard's own examples (FIPS 180-4 appendix examples, via NIST's
  // published values), then messages of every length across several blocks
  // compared with libsodium.
  const std::pair<std::string, std::string> known[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& [text, hex] : known) {
    EXPECT_EQ(test::tohex(sha256_over_blocks({text.begin(), text.end()})), hex) << text;
  }
  std::vector<std::uint8_t> message;
  for (std::size_t length = 0; length <= 3 * kSha256BlockBytes; ++length) {
    std::array<std::uint8_t, 32> expected{};
    crypto_hash_sha256(expected.data(), message.data(), message.size());
    ASSERT_EQ(sha256_over_blocks(message), expected) << length << " bytes";
    // Appended after the comparison, so the first pass hashes the empty message and each later one
    // a message one byte longer.
    message.push_back(static_cast<std::uint8_t>(length * 131 + 7));
  }
}

}  // namespace
}  // namespace qv::net
