// The commands that work on the open account. Each holds the account lock
// from its first step to its last, network exchanges included, so they run
// one at a time; a poisoned lock answers kPoisonedLockText and an empty slot
// kNoAccountText before anything else happens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/views.hpp"

namespace qv::app {

BodyResult<MeView> me(AppState& app);
BodyResult<void> new_invite(AppState& app);
BodyResult<void> set_profile(AppState& app, std::string_view name, std::string_view mailbox);
BodyResult<std::vector<ContactView>> contacts(AppState& app);
BodyResult<std::vector<MessageView>> messages(AppState& app, std::string_view id);
BodyResult<std::string> add_contact(AppState& app, std::string_view code,
                                    std::optional<std::string_view> name);
BodyResult<MessageView> send(AppState& app, std::string_view id, std::string_view text);
BodyResult<std::vector<net::SyncEvent>> sync(AppState& app);
BodyResult<void> accept(AppState& app, std::string_view id);
BodyResult<void> block(AppState& app, std::string_view id);
BodyResult<void> rename(AppState& app, std::string_view id, std::string_view name);
BodyResult<void> mark_read(AppState& app, std::string_view id);
BodyResult<SafetyView> safety(AppState& app, std::string_view id);
BodyResult<void> set_verified(AppState& app, std::string_view id, bool verified);
BodyResult<std::string> scan_verify(AppState& app, std::string_view code);

}  // namespace qv::app
