#include "core/first_contact.hpp"

#include "core/labels.hpp"

namespace qv {

void InitMessage::encode(Writer& w) const {
  w.u8(version);
  w.u32(spk_id);
  w.option(otk_id, [](Writer& ww, std::uint32_t id) { ww.u32(id); });
  w.raw(ek_pub);
  w.bytes(ct1);
  w.bytes(ct2);
  w.bytes(sealed);
}

Decoded<InitMessage> InitMessage::decode(Reader& r) {
  InitMessage m;
  QV_TRY(m.version, r.u8());
  QV_TRY(m.spk_id, r.u32());
  QV_TRY(const bool has_otk, r.option_tag());
  if (has_otk) {
    QV_TRY(const std::uint32_t otk, r.u32());
    m.otk_id = otk;
  }
  QV_TRY(m.ek_pub, r.array<kX25519Bytes>());
  QV_TRY(m.ct1, r.bytes());
  QV_TRY(m.ct2, r.bytes());
  QV_TRY(m.sealed, r.bytes());
  return m;
}

ReplayTag init_replay_tag(const InitMessage& message) {
  return hash_parts({ascii(labels::kReplay), message.ek_pub, message.ct1, message.ct2});
}

}  // namespace qv
