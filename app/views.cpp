/*
 * Builds flat records from the account state and turns them into JSON. The view builders read
 * contacts and messages without changing them, the to_json overloads map each record to an object,
 * and write_json produces the final text. Contact previews go through first_chars, and the contact
 * list is filtered and sorted here, so the page receives it ready to show.
 */
#include "app/views.hpp"

#include <algorithm>
#include <iterator>

#include "core/fingerprint.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"

namespace qv::app {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const StatusView& view) {
  // Json keeps insertion order, so the order of these assignments is the key order in the output;
  // the same holds for the other overloads.
  Json out = Json::object();
  out["state"] = view.state;
  out["error"] = optional_text(view.error);
  return out;
}

Json to_json(const MeView& view) {
  Json out = Json::object();
  out["name"] = view.name;
  out["short_id"] = view.short_id;
  out["fingerprint"] = view.fingerprint;
  out["invite"] = optional_text(view.invite);
  out["invite_qr"] = optional_text(view.invite_qr);
  out["invite_error"] = optional_text(view.invite_error);
  out["mailbox"] = view.mailbox;
  return out;
}

Json to_json(const SafetyView& view) {
  Json out = Json::object();
  out["number"] = view.number;
  out["verified"] = view.verified;
  out["my_code"] = view.my_code;
  out["my_qr"] = view.my_qr;
  return out;
}

Json to_json(const ContactView& view) {
  Json out = Json::object();
  out["id"] = view.id;
  out["name"] = view.name;
  out["short_id"] = view.short_id;
  // The status goes out as a word, so the page does not depend on the numeric values of the enum.
  out["status"] = std::string(net::status_word(view.status));
  out["verified"] = view.verified;
  out["pq_confirmed"] = view.pq_confirmed;
  out["unread"] = view.unread;
  out["last_text"] = optional_text(view.last_text);
  out["last_ts"] = view.last_ts;
  return out;
}

Json to_json(const MessageView& view) {
  Json out = Json::object();
  out["id"] = view.id;
  out["from_me"] = view.from_me;
  out["text"] = view.text;
  out["ts"] = view.ts;
  return out;
}

Json to_json(const net::SyncEvent& event) {
  Json fields = Json::object();
  fields["contact"] = event.contact;
  Json out = Json::object();
  // The kind becomes the single outer key and the fields its value. A kind without a case here
  // would be written as an empty object.
  switch (event.kind) {
    case net::SyncEvent::Kind::Request: out["Request"] = std::move(fields); break;
    case net::SyncEvent::Kind::Message:
      fields["message_id"] = event.message_id;
      out["Message"] = std::move(fields);
      break;
  }
  return out;
}

std::string write_json(const Json& value) {
  // Texts reaching the page come from valid UTF-8; a stray invalid byte
  // becomes U+FFFD rather than failing the whole answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view first_chars(std::string_view text, std::size_t limit) noexcept {
  std::size_t pos = 0;
  // Each step moves past one whole code point. With a limit of 2, "aéb" advances by 1 and then 2
  // bytes, giving the 3-byte "aé". A text shorter than the limit comes back whole. The position
  // must not pass the end, because substr would then throw inside a noexcept function.
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
    pos += code_point_at(text, pos).length;
  }
  return text.substr(0, pos);
}

MessageView message_view(const net::StoredMessage& message) {
  return MessageView{
      .id = to_hex(message.id),
      .from_me = message.from_me,
      .text = message.text,
      .ts = message.ts,
  };
}

std::vector<MessageView> message_views(const net::Contact& contact) {
  std::vector<MessageView> views;
  views.reserve(contact.messages.size());
  std::ranges::transform(contact.messages, std::back_inserter(views), message_view);
  return views;
}

// A contact without messages keeps a null last_text and a last_ts of 0, which places it after
// contacts with later times in contact_views. A contact without a ratchet counts as not
// pq_confirmed; has_value is tested first so that the empty optional is never read.
ContactView contact_view(const std::string& id, const net::Contact& contact) {
  ContactView view{
      .id = id,
      .name = contact.name,
      .short_id = net::short_id(contact),
      .status = contact.status,
      .verified = contact.verified,
      .pq_confirmed = contact.ratchet.has_value() && contact.ratchet->pq_confirmed,
      .unread = contact.unread,
      .last_text = std::nullopt,
      .last_ts = 0,
  };
  // The last one stored, whatever its time: a sender's clock may run behind.
  if (!contact.messages.empty()) {
    const net::StoredMessage& last = contact.messages.back();
    // first_chars returns a view into the stored message, so the preview is copied into a string
    // that the record owns.
    view.last_text = std::string(first_chars(last.text, kLastTextChars));
    view.last_ts = last.ts;
  }
  return view;
}

std::vector<ContactView> contact_views(const net::AccountState& state) {
  std::vector<ContactView> views;
  for (const auto& [id, contact] : state.contacts) {
    if (contact.status == net::ContactStatus::Blocked) continue;
    views.push_back(contact_view(id, contact));
  }
  // Stability keeps contacts with equal times in the order the loop added them. Times 0, 50 and 50
  // for a, b and c give b, c, a; a plain sort could swap b and c.
  std::ranges::stable_sort(
      views, [](const ContactView& a, const ContactView& b) { return a.last_ts > b.last_ts; });
  return views;
}

// Both short_id and fingerprint are derived from the same public identity key, the latter by the
// function that also computes contact ids.
MeView me_view(const net::AccountState& state) {
  const PublicSigningKey& own = state.identity.cert.identity;
  return MeView{
      .name = state.name,
      .short_id = short_fingerprint(own),
      .fingerprint = net::contact_id(own),
      .invite = std::nullopt,
      .invite_qr = std::nullopt,
      .invite_error = std::nullopt,
      .mailbox = state.mailbox,
  };
}

}  // namespace qv::app
