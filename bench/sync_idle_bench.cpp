// A sync that finds nothing new, of an account whose kept items fill their
// bounds (what a stranger holding the invite can make it keep: every
// waiting place taken by a newcomer with as many texts as the place holds,
// the fixed inbox's unopened items, first contacts that cannot be checked,
// and the day mailboxes' unopened items that only contacts can fill) next
// to the same sync of an account that keeps nothing; both have every
// request place taken, as newcomers wait only then. Both run against the test
// mailbox server on loopback over the real HTTPS client, one after the
// other in each iteration, so that both see the same state of a shared
// machine. The "ratio" counter is the full account's time over the empty
// one's (the goal: about 1); "file_writes" counts the syncs of the full
// account that wrote its file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/bundle.hpp"
#include "core/clock.hpp"
#include "core/content.hpp"
#include "core/day_keys.hpp"
#include "core/envelope.hpp"
#include "core/first_contact.hpp"
#include "core/hex.hpp"
#include "core/ratchet.hpp"
#include "core/rng.hpp"
#include "net/account.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace {

using qv::net::Account;
using qv::net::KeptItem;

template <class T>
T must(qv::net::AccountResult<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

qv::Bytes unpadded(const qv::EnvelopeBody& body) {
  qv::Writer w;
  qv::Envelope{qv::kEnvelopeSuite, body}.encode(w);
  return w.take_public();
}

qv::Bytes random_bytes(std::size_t n) {
  qv::Bytes out(n);
  qv::fill_random(out);
  return out;
}

// Ratchet-shaped items that fill a list of unopened ones to both its bounds,
// counted at as many syncs as the junk rule needs.
void fill_unopened(std::vector<KeptItem>& items, const qv::MailboxId& mailbox,
                   std::uint64_t first_id, std::uint64_t now) {
  constexpr std::size_t kEach = qv::net::kMaxKeptUnopenedBytes / qv::net::kMaxKeptUnopened;
  for (std::size_t i = 0; i < qv::net::kMaxKeptUnopened; ++i) {
    qv::Bytes envelope =
        unpadded(qv::EnvelopeMessage{random_bytes(300), random_bytes(kEach - 400)});
    items.push_back(
        KeptItem{mailbox, first_id + i, now, qv::net::kUnopenedRetrySyncs, std::move(envelope)});
  }
}

// Every request place taken, as it must be for newcomers to wait.
void fill_requests(Account& account) {
  for (std::size_t r = 0; r < qv::net::kMaxPendingRequests; ++r) {
    const qv::Identity stranger = qv::Identity::generate(account.now());
    qv::net::Contact request;
    request.cert = stranger.cert;
    request.name = "Stranger";
    request.status = qv::net::ContactStatus::Request;
    account.state.contacts.emplace(qv::net::contact_id(stranger.cert.identity), std::move(request));
  }
}

// The kept record at its bounds, made of real first contacts and texts
// sealed in their sessions, where the sync would look into them.
void fill_kept(Account& account) {
  const std::uint64_t now = account.now();
  auto& kept = account.state.kept;
  const qv::MailboxId fixed =
      qv::inbox_id(account.state.prekeys.fixed_inbox_signing_key().public_key);
  const qv::MailboxId today =
      qv::inbox_id(account.state.identity.blinded_inbox_key(account.today()).public_key);
  const qv::PrekeyBundle bundle = qv::build_bundle(account.state.prekeys, account.state.identity,
                                                   account.state.prekeys.spk_created, std::nullopt);
  std::uint64_t id = 1;
  for (std::size_t s = 0; s < qv::net::kMaxWaitingFirstContacts; ++s) {
    const qv::Identity newcomer = qv::Identity::generate(now);
    auto started =
        qv::pqxdh_initiate(newcomer, bundle, qv::Content::new_profile_name("Newcomer").to_bytes());
    if (!started) throw std::runtime_error(started.error().message());
    qv::net::WaitingSender sender{qv::net::contact_id(newcomer.cert.identity), {}};
    sender.items.push_back(KeptItem{fixed, id++, now, 0, unpadded(started->message)});
    // More than the place holds: the bounds below keep what fits.
    for (std::size_t t = 0; t < qv::net::kRequestMessageLimit; ++t) {
      auto sealed = qv::ratchet_encrypt(started->ratchet,
                                        qv::Content::new_text(std::string(12000, 'x')).to_bytes());
      if (!sealed) throw std::runtime_error(sealed.error().message());
      sender.items.push_back(KeptItem{fixed, id++, now, 0,
                                      unpadded(qv::EnvelopeMessage{sealed->header, sealed->body})});
    }
    kept.waiting.push_back(std::move(sender));
  }
  fill_unopened(kept.unopened_fixed, fixed, id, now);
  id += qv::net::kMaxKeptUnopened;
  fill_unopened(kept.unopened_days, today, id, now);
  id += qv::net::kMaxKeptUnopened;
  for (std::size_t i = 0; i < qv::net::kMaxWaitingFirstContacts; ++i) {
    qv::InitMessage init;
    init.version = qv::kInitVersion + 1;
    init.spk_id = account.state.prekeys.spk_id;
    init.ct1 = random_bytes(qv::kKemCiphertextBytes);
    init.ct2 = random_bytes(qv::kKemCiphertextBytes);
    init.sealed = random_bytes(qv::net::kMaxUncheckedBytes / qv::net::kMaxWaitingFirstContacts -
                               2 * qv::kKemCiphertextBytes - 400);
    kept.unchecked.push_back(KeptItem{fixed, id++, now, 0, unpadded(init)});
  }
  qv::net::bound_kept_items(kept);
}

// The file's inode: every save replaces the file with a new one.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st.st_ino;
}

