// Feeds arbitrary bytes to the program binary reader. Whatever it accepts must pack again, and
// the packed container must read back into a record that packs to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <ozel_config_control.h>

#include "rt_build_info.h"
#include "rt_program_binary.h"

namespace {

// Code stays on the host: the reader, not the device, is under test.
cl_int noUpload(uint32_t, _kernel_build_info*, const void*, uint32_t) { return CL_SUCCESS; }

std::vector<uint8_t> pack(_cl_build_info* info, bool thin) {
  const uint64_t size = rt_sw_get_pack_bin_size(info, thin);
  std::vector<uint8_t> out(size);
  if (size == 0) return out;
  info->packed_size = size;
  unsigned char* dst = out.data();
  if (rt_sw_pack_bin(info, &dst, thin) != 0) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ozCfgSetU32(0, 0);  // no log lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _cl_build_info* info = rtCreateBuildInfo();
  if (!info) return 0;
  cl_int status = 0;
  const int rc = rtUnpackProgramBinary(0, info, data, size, &status, noUpload);
  bool repackable = rc == 0 && info->build_step >= 1 && info->build_step <= 5;
  // A container refuses embedded binaries below 8 bytes; an ASM binary may carry one.
  for (uint32_t i = 0; repackable && i < info->binary_count; ++i)
    repackable = info->binary_sizes[i] >= 8;
  if (repackable) {
    for (bool thin : {false, true}) {
      const std::vector<uint8_t> first = pack(info, thin);
      if (first.empty()) continue;
      _cl_build_info* again = rtCreateBuildInfo();
      if (!again) break;
      if (rt_sw_unpack_bin(0, again, first.data(), first.size(), noUpload) != 0) abort();
      const std::vector<uint8_t> second = pack(again, thin);
      if (second != first) abort();
      rtFreeBuildInfo(0, again);
    }
  }
  rtFreeBuildInfo(0, info);
  return 0;
}
