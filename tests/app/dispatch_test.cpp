/*
 * Runs the command glue against a table of stub bodies, so what is tested is name lookup, argument
 * reading, answer writing and settling. Each stub hands its arguments to record(), and a test
 * compares calls_ and last_args_ with what it sent. Many tests use run(), which calls run_command
 * directly; others give dispatch_command a PageCall and a spawner of their own, so they can hold
 * tasks back or run them inline and count the answers. Some tests swap single table entries before
 * calling, which stays local because gtest builds a new fixture for each test.
 */
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/stop.hpp"

namespace qv::app {
namespace {

// Only fills the AppHandle parameter: export_backup is the one stub that receives a handle, and it
// ignores it.
class NoHandle final : public AppHandle {
 public:
  std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
};

// Every body records what reached it as JSON, so a test can see the
// arguments exactly as the glue handed them over.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Keeps an absent optional apart from an empty string in the record: nullopt becomes null,
    // while "" stays "". Without this the two create cases with and without a mailbox would look
    // alike.
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    table_.status = [this](AppState&) {
      record("status", {});
      return StatusView{std::string(kStateNone), std::nullopt};
    };
    table_.restore = [this](AppState&, std::vector<std::uint8_t> backup, std::string recovery) {
      record("restore", {Json(backup), Json(recovery)});
      return BodyResult<void>{};
    };
    table_.recovery = [this](AppState&) {
      record("recovery", {});
      return BodyResult<std::string>("ABCD-EFGH");
    };
    // An error is still an answer. EveryNameReachesItsOwnBody checks only the outer optional and
    // the recorded name, so a failing stub passes there.
    table_.export_backup = [this](AppState&, const AppHandle&) {
      record("export_backup", {});
      return BodyResult<std::string>(std::unexpected("unknown path"));
    };
    table_.me = [this](AppState&) {
      record("me", {});
      return BodyResult<MeView>(MeView{});
    };
    table_.new_invite = [this](AppState&) {
      record("new_invite", {});
      return BodyResult<void>{};
    };
    table_.set_profile = [this](AppState&, std::string name, std::string mailbox) {
      record("set_profile", {Json(name), Json(mailbox)});
      return BodyResult<void>{};
    };
    table_.contacts = [this](AppState&) {
      record("contacts", {});
      return BodyResult<std::vector<ContactView>>{};
    };
    table_.messages = [this](AppState&, std::string id) {
      record("messages", {Json(id)});
      return BodyResult<std::vector<MessageView>>{};
    };
    // The code comes back inside the answer, so a test can send a quote in and check how it is
    // escaped on the way out.
    table_.add_contact = [this, text](AppState&, std::string code,
                                      std::optional<std::string> name) {
      record("add_contact", {Json(code), text(name)});
      return BodyResult<std::string>("id-of-" + code);
    };
    table_.send = [this](AppState&, std::string id, std::string body) {
      record("send", {Json(id), Json(body)});
      return BodyResult<MessageView>(MessageView{"00", true, body, 7});
    };
    table_.create = [this, text](AppState&, std::string name, std::optional<std::string> mailbox) {
      record("create", {Json(name), text(mailbox)});
      return BodyResult<std::string>("KEY");
    };
    // Gives one event, so the tagged form of an event in the JSON answer can be checked, not just
    // an empty list.
    table_.sync = [this](AppState&) {
      record("sync", {});
      return BodyResult<std::vector<net::SyncEvent>>({net::SyncEvent::request("c1")});
    };
    table_.accept = [this](AppState&, std::string id) {
      record("accept", {Json(id)});
      return BodyResult<void>{};
    };
    table_.block = [this](AppState&, std::string id) {
      record("block", {Json(id)});
      return BodyResult<void>{};
    };
    table_.rename = [this](AppState&, std::string id, std::string name) {
      record("rename", {Json(id), Json(name)});
      return BodyResult<void>{};
    };
    table_.mark_read = [this](AppState&, std::string id) {
      record("mark_read", {Json(id)});
      return BodyResult<void>{};
    };
    table_.safety = [this](AppState&, std::string id) {
      record("safety", {Json(id)});
      return BodyResult<SafetyView>(std::unexpected("unknown contact"));
    };
    table_.set_verified = [this](AppState&, std::string id, bool verified) {
      record("set_verified", {Json(id), Json(verified)});
      return BodyResult<void>{};
    };
    // The quote and the line end tell the raw error text apart from its JSON form, where both are
    // escaped.
    table_.scan_verify = [this](AppState&, std::string code) {
      record("scan_verify", {Json(code)});
      return BodyResult<std::string>(std::unexpected("he said \"no\"\nthen left"));
    };
  }

