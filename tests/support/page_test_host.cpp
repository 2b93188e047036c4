// The page test host: serves the page over plain HTTP on loopback with the
// program's own serving rules, and runs the real commands for the browser
// tests. Each browser context names an account of its own (own data and
// download folders, own key store in memory); all of them meet on one test
// mailbox server, which is the default mailbox of every new account here.
//
// Endpoints (bodies and answers are JSON):
//   GET  /...              the page, exactly as the program serves it
//   POST /invoke           {context, command, args?} -> {ok, value} | {ok: false, error}
//   POST /hold             {context, command, id?}: later calls of it (for
//                          that contact id only, when one is given) wait ...
//   POST /release          {context, command, id?}: ... until this lets them run
//   POST /held             {context, command, id?} -> {waiting}: calls waiting now
//   POST /mailbox/stop     the mailbox server stops listening
//   POST /mailbox/start    and listens again on the same port, state kept
//   POST /mailbox/fail     {status, body}: the next mailbox request is
//                          answered with this status and body
//   POST /restart          {context, forget_key?}: the program starts again
//                          on that context's folders (and key store, unless
//                          forget_key empties it first)
//   POST /forge            {context, id, text, ts}: a message to contact id
//                          whose time says ts (milliseconds), as a peer with
//                          a broken or hostile clock would send it
//
// The port is printed on standard output, alone on a line, once the host
// answers; it runs until it is killed.
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/account_commands.hpp"
#include "app/app_id.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/key_store.hpp"
#include "app/platform.hpp"
#include "core/content.hpp"
#include "core/envelope.hpp"
#include "core/secret.hpp"
#include "net/http_client.hpp"
#include "tests/support/mailbox_test_server.hpp"
#include "tests/support/memory_key_store.hpp"
#include "tests/support/page_serving.hpp"

namespace {

using qv::app::Json;

using qv::test::MemoryKeyStore;

class FolderHandle final : public qv::app::AppHandle {
 public:
  explicit FolderHandle(std::filesystem::path downloads) : downloads_(std::move(downloads)) {}
  std::optional<std::filesystem::path> downloads_dir() const override { return downloads_; }

 private:
  std::filesystem::path downloads_;
};

// One account, as one browser context sees the program.
struct Context {
  Context(const std::filesystem::path& root, std::shared_ptr<const qv::net::HttpClient> http,
          const std::string& default_mailbox)
      : keys(std::make_shared<MemoryKeyStore>()),
        app(std::make_unique<qv::app::AppState>(root / "data" / std::string(qv::app::kAppId) /
                                                std::string(qv::app::kAccountFileName))),
        handle(root / "downloads") {
    std::filesystem::create_directories(root / "downloads");
    table = qv::app::command_table(qv::app::Platform{keys, std::move(http)});
    // The program's built-in default mailbox is a server on the internet;
    // here the test server takes its place, through the same blank-or-null rule.
    auto create = std::move(table.create);
    table.create = [create, default_mailbox](qv::app::AppState& state, std::string name,
                                             std::optional<std::string> mailbox) {
      const bool blank = !mailbox || mailbox->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
      return create(state, std::move(name), blank ? default_mailbox : std::move(mailbox));
    };
  }

  std::shared_ptr<MemoryKeyStore> keys;
  qv::app::CommandTable table;
  std::unique_ptr<qv::app::AppState> app;
  FolderHandle handle;
};

// Calls held back per (context, command), and how many wait right now.
class Holds {
 public:
  void hold(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_[key];
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
    changed_.notify_all();
  }
  std::size_t waiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(key);
    return it == waiting_.end() ? 0 : it->second;
  }
  // Blocks while the key is held.
  void pass(const std::string& key) {
    std::unique_lock lock(mutex_);
    if (!held_.contains(key)) return;
    ++waiting_[key];
    changed_.wait(lock, [&] { return !held_.contains(key); });
    --waiting_[key];
  }
  // Blocks while either key is held.
  void pass(const std::string& key, const std::string& narrower) {
    pass(key);
    pass(narrower);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> held_;
  std::map<std::string, std::size_t> waiting_;
};

// What the page's promise settles with: {ok, value} or {ok: false, error}.
struct Reply {
  std::string json;
};

// Settles its promise once. The dispatcher settles every call it takes; a
// task that still ended without either (which would leave the page waiting)
// settles it with the dispatcher's own text for a body without an answer.
class Settle {
 public:
  explicit Settle(std::promise<Reply> promise) : promise_(std::move(promise)) {}
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;
  ~Settle() {
    if (!done_) {
      promise_.set_value(Reply{R"({"ok":false,"error":)" +
                               qv::app::rejection_json(qv::app::kCommandFailedText) + "}"});
    }
  }
  void operator()(std::string json) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    promise_.set_value(Reply{std::move(json)});
  }

