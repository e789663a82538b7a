// The engine objects of the engine and pattern libraries, made at start-up.
#pragma once

#include <stdint.h>

#include <ozel_engine.h>
#include <ozel_pattern.h>

extern PatternManager* g_patternManager;
extern IPatternEngine* g_ozel_edmaEngine;
extern IPatternEngine* g_ozelEngine;
// Device memory and command runs go through it: the OZEL engine once it exists.
extern IPatternEngine* masterEngine;
extern ozelPlayer* g_patternPlayer;

// After a caller's own failure line: "[DRV] Err %d: %s" with the master engine's last error code
// and its text, under the caller's name. Nothing without a master engine.
void ozEngineFailReport(const char* func);
// The same for the engine object that failed, and the code its failure is reported as: -530 for
// the EDMA engine, -531 for any other.
int32_t ozEngineFailCode(const char* func, DeviceEngine* engine);

// 0, or OZ_ERROR when an engine has no session.
uint32_t zrvEngineInit();
void zrvEngineDeinit();
