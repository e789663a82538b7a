// Engine start-up: the pattern manager, the EDMA and OZEL engines sharing one IKU-system session,
// and the pattern player.
#include "zrv_vpu_engine.h"

#include <stddef.h>

#include <CL/cl_ext_zrv.h>

#include "oz_runtime.h"
#include "rt_debug.h"

// These globals are filled by zrvEngineInit and cleared by zrvEngineDeinit, with no locking here.
PatternManager* g_patternManager = nullptr;
IPatternEngine* g_ozel_edmaEngine = nullptr;
IPatternEngine* g_ozelEngine = nullptr;
// An alias of one of the two engines above, not an object of its own, so shutdown clears it
// without deleting it.
IPatternEngine* masterEngine = nullptr;
ozelPlayer* g_patternPlayer = nullptr;

void ozEngineFailReport(const char* func) {
  if (masterEngine) (void)ozEngineFailCode(func, masterEngine);
}

// A NULL engine is allowed: it logs code 0 with the text "(null)" and is reported as
// CL_ENGINE_FAIL_ZRV.
cl_int ozEngineFailCode(const char* func, DeviceEngine* engine) {
  const int32_t code = engine ? engine->getLastError() : 0;
  RT_ERROR_AS(func, "[DRV] Err %d: %s\n", code, engine ? engine->getErrorText(code) : "(null)");
  // The first test keeps a NULL engine from matching g_ozel_edmaEngine while that is still NULL.
  return engine && engine == g_ozel_edmaEngine ? CL_EDMA_ENGINE_FAIL_ZRV : CL_ENGINE_FAIL_ZRV;
}

// The pattern manager comes first because both engines are constructed with it. A failed start
// leaves the objects made so far in the globals, where zrvEngineDeinit can release them.
uint32_t zrvEngineInit() {
  RT_CHECK_AT(NULL == g_patternManager, __FILE__, __LINE__, RT_FATAL_TAG);
  g_patternManager = new PatternManager();

  RT_CHECK_AT(NULL == g_ozel_edmaEngine, __FILE__, __LINE__, RT_FATAL_TAG);
  g_ozel_edmaEngine = new IPatternEngine(Ozel_EdmaEngine::NAME, g_patternManager);
  ikusys_session* session = g_ozel_edmaEngine->setupSession(NULL);
  if (g_ozel_edmaEngine->getSession() == NULL) {
    RT_ERROR("get ozel_edmaEngine section failed.\n");
    return OZ_ERROR;
  }
  RT_INFO("eDMA Engine created.\n");
  // Set before the OZEL engine is tried, so if that one gets no session, shutdown can still
  // release the session through the EDMA engine.
  masterEngine = g_ozel_edmaEngine;

  RT_CHECK_AT(NULL == g_ozelEngine, __FILE__, __LINE__, RT_FATAL_TAG);
  g_ozelEngine = new IPatternEngine(OzelEngine::NAME, g_patternManager);
  // Both engines run in the one IKU-system session.
  g_ozelEngine->setupSession(session);
  if (g_ozelEngine->getSession() == NULL) {
    RT_ERROR("get ozelEngine section failed.\n");
    return OZ_ERROR;
  }
  RT_INFO("OZEL Engine created.\n");
  masterEngine = g_ozelEngine;

  RT_CHECK_AT(NULL == g_patternPlayer, __FILE__, __LINE__, RT_FATAL_TAG);
  g_patternPlayer = new ozelPlayer();
  RT_INFO("zrvEngineInit done\n");
  return 0;
}

void zrvEngineDeinit() {
  // Every pointer is cleared, so a later start-up in this process begins afresh.
  if (g_patternPlayer) {
    delete g_patternPlayer;
    g_patternPlayer = nullptr;
  }
  // The engines share one session, so it is released once, through the master, while both still
  // exist.
  if (masterEngine) {
    masterEngine->releaseSession();
    masterEngine = nullptr;
  }
  if (g_ozelEngine) {
    DeviceEngine::deleteInstance(g_ozelEngine);
    g_ozelEngine = nullptr;
  }
  if (g_ozel_edmaEngine) {
    DeviceEngine::deleteInstance(g_ozel_edmaEngine);
    g_ozel_edmaEngine = nullptr;
  }
  // Goes after the engines that were constructed with it.
  if (g_patternManager) {
    PatternManager::deleteInstance(g_patternManager);
    g_patternManager = nullptr;
  }
}
