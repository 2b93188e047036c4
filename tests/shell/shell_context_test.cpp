/*
 * Checks the values the shell starts with and the way it answers calls from the page. The first
 * tests compare the context, the icons and the app state with what they must hold. The next ones
 * follow a call: read_invoke_message takes the command name from the text, hand_over passes it on
 * as a PageCall whose arguments are parsed later, and one reply text comes back. read_call joins
 * the two reading steps for the table of messages. The last test covers which URLs count as inside
 * the app's origin.
 */
#include "shell/shell_context.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_id.hpp"
#include "shell/app_main.hpp"
#include "shell/asset_serving.hpp"
#include "shell/invoke_message.hpp"
#include "shell/window_icons.hpp"

namespace qv::shell {

// Declared by hand and not through a header, so a change to the function's signature has to be
// repeated here.
PageAssets fixture_page_assets();

namespace {

TEST(ShellContextTest, HoldsTheProgramsFixedValues) {
  const PageAssets assets = fixture_page_assets();
  const ShellContext context = build_context_on_startup_thread(assets);

  EXPECT_EQ(context.config.product_name, "Quorvantis");
  EXPECT_EQ(context.config.version, "0.1.0");
  EXPECT_EQ(context.config.identifier, app::kAppId);
  EXPECT_EQ(context.config.content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(context.config.front_end_folder, "ui");
  // Stops the test here if the count is wrong, because the next line indexes the list.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowSettings& window = context.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "quorvantis://app/index.html");
  EXPECT_EQ(window.title, "Quorvantis");
  // Compared as one list, so a failure prints all four numbers together: width, height, then the
  // two minimums.
  EXPECT_EQ(std::vector<int>({window.width, window.height, window.min_width, window.min_height}),
            std::vector<int>({1000, 700, 380, 480}));

  EXPECT_EQ(context.package.name, "Quorvantis");
  EXPECT_EQ(context.package.package_name, "quorvantis-app");
  EXPECT_EQ(context.package.description, "Zunk Quorvantis desktop app");
  EXPECT_EQ(std::vector<int>({context.package.version.major, context.package.version.minor,
                              context.package.version.patch}),
            std::vector<int>({0, 1, 0}));

  // The page is handed through unchanged.
  EXPECT_EQ(context.assets.table.data(), assets.table.data());
  // Equal addresses, not just equal contents, show that the context refers to the caller's
  // storage. That storage therefore has to outlive the context.
  EXPECT_EQ(context.assets.shared_hashes.data(), assets.shared_hashes.data());
  ASSERT_EQ(context.global_scripts.size(), 1u);
  // The script is searched as text and not run: it must name the invoke function and define it as
  // read-only.
  EXPECT_NE(context.global_scripts[0].find("'__qvInvoke'"), std::string::npos);
  EXPECT_NE(context.global_scripts[0].find("writable: false"), std::string::npos);
}

TEST(ShellContextTest, WindowIconsAreEmbeddedPngsOfEachSize) {
  const std::vector<IconImage> icons = window_icons();
  ASSERT_EQ(icons.size(), std::size(kIconSizes));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const auto& png = icons[i].png;
    // The last read below touches byte 23, so a shorter image must stop the test before any
    // indexing.
    ASSERT_GT(png.size(), 24u);
    // The PNG signature, then IHDR's width and height as 32-bit big-endian.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // The signature takes 8 bytes, and IHDR's length and type another 8, which puts the width at
    // 16 and the height at 20. The bytes 0, 0, 1, 0 read as 1 << 8, or 256.
    const auto be32 = [&](std::size_t at) {
      return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), kIconSizes[i]);
    EXPECT_EQ(be32(20), kIconSizes[i]);
    EXPECT_EQ(icons[i].size, kIconSizes[i]);
  }
}

TEST(ShellContextTest, SetupRegistersTheAccountPathWithoutTouchingIt) {
  ShellApp app;
  // app.state() is used further down and needs a setup that succeeded, so a failure ends the test
  // here.
  ASSERT_TRUE(setup_app_state(app).has_value());
  const auto folder = app.app_data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->filename(), app::kAppId);
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(app.state().account_path(), *folder / "account.quorvantis");
  EXPECT_FALSE(app.state().poisoned());
}

