// View records: the flat records the commands answer the page with, and
// their JSON. Keys are written in the order the fields are declared, with no
// white space, and an absent optional value is written as null under its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/account.hpp"
#include "net/account_state.hpp"

namespace qv::app {

using Json = nlohmann::ordered_json;

// The words of StatusView::state.
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateLocked = "locked";
inline constexpr std::string_view kStateNone = "none";

// The contact list previews this many characters (code points) of the last message.
inline constexpr std::size_t kLastTextChars = 80;

struct StatusView {
  std::string state;
  std::optional<std::string> error;
};

struct MeView {
  std::string name;
  std::string short_id;
  std::string fingerprint;
  std::optional<std::string> invite;
  std::optional<std::string> invite_qr;
  std::optional<std::string> invite_error;
  std::string mailbox;
};

struct SafetyView {
  std::string number;
  bool verified = false;
  std::string my_code;
  std::string my_qr;
};

struct ContactView {
  std::string id;
  std::string name;
  std::string short_id;
  net::ContactStatus status = net::ContactStatus::Accepted;
  bool verified = false;
  bool pq_confirmed = false;
  std::uint32_t unread = 0;
  std::optional<std::string> last_text;
  std::uint64_t last_ts = 0;
};

struct MessageView {
  std::string id;
  bool from_me = false;
  std::string text;
  std::uint64_t ts = 0;
};

Json to_json(const StatusView& view);
Json to_json(const MeView& view);
Json to_json(const SafetyView& view);
Json to_json(const ContactView& view);
Json to_json(const MessageView& view);
// {"Request":{"contact":..}} or {"Message":{"contact":..,"message_id":..}}.
Json to_json(const net::SyncEvent& event);

template <class T>
Json to_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

// The compact JSON text. Characters go out as they are (UTF-8, "/" too);
// only the quotation mark, the backslash and control characters are escaped.
std::string write_json(const Json& value);

// --- Building views from the account ---

// The first `limit` code points of the text, never cutting a character.
std::string_view first_chars(std::string_view text, std::size_t limit) noexcept;

MessageView message_view(const net::StoredMessage& message);
// Every stored message of the contact, oldest first.
std::vector<MessageView> message_views(const net::Contact& contact);
ContactView contact_view(const std::string& id, const net::Contact& contact);
// The contacts that are not blocked, newest last message first; ties and
// contacts without messages keep ascending id order.
std::vector<ContactView> contact_views(const net::AccountState& state);

// The profile part of the `me` answer; the invite fields are left absent.
MeView me_view(const net::AccountState& state);

}  // namespace qv::app
