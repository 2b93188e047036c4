// The account file of a busy account (10 contacts with 5000 messages each,
// about 6 MB) sealed, opened, saved and loaded, each next to raw
// XChaCha20-Poly1305 over the same number of bytes in the same run: every
// iteration does ours and then one raw pass, so that both see the same state
// of a shared machine. The "ratio" counter is ours over raw, both in this
// thread's processor time (page faults included, other processes excluded):
// the goal is at most 2. The "Time" column is ours alone, on the wall clock;
// for a save it includes waiting for the file and its folder to reach the
// disk, which is no processor time and which no cipher figure includes.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "net/account_file.hpp"
#include "net/account.hpp"
#include "net/account_state.hpp"

namespace {

constexpr std::uint64_t kNow = 1'750'000'000;
constexpr int kContacts = 10;
constexpr std::size_t kMessagesEach = 5000;

// This thread's processor time, user and system.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

// Mostly ASCII texts of a few dozen to a couple of hundred bytes, with some
// accented letters and emoji among them.
std::string message_text(std::size_t n) {
  std::string text = "message " + std::to_string(n) + ": see you at the station at eight";
  if (n % 10 == 0) text += " \xc3\xa0 bient\xc3\xb4t \xf0\x9f\x98\x80";
  text.append(n % 97, 'x');
  return text;
}

qv::net::AccountState busy_state() {
  qv::net::AccountState s;
  s.identity = qv::Identity::generate(kNow);
  s.prekeys = qv::PrekeyStore::create(1, kNow);
  s.name = "Ada";
  s.mailbox = "https://mb.example";
  for (int c = 0; c < kContacts; ++c) {
    const qv::Identity peer = qv::Identity::generate(kNow);
    qv::net::Contact contact;
    contact.cert = peer.cert;
    contact.name = "Contact " + std::to_string(c);
    for (std::size_t m = 0; m < kMessagesEach; ++m) {
      qv::net::StoredMessage message;
      message.id.fill(static_cast<std::uint8_t>(m));
      message.from_me = m % 2 == 0;
      message.text = message_text(m);
      message.ts = kNow * 1000 + m;
      contact.messages.push_back(std::move(message));
    }
    contact.messages.shrink_to_fit();
    s.contacts.emplace(qv::net::contact_id(peer.cert.identity), std::move(contact));
  }
  return s;
}

const qv::net::AccountState& state_once() {
  // libsodium picks its vector code for the cipher in sodium_init.
  if (sodium_init() < 0) std::abort();
  static const qv::net::AccountState s = busy_state();
  return s;
}

qv::net::AccountKey key_once() {
  qv::net::AccountKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  return key;
}

// Raw XChaCha20-Poly1305 over a fixed buffer of the file's size.
class RawCipher {
 public:
  explicit RawCipher(std::size_t bytes)
      : plain_(bytes, 'p'), sealed_(bytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    run(false);
  }
  // One pass; this thread's processor seconds.
  double run(bool open) {
    const double start = Clock::now();
    unsigned long long n = 0;
    const int rc = open ? crypto_aead_xchacha20poly1305_ietf_decrypt(plain_.data(), &n, nullptr,
                                                                     sealed_.data(), sealed_.size(),
                                                                     nullptr, 0, nonce_, key_)
                        : crypto_aead_xchacha20poly1305_ietf_encrypt(
                              sealed_.data(), &n, plain_.data(), plain_.size(), nullptr, 0, nullptr,
                              nonce_, key_);
    if (rc != 0) std::abort();
    benchmark::ClobberMemory();
    return Clock::now() - start;
  }

