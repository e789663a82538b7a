// The utility library, opened on first use and kept for the life of the process.
#include "rt_utility_lib.h"

#include "oz_lazy_lib.h"

namespace {

enum : size_t { UTIL_CHECKSUM, UTIL_ENTRY_COUNT };

std::atomic<void*> g_utilEntries[UTIL_ENTRY_COUNT];
// One mutex guards the opening and the look-up, and both are tested again under it, so threads
// that meet on the first use open the library once.
OzLazyLib g_utilLib("libozel_clc_ozel_utility.zrv.so", g_utilEntries, UTIL_ENTRY_COUNT);

using ChecksumFn = void(const uint8_t*, uint64_t, uint8_t*);

}  // namespace

void clc_bin_compute_checksum(const uint8_t* data, uint64_t length, uint8_t* out4) {
  ozLazyCall<ChecksumFn>(g_utilLib, UTIL_CHECKSUM, "clc_bin_compute_checksum", data, length, out4);
}
