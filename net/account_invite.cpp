// Invite publication: the account's current invite and the directory entry
// under which its prekey bundles wait for new contacts.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/fingerprint.hpp"
#include "net/account.hpp"
#include "net/invite_publication.hpp"

namespace qv::net {

bool republication_due(std::uint64_t published_at, std::uint64_t now) noexcept {
  const std::uint64_t age = now > published_at ? now - published_at : 0;
  return age > kRepublicationAgeSeconds;
}

namespace {

FingerprintPrefix own_prefix(const Identity& identity) {
  const Fingerprint fp = fingerprint(identity.cert.identity);
  FingerprintPrefix prefix{};
  std::copy_n(fp.begin(), prefix.size(), prefix.begin());
  return prefix;
}

}  // namespace

AccountResult<Invite> Account::current_invite() {
  const std::uint64_t at = now();
  const bool rotating = state.prekeys.rotation_due(at);
  if (state.invite && !rotating && !republication_due(state.invite->published_at, at)) {
    return state.invite->invite();
  }
  // Taken before anything changes, the rotation included: what memory goes
  // back to when the first save fails below.
  PrekeyStore prekeys_before = state.prekeys.copy();
  std::optional<PublishedInvite> invite_before = state.invite;
  if (rotating) state.prekeys.rotate_signed_prekey(at);
  if (!state.invite) {
    const Invite made = Invite::create(own_prefix(state.identity), std::nullopt);
    state.invite = PublishedInvite{made.fingerprint_prefix, made.nonce, 0};
  }
  const Invite invite = state.invite->invite();

  // Every bundle of one publication carries the signed prekey's own time, so
  // a republication without rotation publishes the same signed part again.
  const std::uint64_t bundle_time = state.prekeys.spk_created;
  std::vector<Bytes> one_time;
  one_time.reserve(kOneTimeBundlesPerPublication);
  for (std::size_t i = 0; i < kOneTimeBundlesPerPublication; ++i) {
    const std::uint32_t id = state.prekeys.generate_one_time_prekey();
    one_time.push_back(build_bundle(state.prekeys, state.identity, bundle_time, id).to_bytes());
  }
  const std::optional<Bytes> fallback =
      build_bundle(state.prekeys, state.identity, bundle_time, std::nullopt).to_bytes();

  // The new prekeys are in the file before any bundle that names them
  // leaves: a first contact made with a key the file lost could never open.
  // When that save fails nothing is published, the entry out there still
  // names keys the file holds, and memory goes back to what the file holds.
  // A failure after the rename left the new prekeys in the file: publish.
  if (auto saved = save(); !saved && !saved.error().written) {
    state.prekeys = std::move(prekeys_before);
    state.invite = std::move(invite_before);
    return std::unexpected(std::move(saved.error()));
  }

  const Hash32 directory_id = invite.directory_key();
  const Key32 write = dir_write_key(state.identity, directory_id);
  // A failed publication keeps the new invite record and prekeys, saved;
  // published_at stays as it was, so the age rule tries again.
  if (auto sent = client.publish_directory(directory_id, write.view(), fallback, one_time); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  state.invite->published_at = at;
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return invite;
}

AccountResult<Invite> Account::new_invite() {
  const std::optional<PublishedInvite> old = std::exchange(state.invite, std::nullopt);
  if (old) {
    const Hash32 directory_id = old->invite().directory_key();
    const Key32 write = dir_write_key(state.identity, directory_id);
    const Bytes revoked(kRevokedEntry.begin(), kRevokedEntry.end());
    // The old invite is withdrawn whatever the server says: an entry left
    // behind only serves bundles of keys this account still holds.
    static_cast<void>(client.publish_directory(directory_id, write.view(), std::nullopt,
                                               std::span<const Bytes>(&revoked, 1)));
  }
  return current_invite();
}

}  // namespace qv::net