  // calls_ grows with every body run, but last_args_ keeps only the latest arguments. A loop over
  // cases must therefore clear calls_ and check its size before it trusts last_args_.
  void record(std::string name, std::vector<Json> args) {
    calls_.push_back(std::move(name));
    last_args_ = Json(std::move(args));
  }

  // Runs the body on the calling thread. The result has three outcomes: an empty outer optional
  // when the body stopped, threw or was missing, an inner error holding plain text, or an inner
  // value holding the answer's JSON. The args text must itself be valid JSON, since Json::parse
  // throws otherwise.
  std::optional<CommandAnswer> run(std::string_view command, const std::string& args) {
    return run_command(table_, app_, handle_, command, Json::parse(args));
  }

  // The stubs capture this, so a copy of the table must not outlive the fixture.
  CommandTable table_;
  // The stubs never touch it; the tests about poisoning install bodies that take its lock.
  AppState app_{"account.quorvantis"};
  NoHandle handle_;
  std::vector<std::string> calls_;
  Json last_args_;
};

TEST_F(DispatchTest, EveryNameReachesItsOwnBody) {
  std::set<std::string> seen;
  // Holds every key that some command reads, each with a value of the right kind. Keys a command
  // does not read are ignored, so one object serves the whole loop.
  const std::string args =
      R"({"backup":[],"recovery":"","name":"n","mailbox":"m","id":"i","code":"c",)"
      R"("text":"t","verified":true})";
  for (std::string_view name : kCommandNames) {
    EXPECT_TRUE(is_command(name));
    calls_.clear();
    ASSERT_TRUE(run(name, args).has_value()) << name;
    ASSERT_EQ(calls_.size(), 1u) << name;
    EXPECT_EQ(calls_[0], name);
    seen.insert(calls_[0]);
  }
  // Catches a name listed twice in kCommandNames: both entries would reach their body in the loop,
  // but the set would count them once and fall short.
  EXPECT_EQ(seen.size(), kCommandCount);
}

