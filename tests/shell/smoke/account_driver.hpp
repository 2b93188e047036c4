// What the programs that run the real window on accounts at the test mailbox
// server share: the checks of the place the run starts in, the user's
// platform, a command table whose sends pass the driver's gate, and the
// peers who write to the user from the invite.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/platform.hpp"
#include "tests/shell/smoke/page_driver.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::shell::test {

// Gives up unless the account key goes into the private keyring: never into
// a user's own.
void need_private_keyring();

// The account file in the data folder, which must not exist yet.
std::filesystem::path fresh_account_file();

// The user's platform: the account key in the keyring, and an HTTPS client
// that also trusts the test server's authority.
qv::app::Platform user_platform(const qv::test::MailboxTestServer& server);

// Sets up the real command table on `platform`, with each send passing
// `gate` before its body runs.
std::function<void(qv::app::CommandTable&)> sends_through(qv::app::Platform platform,
                                                          SendGate& gate);

// Someone who writes to the user from the invite: an account of its own on
// the test server, driven through the command bodies.
struct Peer {
  std::string name;
  qv::app::CommandTable table;
  std::unique_ptr<qv::app::AppState> state;
  std::string user_id;  // the user's contact id in this account
};

// Makes the peer's account in $HOME/peers/NAME, adds the user's invite and
// sends "hello from NAME".
Peer peer_writes(const std::string& name, const qv::test::MailboxTestServer& server,
                 const std::string& invite);

// The texts the peer has received from the user, after fetching its mail.
std::vector<std::string> received_by(Peer& peer);

}  // namespace qv::shell::test
