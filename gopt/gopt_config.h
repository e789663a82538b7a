// The optimizer's own copy of its configuration keys, read once when a context's optimizer is made.
#pragma once

#include <stdint.h>

namespace gopt {

// debugFlags bits that switch outputs.
constexpr uint32_t kDebugFlagDependencyGraphs = 0x4;
constexpr uint32_t kDebugFlagL1Info = 0x800;
// logMask bits the optimizer tests.
constexpr uint32_t kLogMaskError = 0x1;
constexpr uint32_t kLogMaskWarning = 0x2;
constexpr uint32_t kLogMaskGoptDebug = 0x40;

// Keys the pipeline reads at each run rather than once per context.
constexpr uint32_t kKeyMergeCopyEnable = 0x2b;
constexpr uint32_t kKeyMergeCopyPostProcess = 0x2c;
constexpr uint32_t kKeyScheduleCheck = 0x2d;
uint32_t readRunKey(uint32_t key);

struct Config {
  bool profileDump = false;
  bool debugDump = false;
  uint32_t debugFlags = 0;
  uint32_t logMask = 0;

  // Keys 0x01, 0x02, 0x3b and 0x00 from the configuration library.
  static Config fromConfiguration();
};

}  // namespace gopt
