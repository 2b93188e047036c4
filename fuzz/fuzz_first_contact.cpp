// First-contact messages from outside, against one fixed responder. The first
// input byte picks the mode:
//  0: the rest is the encoded message itself;
//  1: the rest edits a genuine message (pairs of offset and XOR byte), which
//     keeps the lengths right and so reaches the KEM and sealing steps;
//  2: the rest goes to the payload decoder alone.
// A failed response must leave the prekey store byte for byte as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bundle.hpp"
#include "core/first_contact.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"

namespace {

constexpr std::uint64_t kNow = 1'750'000'000;

struct Responder {
  qv::Identity identity = qv::Identity::generate(kNow);
  qv::PrekeyStore store = qv::PrekeyStore::create(1, kNow);
  qv::Bytes genuine;
};

Responder make_responder() {
  Responder r;
  const std::uint32_t id = r.store.generate_one_time_prekey();
  const qv::PrekeyBundle bundle = qv::build_bundle(r.store, r.identity, kNow, id);
  const qv::Identity initiator = qv::Identity::generate(kNow);
  auto initiated = qv::pqxdh_initiate(initiator, bundle, qv::Bytes{1, 2, 3});
  if (!initiated) std::abort();
  r.genuine = qv::encode_record(initiated->message);
  return r;
}

qv::Bytes encoding(const qv::PrekeyStore& store) {
  const auto e = qv::encode_secret_record(store);
  return qv::Bytes(e.begin(), e.end());
}

void respond(const Responder& r, qv::ByteView bytes) {
  auto message = qv::decode_record<qv::InitMessage>(bytes);
  if (!message) return;
  qv::PrekeyStore store = r.store.copy();
  const qv::Bytes before = encoding(store);
  const auto result = qv::pqxdh_respond(r.identity, store, *message);
  if (!result && encoding(store) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Responder responder = make_responder();
  if (size == 0) return 0;
  const qv::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: respond(responder, rest); break;
    case 1: {
      qv::Bytes edited = responder.genuine;
      for (std::size_t i = 0; i + 2 < rest.size() && i < 24; i += 3) {
        const std::size_t at = (std::size_t{rest[i]} << 8 | rest[i + 1]) % edited.size();
        edited[at] ^= rest[i + 2];
      }
      respond(responder, edited);
      break;
    }
    default: (void)qv::InitPayload::from_bytes(rest); break;
  }
  return 0;
}