 private:
  std::mutex mutex_;
  std::promise<Reply> promise_;
  bool done_ = false;
};

class Host {
 public:
  explicit Host(std::filesystem::path root) : root_(std::move(root)) {
    mailbox_.start();
    http_ = std::make_shared<const qv::net::HttpsClient>(mailbox_.client_hooks());
  }

  Context& context(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& slot = contexts_[name];
    if (!slot) slot = std::make_unique<Context>(root_ / name, http_, mailbox_.base_url());
    return *slot;
  }

  Reply invoke(const std::string& name, const std::string& command, const Json& args) {
    Context& ctx = context(name);
    std::promise<Reply> promise;
    std::future<Reply> answer = promise.get_future();
    auto settle = std::make_shared<Settle>(std::move(promise));
    qv::app::PageCall call{
        command, args,
        [settle](std::string json) { (*settle)(R"({"ok":true,"value":)" + json + "}"); },
        [settle](std::string json) { (*settle)(R"({"ok":false,"error":)" + json + "}"); }};
    // Like the program, every command body runs on a worker thread, never on
    // the thread that took the call; here each task has a thread of its own,
    // so that held tasks never keep others from running.
    const std::string key = hold_key(name, command);
    const auto id = args.is_object() ? args.find("id") : args.end();
    const std::string narrower =
        hold_key(name, command, id != args.end() && id->is_string() ? id->get<std::string>() : "");
    const qv::app::TaskSpawner spawn = [this, key, narrower](std::function<void()> task) {
      std::thread([this, key, narrower, task = std::move(task)] {
        holds_.pass(key, narrower);
        task();
      }).detach();
    };
    if (!qv::app::dispatch_command(ctx.table, state_of(ctx), ctx.handle, std::move(call), spawn)) {
      (*settle)(R"({"ok":false,"error":)" +
                qv::app::rejection_json(qv::app::not_found_text(command)) + "}");
    }
    settle.reset();
    return answer.get();
  }

  // A text message to contact id with the given time, sealed and delivered
  // like a send; not stored on the sender's side.
  std::string forge(const std::string& name, const std::string& id, const std::string& text,
                    std::uint64_t ts_ms) {
    Context& ctx = context(name);
    auto guard = state_of(ctx).lock_account();
    if (!guard) return guard.error();
    qv::Content content = qv::Content::new_text(text);
    content.ts_ms = ts_ms;
    auto items = guard->account().seal_outgoing(id, content);
    if (!items) return items.error();
    for (const auto& item : *items) {
      const qv::Bytes bytes = qv::Envelope::to_padded_bytes(item.envelope);
      if (auto sent = guard->account().client.deliver(item.mailbox_id, bytes); !sent) {
        return sent.error();
      }
    }
    if (auto saved = guard->account().save(); !saved) return saved.error();
    return "";
  }

  qv::app::AppState& state_of(Context& ctx) {
    std::lock_guard lock(mutex_);
    return *ctx.app;
  }

  // A new start of the program: a fresh application state over the same
  // account file. The old state stays alive for tasks still running on it.
  void restart(const std::string& name, bool forget_key) {
    Context& ctx = context(name);
    std::lock_guard lock(mutex_);
    if (forget_key) (void)ctx.keys->remove();
    auto fresh = std::make_unique<qv::app::AppState>(ctx.app->account_path());
    retired_.push_back(std::exchange(ctx.app, std::move(fresh)));
  }

  // Holds name a command, or a command for one contact id.
  static std::string hold_key(const std::string& context, const std::string& command,
                              const std::string& id = "") {
    return context + "\n" + command + (id.empty() ? "" : "\n" + id);
  }

  Holds& holds() { return holds_; }
  qv::test::MailboxTestServer& mailbox() { return mailbox_; }