// The names differ from real ones by case, a blank, a missing letter or an extra one, so lookup
// has to match the whole name exactly.
TEST_F(DispatchTest, UnknownNamesAreNotTakenAndNothingRuns) {
  for (std::string_view name : {"Status", "status ", " send", "", "sen", "sendx", "SEND"}) {
    // For run_command an unknown name is an ordinary error answer, so the outer optional is
    // filled; dispatch_command below reports the same thing by returning false.
    const auto answer = run(name, "{}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), "Command " + std::string(name) + " not found");

    bool spawned = false;
    // The callbacks are null because a refused call is not settled here: the false result is the
    // only signal, and spawn must not be called.
    const bool taken = dispatch_command(
        table_, app_, handle_, PageCall{std::string(name), Json::object(), nullptr, nullptr},
        [&](std::function<void()>) { spawned = true; });
    EXPECT_FALSE(taken);
    EXPECT_FALSE(spawned);
  }
  EXPECT_TRUE(calls_.empty());
}

struct ArgCase {
  std::string_view command;
  std::string args;
  // The rejection, or empty when the body runs and sees `reached`.
  std::string rejection;
  // Compact JSON of the body's arguments in parameter order, compared with last_args_. It is
  // looked at only when rejection is empty.
  std::string reached;
};

TEST_F(DispatchTest, ArgumentsAreReadByKeyAndKind) {
  // The first unreadable argument in parameter order is the one reported, so send with {} names
  // id, not text. Text arrives untrimmed, and an optional text treats a missing key and null alike
  // but keeps "" and blanks. Byte values are refused rather than narrowed: cast to a byte, 256
  // would turn into 0 and -1 into 255, and the backup would be silently altered.
  const std::vector<ArgCase> cases = {
      {"send", R"({"id":"c"})",
       "invalid args `text` for command `send`: command send missing required key text", ""},
      {"send", R"({})",
       "invalid args `id` for command `send`: command send missing required key id", ""},
      {"send", R"({"id":"c","text":null})",
       "invalid args `text` for command `send`: expected a string, found null", ""},
      {"send", R"({"id":"c","text":" hi \n","extra":[1,2]})", "", R"(["c"," hi \n"])"},
      {"messages", R"({"id":5})",
       "invalid args `id` for command `messages`: expected a string, found a number", ""},
      {"add_contact", R"({"code":"qv2-x"})", "", R"(["qv2-x",null])"},
      {"add_contact", R"({"code":"qv2-x","name":null})", "", R"(["qv2-x",null])"},
      {"add_contact", R"({"code":"qv2-x","name":"  "})", "", R"(["qv2-x","  "])"},
      {"add_contact", R"({"code":"qv2-x","name":3})",
       "invalid args `name` for command `add_contact`: expected a string or null, found a number",
       ""},
      {"set_profile", R"({"name":"n"})",
       "invalid args `mailbox` for command `set_profile`: command set_profile missing required "
       "key mailbox",
       ""},
      {"create", R"({"name":"n"})", "", R"(["n",null])"},
      {"create", R"({"name":"n","mailbox":""})", "", R"(["n",""])"},
      {"set_verified", R"({"id":"c","verified":"true"})",
       "invalid args `verified` for command `set_verified`: expected a boolean, found a string",
       ""},
      {"set_verified", R"({"id":"c","verified":false})", "", R"(["c",false])"},
      {"restore", R"({"backup":"AAEC","recovery":"k"})",
       "invalid args `backup` for command `restore`: expected an array of byte values, found a "
       "string",
       ""},
      {"restore", R"({"backup":[0,256],"recovery":"k"})",
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found 256",
       ""},
      {"restore", R"({"backup":[-1],"recovery":"k"})",
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found -1",
       ""},
      {"restore", R"({"backup":[1.5],"recovery":"k"})",
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found 1.5",
       ""},
      {"restore", R"({"backup":["1"],"recovery":"k"})",
       "invalid args `backup` for command `restore`: expected an integer from 0 to 255, found a "
       "string",
       ""},
      {"restore", R"({"backup":[0,255,7]})",
       "invalid args `recovery` for command `restore`: command restore missing required key "
       "recovery",
       ""},
      {"restore", R"({"backup":[0,255,7],"recovery":"k"})", "", R"([[0,255,7],"k"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // last_args_ still holds the previous case's arguments, so only a count of exactly one after
    // the run shows that they are fresh.
    calls_.clear();
    const auto answer = run(c.command, c.args);
    ASSERT_TRUE(answer.has_value());
    if (c.rejection.empty()) {
      ASSERT_TRUE(answer->has_value()) << answer->error();
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(write_json(last_args_), c.reached);
    } else {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error(), c.rejection);
      // All arguments are read before the body starts; a refusal after a partial run could leave a
      // change behind.
      EXPECT_TRUE(calls_.empty()) << "the body ran";
    }
  }
}

TEST_F(DispatchTest, AnswersAreWrittenByKind) {
  struct AnswerCase {
    std::string_view command;
    std::string args;
    std::string json;
  };
  // An absent optional and a body without a result both become null, while an empty list stays [].
  // Quotes in text are escaped but a slash is not, so x/y comes out unchanged.
  const std::vector<AnswerCase> cases = {
      {"status", "{}", R"({"state":"none","error":null})"},
      {"recovery", "{}", R"("ABCD-EFGH")"},
      {"new_invite", "{}", "null"},
      {"contacts", "{}", "[]"},
      {"add_contact", R"({"code":"a\"b"})", R"("id-of-a\"b")"},
      {"send", R"({"id":"c","text":"x/y"})", R"({"id":"00","from_me":true,"text":"x/y","ts":7})"},
      {"sync", "{}", R"([{"Request":{"contact":"c1"}}])"},
  };
  for (const auto& c : cases) {
    const auto answer = run(c.command, c.args);
    // Both layers must hold a value before the double dereference below; the inner check alone
    // would read an empty optional after a stop.
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << c.command;
    EXPECT_EQ(**answer, c.json) << c.command;
  }
}

TEST_F(DispatchTest, BodyErrorsPassUnchangedAndRejectAsJsonStrings) {
  // run_command passes the body's text on as it is. Quoting is a separate, later step in
  // rejection_json, so doing it in both places would escape the text twice.
  const auto answer = run("scan_verify", R"({"code":"q"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "he said \"no\"\nthen left");
  EXPECT_EQ(rejection_json(answer->error()), R"("he said \"no\"\nthen left")");
}

