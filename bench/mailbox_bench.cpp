// A send and a sync of real accounts against the test mailbox server on
// loopback, over the real HTTPS client with its hybrid TLS: the whole road of
// a command below the page, file writes included.
//
// Where the time goes: bench/profile_mailbox.sh runs each of these under perf
// and splits the samples of the bench's main thread by what ran. Only the
// measured work runs on that thread: the server has threads of its own, and
// each iteration's preparation runs on a thread of its own too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/day_keys.hpp"
#include "core/envelope.hpp"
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

  // Each account has an HTTPS client of its own, as in the program, with
  // the test client's patient time limit unless told another.
  Account make(const std::string& name,
               std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
    AccountKey key;
    qv::fill_random(key.span());
    qv::net::HttpsTestHooks hooks = server_.client_hooks();
    if (time_limit) hooks.time_limit = *time_limit;
    const auto http = std::make_shared<const qv::net::HttpsClient>(hooks);
    Account made = must(Account::create(dir_ / (name + std::to_string(made_++) + ".quorvantis"),
                                        std::move(key), name, server_.base_url(), http));
    made.clock = clock_;
    return made;
  }

  // The clock of every account made after this stands at noon of today
  // when this is called and runs on from there, so that no midnight falls in
  // the middle of a run. (Fetches are signed on the system clock.)
  void start_at_noon() {
    const auto now = static_cast<std::int64_t>(qv::unix_now());
    const auto noon =
        static_cast<std::int64_t>(qv::unix_day() * qv::kSecondsPerDay + qv::kSecondsPerDay / 2);
    clock_ = [offset = noon - now] {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(qv::unix_now()) + offset);
    };
  }

  qv::test::MailboxTestServer& server() { return server_; }

  // `from` adds `to` from `to`'s invite; the contact's id at `from`.
  static std::string introduce(Account& from, Account& to) {
    const auto invite = must(to.current_invite());
    return must(from.add_contact(invite.text(), std::nullopt));
  }

 private:
  qv::test::MailboxTestServer server_;
  std::filesystem::path dir_;
  int made_ = 0;
  Account::Clock clock_ = &qv::unix_now;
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

// A sync on the same day as the last one that finds every mailbox empty:
// one fetch of today's mailbox and one of the fixed inbox, no
// acknowledgement. The counters are per sync.
void BM_MailboxQuietSameDaySync(benchmark::State& state) {
  std::optional<World> world_holder;
  std::optional<Account> ann_holder;
  aside([&] {
    world_holder.emplace();
    world_holder->start_at_noon();
    ann_holder.emplace(world_holder->make("Ann"));
    must(ann_holder->sync());  // the first sync reads the neighbouring days too
  });
  const qv::test::MailboxTestServer& server = world_holder->server();
  Account& ann = *ann_holder;
  const auto before = server.counters();
  for (auto _ : state) {
    if (!must(ann.sync()).empty()) state.SkipWithError("a quiet sync brought something");
  }
  const auto after = server.counters();
  state.counters["fetches"] = benchmark::Counter(
      static_cast<double>(after.fetches - before.fetches), benchmark::Counter::kAvgIterations);
  state.counters["acks"] = benchmark::Counter(static_cast<double>(after.acks - before.acks),
                                              benchmark::Counter::kAvgIterations);
  aside([&] {
    ann_holder.reset();
    world_holder.reset();
  });
}
BENCHMARK(BM_MailboxQuietSameDaySync)->Iterations(16)->Unit(benchmark::kMillisecond);

// A flood of junk in front of one honest text, read over a slow line whose
// time limit cuts every reply of the flood: the bytes the line carried until
// the text arrived, over the flood's own bytes. The junk is shaped like
// ratchet messages, which no check can tell from a message of a session yet
// to come, 256 KiB of body each, about 32 MB in a fetch reply. The scale
// model is a line of 2 MB/s under a 3 s limit, 6 MB a limit; the same 6 MB
// a limit comes here as 6 MB/s under one second, so that a run takes a few
// seconds and the count of cut replies, and so the ratio, is about the same
// (a sync's own work, a save among it, takes a larger share of a shorter
// limit).
// Argument 0: a contact floods today's day mailbox and another contact
// writes behind it. Argument 1: a stranger holding the invite floods the
// fixed inbox and a newcomer's first contact comes behind it.
constexpr std::size_t kJunkBodyBytes = std::size_t{256} * 1024;
constexpr std::size_t kFloodBytes = 32'000'000;
constexpr std::chrono::milliseconds kFloodLineLimit{1000};
constexpr std::size_t kFloodLineBytesPerSecond = 6'000'000;
constexpr std::size_t kLineBytesPerLimit =
    kFloodLineBytesPerSecond * static_cast<std::size_t>(kFloodLineLimit.count()) / 1000;
