/*
 * Binds each command to its body: every closure takes the application state, passes its arguments
 * on and returns the body's answer. Strings and bytes arrive as owned parameters and the bodies
 * borrow them as views, which stay valid because the parameters outlive the call. The closures
 * that need the platform each capture a copy, so the table does not depend on the caller's
 * argument.
 */
#include "app/command_table.hpp"

#include <sodium.h>

#include <utility>

#include "app/account_commands.hpp"
#include "app/conversation_commands.hpp"

namespace qv::app {

CommandTable command_table(Platform platform) {
  CommandTable t;
  t.status = [platform](AppState& app) { return status(app, platform); };
  t.restore = [platform](AppState& app, std::vector<std::uint8_t> backup, std::string key) {
    // Held in a local so that the line below runs on a refused restore as well as on a completed
    // one; the body reads the key through a view, so its text must stay intact until then.
    auto restored = restore(app, platform, backup, key);
    // The typed recovery key is the account key; its text goes no further.
    if (!key.empty()) sodium_memzero(key.data(), key.size());
    return restored;
  };
  t.recovery = [platform](AppState& app) { return recovery(app, platform); };
  t.export_backup = [](AppState& app, const AppHandle& handle) {
    return export_backup(app, handle);
  };
  t.me = [](AppState& app) { return me(app); };
  t.new_invite = [](AppState& app) { return new_invite(app); };
  t.set_profile = [](AppState& app, std::string name, std::string mailbox) {
    return set_profile(app, name, mailbox);
  };
  t.contacts = [](AppState& app) { return contacts(app); };
  t.messages = [](AppState& app, std::string id) { return messages(app, id); };
  t.add_contact = [](AppState& app, std::string code, std::optional<std::string> name) {
    // No name stays nullopt, while an empty one arrives as a present but empty view, which the
    // body treats like no name.
    return add_contact(app, code, name ? std::optional<std::string_view>(*name) : std::nullopt);
  };
  t.send = [](AppState& app, std::string id, std::string text) { return send(app, id, text); };
  t.create = [platform](AppState& app, std::string name, std::optional<std::string> mailbox) {
    return create(app, platform, name,
                  mailbox ? std::optional<std::string_view>(*mailbox) : std::nullopt);
  };
  t.sync = [](AppState& app) { return sync(app); };
  t.accept = [](AppState& app, std::string id) { return accept(app, id); };
  t.block = [](AppState& app, std::string id) { return block(app, id); };
  t.rename = [](AppState& app, std::string id, std::string name) { return rename(app, id, name); };
  t.mark_read = [](AppState& app, std::string id) { return mark_read(app, id); };
  t.safety = [](AppState& app, std::string id) { return safety(app, id); };
  t.set_verified = [](AppState& app, std::string id, bool verified) {
    return set_verified(app, id, verified);
  };
  t.scan_verify = [](AppState& app, std::string code) { return scan_verify(app, code); };
  return t;
}

}  // namespace qv::app
