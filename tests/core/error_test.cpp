/*
 * Fixes the visible behaviour of the core's error values: their message text, debug form, kind
 * number and equality. Two smaller tests cover the random filler and stop(), which throws a type
 * of its own that ordinary exception handlers do not catch.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

struct ErrorCase {
  CoreError error;
  const char* message;
  const char* debug;
};

// The two forms treat values differently. A suite appears as four hex digits in the message but in
// decimal in the debug form: 65535 gives 0xffff and UnsupportedSuite(65535). Storage text goes
// into the message unchanged, while the debug form quotes it and escapes inner quotes and
// newlines.
TEST(CoreErrorTest, MessagesAndDebugForms) {
  const ErrorCase cases[] = {
      {CoreError::malformed("base32"), "malformed input: base32", "Malformed(\"base32\")"},
      {CoreError::bad_signature(), "signature verification failed", "BadSignature"},
      {CoreError::decrypt_failed(), "decryption failed (tampered, replayed, or wrong key)",
       "DecryptFailed"},
      {CoreError::weak_dh(), "non-contributory Diffie-Hellman result", "WeakDh"},
      {CoreError::too_many_skipped(), "too many skipped messages", "TooManySkipped"},
      {CoreError::cannot_send_yet(),
       "session cannot send yet (waiting for the peer's first message)", "CannotSendYet"},
      {CoreError::unknown_prekey(4294967295u), "unknown signed prekey id 4294967295",
       "UnknownPrekey(4294967295)"},
      {CoreError::unsupported_version(0), "unsupported protocol version 0",
       "UnsupportedVersion(0)"},
      {CoreError::unsupported_suite(2), "unsupported cipher suite 0x0002", "UnsupportedSuite(2)"},
      {CoreError::unsupported_suite(3), "unsupported cipher suite 0x0003", "UnsupportedSuite(3)"},
      {CoreError::unsupported_suite(65535), "unsupported cipher suite 0xffff",
       "UnsupportedSuite(65535)"},
      {CoreError::storage(""), "storage error: ", "Storage(\"\")"},
      {CoreError::storage("disk \"full\"\n"), "storage error: disk \"full\"\n",
       "Storage(\"disk \\\"full\\\"\\n\")"},
      {CoreError::identity_mismatch(),
       "the bundle belongs to a different identity than the invite code names",
       "IdentityMismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The kind numbers are fixed, so inserting or reordering kinds between 0 and 10 breaks this test.
// Equality takes in the carried text or id as well as the kind.
TEST(CoreErrorTest, KindsMatchTheirIndexAndCompareByValue) {
  EXPECT_EQ(static_cast<int>(CoreError::identity_mismatch().kind()), 10);
  EXPECT_EQ(static_cast<int>(CoreError::malformed("x").kind()), 0);
  EXPECT_EQ(CoreError::malformed("encoding"), CoreError::malformed("encoding"));
  EXPECT_NE(CoreError::malformed("encoding"), CoreError::malformed("trailing bytes"));
  EXPECT_NE(CoreError::unknown_prekey(1), CoreError::unknown_prekey(2));
}

TEST(RandomTest, DrawsAreIndependent) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill_random(a);
  fill_random(b);
  // Two honest 32-byte draws agree with probability 2^-256, so a failure here means the filler is
  // broken.
  EXPECT_NE(a, b);
  // Catches a first draw that left the buffer at its initial zeros.
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
  std::vector<std::uint8_t> empty;
  fill_random(empty);  // a zero-length draw is fine
}

// A handler for std::exception lets a Stop pass by, so code that recovers from ordinary errors
// does not swallow it. The static_assert checks this on the type, the throw at run time.
TEST(StopTest, IsNotAStandardException) {
  static_assert(!std::is_base_of_v<std::exception, Stop>);
  try {
    stop("OS RNG failure: test");
  } catch (const std::exception&) {
    FAIL() << "a stop must not be caught as std::exception";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "OS RNG failure: test");
  }
}

}  // namespace
}  // namespace qv
