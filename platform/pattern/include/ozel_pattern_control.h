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
// What the next GetPatternInfo reports as the argument types (in argument order, as many as
// given), and the length the next getPatternInformation reports: answers this library never
// gives for its own binaries, for a caller's checks.
OZPATTERN_EXPORT void ozPatternReportArgTypesOnce(const std::vector<uint32_t>& types);
OZPATTERN_EXPORT void ozPatternReportInformationLengthOnce(size_t length);
// The manager is between StartRecord and EndRecord.
OZPATTERN_EXPORT bool ozPatternRecording(const PatternManager* manager);
