// The page's side of the command channel for the tests: a call goes in as
// the command name and the JSON text of its arguments, through the real
// dispatcher and command table, onto the real task runtime, and comes back
// as the JSON text the page would receive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "shell/task_runtime.hpp"
#include "tests/app/app_fixture.hpp"

namespace qv::app::test {

// How a call was settled, as the page sees it.
struct PageAnswer {
  bool resolved = false;
  std::string json;  // the answer's JSON text, or the rejection's JSON value

  Json value() const { return Json::parse(json); }
  // The rejection's text.
  std::string error() const { return resolved ? std::string() : value().get<std::string>(); }
};

// Counts how often each call was settled, so that a test can tell a call
// answered twice from one answered once.
struct Settlement {
  std::atomic<int> times = 0;
  std::promise<PageAnswer> answer;

  void settle(bool resolved, std::string json) {
    if (times.fetch_add(1) == 0) answer.set_value(PageAnswer{resolved, std::move(json)});
  }
};

class PageChannel {
 public:
  // The longest a test waits for one answer; far beyond any body's work.
  static constexpr auto kAnswerLimit = std::chrono::seconds(60);

  PageChannel(AppTest::Device& device, shell::TaskRuntime& runtime)
      : device_(device), runtime_(runtime), table_(command_table(device.platform)) {}

  // The bodies the calls run; a test may wrap them before the first call.
  CommandTable& table() { return table_; }

  // Starts the call and hands back its settlement without waiting.
  std::shared_ptr<Settlement> start(const std::string& command, Json args) {
    auto settlement = std::make_shared<Settlement>();
    PageCall call{command, std::move(args),
                  [settlement](std::string json) { settlement->settle(true, std::move(json)); },
                  [settlement](std::string json) { settlement->settle(false, std::move(json)); }};
    const bool taken =
        dispatch_command(table_, *device_.app, device_.handle, std::move(call),
                         [this](std::function<void()> task) { runtime_.spawn(std::move(task)); });
    if (!taken) settlement->settle(false, rejection_json(not_found_text(command)));
    return settlement;
  }

  static PageAnswer wait(Settlement& settlement) {
    auto future = settlement.answer.get_future();
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) {
      ADD_FAILURE() << "a call was never answered";
      return {};
    }
    return future.get();
  }

  // One call with its arguments as the JSON text the page sends.
  PageAnswer call(const std::string& command, const std::string& args_json = "{}") {
    return call_with(command, Json::parse(args_json));
  }
  PageAnswer call_with(const std::string& command, Json args) {
    auto settlement = start(command, std::move(args));
    return wait(*settlement);
  }

  // A call that must resolve; its answer's JSON text.
  std::string ok(const std::string& command, const std::string& args_json = "{}") {
    return ok_with(command, Json::parse(args_json));
  }
  std::string ok_with(const std::string& command, Json args) {
    const PageAnswer answer = call_with(command, std::move(args));
    EXPECT_TRUE(answer.resolved) << command << " rejected: " << answer.json;
    return answer.json;
  }

 private:
  AppTest::Device& device_;
  shell::TaskRuntime& runtime_;
  CommandTable table_;
};

}  // namespace qv::app::test
