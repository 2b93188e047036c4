// Plaintext never reaches the heap's free lists: this program replaces the
// global allocation functions and, while a check is on, looks into every
// block as it is freed. It is a program of its own so that no other test
// runs with the replaced functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/content.hpp"
#include "net/account.hpp"
#include "net/account_file.hpp"
#include "net/account_state.hpp"
#include "tests/net/account_fixtures.hpp"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> unwiped_blocks{0};
// Longer than any text a string keeps inside itself, so that a plain string
// holding it would have had to free a block of its own.
constexpr std::string_view kMarker = "plaintext-marker-7c41e0d9a6b3";

void inspect(const void* block, std::size_t size) noexcept {
  if (!watching.load(std::memory_order_relaxed) || block == nullptr) return;
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (bytes.find(kMarker.substr(0, 16)) != std::string_view::npos) {
    unwiped_blocks.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Every allocation comes from malloc, so every block's size is known at the
// sized delete, which is what the standard allocators call.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t size) noexcept {
  inspect(p, size);
  std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept {
  inspect(p, size);
  std::free(p);
}

namespace qv::net {
namespace {

using test::random_account_key;
using test::ScratchFolder;

// The texts are built from views of the marker: no plain string of the test
// ever holds it on the heap.
SecretString text_with_marker(std::string_view after) {
  SecretString text(kMarker);
  text += after;
  return text;
}

TEST(FreedBlocksTest, NamesAndMessageTextsAreWipedOnEveryRoadThroughTheFile) {
  ScratchFolder folder;
  const auto path = folder / "account.quorvantis";
  const AccountKey key = random_account_key();
  AccountState state = test::new_state();
  const Identity peer = Identity::generate(test::kFixtureNow);

  watching = true;
  {
    state.name = text_with_marker(" (the account's own name)");
    Contact contact;
    contact.cert = peer.cert;
    contact.name = text_with_marker(" (a contact's name)");
    for (std::uint8_t n = 0; n < 40; ++n) {
      StoredMessage message;
      message.id.fill(n);
      message.text =
          text_with_marker(n % 2 == 0 ? " short" : " a longer message with \xc3\xa9 in it");
      contact.append_message(std::move(message));
    }
    // Repaired on the way into the file.
    contact.messages[3].text = text_with_marker(" broken \xff byte");
    state.contacts.emplace(contact_id(peer.cert.identity), std::move(contact));

    ASSERT_TRUE(save_store(path, key.view(), state));
    auto loaded = load_store(path, key.view());
    ASSERT_TRUE(loaded);
    Contact& back = loaded->contacts.begin()->second;
    back.messages[0].text = back.messages[1].text;  // reassigned in place
    back.name += " renamed with a much longer tail than it had before";
    const std::vector<StoredMessage> copies = back.messages;
    ASSERT_TRUE(save_store(path, key.view(), *loaded));
    state = std::move(*loaded);
  }
  state = test::new_state();
  watching = false;
  EXPECT_EQ(unwiped_blocks.load(), 0);
}

// The account below never talks to a server.
class NoServer final : public HttpClient {
 public:
  HttpResult send(const HttpRequest&) const override { return HttpReply{404, {}}; }
};

// A contact's display name arrives as a content record and is cleaned on
// its way to the contact: no block on that road keeps it.
TEST(FreedBlocksTest, AReceivedDisplayNameIsWiped) {
  ScratchFolder folder;
  auto account = Account::create(folder / "account.quorvantis", random_account_key(), "Ada",
                                 "https://mb.example", std::make_shared<NoServer>());
  ASSERT_TRUE(account) << account.error();
  const Identity peer = Identity::generate(test::kFixtureNow);
  const std::string id = contact_id(peer.cert.identity);
  Contact contact;
  contact.cert = peer.cert;
  contact.name = std::string(kDefaultContactNamePrefix) + id.substr(0, 8);
  account->state.contacts.emplace(id, std::move(contact));
  const SecretString chosen = text_with_marker(" (the name they chose, \x01with a control)");
  const SecretBytes plaintext = Content::new_profile_name(chosen).to_bytes();

  unwiped_blocks = 0;
  watching = true;
  account->receive_content(id, plaintext);
  watching = false;
  EXPECT_TRUE(account->state.contacts.at(id).name.starts_with(kMarker));
  EXPECT_EQ(unwiped_blocks.load(), 0);
}

}  // namespace
}  // namespace qv::net
