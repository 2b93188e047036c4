/*
 * Times first contact from both ends, then sending and receiving in the ratchet conversation that
 * it starts. The benchmarks share one pair of accounts, built on first use, and prepare their
 * bundle, message or conversation before the timed loop. Conversations come from a real initiate
 * and respond, whose two ratchets are moved out for the caller to advance. A step that fails while
 * a conversation is being prepared aborts the process.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/bundle.hpp"
#include "core/content.hpp"
#include "core/first_contact.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/ratchet.hpp"

namespace {

// One fixed time for the identities, the prekey store and the bundles, so that these agree with
// one another in every run.
constexpr std::uint64_t kNow = 1'750'000'000;

struct Accounts {
  qv::Identity alice = qv::Identity::generate(kNow);
  qv::Identity bob = qv::Identity::generate(kNow);
  qv::PrekeyStore bob_store = qv::PrekeyStore::create(1, kNow);
};

// Built on the first call and kept until the process ends, so a prekey that one benchmark adds to
// bob_store is still there for the next.
Accounts& accounts() {
  static Accounts a;
  return a;
}

qv::SecretBytes sample_plaintext() { return qv::Content::new_text("see you at eight").to_bytes(); }

// With a one-time part, as most published bundles carry.
void BM_FirstContactInitiate(benchmark::State& state) {
  Accounts& a = accounts();
  // Made once per call of the benchmark function, not per iteration: the loop seals to the same
  // bundle again and again, and key generation stays out of the figure.
  const std::uint32_t id = a.bob_store.generate_one_time_prekey();
  const qv::PrekeyBundle bundle = qv::build_bundle(a.bob_store, a.bob, kNow, id);
  const qv::SecretBytes plain = sample_plaintext();
  for (auto _ : state) {
    auto initiated = qv::pqxdh_initiate(a.alice, bundle, plain);
    benchmark::DoNotOptimize(initiated);
  }
}
BENCHMARK(BM_FirstContactInitiate)->Unit(benchmark::kMicrosecond);

// Without a one-time part, so that the same message can be opened again
// (the caller's replay tags are what stops that in the program).
void BM_FirstContactRespond(benchmark::State& state) {
  Accounts& a = accounts();
  const qv::PrekeyBundle bundle = qv::build_bundle(a.bob_store, a.bob, kNow, std::nullopt);
  auto initiated = qv::pqxdh_initiate(a.alice, bundle, sample_plaintext());
  if (!initiated) std::abort();
  for (auto _ : state) {
    auto responded = qv::pqxdh_respond(a.bob, a.bob_store, initiated->message);
    benchmark::DoNotOptimize(responded);
  }
}
BENCHMARK(BM_FirstContactRespond)->Unit(benchmark::kMicrosecond);

struct Conversation {
  qv::Ratchet alice;
  qv::Ratchet bob;
};

// Each call runs a new exchange and gives a fresh pair of ratchets, so benchmarks that advance
// them do not disturb one another.
Conversation started() {
  Accounts& a = accounts();
  const qv::PrekeyBundle bundle = qv::build_bundle(a.bob_store, a.bob, kNow, std::nullopt);
  auto initiated = qv::pqxdh_initiate(a.alice, bundle, sample_plaintext());
  if (!initiated) std::abort();
  auto responded = qv::pqxdh_respond(a.bob, a.bob_store, initiated->message);
  if (!responded) std::abort();
  return {std::move(initiated->ratchet), std::move(responded->ratchet)};
}

void BM_RatchetSendInChain(benchmark::State& state) {
  Conversation c = started();
  const qv::SecretBytes plain = sample_plaintext();
  // Alice opens nothing from Bob here, so her messages all stay in one sending chain, which moves
  // on with each iteration.
  for (auto _ : state) {
    auto m = qv::ratchet_encrypt(c.alice, plain);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RatchetSendInChain)->Unit(benchmark::kMicrosecond);

// One message that the receiver opens under its current chain key, or one
// that starts a new chain (X25519 twice, ML-KEM key generation, decapsulation
// and encapsulation). The working copy that every receipt makes is included.
void receive(benchmark::State& state, bool turn) {
  Conversation c = started();
  // Opening Bob's reply makes Alice's next message start a new chain. In the other branch Bob has
  // already opened a message of her current chain, so the next one just continues it.
  if (turn) {
    auto reply = qv::ratchet_encrypt(c.bob, sample_plaintext());
    if (!reply || !qv::ratchet_decrypt(c.alice, reply->header, reply->body)) std::abort();
  } else {
    auto first = qv::ratchet_encrypt(c.alice, sample_plaintext());
    if (!first || !qv::ratchet_decrypt(c.bob, first->header, first->body)) std::abort();
  }
  auto message = qv::ratchet_encrypt(c.alice, sample_plaintext());
  if (!message) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    // Opening a message advances the ratchet, so each pass opens the same message on a new copy of
    // Bob's state. This copy is made with the timer stopped.
    qv::Ratchet r = c.bob.clone();
    state.ResumeTiming();
    auto plain = qv::ratchet_decrypt(r, message->header, message->body);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain);
  }
}

void BM_RatchetReceiveInChain(benchmark::State& state) { receive(state, false); }
BENCHMARK(BM_RatchetReceiveInChain)->Unit(benchmark::kMicrosecond);

void BM_RatchetReceiveTurn(benchmark::State& state) { receive(state, true); }
BENCHMARK(BM_RatchetReceiveTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
