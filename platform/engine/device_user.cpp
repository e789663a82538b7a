// User-defined EDMA modes of the device model. The engine's own meaning of these modes is not
// known here; the model gives each one that reads every word, so a misplaced word shows.
#include "device_user.h"

#include <vector>

#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

struct Operand {
  uint32_t addr;
  uint32_t pitch;
  uint8_t* host = nullptr;
};

}  // namespace

bool userMode(Bus& bus, const uint8_t* d, uint32_t type, uint64_t max_bytes, std::string* why) {
  if (type < xform::kUser0 || type >= xform::kUser0 + 4) {
    *why = format("EDMA descriptor type %u is not modelled", type);
    return false;
  }
  const xform::UserMode& m = xform::kUserModes[type - xform::kUser0];
  uint32_t word = 1;
  auto next = [&]() { return static_cast<uint32_t>(getAt(d, xform::user_word, word++)); };
  std::vector<Operand> src(m.src), dst(m.dst);
  for (Operand& o : src) o.addr = next(), o.pitch = next();
  for (Operand& o : dst) o.addr = next(), o.pitch = next();
  const uint64_t row_bytes = next(), rows = next();
  const uint32_t addend = m.params > 2 ? next() : 0;
  if (row_bytes == 0 || rows == 0) return true;
  if (row_bytes * rows > max_bytes) {
    *why = format("user mode %u moves %llu rows of %llu bytes, more than the device moves", type - xform::kUser0,
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(row_bytes));
    return false;
  }
  auto reach = [&](Operand& o, const char* side, uint32_t i) {
    if (rows > 1 && o.pitch < row_bytes) {
      *why = format("user mode %u: %s %u pitch %u is below its rows of %llu bytes", type - xform::kUser0, side, i,
                    o.pitch, static_cast<unsigned long long>(row_bytes));
      return false;
    }
    Span s;
    std::string reason;
    if (!bus.resolve(o.addr, (rows - 1) * o.pitch + row_bytes, &s, &reason)) {
      *why = format("user mode %u: %s %u: ", type - xform::kUser0, side, i) + reason;
      return false;
    }
    o.host = s.host;
    return true;
  };
  for (uint32_t i = 0; i < m.src; ++i)
    if (!reach(src[i], "source", i)) return false;
  for (uint32_t j = 0; j < m.dst; ++j)
    if (!reach(dst[j], "destination", j)) return false;
  // Destination j: the sum of the sources i with i mod D = j (or, when there is none, source
  // j mod S), plus j, plus parameter 2, byte by byte modulo 256.
  std::vector<uint8_t> acc(row_bytes);
  for (uint32_t j = 0; j < m.dst; ++j)
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t x = 0; x < row_bytes; ++x) acc[x] = static_cast<uint8_t>(j + addend);
      auto add = [&](const Operand& o) {
        const uint8_t* in = o.host + r * o.pitch;
        for (uint64_t x = 0; x < row_bytes; ++x) acc[x] = static_cast<uint8_t>(acc[x] + in[x]);
      };
      if (j < m.src)
        for (uint32_t i = j; i < m.src; i += m.dst) add(src[i]);
      else
        add(src[j % m.src]);
      uint8_t* out = dst[j].host + r * dst[j].pitch;
      for (uint64_t x = 0; x < row_bytes; ++x) out[x] = acc[x];
    }
  return true;
}

}  // namespace ozdev
