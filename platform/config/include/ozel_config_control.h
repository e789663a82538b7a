// Test control surface of the configuration stand-in.
#pragma once

#include <stdint.h>

#define OZCFG_EXPORT __attribute__((visibility("default")))

OZCFG_EXPORT void ozCfgSetU32(uint32_t key, uint32_t value);
OZCFG_EXPORT void ozCfgSetStr(uint32_t key, const char* value);
// Back to the value from OZEL_CONFIG, or the built-in default.
OZCFG_EXPORT void ozCfgClear(uint32_t key);
// Every key back to OZEL_CONFIG and the defaults.
OZCFG_EXPORT void ozCfgReset();
// Handles opened by cfgCreate and not yet closed by cfgDestroy.
OZCFG_EXPORT int ozCfgOpenHandles();