 private:
  std::filesystem::path root_;
  qv::test::MailboxTestServer mailbox_;
  std::shared_ptr<const qv::net::HttpClient> http_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Context>> contexts_;
  std::vector<std::unique_ptr<qv::app::AppState>> retired_;
  Holds holds_;
};

void answer_json(httplib::Response& out, const std::string& json) {
  out.set_content(json, "application/json");
}

std::optional<Json> body_json(const httplib::Request& in, httplib::Response& out) {
  Json body = Json::parse(in.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    out.status = 400;
    out.set_content("the body must be a JSON object", "text/plain");
    return std::nullopt;
  }
  return body;
}

std::string text_of(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string key_of(const Json& body) {
  return Host::hold_key(text_of(body, "context"), text_of(body, "command"), text_of(body, "id"));
}

}  // namespace

int main() {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("qv-page-host-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(root);
  Host host(root);

  httplib::Server server;
  // Held commands and long polls each keep a connection thread waiting.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };

  server.Post("/invoke", [&](const httplib::Request& in, httplib::Response& out) {
    const auto body = body_json(in, out);
    if (!body) return;
    const auto args = body->find("args");
    const Json no_args = Json::object();
    answer_json(out, host.invoke(text_of(*body, "context"), text_of(*body, "command"),
                                 args == body->end() ? no_args : *args)
                         .json);
  });
  server.Post("/hold", [&](const httplib::Request& in, httplib::Response& out) {
    if (const auto body = body_json(in, out)) {
      host.holds().hold(key_of(*body));
      answer_json(out, "null");
    }
  });
  server.Post("/release", [&](const httplib::Request& in, httplib::Response& out) {
    if (const auto body = body_json(in, out)) {
      host.holds().release(key_of(*body));
      answer_json(out, "null");
    }
  });
  server.Post("/held", [&](const httplib::Request& in, httplib::Response& out) {
    if (const auto body = body_json(in, out)) {
      const std::size_t waiting = host.holds().waiting(key_of(*body));
      answer_json(out, Json{{"waiting", waiting}}.dump());
    }
  });
  server.Post("/mailbox/stop", [&](const httplib::Request&, httplib::Response& out) {
    host.mailbox().stop();
    answer_json(out, "null");
  });
  server.Post("/mailbox/fail", [&](const httplib::Request& in, httplib::Response& out) {
    const auto body = body_json(in, out);
    if (!body) return;
    host.mailbox().fail_next(body->value("status", 500), text_of(*body, "body"));
    answer_json(out, "null");
  });
  server.Post("/mailbox/start", [&](const httplib::Request&, httplib::Response& out) {
    host.mailbox().restart();
    answer_json(out, "null");
  });
  server.Post("/restart", [&](const httplib::Request& in, httplib::Response& out) {
    if (const auto body = body_json(in, out)) {
      const auto forget = body->find("forget_key");
      host.restart(text_of(*body, "context"),
                   forget != body->end() && forget->is_boolean() && forget->get<bool>());
      answer_json(out, "null");
    }
  });
  server.Post("/forge", [&](const httplib::Request& in, httplib::Response& out) {
    const auto body = body_json(in, out);
    if (!body) return;
    const auto ts = body->find("ts");
    if (ts == body->end() || !ts->is_number_unsigned()) {
      out.status = 400;
      return;
    }
    const std::string error = host.forge(text_of(*body, "context"), text_of(*body, "id"),
                                         text_of(*body, "text"), ts->get<std::uint64_t>());
    answer_json(out, error.empty() ? "null" : Json(error).dump());
  });

  int port = 0;
  std::string origin;
  server.Get(".*", [&](const httplib::Request& in, httplib::Response& out) {
    const qv::test::PageResponse page = qv::test::serve_page(origin, origin + in.target);
    out.status = page.status;
    if (!page.csp.empty()) out.set_header("Content-Security-Policy", page.csp);
    if (!page.acao.empty()) out.set_header("Access-Control-Allow-Origin", page.acao);
    out.set_header("Cache-Control", "no-store");
    out.set_content(page.body, page.content_type.c_str());
  });

  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page test host: no loopback port\n";
    return 1;
  }
  origin = "http://127.0.0.1:" + std::to_string(port);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << port << std::endl;
  serving.join();
  return 0;
}
