// The device description the optimizer benchmarks run with: the adapter's alignments, 512 KiB of
// L1, 64 KiB of ITCM and 256 KiB of TCM.
#pragma once

#include <stdint.h>

#include "gopt_types.h"

inline gopt::OZEL2Info goptBenchDevice(uint32_t threads) {
  gopt::OZEL2Info info;
  info.threadCount = threads;
  info.l1Size = info.l1Capacity = 0x80000;
  info.l1Alignment = 16;
  info.privateAlignment = 256;
  info.itcmCapacity = 0x10000;
  info.itcmAlignment = 32;
  info.tcmCapacity = 0x40000;
  info.tcmAlignment = 16;
  return info;
}