void BM_SyncIdleWithKeptItemsAtTheirBounds(benchmark::State& state) {
  std::array<std::uint8_t, 8> tag{};
  qv::fill_random(tag);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-bench-" + qv::to_hex(tag));
  std::filesystem::create_directories(dir);
  qv::test::MailboxTestServer server;
  server.start();
  const auto http = std::make_shared<const qv::net::HttpsClient>(server.client_hooks());
  // Noon of today, standing still: no day changes and no kept item's time
  // runs out during the run.
  const std::uint64_t noon = qv::unix_day() * qv::kSecondsPerDay + qv::kSecondsPerDay / 2;
  const auto make = [&](const std::string& name) {
    qv::net::AccountKey key;
    qv::fill_random(key.span());
    Account account = must(Account::create(dir / (name + ".quorvantis"), std::move(key), name,
                                           server.base_url(), http));
    account.clock = [noon] { return noon; };
    static_cast<void>(must(account.current_invite()));
    return account;
  };
  Account empty = make("Empty");
  Account full = make("Full");
  fill_requests(empty);
  fill_requests(full);
  fill_kept(full);
  // The first syncs write what they find changed; the rest are idle.
  for (int i = 0; i < 2; ++i) {
    static_cast<void>(must(empty.sync()));
    static_cast<void>(must(full.sync()));
  }
  const std::size_t kept_bytes = full.state.kept.encoded_size();

  double empty_seconds = 0;
  double full_seconds = 0;
  std::size_t writes = 0;
  std::size_t syncs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(must(empty.sync()));
    const auto t1 = std::chrono::steady_clock::now();
    const ino_t before = inode_of(full.path);
    benchmark::DoNotOptimize(must(full.sync()));
    const auto t2 = std::chrono::steady_clock::now();
    if (inode_of(full.path) != before) ++writes;
    ++syncs;
    empty_seconds += std::chrono::duration<double>(t1 - t0).count();
    full_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["empty_ms"] = 1000 * empty_seconds / static_cast<double>(syncs);
  state.counters["full_ms"] = 1000 * full_seconds / static_cast<double>(syncs);
  state.counters["ratio"] = full_seconds / empty_seconds;
  state.counters["kept_MB"] = static_cast<double>(kept_bytes) / 1e6;
  state.counters["waiting"] = static_cast<double>(full.state.kept.waiting.size());
  state.counters["file_writes"] = static_cast<double>(writes);
  server.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_SyncIdleWithKeptItemsAtTheirBounds)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
