// In this process start-up failed at load (see CMakeLists.txt): there is no global state, and
// every exported call still answers cleanly.
#include <gtest/gtest.h>

#include <ozel_engine_control.h>

#include "api_frame.h"
#include "log_capture.h"
#include "rt_global.h"
#include "rt_lib.h"
#include "zrv_vpu_engine.h"

namespace {
// Checks which calls still answer when pRtGbl is null. Two small functions wrapped in RT_API_CALL
// count their runs in g_ran, which shows whether the frame let a call through to its body. The
// tests rely on running in the order written, since the last one removes the engines that the
// first expects.
int g_ran = 0;
void* rtTestCreate(void* ctx, cl_int* errcode_ret) {
  ++g_ran;
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return ctx;
}
cl_int rtTestRelease(void*) {
  ++g_ran;
  return CL_SUCCESS;
}
}  // namespace

void* clTestCreate(void* ctx, cl_int* errcode_ret) { RT_API_CALL(rtTestCreate, "%p, %p", ctx, errcode_ret); }
cl_int clTestRelease(void* obj) { RT_API_CALL(rtTestRelease, "%p", obj); }

TEST(StartupFailed, NoGlobalStateAndTheEnginesMadeSoFarRemain) {
  EXPECT_EQ(rtStartupCount(), 0u);
  EXPECT_EQ(pRtGbl, nullptr);
  EXPECT_NE(g_ozelEngine, nullptr);
  // The EDMA engine is still the master although the OZEL engine exists.
  EXPECT_EQ(masterEngine, g_ozel_edmaEngine);
  EXPECT_EQ(g_patternPlayer, nullptr);
}

// The frame reports the failure as the return value or through errcode_ret, and a null errcode_ret
// is accepted.
TEST(StartupFailed, FramedCallsTakeTheLockFailurePath) {
  LogCapture log(RT_LOG_MASK_ERROR);
  int x;
  EXPECT_EQ(clTestRelease(&x), CL_MUTEX_LOCK_FAIL);
  cl_int err = 0;
  EXPECT_EQ(clTestCreate(&x, &err), nullptr);
  EXPECT_EQ(err, CL_MUTEX_LOCK_FAIL);
  EXPECT_EQ(clTestCreate(&x, nullptr), nullptr);
  EXPECT_EQ(g_ran, 0);
  EXPECT_EQ(log.count("[RT_ERROR][clTestRelease] API: CL_MUTEX_LOCK_FAIL\n"), 1u);
}

TEST(StartupFailed, UnframedCallsStillWork) {
  EXPECT_EQ(clReleaseDevice(nullptr), CL_SUCCESS);
  EXPECT_EQ(clRetainDevice(nullptr), CL_SUCCESS);
  EXPECT_EQ(clUnloadPlatformCompiler(nullptr), CL_SUCCESS);
  clVersionZRV();
  EXPECT_EQ(clTest(), CL_SUCCESS);
}

TEST(StartupFailed, TearDownReleasesTheEngines) {
  // Returns 1 even though the start-up count is 0.
  EXPECT_EQ(clrtTerminate(), 1u);
  EXPECT_EQ(g_ozelEngine, nullptr);
  EXPECT_EQ(g_patternManager, nullptr);
  EXPECT_EQ(ozEngineLiveObjects(), 0);
  EXPECT_EQ(ozEngineLiveSessions(), 0);
}
