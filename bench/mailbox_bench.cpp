// A send and a sync of real accounts against the test mailbox server on
// loopback, over the real HTTPS client with its hybrid TLS: the whole road of
// a command below the page, file writes included.
//
// Where the time goes: bench/profile_mailbox.sh runs each of these under perf
// and splits the samples of the bench's main thread by what ran. Only the
// measured work runs on that thread: the server has threads of its own, and
// each iteration's preparation runs on a thread of its own too.
#include <benchmark/benchmark.h>

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/hex.hpp"
#include "core/rng.hpp"
#include "net/account.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace {

using qv::net::Account;
using qv::net::AccountKey;

// Runs the preparation of an iteration away from the bench's thread.
template <class F>
void aside(F&& work) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T must(qv::net::AccountResult<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

// The server, a scratch folder and the accounts made in it.
class World {
 public:
  World() {
    std::array<std::uint8_t, 8> tag{};
    qv::fill_random(tag);
    dir_ = std::filesystem::temp_directory_path() / ("qv-bench-" + qv::to_hex(tag));
    std::filesystem::create_directories(dir_);
    server_.start();
  }
  ~World() {
    server_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Each account has an HTTPS client of its own, as in the program.
  Account make(const std::string& name) {
    AccountKey key;
    qv::fill_random(key.span());
    const auto http = std::make_shared<const qv::net::HttpsClient>(server_.client_hooks());
    return must(Account::create(dir_ / (name + std::to_string(made_++) + ".quorvantis"),
                                std::move(key), name, server_.base_url(), http));
  }

  // `from` adds `to` from `to`'s invite; the contact's id at `from`.
  static std::string introduce(Account& from, Account& to) {
    const auto invite = must(to.current_invite());
    return must(from.add_contact(invite.text(), std::nullopt));
  }

 private:
  qv::test::MailboxTestServer server_;
  std::filesystem::path dir_;
  int made_ = 0;
};

// A first contact: the session is made from the looked-up bundle, and the
// first-contact item (and the display name) go to the fixed inbox.
void BM_MailboxSendFirstContact(benchmark::State& state) {
  std::optional<World> world_holder;
  std::optional<Account> bob_holder;
  aside([&] {
    world_holder.emplace();
    bob_holder.emplace(world_holder->make("Bob"));
  });
  World& world = *world_holder;
  Account& bob = *bob_holder;
  // Each send goes to a new account; the last one is dropped aside too.
  std::optional<Account> ann;
  std::string id;
  for (auto _ : state) {
    state.PauseTiming();
    aside([&] {
      ann.emplace(world.make("Ann"));
      id = World::introduce(bob, *ann);
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(bob.send(id, "hello Ann")));
  }
}
BENCHMARK(BM_MailboxSendFirstContact)->Iterations(8)->Unit(benchmark::kMillisecond);

// Ann and Bob after one exchange each way, each holding a running session.
struct Pair {
  World world;
  Account ann = world.make("Ann");
  Account bob = world.make("Bob");
  std::string ann_at_bob;

  Pair() {
    ann_at_bob = World::introduce(bob, ann);
    must(bob.send(ann_at_bob, "hello"));
    must(ann.sync());
    must(ann.send(qv::net::contact_id(bob.state.identity.cert.identity), "hi"));
    must(bob.sync());
  }
};

// A message on a running session: one ratchet step and one delivery to the
// contact's day mailbox.
void BM_MailboxSendRatchetMessage(benchmark::State& state) {
  std::optional<Pair> pair_holder;
  aside([&] { pair_holder.emplace(); });
  Pair& pair = *pair_holder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(pair.bob.send(pair.ann_at_bob, "a message of ordinary length")));
  }
}
BENCHMARK(BM_MailboxSendRatchetMessage)->Iterations(32)->Unit(benchmark::kMillisecond);

// One sync that finds 100 ratchet messages waiting: fetch, open each, save,
// acknowledge.
void BM_MailboxSyncOf100Waiting(benchmark::State& state) {
  constexpr int kWaiting = 100;
  std::optional<Pair> pair_holder;
  aside([&] { pair_holder.emplace(); });
  Pair& pair = *pair_holder;
  for (auto _ : state) {
    state.PauseTiming();
    aside([&] {
      for (int i = 0; i < kWaiting; ++i) {
        must(pair.bob.send(pair.ann_at_bob, "waiting message " + std::to_string(i)));
      }
    });
    state.ResumeTiming();
    const auto events = must(pair.ann.sync());
    if (events.size() != kWaiting) state.SkipWithError("not every message arrived");
  }
}
BENCHMARK(BM_MailboxSyncOf100Waiting)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
