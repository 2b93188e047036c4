// Ratchet messages from outside. The first input byte picks the mode:
//  0: the rest is a sealed header and body as received (split at byte 2);
//  1: the rest is a header plaintext, sealed here under the key the receiver
//     expects for a turn, so the fuzzer reaches everything after the header
//     has authenticated (odd KEM lengths, counters far ahead, ...);
//  2: the same under the current receiving header key;
//  3: the rest goes to the header decoder alone.
// A failed decryption must leave the ratchet byte for byte as it was.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kdf.hpp"
#include "core/ratchet.hpp"
#include "core/rng.hpp"

namespace {

struct Session {
  qv::Ratchet sender;
  qv::Ratchet receiver;
  qv::RatchetMessage first;
};

Session make_session() {
  qv::Key32 sk;
  qv::fill_random(sk.span());
  qv::Key32 spk;
  qv::fill_random(spk.span());
  qv::RatchetPublicKey spk_pub{};
  crypto_scalarmult_base(spk_pub.data(), spk.data());
  qv::KemKeyPair kem = qv::kem_generate();
  const qv::Bytes ad(qv::kSessionAdBytes, 0x5A);
  auto sender = qv::ratchet_init_sender(sk.view(), spk_pub, kem.public_key, ad);
  if (!sender) std::abort();
  Session s{
      std::move(*sender), qv::ratchet_init_receiver(sk.view(), spk.view(), std::move(kem), ad), {}};
  auto first = qv::ratchet_encrypt(s.sender, qv::Bytes{1, 2, 3});
  if (!first) std::abort();
  s.first = std::move(*first);
  return s;
}

qv::Bytes encoding(const qv::Ratchet& r) {
  const auto e = qv::encode_secret_record(r);
  return qv::Bytes(e.begin(), e.end());
}

void offer(qv::Ratchet& r, qv::ByteView header, qv::ByteView body) {
  const qv::Bytes before = encoding(r);
  const auto plain = qv::ratchet_decrypt(r, header, body);
  if (!plain && encoding(r) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session session = [] {
    Session s = make_session();
    // The receiver has opened one message, so it has both a current chain
    // and a next header key to try.
    if (!qv::ratchet_decrypt(s.receiver, s.first.header, s.first.body)) std::abort();
    return s;
  }();
  if (size == 0) return 0;
  const qv::ByteView rest(data + 1, size - 1);
  qv::Ratchet r = session.receiver.clone();
  switch (data[0] % 4) {
    case 0: {
      const std::size_t split =
          rest.size() < 2 ? 0 : (std::size_t{rest[0]} | (std::size_t{rest[1]} << 8)) % rest.size();
      offer(r, rest.first(split), rest.subspan(split));
      break;
    }
    case 1:
    case 2: {
      const qv::Key32& key = (data[0] % 4 == 1) ? r.nhkr : *r.hkr;
      const qv::Bytes sealed = qv::seal_random_nonce(key.view(), rest, r.ad);
      offer(r, sealed, qv::Bytes(272, 0));
      break;
    }
    default: {
      auto header = qv::RatchetHeader::from_bytes(rest);
      if (header && qv::encode_record(*header).size() > rest.size()) std::abort();
      break;
    }
  }
  return 0;
}