TEST_F(DispatchTest, DispatchStartsOneTaskThatAnswersOnce) {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> resolved;
  std::vector<std::string> rejected;
  // The callbacks refer to the local vectors, so every stored task must run before this test
  // returns.
  auto call = [&](std::string command, Json args) {
    return PageCall{std::move(command), std::move(args),
                    [&](std::string json) { resolved.push_back(std::move(json)); },
                    [&](std::string json) { rejected.push_back(std::move(json)); }};
  };
  auto spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };

  EXPECT_TRUE(dispatch_command(table_, app_, handle_, call("recovery", Json::object()), spawn));
  EXPECT_TRUE(dispatch_command(table_, app_, handle_, call("safety", Json{{"id", "x"}}), spawn));
  // Missing arguments do not stop the call from being taken: they are found by the task, and the
  // rejection arrives in task order, after that of safety.
  EXPECT_TRUE(dispatch_command(table_, app_, handle_, call("send", Json::object()), spawn));
  // Taken, but nothing has run: the dispatcher does not wait for its tasks.
  EXPECT_TRUE(calls_.empty());
  ASSERT_EQ(tasks.size(), 3u);
  // Run one after another on this thread, which fixes the order of the rejected texts.
  for (auto& task : tasks) task();

  EXPECT_EQ(resolved, std::vector<std::string>{R"("ABCD-EFGH")"});
  EXPECT_EQ(
      rejected,
      (std::vector<std::string>{
          R"("unknown contact")",
          R"("invalid args `id` for command `send`: command send missing required key id")"}));
}

// A call whose arguments are still to be read gets them on the task's
// thread; when they cannot be read, the call is rejected with that text and
// no body runs.
TEST_F(DispatchTest, ArgumentsReadByTheTaskReachTheBodyOrRejectTheCall) {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> rejected;
  auto spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  // The last member supplies the arguments when the task runs. The plain arguments are left as an
  // empty object on purpose: were they read instead, safety would be rejected for a missing id and
  // never see "x".
  auto call = [&](BodyResult<Json> args) {
    return PageCall{"safety", Json::object(), [](std::string) {},
                    [&](std::string json) { rejected.push_back(std::move(json)); },
                    [args] { return args; }};
  };
  EXPECT_TRUE(dispatch_command(table_, app_, handle_, call(Json{{"id", "x"}}), spawn));
  EXPECT_TRUE(dispatch_command(table_, app_, handle_,
                               call(std::unexpected(std::string("broken call"))), spawn));
  EXPECT_TRUE(calls_.empty());
  for (auto& task : tasks) task();
  // Both calls are rejected, but for different reasons: the first text comes from the safety stub
  // after its id was read, the second from the failed read itself.
  EXPECT_EQ(rejected, (std::vector<std::string>{R"("unknown contact")", R"("broken call")"}));
  // One entry for two tasks shows that the failed read kept the second body from running.
  EXPECT_EQ(calls_, std::vector<std::string>{"safety"});
  EXPECT_EQ(last_args_, Json::array({"x"}));
}

// Every call the dispatcher took ends settled exactly once, whatever its body
// did; the answers are counted through an inline spawner.
struct Settled {
  // Vectors rather than flags, so a second answer to the same call shows up as an extra element.
  std::vector<std::string> resolved;
  std::vector<std::string> rejected;
};

// Holds out by reference, so the Settled must outlive the task. With run_inline that is given, as
// the task ends before dispatch_command returns.
PageCall counted_call(std::string command, Settled& out) {
  return PageCall{std::move(command), Json::object(),
                  [&out](std::string json) { out.resolved.push_back(std::move(json)); },
                  [&out](std::string json) { out.rejected.push_back(std::move(json)); }};
}

// An exception leaving the task would pass through here into the test instead of being lost on
// another thread.
void run_inline(std::function<void()> task) { task(); }