// The name as the main thread reads it, then the arguments as the call's
// task reads them: {name, args as JSON text}, or the rejection text.
std::expected<std::pair<std::string, std::string>, std::string> read_call(std::string text) {
  auto message = read_invoke_message(std::move(text));
  if (!message) return std::unexpected(message.error());
  // The message still carries its full text, and the arguments are parsed from that. Absent or
  // null arguments come out as an empty object, so they dump as {}.
  auto args = read_invoke_args(message->text);
  if (!args) return std::unexpected(args.error());
  return std::pair{message->command, args->dump()};
}

TEST(InvokeMessageTest, MessagesParseOrGetAClearText) {
  struct MessageCase {
    std::string text;
    std::string command;  // empty when rejected
    std::string args_or_error;
  };
  const std::vector<MessageCase> cases = {
      {R"({"command":"status"})", "status", "{}"},
      {R"({"command":"status","args":null})", "status", "{}"},
      {R"({"command":"send","args":{"id":"c","text":"hi"},"extra":1})", "send",
       R"({"id":"c","text":"hi"})"},
      {R"({"args":{"id":"c"},"x":{"command":"no"},"command":"send"})", "send", R"({"id":"c"})"},
      // An empty name is a name: the dispatcher answers it as not found.
      {R"({"command":"","args":{}})", "", "{}"},
      {"{", "", std::string(kNotJsonText)},
      {"", "", std::string(kNotJsonText)},
      {"\"status\"", "", std::string(kNoCommandText)},
      {R"({"args":{}})", "", std::string(kNoCommandText)},
      {R"([{"command":"status"}])", "", std::string(kNoCommandText)},
      {R"({"command":["status"]})", "", std::string(kNoCommandText)},
      {R"({"command":{"name":"status"}})", "", std::string(kNoCommandText)},
      {R"({"command":"status","args":"x"})", "", std::string(kArgsNotObjectText)},
      {R"({"command":"status","args":[]})", "", std::string(kArgsNotObjectText)},
      {R"({"command":"status"} x)", "", std::string(kNotJsonText)},
      {"{\"command\":\"st\xff\"}", "", std::string(kNotJsonText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto call = read_call(c.text);
    // An empty command normally marks a rejection, but one accepted case has an empty name. Its
    // expected arguments, {}, start with a brace and tell it apart, so this works as long as no
    // rejection text starts with one.
    if (!c.command.empty() || c.args_or_error.starts_with("{")) {
      ASSERT_TRUE(call.has_value()) << call.error();
      EXPECT_EQ(call->first, c.command);
      EXPECT_EQ(call->second, c.args_or_error);
    } else {
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), c.args_or_error);
    }
  }
  // Both helpers take JSON text and insert it as it is, which is why the string "no" is passed
  // with its quotes.
  EXPECT_EQ(resolved_reply("null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(rejected_reply(R"("no")"), R"({"ok":false,"error":"no"})");
}

// The main thread reads a call only up to its name: a restore's backup of
// 8 MiB after it is left to the call's task, which parses the whole text,
// answers the malformed-call text when the rest is broken.
TEST(InvokeMessageTest, TheMainThreadReadsNoFurtherThanTheName) {
  const std::string head = R"({"command":"restore","args":{"recovery":"key","backup":[)";
  std::string backup;
  // 8 << 20 is 8388608, and each round adds the four characters of "255,", so 2097152 rounds make
  // 8 MiB. The closing "0" adds one more element, hence the + 1 in the size check below.
  for (int i = 0; i < (8 << 20) / 4; ++i) backup += "255,";
  backup += "0]}}";
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "cut off inside the backup");
    // The cut version keeps 250 numbers and ends after a comma, with the array and both objects
    // still open. The name comes before the damage, so it must be read in both rounds.
    auto message = read_invoke_message(head + (whole ? backup : backup.substr(0, 1000)));
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->command, "restore");

    // The outer optional tells whether the callback ran at all; the result inside tells whether
    // the arguments parsed. It is captured by reference and checked right after hand_over, so the
    // callback has to run before that returns.
    std::optional<app::BodyResult<app::Json>> args;
    hand_over(
        std::move(*message),
        [&](app::PageCall call) {
          EXPECT_EQ(call.command, "restore");
          args = call.read_args();
          return true;
        },
        [](std::string) {});
    ASSERT_TRUE(args.has_value());
    if (whole) {
      ASSERT_TRUE(args->has_value()) << args->error();
      EXPECT_EQ((**args)["backup"].size(), std::size_t{(8 << 20) / 4 + 1});
      EXPECT_EQ((**args)["recovery"], "key");
    } else {
      EXPECT_EQ(args->error(), kNotJsonText);
    }
  }
}

