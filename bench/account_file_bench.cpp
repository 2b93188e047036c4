// The account file of a busy account (10 contacts with 5000 messages each,
// about 6 MB) sealed, opened, saved and loaded, each next to raw
// XChaCha20-Poly1305 over the same number of bytes in the same run. The
// "ratio" counter is ours over raw, both in this thread's processor time
// (page faults included, other processes' load excluded): the goal is at
// most 2. Saving also waits for the file and its folder to reach the disk,
// which is no processor time and no cipher figure includes; the benchmark's
// own "Time" column shows it.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "net/account_file.hpp"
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

// Raw XChaCha20-Poly1305 over `bytes` bytes, `rounds` times; seconds per round.
double raw_seconds(std::size_t bytes, benchmark::IterationCount rounds, bool open) {
  std::vector<std::uint8_t> plain(bytes, 'p');
  std::vector<std::uint8_t> sealed(bytes + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {1};
  std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {2};
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(), nullptr,
                                             0, nullptr, nonce, key);
  const auto start = Clock::now();
  for (benchmark::IterationCount i = 0; i < rounds; ++i) {
    int rc = 0;
    if (open) {
      rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data(),
                                                      sealed.size(), nullptr, 0, nonce, key);
    } else {
      rc = crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(),
                                                      nullptr, 0, nullptr, nonce, key);
    }
    if (rc != 0) std::abort();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(rounds);
}

void report(benchmark::State& state, double ours_seconds, std::size_t bytes, bool open) {
  const double raw = raw_seconds(bytes, state.iterations(), open);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ours_ms"] = ours_seconds * 1e3;
  state.counters["raw_ms"] = raw * 1e3;
  state.counters["ratio"] = ours_seconds / raw;
}

double seconds_per_iteration(Clock::time_point start, const benchmark::State& state) {
  return (Clock::now() - start) / static_cast<double>(state.iterations());
}

std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() /
         ("qv-bench-account-" + std::to_string(::getpid()) + ".quorvantis");
}

// Encoding and sealing into the file's bytes, without the disk.
void BM_AccountFileSeal(benchmark::State& state) {
  const auto& s = state_once();
  const auto key = key_once();
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const qv::SecretBytes file = qv::net::seal_store(key.view(), s);
    bytes = file.size() - qv::net::kStoreHeaderBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    benchmark::DoNotOptimize(file.data());
  }
  report(state, seconds_per_iteration(start, state), bytes, false);
}
BENCHMARK(BM_AccountFileSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening and decoding the file's bytes, without the disk. Only the opening
// is timed; giving the state back (every text wiped and freed) happens when
// the account closes, and is shown apart as "free_ms".
void BM_AccountFileOpen(benchmark::State& state) {
  const auto key = key_once();
  state_once();
  const qv::SecretBytes file = qv::net::seal_store(key.view(), state_once());
  double opening = 0;
  double freeing = 0;
  for (auto _ : state) {
    const double start = Clock::now();
    auto opened = qv::net::open_store(file, key.view());
    const double opened_at = Clock::now();
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
    opened = std::unexpected(qv::CoreError::storage(""));
    opening += opened_at - start;
    freeing += Clock::now() - opened_at;
  }
  const std::size_t bytes =
      file.size() - qv::net::kStoreHeaderBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES;
  const auto rounds = static_cast<double>(state.iterations());
  report(state, opening / rounds, bytes, true);
  state.counters["free_ms"] = freeing / rounds * 1e3;
}
BENCHMARK(BM_AccountFileOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole save: seal, write, flush the file, rename, flush the folder.
void BM_AccountFileSave(benchmark::State& state) {
  const auto& s = state_once();
  const auto key = key_once();
  const auto path = bench_path();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!qv::net::save_store(path, key.view(), s)) std::abort();
  }
  const double ours = seconds_per_iteration(start, state);
  const std::size_t bytes = std::filesystem::file_size(path) - qv::net::kStoreHeaderBytes -
                            crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::filesystem::remove(path);
  report(state, ours, bytes, false);
}
BENCHMARK(BM_AccountFileSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole load: read the file, open, decode. Timed like the opening above.
void BM_AccountFileLoad(benchmark::State& state) {
  const auto key = key_once();
  const auto path = bench_path();
  if (!qv::net::save_store(path, key.view(), state_once())) std::abort();
  double loading = 0;
  double freeing = 0;
  for (auto _ : state) {
    const double start = Clock::now();
    auto loaded = qv::net::load_store(path, key.view());
    const double loaded_at = Clock::now();
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
    loaded = std::unexpected(qv::CoreError::storage(""));
    loading += loaded_at - start;
    freeing += Clock::now() - loaded_at;
  }
  const std::size_t bytes = std::filesystem::file_size(path) - qv::net::kStoreHeaderBytes -
                            crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::filesystem::remove(path);
  const auto rounds = static_cast<double>(state.iterations());
  report(state, loading / rounds, bytes, true);
  state.counters["free_ms"] = freeing / rounds * 1e3;
}
BENCHMARK(BM_AccountFileLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
