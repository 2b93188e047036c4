// Drives every primitive of the record codec over arbitrary input.
#include <cstddef>
#include <cstdint>

#include "core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t program = data[0];
  qv::Reader r(qv::ByteView(data + 1, size - 1));
  for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
    switch ((program + step) % 9) {
      case 0: (void)r.u16(); break;
      case 1: (void)r.u32(); break;
      case 2: (void)r.u64(); break;
      case 3: (void)r.boolean(); break;
      case 4: (void)r.text(); break;
      case 5: (void)r.bytes(); break;
      case 6: (void)r.variant(3); break;
      case 7:
        (void)r.list<std::uint32_t>([](qv::Reader& x) { return x.u32(); });
        break;
      case 8:
        (void)r.map<std::string, qv::Bytes>([](qv::Reader& x) { return x.text(); },
                                            [](qv::Reader& x) { return x.bytes(); });
        break;
    }
  }
  return 0;
}