TEST_F(DispatchTest, AStoppedBodyIsRejectedOnceAndLeavesTheLockPoisoned) {
  // The stop comes while guard is held, and that is what poisons the lock. No return follows
  // because qv::stop does not come back.
  table_.me = [](AppState& app) -> BodyResult<MeView> {
    auto guard = app.lock();
    if (!guard) return std::unexpected(guard.error());
    qv::stop("OS RNG failure");
  };
  // Serves as a probe of the lock: it answers kNoAccountText while the lock is sound and
  // kPoisonedLockText afterwards, without stopping itself.
  table_.new_invite = [](AppState& app) -> BodyResult<void> {
    auto guard = app.lock_account();
    if (!guard) return std::unexpected(guard.error());
    return {};
  };
  // This body returns a bare StatusView and has no way to report an error, so on a poisoned lock
  // it can only stop.
  table_.status = [](AppState& app) {
    auto guard = app.lock_or_stop();
    return StatusView{std::string(guard.slot() ? kStateReady : kStateNone), std::nullopt};
  };
  const std::string fixed = rejection_json(kCommandFailedText);

  // Taken before the stop, so that the poisoned text seen later is known to come from it.
  EXPECT_EQ(**run("status", "{}"), R"({"state":"none","error":null})");
  EXPECT_EQ(run("new_invite", "{}")->error(), kNoAccountText);

  Settled me;
  EXPECT_TRUE(dispatch_command(table_, app_, handle_, counted_call("me", me), run_inline));
  EXPECT_TRUE(me.resolved.empty());
  // The page gets the fixed text only; the stop's own message, "OS RNG failure", does not reach
  // it.
  EXPECT_EQ(me.rejected, std::vector<std::string>{fixed});

  // The program carries on; the other commands see the mark, and status,
  // which stops on it, is rejected with the same fixed text.
  EXPECT_EQ(run("new_invite", "{}")->error(), kPoisonedLockText);
  EXPECT_FALSE(run("status", "{}").has_value());
  Settled status;
  EXPECT_TRUE(dispatch_command(table_, app_, handle_, counted_call("status", status), run_inline));
  EXPECT_TRUE(status.resolved.empty());
  EXPECT_EQ(status.rejected, std::vector<std::string>{fixed});
  EXPECT_EQ(run("new_invite", "{}")->error(), kPoisonedLockText);
}

TEST_F(DispatchTest, AnyOtherExceptionIsRejectedOnceAndPoisonsAHeldLock) {
  struct ThrowCase {
    std::string_view name;
    std::function<void()> fail;
    bool hold_lock;
  };
  // Throwing an int shows that the catch is not limited to std::exception. The last case differs
  // in holding the lock, and it alone may poison it.
  const std::vector<ThrowCase> cases = {
      {"std exception, lock free", [] { throw std::runtime_error("disk on fire"); }, false},
      {"not a std exception, lock free", [] { throw 42; }, false},
      {"bad_alloc under the lock", [] { throw std::bad_alloc(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since a poisoned lock stays poisoned and would spoil the cases
    // after it.
    AppState app("account.quorvantis");
    table_.contacts = [&c](AppState& state) -> BodyResult<std::vector<ContactView>> {
      // Lives outside the if so that the guard, when taken, is still held as fail() throws and is
      // released by the unwinding.
      std::optional<AccountGuard> guard;
      if (c.hold_lock) guard.emplace(state.acquire());
      c.fail();
      return std::vector<ContactView>{};
    };
    // In the lock case this first call already poisons the lock, so the dispatched call below
    // starts from a poisoned one and must still end in the same single rejection.
    EXPECT_FALSE(run_command(table_, app, handle_, "contacts", Json::object()).has_value());

    Settled out;
    EXPECT_TRUE(dispatch_command(table_, app, handle_, counted_call("contacts", out), run_inline));
    EXPECT_TRUE(out.resolved.empty());
    EXPECT_EQ(out.rejected, std::vector<std::string>{rejection_json(kCommandFailedText)});
    EXPECT_EQ(app.poisoned(), c.hold_lock);
  }
}

TEST_F(DispatchTest, AThrowingResolveIsNotFollowedByARejection) {
  // A resolve that throws must not leave a second answer behind, nor none.
  Settled out;
  int resolve_calls = 0;
  PageCall call{"contacts", Json::object(),
                [&](std::string) {
                  // Counted before the throw, so the attempt is seen even though it fails.
                  ++resolve_calls;
                  throw std::runtime_error("channel gone");
                },
                [&](std::string json) { out.rejected.push_back(std::move(json)); }};
  bool escaped = false;
  EXPECT_TRUE(
      dispatch_command(table_, app_, handle_, std::move(call), [&](std::function<void()> t) {
        // The dispatcher lets the exception out of the task instead of turning it into a
        // rejection, so whoever runs the task has to deal with it.
        try {
          t();
        } catch (const std::runtime_error&) {
          escaped = true;
        }
      }));
  EXPECT_EQ(resolve_calls, 1);
  EXPECT_TRUE(out.rejected.empty());
  EXPECT_TRUE(escaped);
}

TEST_F(DispatchTest, AMissingBodyIsAStopNotAnAnswer) {
  // The name stays known, so this is not the "not found" answer: an empty body ends like a stop,
  // with no inner error. No lock was held, so none is poisoned.
  table_.sync = nullptr;
  EXPECT_FALSE(run("sync", "{}").has_value());
  EXPECT_FALSE(app_.poisoned());
}

}  // namespace
}  // namespace qv::app