// A call can be answered, declined, dropped or answered twice, and the page must see one reply in
// each case. Returning false gives the not-found text, although the call was also dropped
// unanswered there.
TEST(InvokeMessageTest, EveryCallHandedOverGetsExactlyOneReply) {
  using Take = std::function<bool(app::PageCall)>;
  struct HandOverCase {
    std::string_view name;
    Take take;
    std::string reply;
  };
  // The reply expected when a taken call is destroyed before anyone has answered it.
  const std::string failed = rejected_reply(app::rejection_json(app::kCommandFailedText));
  const std::vector<HandOverCase> cases = {
      {"resolved",
       [](app::PageCall call) {
         call.resolve("7");
         return true;
       },
       R"({"ok":true,"value":7})"},
      {"rejected",
       [](app::PageCall call) {
         call.reject(R"("no")");
         return true;
       },
       R"({"ok":false,"error":"no"})"},
      {"not taken", [](app::PageCall) { return false; },
       R"({"ok":false,"error":"Command Status not found"})"},
      // No worker thread could be started for the call.
      {"taken call lost in a throw",
       [](app::PageCall) -> bool {
         // This is the error std::thread's constructor reports when it cannot start a thread. The
         // call is destroyed unanswered as the exception leaves, and that must still produce a
         // reply.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       failed},
      {"answered, then a throw",
       [](app::PageCall call) -> bool {
         // The answer has already gone out, so the exception that follows must not add a failure
         // reply.
         call.resolve("1");
         throw std::bad_alloc();
       },
       R"({"ok":true,"value":1})"},
      {"answered twice",
       [](app::PageCall call) {
         // The first answer stands, and the later resolve is ignored.
         call.reject(R"("first")");
         call.resolve("2");
         return true;
       },
       R"({"ok":false,"error":"first"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies;
    // No exception may leave hand_over, whatever the callback throws. The replies are collected in
    // a list, so the comparison below catches a missing or second reply as well as a wrong text.
    EXPECT_NO_THROW(hand_over(InvokeMessage{"Status", "{}"}, c.take,
                              [&](std::string reply) { replies.push_back(std::move(reply)); }));
    EXPECT_EQ(replies, std::vector<std::string>{c.reply});
  }
}

TEST(InvokeMessageTest, OnlyOurOriginCountsAsInside) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"quorvantis://app", true},
      {"quorvantis://app/index.html", true},
      {"quorvantis://app?x", true},
      {"quorvantis://app#x", true},
      {"quorvantis://apple/", false},
      {"quorvantis://app.evil/", false},
      {"http://quorvantis://app/", false},
      {"QUORVANTIS://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, inside] : cases) EXPECT_EQ(inside_origin(url), inside) << url;
}

}  // namespace
}  // namespace qv::shell
