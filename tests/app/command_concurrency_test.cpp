// Many page calls at once on the real task runtime: each is answered once,
// the bodies that hold the account run one at a time, and the file on disk
// always opens with the stored key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/app/page_channel.hpp"

namespace qv::app {
namespace {

using test::PageChannel;
using test::Settlement;

// Which body the current worker thread runs; 0 between bodies.
thread_local int current_body = 0;

// The log of what bodies did while they worked on an account: each entry
// names the body that did it. Bodies that hold the account one at a time
// leave one unbroken run of entries each.
class BodyLog {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    entries_.push_back(current_body);
  }
  std::vector<int> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Body numbers are unique across all logs.
  static int next_body() { return ++bodies_; }

  // The bodies whose entries are broken up by another body's.
  std::set<int> interleaved() const {
    std::set<int> closed;
    std::set<int> broken;
    int last = 0;
    for (const int body : entries()) {
      if (body == last) continue;
      if (closed.contains(body)) broken.insert(body);
      if (last != 0) closed.insert(last);
      last = body;
    }
    return broken;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> entries_;
  static inline std::atomic<int> bodies_ = 0;
};

// Every exchange with the mailbox server, noted on entry and on exit.
class LoggingHttpClient final : public net::HttpClient {
 public:
  LoggingHttpClient(std::shared_ptr<const net::HttpClient> inner, BodyLog& log)
      : inner_(std::move(inner)), log_(log) {}
  net::HttpResult send(const net::HttpRequest& request) const override {
    log_.note();
    auto result = inner_->send(request);
    log_.note();
    return result;
  }

 private:
  std::shared_ptr<const net::HttpClient> inner_;
  BodyLog& log_;
};

// Each body of the table marks its worker thread with a body number of its
// own, and notes its entry and exit.
template <class R, class... Args>
void mark_bodies(std::function<R(Args...)>& body) {
  body = [inner = std::move(body)](Args... args) -> R {
    current_body = BodyLog::next_body();
    struct Exit {
      ~Exit() { current_body = 0; }
    } exit;
    return inner(std::forward<Args>(args)...);
  };
}

void mark_table(CommandTable& t) {
  mark_bodies(t.status);
  mark_bodies(t.restore);
  mark_bodies(t.recovery);
  mark_bodies(t.export_backup);
  mark_bodies(t.me);
  mark_bodies(t.new_invite);
  mark_bodies(t.set_profile);
  mark_bodies(t.contacts);
  mark_bodies(t.messages);
  mark_bodies(t.add_contact);
  mark_bodies(t.send);
  mark_bodies(t.create);
  mark_bodies(t.sync);
  mark_bodies(t.accept);
  mark_bodies(t.block);
  mark_bodies(t.rename);
  mark_bodies(t.mark_read);
  mark_bodies(t.safety);
  mark_bodies(t.set_verified);
  mark_bodies(t.scan_verify);
}

class CommandConcurrencyTest : public test::AppTest {
 protected:
  // A device whose exchanges and clock readings go to the log.
  Device logged_device(const std::string& name, BodyLog& log) {
    Device d = device(name);
    d.platform.http = std::make_shared<LoggingHttpClient>(http_, log);
    return d;
  }
  // The open account's clock readings go to the log too.
  static void log_clock(Device& d, BodyLog& log) {
    auto guard = d.app->lock_account();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    (*guard)->clock = [&log] {
      log.note();
      return unix_now();
    };
  }
  static void expect_key_opens_file(Device& d) {
    AppState fresh(d.account_path());
    const StatusView view = status(fresh, d.platform);
    ASSERT_EQ(view.state, kStateReady) << view.error.value_or("");
    EXPECT_TRUE(d.app->lock_account().value()->key == fresh.lock_account().value()->key);
  }
};

TEST_F(CommandConcurrencyTest, FiftyCallsInFlightAreAnsweredOnceAndHoldTheAccountInTurn) {
  // One log per device: two devices may well work at the same time.
  BodyLog ann_log;
  BodyLog bob_log;
  Device ann = logged_device("ann", ann_log);
  Device bob = logged_device("bob", bob_log);
  create_on(ann, "Ann");
  create_on(bob, "Bob");
  const std::string invite = me(*ann).value().invite.value();
  const std::string ann_id = add_contact(*bob, invite, std::nullopt).value();
  ASSERT_TRUE(send(*bob, ann_id, "first").has_value());
  const std::string bob_id = sync(*ann).value().front().contact;
  ASSERT_TRUE(accept(*ann, bob_id).has_value());
  log_clock(ann, ann_log);
  log_clock(bob, bob_log);

  struct Planned {
    Device* device;
    std::string command;
    Json args;
  };
  std::vector<Planned> plan;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    plan.push_back({&ann, "sync", Json::object()});
    plan.push_back({&ann, "send", Json{{"id", bob_id}, {"text", "ann " + n}}});
    plan.push_back({&ann, "contacts", Json::object()});
    plan.push_back({&ann, "mark_read", Json{{"id", bob_id}}});
    plan.push_back({&ann, "me", Json::object()});
    plan.push_back({&bob, "send", Json{{"id", ann_id}, {"text", "bob " + n}}});
    plan.push_back({&bob, "sync", Json::object()});
    plan.push_back({&bob, "messages", Json{{"id", ann_id}}});
    plan.push_back({&bob, "safety", Json{{"id", ann_id}}});
    plan.push_back(
        {&bob, i % 2 == 0 ? "status" : "rename", Json{{"id", ann_id}, {"name", "Ann " + n}}});
  }
  ASSERT_EQ(plan.size(), 50u);