 private:
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> sealed_;
  std::uint8_t key_[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {1};
  std::uint8_t nonce_[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {2};
};

std::size_t sealed_bytes(std::size_t file_bytes) {
  return file_bytes - qv::net::kStoreHeaderBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES;
}

// Runs `ours` and one raw pass per iteration. `ours` does the timed work and
// returns anything to be given back untimed (a loaded state), which the
// caller's `give_back` drops; its processor time is shown as "free_ms".
void compare(benchmark::State& state, std::size_t bytes, bool open,
             const std::function<void()>& ours, const std::function<void()>& give_back = {}) {
  RawCipher raw(bytes);
  double ours_cpu = 0;
  double raw_cpu = 0;
  double free_cpu = 0;
  for (auto _ : state) {
    const auto wall = std::chrono::steady_clock::now();
    const double start = Clock::now();
    ours();
    const double done = Clock::now();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
    ours_cpu += done - start;
    if (give_back) {
      const double before = Clock::now();
      give_back();
      free_cpu += Clock::now() - before;
    }
    raw_cpu += raw.run(open);
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ours_ms"] = ours_cpu / rounds * 1e3;
  state.counters["raw_ms"] = raw_cpu / rounds * 1e3;
  state.counters["ratio"] = ours_cpu / raw_cpu;
  if (give_back) state.counters["free_ms"] = free_cpu / rounds * 1e3;
}

std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() /
         ("qv-bench-account-" + std::to_string(::getpid()) + ".quorvantis");
}

// Encoding and sealing into the file's bytes, without the disk.
void BM_AccountFileSeal(benchmark::State& state) {
  const auto& s = state_once();
  const auto key = key_once();
  const std::size_t bytes = sealed_bytes(qv::net::seal_store(key.view(), s).size());
  compare(state, bytes, false, [&] {
    const qv::SecretBytes file = qv::net::seal_store(key.view(), s);
    benchmark::DoNotOptimize(file.data());
  });
}
BENCHMARK(BM_AccountFileSeal)->Unit(benchmark::kMillisecond)->UseManualTime();

// Opening and decoding the file's bytes, without the disk. Giving the state
// back (every text wiped and freed) happens when the account closes and is
// not part of the opening.
void BM_AccountFileOpen(benchmark::State& state) {
  const auto key = key_once();
  const qv::SecretBytes file = qv::net::seal_store(key.view(), state_once());
  std::optional<qv::CoreResult<qv::net::AccountState>> opened;
  compare(
      state, sealed_bytes(file.size()), true,
      [&] {
        opened.emplace(qv::net::open_store(file, key.view()));
        if (!*opened) std::abort();
      },
      [&] { opened.reset(); });
}
BENCHMARK(BM_AccountFileOpen)->Unit(benchmark::kMillisecond)->UseManualTime();

// The whole save of `s`: seal, write, flush the file, rename, flush the
// folder.
void compare_saves(benchmark::State& state, const qv::net::AccountState& s) {
  const auto key = key_once();
  const auto path = bench_path();
  if (!qv::net::save_store(path, key.view(), s)) std::abort();
  const std::size_t bytes = sealed_bytes(std::filesystem::file_size(path));
  compare(state, bytes, false, [&] {
    if (!qv::net::save_store(path, key.view(), s)) std::abort();
  });
  std::filesystem::remove(path);
}

void BM_AccountFileSave(benchmark::State& state) { compare_saves(state, state_once()); }
BENCHMARK(BM_AccountFileSave)->Unit(benchmark::kMillisecond)->UseManualTime();

// Items the sync keeps for later, every kind at its bounds: what a flood of
// junk, waiting newcomers and lost acknowledgements can make every save
// write at most.
void keep_at_bounds(qv::net::AccountState& s) {
  using namespace qv::net;
  const auto filled = [](std::size_t count, std::size_t total_bytes, std::uint64_t first_id) {
    std::vector<KeptItem> items;
    for (std::size_t i = 0; i < count; ++i) {
      KeptItem item;
      item.mailbox.fill(static_cast<std::uint8_t>(first_id));
      item.server_id = first_id + i;
      item.first_failed = kNow;
      item.syncs = 1;
      item.envelope.assign(total_bytes / count, static_cast<std::uint8_t>(i));
      items.push_back(std::move(item));
    }
    return items;
  };
  s.kept.unopened_fixed = filled(kMaxKeptUnopened, kMaxKeptUnopenedBytes, 1);
  s.kept.unopened_days = filled(kMaxKeptUnopened, kMaxKeptUnopenedBytes, 2);
  for (std::size_t w = 0; w < kMaxWaitingFirstContacts; ++w) {
    s.kept.waiting.push_back(WaitingSender{
        std::string(kContactIdChars, static_cast<char>('a' + w % 6)),
        filled(kRequestMessageLimit + 1, kWaitingSenderBytes, 3 + w)});
  }
  s.kept.unchecked = filled(kMaxWaitingFirstContacts, kMaxUncheckedBytes, 30);
  auto& ids = s.kept.unacknowledged[qv::MailboxId{}];
  for (std::size_t i = 0; i < kMaxItemsPerFetch; ++i) ids.push_back((std::uint64_t{1} << 53) + i);
}

// The whole save of a new account, which holds its own keys and nothing
// more, and of the same with the kept items at their bounds (arg 1).
void BM_AccountSaveWithKeptItems(benchmark::State& state) {
  qv::net::AccountState s;
  s.identity = qv::Identity::generate(kNow);
  s.prekeys = qv::PrekeyStore::create(1, kNow);
  s.name = "Ada";
  s.mailbox = "https://mb.example";
  if (state.range(0) == 1) keep_at_bounds(s);
  compare_saves(state, s);
}
BENCHMARK(BM_AccountSaveWithKeptItems)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The whole load: read the file, open, decode; given back untimed as above.
void BM_AccountFileLoad(benchmark::State& state) {
  const auto key = key_once();
  const auto path = bench_path();
  if (!qv::net::save_store(path, key.view(), state_once())) std::abort();
  std::optional<qv::CoreResult<qv::net::AccountState>> loaded;
  compare(
      state, sealed_bytes(std::filesystem::file_size(path)), true,
      [&] {
        loaded.emplace(qv::net::load_store(path, key.view()));
        if (!*loaded) std::abort();
      },
      [&] { loaded.reset(); });
  std::filesystem::remove(path);
}
BENCHMARK(BM_AccountFileLoad)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