// The bench gives up once the line has carried the flood three times over,
// or after ten times the syncs that the line needs for it at its full pace
// (a busy machine reads less in a limit than the line could carry).
constexpr std::size_t kFloodsBeforeGivingUp = 3;
constexpr std::size_t kMostFloodSyncs =
    10 * ((kFloodBytes + kLineBytesPerLimit - 1) / kLineBytesPerLimit);

struct FloodScene {
  static constexpr char kText[] = "behind the flood";

  World world;
  std::optional<Account> ann;
  std::optional<Account> cid;
  std::string cid_at_ann;
  std::size_t flood_bytes = 0;

  explicit FloodScene(bool fixed_inbox) {
    world.start_at_noon();
    ann.emplace(world.make("Ann", kFloodLineLimit));
    cid.emplace(world.make("Cid"));
    cid_at_ann = qv::net::contact_id(cid->state.identity.cert.identity);
    if (!fixed_inbox) {
      // Cid is Ann's contact and writes to her day mailboxes.
      const std::string ann_at_cid = World::introduce(*cid, *ann);
      must(cid->send(ann_at_cid, "hello"));
      must(ann->sync());
      must(ann->send(cid_at_ann, "hi"));
      must(cid->sync());
    }
    const auto mailbox =
        fixed_inbox ? qv::inbox_id(ann->state.prekeys.fixed_inbox_signing_key().public_key)
                    : qv::inbox_id(ann->state.identity.blinded_inbox_key(ann->today()).public_key);
    qv::test::MailboxTestServer& server = world.server();
    while (server.fetch_reply_bytes(mailbox) < kFloodBytes) {
      qv::Bytes header(100);
      qv::Bytes body(kJunkBodyBytes);
      qv::fill_random(header);
      qv::fill_random(body);
      server.put_item(mailbox, qv::Envelope::to_padded_bytes(
                                   qv::EnvelopeMessage{std::move(header), std::move(body)}));
    }
    flood_bytes = server.fetch_reply_bytes(mailbox);
    // A newcomer's first contact, or a contact's text to today's mailbox.
    const std::string ann_at_cid = fixed_inbox
                                       ? World::introduce(*cid, *ann)
                                       : qv::net::contact_id(ann->state.identity.cert.identity);
    must(cid->send(ann_at_cid, kText));
    server.slow_replies(kFloodLineBytesPerSecond);
  }

  bool text_arrived() const {
    const auto it = ann->state.contacts.find(cid_at_ann);
    if (it == ann->state.contacts.end()) return false;
    return std::ranges::any_of(it->second.messages, [](const qv::net::StoredMessage& m) {
      return !m.from_me && m.text == kText;
    });
  }
};

void BM_MailboxFloodInFrontOfOneText(benchmark::State& state) {
  const bool fixed_inbox = state.range(0) == 1;
  std::size_t syncs = 0;
  double ratio = 0;
  bool arrived = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<FloodScene> scene;
    aside([&] { scene.emplace(fixed_inbox); });
    const qv::test::MailboxTestServer& server = scene->world.server();
    const std::size_t before = server.counters().fetched_bytes;
    const auto carried = [&] {
      return static_cast<double>(server.counters().fetched_bytes - before) /
             static_cast<double>(scene->flood_bytes);
    };
    state.ResumeTiming();
    // A sync that ends in the line's failure is one of the syncs it takes.
    arrived = false;
    for (syncs = 0; !arrived && syncs < kMostFloodSyncs && carried() < kFloodsBeforeGivingUp;
         ++syncs) {
      static_cast<void>(scene->ann->sync());
      arrived = scene->text_arrived();
    }
    state.PauseTiming();
    ratio = carried();
    aside([&] { scene.reset(); });
    state.ResumeTiming();
  }
  state.counters["fetched_per_flood"] = ratio;
  state.counters["syncs"] = static_cast<double>(syncs);
  state.SetLabel(arrived ? "the text arrived"
                         : "gave up: the text had not arrived; the ratio is a floor");
}
BENCHMARK(BM_MailboxFloodInFrontOfOneText)
    ->ArgName("fixed_inbox")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
