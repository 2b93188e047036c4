// Decoders and verifiers of the key records over arbitrary input: the first
// byte picks the target, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bundle.hpp"
#include "core/day_keys.hpp"
#include "core/ed25519.hpp"
#include "core/identity.hpp"
#include "core/prekey.hpp"
#include "core/signing.hpp"

namespace {

// Whatever decodes must survive its own encoding unchanged. (The input itself
// may differ from that encoding: the codec accepts varints longer than the
// shortest form.)
template <class T>
void check_round_trip(const T& value) {
  const qv::SecretBytes once = qv::encode_secret_record(value);
  qv::Reader r(qv::ByteView(once.data(), once.size()));
  auto back = T::decode(r);
  if (!back || r.remaining() != 0) std::abort();
  const qv::SecretBytes twice = qv::encode_secret_record(*back);
  if (once != twice) std::abort();
}

template <class T>
void decode_inner(qv::ByteView input) {
  qv::Reader r(input);
  auto value = T::decode(r);
  if (value) check_round_trip(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qv::ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto b = qv::PrekeyBundle::from_bytes(in)) {
        check_round_trip(*b);
        (void)b->verify();
      }
      break;
    case 1:
      if (auto c = qv::decode_record<qv::DeviceCert>(in)) {
        check_round_trip(*c);
        (void)c->verify();
      }
      break;
    case 2: decode_inner<qv::Identity>(in); break;
    case 3: decode_inner<qv::PrekeyStore>(in); break;
    case 4: decode_inner<qv::SigningKeyPair>(in); break;
    case 5:
      if (in.size() >= qv::kEd25519PublicKeyBytes + 8) {
        const qv::Ed25519PointView key(in.data(), qv::kEd25519PublicKeyBytes);
        std::uint64_t day = 0;
        for (std::size_t i = 0; i < 8; ++i) day = day << 8 | in[qv::kEd25519PublicKeyBytes + i];
        (void)qv::blinded_public_key(key, day);
      }
      break;
    case 6:
      if (in.size() >= qv::kEd25519PublicKeyBytes + qv::kEd25519SignatureBytes) {
        (void)qv::ed25519_verify_strict(
            in.first(qv::kEd25519PublicKeyBytes),
            in.subspan(qv::kEd25519PublicKeyBytes + qv::kEd25519SignatureBytes),
            in.subspan(qv::kEd25519PublicKeyBytes, qv::kEd25519SignatureBytes));
      }
      break;
  }
  return 0;
}
