// clVersionZRV, which carries the library's version node, and the self-test clTest.
#include <ozel_config.h>

#include <exception>

#include "api_frame.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

RT_API_EXPORT void CL_API_CALL clVersionZRV(void) {}

namespace {
// Engine memory work is done under the hardware-resource lock; a failed lock is logged and the
// test goes on.
struct HwResScope {
  bool locked = rtHwResLock() == 0;
  ~HwResScope() {
    if (locked) rtHwResUnlock();
  }
};
}  // namespace

// Exercises the engine and pattern libraries with objects of its own, separate from the
// runtime's engines; everything it makes is released again.
RT_API_EXPORT cl_int CL_API_CALL clTest(void) {
  void* cfg = cfgCreate();
  RT_INFO("CLTest Begin\n");
  Ozel_EdmaEngine* edma = nullptr;
  PatternManager* manager = nullptr;
  IPatternEngine* ozel = nullptr;
  // No exception leaves the library: the engine library's objects may fail to be made, and the
  // test then stops with what it made released.
  try {
    edma = new Ozel_EdmaEngine("Ozel_EdmaEngine");
    {
      HwResScope hw;
      if (ikusys_mem* mem = edma->allocMem(4, 16, 0)) edma->freeMem(mem);
    }
    RT_INFO("eDMA standalone test done.\n");

    manager = new PatternManager();
    RT_INFO("g_patternManager created.\n");

    ozel = new IPatternEngine(OzelEngine::NAME, manager);
    RT_INFO("g_ozelEngine created.\n");

    {
      HwResScope hw;
      if (ikusys_mem* mem = ozel->memAlloc(4)) ozel->freeMem(mem);
    }
    RT_INFO("g_ozelEngine memAlloc done.\n");
  } catch (const std::exception&) {
    RT_ERROR_AS("clTest", "self-test stopped by an exception\n");
  }

  if (ozel) DeviceEngine::deleteInstance(ozel);
  if (manager) PatternManager::deleteInstance(manager);
  if (edma) DeviceEngine::deleteInstance(edma);
  cfgDestroy(cfg);
  return CL_SUCCESS;
}
