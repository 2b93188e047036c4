// Shared pieces of the account tests: a scratch folder on the real file
// system and account states with something in every field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/bundle.hpp"
#include "core/clock.hpp"
#include "core/content.hpp"
#include "core/day_keys.hpp"
#include "core/first_contact.hpp"
#include "core/hex.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/ratchet.hpp"
#include "core/rng.hpp"
#include "net/account_file.hpp"
#include "net/account_state.hpp"

namespace qv::net::test {

inline constexpr std::uint64_t kFixtureNow = 1'750'000'000;
// The day on which the accounts of the tests live, whatever the machine's
// clock says, and the moment at which their clocks stand until a test moves
// them: noon, hours from either midnight, so that only a test that walks the
// clock sees a change of day or the first hours of one.
inline constexpr std::uint64_t kFixtureDay = kFixtureNow / kSecondsPerDay;
inline constexpr std::uint64_t kFixtureNoon = kFixtureDay * kSecondsPerDay + kSecondsPerDay / 2;

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::array<std::uint8_t, 8> tag{};
    fill_random(tag);
    dir_ = std::filesystem::temp_directory_path() / ("qv-account-" + to_hex(tag));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

inline AccountKey random_account_key() {
  AccountKey key;
  fill_random(key.span());
  return key;
}

inline Bytes plain(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

inline Bytes state_bytes(const AccountState& state) { return plain(encode_state(state)); }

// The state of a new account: nothing but its own keys, name and server.
inline AccountState new_state(std::string name = "Ada",
                              std::string mailbox = "https://mb.example") {
  AccountState s;
  s.identity = Identity::generate(kFixtureNow);
  s.prekeys = PrekeyStore::create(1, kFixtureNow);
  s.name = std::move(name);
  s.mailbox = std::move(mailbox);
  return s;
}

inline StoredMessage message(std::uint8_t n, bool from_me, std::string text) {
  StoredMessage m;
  m.id.fill(n);
  m.from_me = from_me;
  m.text = std::move(text);
  m.ts = kFixtureNow * 1000 + n;
  return m;
}

// A contact known only by its certificate: no messages, bundle or ratchet.
inline Contact bare_contact(const Identity& peer, std::string name) {
  Contact c;
  c.cert = peer.cert;
  c.name = std::move(name);
  return c;
}

// A state with every field in use: a contact with a conversation, a pending
// bundle, a running ratchet and the first-contact message that started it
// still pending, a request, replay tags and an invite.
inline AccountState full_state() {
  AccountState s = new_state();
  s.prekeys.generate_one_time_prekey();

  Identity bob = Identity::generate(kFixtureNow);
  PrekeyStore bob_store = PrekeyStore::create(7, kFixtureNow);
  const auto otk = bob_store.generate_one_time_prekey();
  PrekeyBundle bundle = build_bundle(bob_store, bob, kFixtureNow, otk);

  auto started = pqxdh_initiate(s.identity, bundle, Content::new_text("hello").to_bytes());
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(ratchet_encrypt(started->ratchet, Content::new_text("again").to_bytes()));

  Contact with_session = bare_contact(bob, "Bob");
  with_session.verified = true;
  with_session.unread = 2;
  with_session.append_message(message(1, true, "hello"));
  with_session.append_message(message(2, false, "hi \xc3\xa9"));
  with_session.append_message(message(3, false, ""));
  with_session.profile_sent = true;
  with_session.pending_first_contact =
      PendingFirstContact{inbox_id(bundle.fixed_inbox_key), started->message};
  with_session.bundle = std::move(bundle);
  with_session.ratchet = std::move(started->ratchet);
  s.contacts.emplace(contact_id(bob.cert.identity), std::move(with_session));

  const Identity carol = Identity::generate(kFixtureNow);
  const std::string carol_id = contact_id(carol.cert.identity);
  Contact request = bare_contact(carol, default_contact_name(carol_id));
  request.status = ContactStatus::Request;
  s.contacts.emplace(carol_id, std::move(request));

  ReplayTag tag{};
  tag.fill(0x42);
  s.insert_seen_init(tag);
  tag.fill(0x07);
  s.insert_seen_init(tag);

  PublishedInvite invite;
  invite.fingerprint_prefix.fill(0xab);
  invite.nonce.fill(0xcd);
  invite.published_at = kFixtureNow;
  s.invite = invite;
  s.last_sync_day = kFixtureNow / 86400;
  return s;
}

}  // namespace qv::net::test
