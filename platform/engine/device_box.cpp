// Boxes of device memory for the DMA executors.
#include "device_box.h"

#include "device_text.h"

namespace ozdev {

// Checks that a box of device memory is well formed and within the device's limits, then has the
// bus resolve its whole span in one go, so that row offsets inside it need no further check.
bool boxExtent(const Box& b, const char* side, uint64_t max_bytes, uint64_t* out, std::string* why) {
  for (int d = 0; d < 4; ++d) {
    if (b.size[d] == 0) {
      *why = format("%s region[%d] is 0", side, d);
      return false;
    }
  }
  unsigned __int128 e = b.size[0];
  for (int d = 1; d < 4; ++d) {
    // A dimension of size 1 takes no step, so its pitch is ignored and may be 0.
    if (b.size[d] == 1) continue;
    if (b.pitch[d - 1] < e) {
      *why = format("%s pitch[%d] (%u) is smaller than the extent below it (%llu)", side, d - 1, b.pitch[d - 1],
                    static_cast<unsigned long long>(e));
      return false;
    }
    // Sizes 16 x 3 x 1 x 1 with a first pitch of 32 give 16 + 2 * 32 = 80 bytes.
    e += static_cast<unsigned __int128>(b.size[d] - 1) * b.pitch[d - 1];
  }
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(b.size[0]) * b.size[1] * b.size[2] * static_cast<unsigned __int128>(b.size[3]);
  // The span must fit 32 bits, while max_bytes limits only the bytes moved, gaps excluded.
  if (e > 0xFFFFFFFFu || bytes > max_bytes) {
    *why = format("%s box of %u x %u x %u x %u bytes is larger than the device moves", side, b.size[0], b.size[1],
                  b.size[2], b.size[3]);
    return false;
  }
  *out = static_cast<uint64_t>(e);
  return true;
}

bool locateBox(Bus& bus, const Box& b, const char* side, uint64_t max_bytes, uint8_t** host, std::string* why) {
  uint64_t e = 0;
  if (!boxExtent(b, side, max_bytes, &e, why)) return false;
  Span s;
  std::string reason;
  if (!bus.resolve(b.addr, e, &s, &reason)) {
    *why = std::string(side) + ": " + reason;
    return false;
  }
  *host = s.host;
  return true;
}

}  // namespace ozdev
