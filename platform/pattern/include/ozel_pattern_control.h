// Test control surface of the pattern-library stand-in. Its calls go into the engine stand-in's
// ordered record (ozEngineCalls), and ozEngineFailNext makes them fail.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ozel_engine_control.h"
#include "ozel_pattern.h"

// The text GetVersion answers.
OZPATTERN_EXPORT void ozPatternSetVersion(const char* version);
// Pattern managers and players that exist now.
OZPATTERN_EXPORT int ozPatternLiveManagers();
OZPATTERN_EXPORT int ozPatternLivePlayers();
// Replayable binaries of CreatePatternBinary not yet closed.
OZPATTERN_EXPORT int ozPatternLiveBinaries();
// Device addresses reported through ptSetGoldenBuffer / ptSetDirtyBuffer, in order.
OZPATTERN_EXPORT std::vector<uint32_t> ozPatternGoldenBuffers();
OZPATTERN_EXPORT std::vector<uint32_t> ozPatternDirtyBuffers();