  std::vector<std::shared_ptr<Settlement>> settlements(plan.size());
  {
    shell::TaskRuntime runtime(8);
    std::map<Device*, PageChannel> channels;
    channels.emplace(&ann, PageChannel(ann, runtime));
    channels.emplace(&bob, PageChannel(bob, runtime));
    for (auto& [device, channel] : channels) mark_table(channel.table());

    // Several page threads start their calls at the same time.
    constexpr std::size_t kCallers = 5;
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (std::size_t i = t; i < plan.size(); i += kCallers) {
          settlements[i] = channels.at(plan[i].device).start(plan[i].command, plan[i].args);
        }
      });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const test::PageAnswer answer = PageChannel::wait(*settlements[i]);
      EXPECT_TRUE(answer.resolved) << plan[i].command << ": " << answer.json;
    }
  }  // the runtime has run everything it was given

  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(settlements[i]->times.load(), 1) << plan[i].command;
  }
  for (const BodyLog* log : {&ann_log, &bob_log}) {
    EXPECT_FALSE(log->entries().empty());
    EXPECT_EQ(log->interleaved(), std::set<int>{});
  }
  expect_key_opens_file(ann);
  expect_key_opens_file(bob);
  // Every message sent was stored once on its sender's side.
  auto sent_by_me = [](const std::vector<MessageView>& views) {
    return std::count_if(views.begin(), views.end(),
                         [](const MessageView& m) { return m.from_me; });
  };
  EXPECT_EQ(sent_by_me(messages(*ann, bob_id).value()), 5);
  EXPECT_EQ(sent_by_me(messages(*bob, ann_id).value()), 6);
}

TEST_F(CommandConcurrencyTest, RestoresRacingSyncsLeaveAFileTheStoredKeyOpens) {
  Device ann = device("ann");
  Device other = device("other");
  const std::string ann_key = create_on(ann, "Ann");
  const std::string other_key = create_on(other, "Otto");
  const Bytes ann_backup = test::read_bytes(export_backup(*ann, ann.handle).value());
  const Bytes other_backup = test::read_bytes(export_backup(*other, other.handle).value());

  shell::TaskRuntime runtime(6);
  PageChannel page(ann, runtime);
  for (int round = 0; round < 4; ++round) {
    const bool to_other = round % 2 == 0;
    std::vector<std::shared_ptr<Settlement>> savers;
    for (int i = 0; i < 3; ++i) savers.push_back(page.start("sync", Json::object()));
    auto restored = page.start("restore", Json{{"backup", to_other ? other_backup : ann_backup},
                                               {"recovery", to_other ? other_key : ann_key}});
    for (int i = 0; i < 3; ++i) {
      savers.push_back(
          page.start("set_profile", Json{{"name", "N"}, {"mailbox", server_.base_url()}}));
    }
    EXPECT_EQ(PageChannel::wait(*restored).json, "null") << round;
    for (auto& saver : savers) EXPECT_TRUE(PageChannel::wait(*saver).resolved) << round;
    expect_key_opens_file(ann);
    EXPECT_EQ(recovery(*ann, ann.platform).value(), to_other ? other_key : ann_key);
  }
}

TEST_F(CommandConcurrencyTest, CreatesAtOnceMakeOneAccountWhoseKeyIsStored) {
  Device d = device("d");
  shell::TaskRuntime runtime(4);
  PageChannel page(d, runtime);
  std::vector<std::shared_ptr<Settlement>> creates;
  for (int i = 0; i < 4; ++i) {
    creates.push_back(page.start(
        "create", Json{{"name", "N" + std::to_string(i)}, {"mailbox", server_.base_url()}}));
  }
  std::vector<std::string> keys;
  for (auto& c : creates) {
    const test::PageAnswer answer = PageChannel::wait(*c);
    if (answer.resolved) {
      keys.push_back(answer.value().get<std::string>());
    } else {
      EXPECT_EQ(answer.error(), net::kAccountExistsText);
    }
  }
  ASSERT_EQ(keys.size(), 1u);
  expect_key_opens_file(d);
  EXPECT_EQ(recovery(*d, d.platform).value(), keys[0]);
}

}  // namespace
}  // namespace qv::app
