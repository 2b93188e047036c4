/*
 * Runs one conversation's double ratchet, from the first root step through sealing and opening
 * messages, plus the state's encoding. Sending steps the chain key in cks and seals with the
 * derived message key. Receiving tries stored skipped keys first, then the current receiving
 * header key, then the next one, which signals a turn. A turn files the old chain's unread keys,
 * derives a receiving chain, draws fresh key pairs and derives a sending chain, with root_key
 * linking the two root steps. The receiving helpers change their argument even when they fail, so
 * ratchet_decrypt hands them a clone and keeps it only on success.
 */
#include "core/ratchet.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/day_keys.hpp"
#include "core/labels.hpp"
#include "core/padding.hpp"
#include "core/rng.hpp"
#include "core/stop.hpp"

namespace qv {
namespace {

// One expansion supplies three keys, 96 bytes in total, which kdf_root cuts apart at offsets 0, 32
// and 64.
constexpr std::size_t kRootOutputBytes = 3 * kKeyBytes;

Key32 random_key() {
  Key32 k;
  fill_random(k.span());
  return k;
}

void write_key(Writer& w, const Key32& k) { w.raw(k.view()); }

// An absent key is encoded as an empty option rather than as zero bytes, so decoding can tell a
// chain that does not exist from one that has a key.
void write_optional_key(Writer& w, const std::optional<Key32>& k) {
  w.option(k, [](Writer& ww, const Key32& v) { write_key(ww, v); });
}

template <std::size_t N>
void write_optional_array(Writer& w, const std::optional<std::array<std::uint8_t, N>>& a) {
  w.option(a, [](Writer& ww, const std::array<std::uint8_t, N>& v) { ww.raw(v); });
}

Decoded<std::optional<Key32>> read_optional_key(Reader& r) {
  return r.option<Key32>([](Reader& rr) { return rr.secret_array<kKeyBytes>(); });
}

template <std::size_t N>
Decoded<std::optional<std::array<std::uint8_t, N>>> read_optional_array(Reader& r) {
  return r.option<std::array<std::uint8_t, N>>([](Reader& rr) { return rr.array<N>(); });
}

// The header key comes before the counter, and read_skipped_id must read them in that order. Both
// the skipped map and skipped_order use this form.
void write_skipped_id(Writer& w, const SkippedKeyId& id) {
  write_key(w, id.header_key);
  w.u32(id.counter);
}

Decoded<SkippedKeyId> read_skipped_id(Reader& r) {
  QV_TRY(Key32 hk, r.secret_array<kKeyBytes>());
  QV_TRY(const std::uint32_t counter, r.u32());
  return SkippedKeyId{std::move(hk), counter};
}

// Secrets are duplicated only through an explicit copy(), so an optional key needs this helper. An
// empty optional stays empty, which matters because cks, ckr, hks and hkr use emptiness to mean
// that the chain is not started.
std::optional<Key32> copy_optional(const std::optional<Key32>& k) {
  if (!k) return std::nullopt;
  return k->copy();
}

}  // namespace

// Sorting by header key first puts the entries of one receiving chain next to each other.
// receive_skipped relies on this to try a header key once, however many counters are filed under
// it. memcmp compares the bytes as unsigned values.
bool operator<(const SkippedKeyId& a, const SkippedKeyId& b) noexcept {
  const int c = std::memcmp(a.header_key.data(), b.header_key.data(), kKeyBytes);
  if (c != 0) return c < 0;
  return a.counter < b.counter;
}

// Fields are copied one by one because the copy constructor is deleted. A field added to Ratchet
// must be added here as well, or ratchet_decrypt would reset it to its default on the next
// successful receipt.
Ratchet Ratchet::clone() const {
  Ratchet r;
  r.ad = ad;
  r.root_key = root_key.copy();
  r.dhs_secret = dhs_secret.copy();
  r.dhs_pub = dhs_pub;
  r.dhr = dhr;
  r.kem = kem.copy();
  r.peer_kem_pub = peer_kem_pub;
  r.kem_ct = kem_ct;
  r.cks = copy_optional(cks);
  r.ckr = copy_optional(ckr);
  r.hks = copy_optional(hks);
  r.hkr = copy_optional(hkr);
  r.nhks = nhks.copy();
  r.nhkr = nhkr.copy();
  r.ns = ns;
  r.nr = nr;
  r.pn = pn;
  // Map keys are const and cannot be moved out, so both the id and the message key are copied
  // explicitly. skipped_order is copied too, because the map's sort order says nothing about age.
  for (const auto& [id, mk] : skipped) r.skipped.emplace(id.copy(), mk.copy());
  r.skipped_order.reserve(skipped_order.size());
  for (const auto& id : skipped_order) r.skipped_order.push_back(id.copy());
  r.peer_inbox_key = peer_inbox_key;
  r.peer_fixed_inbox = peer_fixed_inbox;
  r.announce_inbox_key = announce_inbox_key;
  r.initiator = initiator;
  r.received = received;
  r.confirm_ct = confirm_ct;
  r.confirm_secret = copy_optional(confirm_secret);
  if (confirm_kem) r.confirm_kem = confirm_kem->copy();
  r.pq_confirmed = pq_confirmed;
  return r;
}

// The sequence of writes is the record format: decode reads the same fields in the same order, so
// a change on one side needs the matching change on the other.
void Ratchet::encode(Writer& w) const {
  w.bytes(ad);
  write_key(w, root_key);
  write_key(w, dhs_secret);
  w.raw(dhs_pub);
  write_optional_array(w, dhr);
  kem.encode(w);
  w.option(peer_kem_pub, [](Writer& ww, const Bytes& b) { ww.bytes(b); });
  w.bytes(kem_ct);
  write_optional_key(w, cks);
  write_optional_key(w, ckr);
  write_optional_key(w, hks);
  write_optional_key(w, hkr);
  write_key(w, nhks);
  write_key(w, nhkr);
  w.u32(ns);
  w.u32(nr);
  w.u32(pn);
  w.map(skipped, write_skipped_id, [](Writer& ww, const Key32& mk) { write_key(ww, mk); });
  w.list(skipped_order, write_skipped_id);
  write_optional_array(w, peer_inbox_key);
  write_optional_array(w, peer_fixed_inbox);
  write_optional_array(w, announce_inbox_key);
  w.boolean(initiator);
  w.boolean(received);
  w.bytes(confirm_ct);
  write_optional_key(w, confirm_secret);
  w.option(confirm_kem);
  w.boolean(pq_confirmed);
}

// Fields are read into a local object, and the first failed read returns its error, so the caller
// does not receive a partly filled ratchet.
Decoded<Ratchet> Ratchet::decode(Reader& r) {
  Ratchet out;
  QV_TRY(out.ad, r.bytes());
  QV_TRY(out.root_key, r.secret_array<kKeyBytes>());
  QV_TRY(out.dhs_secret, r.secret_array<kKeyBytes>());
  QV_TRY(out.dhs_pub, r.array<kX25519Bytes>());
  QV_TRY(out.dhr, read_optional_array<kX25519Bytes>(r));
  QV_TRY(out.kem, KemKeyPair::decode(r));
  QV_TRY(out.peer_kem_pub, r.option<Bytes>([](Reader& rr) { return rr.bytes(); }));
  QV_TRY(out.kem_ct, r.bytes());
  QV_TRY(out.cks, read_optional_key(r));
  QV_TRY(out.ckr, read_optional_key(r));
  QV_TRY(out.hks, read_optional_key(r));
  QV_TRY(out.hkr, read_optional_key(r));
  QV_TRY(out.nhks, r.secret_array<kKeyBytes>());
  QV_TRY(out.nhkr, r.secret_array<kKeyBytes>());
  QV_TRY(out.ns, r.u32());
  QV_TRY(out.nr, r.u32());
  QV_TRY(out.pn, r.u32());
  QV_TRY(out.skipped, (r.map<SkippedKeyId, Key32>(read_skipped_id, [](Reader& rr) {
           return rr.secret_array<kKeyBytes>();
         })));
  QV_TRY(out.skipped_order, r.list<SkippedKeyId>(read_skipped_id));
  QV_TRY(out.peer_inbox_key, read_optional_array<kEd25519PublicKeyBytes>(r));
  QV_TRY(out.peer_fixed_inbox, read_optional_array<kEd25519PublicKeyBytes>(r));
  QV_TRY(out.announce_inbox_key, read_optional_array<kEd25519PublicKeyBytes>(r));
  QV_TRY(out.initiator, r.boolean());
  QV_TRY(out.received, r.boolean());
  QV_TRY(out.confirm_ct, r.bytes());
  QV_TRY(out.confirm_secret, read_optional_key(r));
  QV_TRY(out.confirm_kem, r.option<KemKeyPair>());
  QV_TRY(out.pq_confirmed, r.boolean());
  return out;
}

// These bytes are what ratchet_encrypt seals and open_header parses again, so both peers must
// agree on the field order.
void RatchetHeader::encode(Writer& w) const {
  w.raw(dh_pub);
  w.bytes(kem_pub);
  w.bytes(kem_ct);
  w.bytes(confirm_ct);
  write_optional_array(w, inbox_key);
  w.u32(pn);
  w.u32(n);
}

Decoded<RatchetHeader> RatchetHeader::decode(Reader& r) {
  RatchetHeader h;
  QV_TRY(h.dh_pub, r.array<kX25519Bytes>());
  QV_TRY(h.kem_pub, r.bytes());
  QV_TRY(h.kem_ct, r.bytes());
  QV_TRY(h.confirm_ct, r.bytes());
  QV_TRY(h.inbox_key, read_optional_array<kEd25519PublicKeyBytes>(r));
  QV_TRY(h.pn, r.u32());
  QV_TRY(h.n, r.u32());
  return h;
}

CoreResult<RatchetHeader> RatchetHeader::from_bytes(ByteView bytes) {
  return decode_record<RatchetHeader>(bytes);
}

// The two secrets are joined as dh in bytes 0 to 31 and kem_secret in bytes 32 to 63, and the old
// root key is the salt. The output therefore depends on all three inputs, and both peers must pass
// them in the same roles to get equal chains.
RootStep kdf_root(KeyView root_key, KeyView dh, KeyView kem_secret) {
  SecretArray<2 * kKeyBytes> ikm;
  std::copy(dh.begin(), dh.end(), ikm.data());
  std::copy(kem_secret.begin(), kem_secret.end(), ikm.data() + kKeyBytes);
  const Key32 prk = hkdf_extract(root_key, ikm.view());
  SecretArray<kRootOutputBytes> okm;
  hkdf_expand(prk.view(), ascii(labels::kRoot), okm.span());
  RootStep out{Key32(okm.view().subspan<0, kKeyBytes>()),
               Key32(okm.view().subspan<kKeyBytes, kKeyBytes>()),
               Key32(okm.view().subspan<2 * kKeyBytes, kKeyBytes>())};
  return out;  // ikm, prk and okm wipe themselves here
}

// Both outputs come from the same chain key under different labels. As HKDF is one-way, a message
// key does not reveal the next chain key, and the next chain key does not lead back to earlier
// message keys.
ChainStep chain_step(KeyView chain_key) {
  return ChainStep{hkdf_expand_label(chain_key, ascii(labels::kChainMessage)),
                   hkdf_expand_label(chain_key, ascii(labels::kChainNext))};
}

// Performs the first sending root step at once, so the initiator can encrypt straight away. The
// receiving chain stays empty until the peer's first reply causes a turn. A failed X25519 or
// encapsulation returns the error and drops the local state.
CoreResult<Ratchet> ratchet_init_sender(KeyView session_key, const RatchetPublicKey& spk_pub,
                                        Bytes spk_kem_pub, Bytes ad) {
  Ratchet r;
  r.dhs_secret = random_key();
  r.dhs_pub = x25519_public_key(r.dhs_secret.view());
  r.kem = kem_generate();
  QV_TRY(const Key32 dh, x25519(r.dhs_secret.view(), spk_pub));
  QV_TRY(const KemEncapsulation enc, kem_encapsulate(spk_kem_pub));
  RootStep step = kdf_root(session_key, dh.view(), enc.shared_secret.view());
  r.root_key = std::move(step.root_key);
  r.cks = std::move(step.chain_key);
  r.nhks = std::move(step.next_header_key);
  // The initiator sends under label A and expects the first reply under label B;
  // ratchet_init_receiver assigns them the other way round. The responder's nhkr thus opens the
  // initiator's first header.
  r.hks = hkdf_expand_label(session_key, ascii(labels::kHeaderKeyA));
  r.nhkr = hkdf_expand_label(session_key, ascii(labels::kHeaderKeyB));
  r.dhr = spk_pub;
  // The KEM key is moved only here because the encapsulation above still had to read it.
  r.peer_kem_pub = std::move(spk_kem_pub);
  r.kem_ct = enc.ciphertext;
  r.ad = std::move(ad);
  r.initiator = true;
  return r;
}

// No root step happens here. The session key itself becomes root_key, and the first received
// message makes receive_turn repeat the initiator's step with the signed prekey's secrets. Until
// then cks and hks are empty, so ratchet_encrypt refuses to send.
Ratchet ratchet_init_receiver(KeyView session_key, KeyView spk_secret, KemKeyPair spk_kem,
                              Bytes ad) {
  Ratchet r;
  r.dhs_secret = Key32(spk_secret);
  r.dhs_pub = x25519_public_key(r.dhs_secret.view());
  r.nhkr = hkdf_expand_label(session_key, ascii(labels::kHeaderKeyA));
  r.nhks = hkdf_expand_label(session_key, ascii(labels::kHeaderKeyB));
  r.root_key = Key32(session_key);
  r.kem = std::move(spk_kem);
  r.ad = std::move(ad);
  r.initiator = false;
  return r;
}

CoreResult<RatchetMessage> ratchet_encrypt(Ratchet& ratchet, ByteView plaintext) {
  if (!ratchet.cks || !ratchet.hks) return std::unexpected(CoreError::cannot_send_yet());
  ChainStep step = chain_step(ratchet.cks->view());
  ratchet.cks = std::move(step.next_chain_key);

  // The public keys and the KEM ciphertext are repeated in each header of a sending chain, so
  // whichever message arrives first can start the peer's turn.
  RatchetHeader header;
  header.dh_pub = ratchet.dhs_pub;
  header.kem_pub = ratchet.kem.public_key;
  header.kem_ct = ratchet.kem_ct;
  header.confirm_ct = ratchet.confirm_ct;
  // The inbox key is announced only while a confirmation ciphertext is still being sent.
  // receive_turn clears confirm_ct once the peer has answered, which ends both.
  if (!ratchet.confirm_ct.empty()) header.inbox_key = ratchet.announce_inbox_key;
  header.pn = ratchet.pn;
  // The counter is taken before the increment, so the first message of a chain has n = 0 and ns
  // equals the number sent so far.
  header.n = ratchet.ns;
  ratchet.ns += 1;

  RatchetMessage out;
  // One header key seals many headers in a chain, hence the random nonce; the body key is used for
  // a single message.
  out.header = seal_random_nonce(ratchet.hks->view(), encode_record(header), ratchet.ad);
  const auto padded = pad_to_bucket<SecretBytes>(plaintext, 0);
  // The sealed header is appended to the associated data, so a body opens only together with the
  // exact header it was sent with. open_body must rebuild the same byte string.
  Bytes body_ad = ratchet.ad;
  body_ad.insert(body_ad.end(), out.header.begin(), out.header.end());
  out.body = seal_with_label(step.message_key.view(), ascii(labels::kMessage), padded, body_ad);
  return out;  // the message key wipes itself here
}

// The announced inbox key takes priority and is blinded for the given day, so its mailbox id
// depends on the day. The fixed inbox ignores the day. With neither key the call returns an error.
CoreResult<MailboxId> peer_inbox_id(const Ratchet& ratchet, std::uint64_t day) {
  if (ratchet.peer_inbox_key) {
    QV_TRY(const auto blinded, blinded_public_key(*ratchet.peer_inbox_key, day));
    return inbox_id(blinded);
  }
  if (ratchet.peer_fixed_inbox) return inbox_id(*ratchet.peer_fixed_inbox);
  return std::unexpected(CoreError::malformed("no address for this peer yet"));
}

// The pair waits here until a turn whose header carries a confirmation ciphertext; receive_turn
// then uses it once and removes it.
void set_confirm_kem(Ratchet& ratchet, KemKeyPair pair) { ratchet.confirm_kem = std::move(pair); }

// A header that does not open and one that opens but does not parse both give an empty result,
// which callers treat as a sign to try another key.
std::optional<RatchetHeader> open_header(ByteView ad, KeyView header_key, ByteView sealed_header) {
  auto plain = open_random_nonce(header_key, sealed_header, ad);
  if (!plain) return std::nullopt;
  auto header = RatchetHeader::from_bytes(*plain);
  if (!header) return std::nullopt;
  return std::move(*header);
}

CoreResult<SecretBytes> open_body(ByteView ad, KeyView message_key, ByteView sealed_header,
                                  ByteView sealed_body) {
  Bytes body_ad(ad.begin(), ad.end());
  body_ad.insert(body_ad.end(), sealed_header.begin(), sealed_header.end());
  QV_TRY(SecretBytes padded,
         open_with_label(message_key, ascii(labels::kMessage), sealed_body, body_ad));
  const auto data = unpad_bucket(padded);
  if (!data) return std::unexpected(CoreError::malformed("padding"));
  return secret_copy(*data);
}

// Files the message keys for counters nr up to but not including until, so that late messages can
// still be opened. With nr = 5 and until = 8 it stores keys 5, 6 and 7 and leaves nr at 8.
CoreResult<void> skip_message_keys(Ratchet& w, std::uint32_t until) {
  if (!w.ckr) return {};
  // This check must precede the subtraction, which is unsigned and would wrap: 3 - 5 becomes
  // 4294967294. A counter already passed is no error here; receive_in_chain then derives a later
  // key, under which the old body does not open.
  if (until < w.nr) return {};
  // The distance is checked before any key is derived, so a huge counter costs no work. From nr =
  // 5, until = 1005 is accepted and 1006 is refused.
  if (until - w.nr > kMaxSkipAhead) return std::unexpected(CoreError::too_many_skipped());
  if (!w.hkr) stop("receiving chain implies a header key");
  while (w.nr < until) {
    ChainStep step = chain_step(w.ckr->view());
    w.ckr = std::move(step.next_chain_key);
    SkippedKeyId id{w.hkr->copy(), w.nr};
    w.skipped_order.push_back(id.copy());
    w.skipped.insert_or_assign(std::move(id), std::move(step.message_key));
    w.nr += 1;
  }
  // The oldest ids sit at the front and are dropped first. With 1990 stored and 30 added, the
  // total is 2020, so the first 20 go. The map entries are erased before the ids, because the loop
  // reads the ids to find them.
  if (w.skipped_order.size() > kMaxSkippedKeys) {
    const auto excess = static_cast<std::ptrdiff_t>(w.skipped_order.size() - kMaxSkippedKeys);
    for (auto it = w.skipped_order.begin(); it != w.skipped_order.begin() + excess; ++it) {
      w.skipped.erase(*it);  // the erased message key wipes itself
    }
    w.skipped_order.erase(w.skipped_order.begin(), w.skipped_order.begin() + excess);
  }
  return {};
}

namespace {

// B.2 onwards: the message is in the current receiving chain.
CoreResult<SecretBytes> receive_in_chain(Ratchet& w, const RatchetHeader& header,
                                         ByteView sealed_header, ByteView sealed_body) {
  // After the skip nr equals header.n for a message that is not older than the chain position, so
  // the next chain step yields exactly its key.
  QV_TRY_VOID(skip_message_keys(w, header.n));
  if (!w.ckr) return std::unexpected(CoreError::decrypt_failed());
  ChainStep step = chain_step(w.ckr->view());
  w.ckr = std::move(step.next_chain_key);
  w.nr += 1;
  return open_body(w.ad, step.message_key.view(), sealed_header, sealed_body);
}

// A: a key stored for a skipped message. Gives nothing when no stored header
// key both opens the header and holds the header's counter.
std::optional<CoreResult<SecretBytes>> receive_skipped(Ratchet& w, ByteView sealed_header,
                                                       ByteView sealed_body) {
  const Key32* previous = nullptr;
  for (const auto& [id, mk] : w.skipped) {
    // Neighbouring entries with the same header key would give the same result, so the header is
    // opened only once for them.
    if (previous != nullptr && id.header_key == *previous) continue;
    previous = &id.header_key;
    const auto header = open_header(w.ad, id.header_key.view(), sealed_header);
    if (!header) continue;
    SkippedKeyId wanted{id.header_key.copy(), header->n};
    const auto found = w.skipped.find(wanted);
    // The header belongs to this chain but its counter has no stored key, for instance because it
    // is still ahead. The search goes on, and decrypt_on can then try the current receiving chain.
    if (found == w.skipped.end()) continue;
    // The key is taken out and its id removed from both containers, so it serves one message only.
    // If the body then fails to open, the error is returned without trying other keys, and the
    // caller's ratchet still holds the entry.
    const Key32 message_key = std::move(found->second);
    w.skipped.erase(found);
    std::erase(w.skipped_order, wanted);
    return open_body(w.ad, message_key.view(), sealed_header, sealed_body);
  }
  return std::nullopt;
}

// C: the peer started a new sending chain.
CoreResult<SecretBytes> receive_turn(Ratchet& w, const RatchetHeader& header,
                                     ByteView sealed_header, ByteView sealed_body) {
  // pn is the length of the peer's previous sending chain. Its unread keys must be filed before
  // hkr and ckr are replaced below. If the peer sent 4 messages and nr is 2, keys 2 and 3 are
  // stored.
  QV_TRY_VOID(skip_message_keys(w, header.pn));
  // The length of the finished sending chain is saved before ns is reset, because the headers of
  // the new chain report it as pn.
  w.pn = w.ns;
  w.ns = 0;
  w.nr = 0;
  // The next header keys become current. nhks and nhkr are refilled by the two root steps below,
  // so nothing may read them in between.
  w.hks = std::move(w.nhks);
  w.hkr = std::move(w.nhkr);
  w.dhr = header.dh_pub;
  w.peer_kem_pub = header.kem_pub;
  if (!w.peer_inbox_key) w.peer_inbox_key = header.inbox_key;

  // Uses the KEM pair whose public key the peer encapsulated to, so it must run before w.kem is
  // regenerated.
  QV_TRY(KemSharedSecret ss, kem_decapsulate(w.kem, header.kem_ct));
  // Initiator's side of the confirmation: the device pair is used once, and its secret is mixed
  // into the receiving step, matching what the peer mixed into its sending step.
  if (!header.confirm_ct.empty() && w.confirm_kem) {
    const KemKeyPair device = std::move(*w.confirm_kem);
    w.confirm_kem.reset();
    QV_TRY(const Key32 cs, kem_decapsulate(device, header.confirm_ct));
    ss = hkdf32(ss.view(), cs.view(), ascii(labels::kConfirm));
    w.pq_confirmed = true;
  } else if (!w.confirm_secret && !w.confirm_ct.empty()) {
    w.confirm_ct.clear();
    w.pq_confirmed = true;
  }

  // The first root step uses the old private key with the peer's new public key, reproducing the
  // peer's sending step. Only afterwards may dhs_secret be replaced.
  QV_TRY(const Key32 dh1, x25519(w.dhs_secret.view(), header.dh_pub));
  RootStep receiving = kdf_root(w.root_key.view(), dh1.view(), ss.view());
  w.root_key = std::move(receiving.root_key);
  w.ckr = std::move(receiving.chain_key);
  w.nhkr = std::move(receiving.next_header_key);

  w.dhs_secret = random_key();
  w.dhs_pub = x25519_public_key(w.dhs_secret.view());
  w.kem = kem_generate();
  QV_TRY(KemEncapsulation enc, kem_encapsulate(header.kem_pub));
  Key32 ss2 = std::move(enc.shared_secret);
  // Mixed into the sending step only, once. The peer can follow because confirm_ct travels in the
  // headers of this chain.
  if (w.confirm_secret) {
    const Key32 confirm = std::move(*w.confirm_secret);
    w.confirm_secret.reset();
    ss2 = hkdf32(ss2.view(), confirm.view(), ascii(labels::kConfirm));
  }
  w.kem_ct = std::move(enc.ciphertext);

  QV_TRY(const Key32 dh2, x25519(w.dhs_secret.view(), header.dh_pub));
  // Starts from the root key that the receiving step just produced, so the order of the two steps
  // is fixed: the peer performs them in the same sequence.
  RootStep sending = kdf_root(w.root_key.view(), dh2.view(), ss2.view());
  w.root_key = std::move(sending.root_key);
  w.cks = std::move(sending.chain_key);
  w.nhks = std::move(sending.next_header_key);

  return receive_in_chain(w, header, sealed_header, sealed_body);
}

CoreResult<SecretBytes> decrypt_on(Ratchet& w, ByteView sealed_header, ByteView sealed_body) {
  // Stored keys come first because a late message may belong to a chain whose header key is no
  // longer hkr or nhkr.
  if (auto stored = receive_skipped(w, sealed_header, sealed_body)) return std::move(*stored);
  if (w.hkr) {
    if (const auto header = open_header(w.ad, w.hkr->view(), sealed_header)) {
      return receive_in_chain(w, *header, sealed_header, sealed_body);
    }
  }
  // A header that opens under the next header key marks the peer's new chain. The turn makes that
  // key hkr, so later messages of the chain take the branch above.
  const auto header = open_header(w.ad, w.nhkr.view(), sealed_header);
  if (!header) return std::unexpected(CoreError::decrypt_failed());
  return receive_turn(w, *header, sealed_header, sealed_body);
}

}  // namespace

CoreResult<SecretBytes> ratchet_decrypt(Ratchet& ratchet, ByteView sealed_header,
                                        ByteView sealed_body) {
  // Needed because the steps below advance chains and consume keys before the body has been
  // authenticated.
  Ratchet working = ratchet.clone();
  auto result = decrypt_on(working, sealed_header, sealed_body);
  if (result) {
    working.received = true;
    ratchet = std::move(working);  // overwrites, and so wipes, the old secrets
  }
  return result;  // a failed working copy wipes itself on the way out
}

}  // namespace qv
