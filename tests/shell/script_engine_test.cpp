// The window runs the web engine's JavaScript engine inside our process, next
// to our own code; tearing it down must pass the sanitizers of our builds.

#include <glib-object.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

namespace {

TEST(ScriptEngineTest, AContextTornDownBesideOurOwnCodePassesTheSanitizers) {
  // Shared ownership of our own, as the shell's code has: the library's
  // inline parts are then in this program too.
  auto ours = std::make_shared<int>(1);
  const std::weak_ptr<int> seen = ours;
  ours.reset();
  EXPECT_TRUE(seen.expired());

  // Each context that goes takes its engine down with it.
  for (int round = 0; round < 3; ++round) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map((x) => x * 2).join()", -1);
    char* text = jsc_value_to_string(value);
    EXPECT_STREQ(text, "2,4,6");
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);
  }
}

}  // namespace
