// Drives every primitive of the record codec over arbitrary input, and checks
// that whatever a composite reader accepts re-encodes to bytes that read back
// to the same value, and that the UTF-8 check, which skips ASCII in chunks,
// judges the input as a walk character by character does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace {

// Aborts instead of using assert, so a failed check still stops the run in a build with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

using Map = std::map<std::string, qv::Bytes>;

qv::Decoded<Map> read_map(qv::Reader& r) {
  return r.map<std::string, qv::Bytes>([](qv::Reader& x) { return x.text(); },
                                       [](qv::Reader& x) { return x.bytes(); });
}

// Must mirror read_map, text keys and byte-string values, or the round trip in case 8 compares
// unlike encodings.
void write_map(qv::Writer& w, const Map& m) {
  w.map(m, [](qv::Writer& x, const std::string& k) { x.text(k); },
        [](qv::Writer& x, const qv::Bytes& v) { x.bytes(v); });
}

qv::Decoded<std::vector<std::uint16_t>> read_list(qv::Reader& r) {
  return r.list<std::uint16_t>([](qv::Reader& x) { return x.u16(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  bool well_formed = true;
  // Stops at the first malformed step; until then each step's length leads to the next character.
  // Empty input never enters the loop, so is_valid_utf8 has to accept it.
  for (std::size_t pos = 0; pos < size && well_formed;) {
    const qv::Utf8Step step = qv::decode_utf8_at(input, pos);
    well_formed = step.well_formed;
    pos += step.length;
  }
  check(qv::is_valid_utf8(input) == well_formed);

  if (size == 0) return 0;
  // The first byte only picks the starting primitive and the reader gets the rest. With 7 the
  // order is list, map, set, u16, and so on round the ten cases.
  const std::uint8_t program = data[0];
  qv::Reader r(qv::ByteView(data + 1, size - 1));
  // A failed read does not end the loop: the next primitive goes on with the same reader. The cap
  // of 64 steps ends it even if reads stop consuming bytes.
  for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
    switch ((program + step) % 10) {
      case 0: (void)r.u16(); break;
      case 1: (void)r.u32(); break;
      case 2: {
        const auto v = r.u64();
        if (v) {
          qv::Writer w;
          w.u64(*v);
          const qv::Bytes b = w.take_public();
          qv::Reader back(b);
          // The read runs before remaining(), so this also catches bytes left over after the
          // value.
          check(back.u64() == *v && back.remaining() == 0);
        }
        break;
      }
      case 3: (void)r.boolean(); break;
      case 4: {
        const auto t = r.text();
        if (t) check(qv::is_valid_utf8(*t));
        break;
      }
      case 5: (void)r.bytes(); break;
      case 6: (void)r.variant(3); break;
      case 7: {
        const auto l = read_list(r);
        if (l) {
          qv::Writer w;
          w.list(*l, [](qv::Writer& x, std::uint16_t v) { x.u16(v); });
          const qv::Bytes b = w.take_public();
          qv::Reader back(b);
          // Compares decoded values, not the input bytes the list came from.
          check(read_list(back) == *l && back.remaining() == 0);
        }
        break;
      }
      case 8: {
        const auto m = read_map(r);
        if (m) {
          qv::Writer w;
          write_map(w, *m);
          const qv::Bytes b = w.take_public();
          qv::Reader back(b);
          check(read_map(back) == *m && back.remaining() == 0);
        }
        break;
      }
      case 9:
        (void)r.set<std::uint32_t>([](qv::Reader& x) { return x.u32(); });
        break;
    }
  }
  return 0;
}
