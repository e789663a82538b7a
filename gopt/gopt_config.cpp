/*
 * Fills the optimizer's settings from the configuration library.
 */
#include "gopt_config.h"

#include <ozel_config.h>

namespace gopt {

namespace {
constexpr uint32_t kKeyLogMask = 0x00;
constexpr uint32_t kKeyProfileDump = 0x01;
constexpr uint32_t kKeyDebugDump = 0x02;
constexpr uint32_t kKeyGoptDebugFlags = 0x3b;
}  // namespace

uint32_t readRunKey(uint32_t key) { return cfgReadKeyU32(key); }

Config Config::fromConfiguration() {
  Config c;
  uint32_t profile = cfgReadKeyU32(kKeyProfileDump);
  uint32_t debug = cfgReadKeyU32(kKeyDebugDump);
  c.profileDump = profile != 0;
  c.debugDump = debug != 0;
  c.debugFlags = cfgReadKeyU32(kKeyGoptDebugFlags);
  // Both dumps switch on the dependency graphs (0x4) and the L1 info (0x800). The profile key adds
  // 0x100 and wins when both are set.
  if (profile != 0)
    c.debugFlags |= 0x904;
  else if (debug != 0)
    c.debugFlags |= 0x804;
  c.logMask = cfgReadKeyU32(kKeyLogMask);
  return c;
}

}  // namespace gopt
