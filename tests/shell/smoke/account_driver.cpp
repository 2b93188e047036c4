/*
 * Prepares real accounts for runs against the test mailbox server. The user's side gets the
 * keyring and a command table with gated sends, while each peer is an account of its own, driven
 * straight through its command table. Any step that fails ends in give_up with a text naming it,
 * and the code after such a call relies on it not returning.
 */
#include "tests/shell/smoke/account_driver.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "app/key_store.hpp"
#include "net/http_client.hpp"
#include "tests/support/memory_key_store.hpp"

namespace qv::shell::test {

namespace fs = std::filesystem;

// The variable must be exactly "ready". It is tested for null first, because a string_view cannot
// be made from a null pointer.
void need_private_keyring() {
  const char* keyring = std::getenv("QV_PRIVATE_KEYRING");
  if (keyring == nullptr || std::string_view(keyring) != "ready") {
    give_up(std::string("no private keyring: ") + (keyring != nullptr ? keyring : "not set"));
  }
}

// The folder itself must be absent, not just the file, so a run cannot start on top of existing
// data. Nothing is created here.
fs::path fresh_account_file() {
  const auto data = qv::app::app_data_folder();
  if (!data) give_up("no data folder");
  fs::path account_file = *data / std::string(qv::app::kAccountFileName);
  if (fs::exists(account_file.parent_path())) give_up("the data folder must be fresh");
  return account_file;
}

qv::app::Platform user_platform(const qv::test::MailboxTestServer& server) {
  return qv::app::Platform{
      std::make_shared<qv::app::SecretServiceKeyStore>(qv::app::account_key_entry()),
      std::make_shared<const qv::net::HttpsClient>(server.client_hooks())};
}

std::function<void(qv::app::CommandTable&)> sends_through(qv::app::Platform platform,
                                                          SendGate& gate) {
  // The platform is copied into the returned function, but the gate is held by reference and must
  // outlive every table set up here.
  return [platform, &gate](qv::app::CommandTable& table) {
    table = qv::app::command_table(platform);
    // The real send is moved out before its slot is overwritten, so the wrapper calls the original
    // body and not itself.
    auto send = std::move(table.send);
    table.send = [send, &gate](qv::app::AppState& state, std::string id, std::string text) {
      gate.pass();
      return send(state, std::move(id), std::move(text));
    };
  };
}

Peer peer_writes(const std::string& name, const qv::test::MailboxTestServer& server,
                 const std::string& invite) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "peers" / name;
  fs::create_directories(folder);
  // The peer's key stays in a memory store, so it never enters the user's keyring. user_id starts
  // empty and is filled in once the invite has been added.
  Peer peer{name,
            qv::app::command_table(qv::app::Platform{
                std::make_shared<qv::test::MemoryKeyStore>(),
                std::make_shared<const qv::net::HttpsClient>(server.client_hooks())}),
            std::make_unique<qv::app::AppState>(folder / std::string(qv::app::kAccountFileName)),
            {}};
  // The order matters: the account must exist before it can add a contact, and send needs the id
  // that add_contact returns.
  if (auto made = peer.table.create(*peer.state, name, server.base_url()); !made) {
    give_up(name + " create: " + made.error());
  }
  auto added = peer.table.add_contact(*peer.state, invite, std::nullopt);
  if (!added) give_up(name + " add_contact: " + added.error());
  peer.user_id = *added;
  if (auto sent = peer.table.send(*peer.state, peer.user_id, "hello from " + name); !sent) {
    give_up(name + " send: " + sent.error());
  }
  return peer;
}

std::vector<std::string> received_by(Peer& peer) {
  // messages is read after the sync, so mail still waiting on the server is included. The peer's
  // own messages are then filtered out.
  if (auto synced = peer.table.sync(*peer.state); !synced) {
    give_up(peer.name + " sync: " + synced.error());
  }
  auto messages = peer.table.messages(*peer.state, peer.user_id);
  if (!messages) give_up(peer.name + " messages: " + messages.error());
  std::vector<std::string> texts;
  for (const auto& m : *messages) {
    if (!m.from_me) texts.push_back(m.text);
  }
  return texts;
}

}  // namespace qv::shell::test
