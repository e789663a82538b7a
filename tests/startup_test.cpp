// Start-up and tear-down: the engines, the global state, the start-up count, and the self-test.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <CL/cl.h>

#include <ozel_config_control.h>
#include <ozel_pattern_control.h>

#include "engine_calls.h"
#include "api_frame.h"
#include "log_capture.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_device_hooks.h"
#include "rt_global.h"
#include "rt_lib.h"
#include "rt_worker.h"
#include "zrv_vpu_engine.h"

namespace {
std::string hex(const void* p) { return android_string_format("%p", p); }

void expectRunning() {
  EXPECT_EQ(rtStartupCount(), 1u);
  ASSERT_NE(pRtGbl, nullptr);
  ASSERT_NE(g_patternManager, nullptr);
  ASSERT_NE(g_ozel_edmaEngine, nullptr);
  ASSERT_NE(g_ozelEngine, nullptr);
  ASSERT_NE(g_patternPlayer, nullptr);
  EXPECT_EQ(masterEngine, g_ozelEngine);
  // Both engines run in one session.
  EXPECT_NE(g_ozelEngine->getSession(), nullptr);
  EXPECT_EQ(g_ozelEngine->getSession(), g_ozel_edmaEngine->getSession());
  EXPECT_EQ(ozEngineLiveSessions(), 1);
  EXPECT_EQ(g_ozel_edmaEngine->name(), Ozel_EdmaEngine::NAME);
  EXPECT_EQ(g_ozelEngine->name(), OzelEngine::NAME);
}

void expectTornDown() {
  EXPECT_EQ(rtStartupCount(), 0u);
  EXPECT_EQ(pRtGbl, nullptr);
  EXPECT_EQ(pCLGbl, nullptr);
  EXPECT_EQ(g_patternManager, nullptr);
  EXPECT_EQ(g_ozel_edmaEngine, nullptr);
  EXPECT_EQ(g_ozelEngine, nullptr);
  EXPECT_EQ(masterEngine, nullptr);
  EXPECT_EQ(g_patternPlayer, nullptr);
  EXPECT_EQ(ozEngineLiveObjects(), 0);
  EXPECT_EQ(ozEngineLiveSessions(), 0);
  EXPECT_EQ(ozPatternLiveManagers(), 0);
  EXPECT_EQ(ozPatternLivePlayers(), 0);
}

const std::vector<std::string> kStartupCalls = {
    "PatternManager::create()",
    "IPatternEngine(Ozel_EdmaEngine)::create(Ozel_EdmaEngine)",
    "IPatternEngine(Ozel_EdmaEngine)::setupSession((nil))",
    "IPatternEngine(Ozel_EdmaEngine)::getSession()",
    "IPatternEngine(OzelEngine)::create(OzelEngine)",
};
}  // namespace

TEST(Startup, LoadTimeStartupMadeTheEnginesInOrder) {
  expectRunning();
  std::vector<std::string> calls = ozEngineCallTexts();
  ASSERT_GE(calls.size(), 8u);
  calls.resize(8);
  std::vector<std::string> expected = kStartupCalls;
  expected.push_back("IPatternEngine(OzelEngine)::setupSession(" + hex(g_ozel_edmaEngine->getSession()) + ")");
  expected.push_back("IPatternEngine(OzelEngine)::getSession()");
  expected.push_back("ozelPlayer::create()");
  EXPECT_EQ(calls, expected);
  // The global record: counters at 0, three distinct recursive mutexes.
  EXPECT_EQ(pRtGbl->batch_group_id, 0);
  EXPECT_EQ(pRtGbl->batch_id, 0);
  EXPECT_EQ(pRtGbl->kernel_id, 0u);
  EXPECT_EQ(pRtGbl->cmd_id, 0u);
  EXPECT_TRUE(pRtGbl->mem_set.empty());
  ASSERT_NE(pCLGbl, nullptr);
  EXPECT_EQ(pCLGbl->argtbl_set_count, 1u);
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
}

TEST(Startup, TearDownThenStartAgainInTheSameProcess) {
  LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_INFO);
  EXPECT_EQ(clrtTerminate(), 1u);
  expectTornDown();
  // Engines are released in order: player, session, OZEL, EDMA, pattern manager.
  std::vector<std::string> calls = ozEngineCallTexts();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
            (std::vector<std::string>{"ozelPlayer::delete()", "IPatternEngine(OzelEngine)::releaseSession()",
                                      "IPatternEngine(OzelEngine)::deleteInstance()",
                                      "IPatternEngine(Ozel_EdmaEngine)::deleteInstance()",
                                      "PatternManager::deleteInstance()"}));
  log.clear();
  EXPECT_EQ(clrtInitialize(), 1u);
  expectRunning();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_INFO] eDMA Engine created.\n", "[RT_INFO] OZEL Engine created.\n",
                                                   "[RT_INFO] zrvEngineInit done\n", "[RT_INFO] RT Handle Init\n",
                                                   "[RT_INFO] CL runtime is initialized.\n",
                                                   "[RT_INFO] clrtInitialize end\n"}));
}

// What an application leaves when it ends without releasing anything: a context with an in-order
// and an out-of-order queue, writes queued behind a user event that is never set, writes and
// markers that the workers may be running, a buffer mapped.
void leaveWorkInFlight() {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
  cl_int err = 1;
  cl_context c = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue queues[2] = {clCreateCommandQueue(c, device, 0, &err),
                                clCreateCommandQueue(c, device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err)};
  cl_event gate = clCreateUserEvent(c, &err);
  static char host[4096];
  // Each write has bytes of its own, as an application that does not order them must.
  cl_mem bufs[2];
  for (int b = 0; b < 2; ++b) {
    bufs[b] = clCreateBuffer(c, CL_MEM_READ_WRITE, 4096, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clEnqueueWriteBuffer(queues[b], bufs[b], CL_FALSE, 0, 64, host, 1, &gate, nullptr), CL_SUCCESS);
    for (int i = 1; i <= 50; ++i) {
      ASSERT_EQ(clEnqueueWriteBuffer(queues[b], bufs[b], CL_FALSE, 64 * i, 64, host, 0, nullptr, nullptr), CL_SUCCESS);
      ASSERT_EQ(clEnqueueMarkerWithWaitList(queues[b], 0, nullptr, nullptr), CL_SUCCESS);
    }
  }
  ASSERT_NE(clEnqueueMapBuffer(queues[1], bufs[1], CL_FALSE, CL_MAP_READ, 4000, 64, 0, nullptr, nullptr, &err), nullptr);
}

// Tear-down with a context alive stops and joins the workers and gives back the ring buffers
// before the state they use goes; the commands still queued never run.
TEST(Startup, TearDownWithWorkInFlightStopsTheWorkersFirst) {
  leaveWorkInFlight();
  ASSERT_TRUE(g_rtWorkerPools.running);
  EXPECT_EQ(clrtTerminate(), 1u);
  EXPECT_FALSE(g_rtWorkerPools.running);
  expectTornDown();
}

// The same at process exit, several times over: the process ends with code 0 (in the sanitizer
// builds also without a race, a use of freed memory or a leak of the runtime's own).
TEST(StartupDeathTest, ExitWithWorkInFlightEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 3; ++run)
    EXPECT_EXIT(
        {
          leaveWorkInFlight();
          exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
}

TEST(Startup, RepeatedStartupIsCountedAndTheLastTearDownReleases) {
  PatternManager* pm = g_patternManager;
  EXPECT_EQ(clrtInitialize(), 1u);
  EXPECT_EQ(rtStartupCount(), 2u);
  EXPECT_EQ(g_patternManager, pm);  // no second set of engines
  EXPECT_EQ(ozPatternLiveManagers(), 1);
  EXPECT_EQ(ozCfgOpenHandles(), 2);
  EXPECT_EQ(clrtTerminate(), 1u);
  // Still running: one start-up remains.
  EXPECT_EQ(rtStartupCount(), 1u);
  EXPECT_NE(pRtGbl, nullptr);
  EXPECT_EQ(g_patternManager, pm);
  EXPECT_EQ(ozEngineLiveSessions(), 1);
  EXPECT_EQ(clrtTerminate(), 1u);
  expectTornDown();
  EXPECT_EQ(ozCfgOpenHandles(), 0);
}

TEST(Startup, EngineSessionRefusedLeavesTheRuntimeDownAndCallsFailCleanly) {
  clrtTerminate();
  LogCapture log(RT_LOG_MASK_ERROR);
  ozEngineFailNext("IPatternEngine(OzelEngine)::getSession", 7, "no IKU");
  EXPECT_EQ(clrtInitialize(), 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][zrvEngineInit] get ozelEngine section failed.\n"});
  EXPECT_EQ(rtStartupCount(), 0u);
  EXPECT_EQ(pRtGbl, nullptr);
  EXPECT_EQ(masterEngine, g_ozel_edmaEngine);  // what was made stays until tear-down
  log.clear();
  EXPECT_EQ(clReleaseDevice(nullptr), CL_SUCCESS);
  EXPECT_EQ(clTest(), CL_SUCCESS);
  // Tear-down after a failed start-up still releases the engines.
  EXPECT_EQ(clrtTerminate(), 1u);
  expectTornDown();
}

TEST(Startup, EdmaSessionRefused) {
  clrtTerminate();
  LogCapture log(RT_LOG_MASK_ERROR);
  ozEngineFailNext("IPatternEngine(Ozel_EdmaEngine)::setupSession", 3, "busy");
  EXPECT_EQ(clrtInitialize(), 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][zrvEngineInit] get ozel_edmaEngine section failed.\n"});
  EXPECT_EQ(g_ozelEngine, nullptr);
  EXPECT_EQ(masterEngine, nullptr);
  clrtTerminate();
  expectTornDown();
}

TEST(StartupDeathTest, EngineObjectThatAlreadyExistsIsFatal) {
  EXPECT_DEATH(zrvEngineInit(), "Check failed: NULL == g_patternManager ");
}

TEST(Startup, RuntimeDeInitTwice) {
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(rtRuntimeDeInit(), 0);
  EXPECT_EQ(log.count("[RT_ERROR][rtRuntimeDeInit] pRtGbl is NULL!\n"), 0u);
  EXPECT_EQ(rtRuntimeDeInit(), 0);
  EXPECT_EQ(log.count("[RT_ERROR][rtRuntimeDeInit] pRtGbl is NULL!\n"), 1u);
  EXPECT_EQ(log.count("[RT_ERROR][ozRtDeInit] pCLGbl is NULL!\n"), 1u);
  // The exit-time tear-down still runs cleanly afterwards.
}

// ---- Device hooks ---------------------------------------------------------------------------

TEST(DeviceHooks, KernelUploadTakesTheRecordMutex) {
  // A kernel build record as bytes, with its mutex pointer at byte 542.
  alignas(8) unsigned char record[562] = {};
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t* mp = &m;
  memcpy(record + 542, &mp, sizeof mp);
  auto* info = reinterpret_cast<_kernel_build_info*>(record);
  EXPECT_EQ(rtSetupDeviceKernelInst(1, info, "code", 4), CL_SUCCESS);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);  // released again
  pthread_mutex_unlock(&m);
  // Without a mutex the upload still happens; the missing lock is logged.
  LogCapture log(RT_LOG_MASK_ERROR);
  memset(record + 542, 0, 8);
  EXPECT_EQ(rtSetupDeviceKernelInst(1, info, "code", 4), CL_SUCCESS);
  EXPECT_TRUE(log.contains("MUTEX_LOCK fail")) << log.dump();
  EXPECT_NE(info->devCodeInst(), nullptr);
  rtFreeKnlDeviceResource(1, info);
  // Without a record there is nothing to upload into.
  EXPECT_EQ(rtSetupDeviceKernelInst(1, nullptr, nullptr, 0), CL_INVALID_VALUE);
}

TEST(DeviceHooks, OptimizerObjectPerContext) {
  void* a = rtQIROCreateGOPT();
  void* b = rtQIROCreateGOPT();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  rtQIROReleaseGOPT(&a);
  rtQIROReleaseGOPT(&b);
  void* none = nullptr;
  rtQIROReleaseGOPT(&none);
  rtQIROReleaseGOPT(nullptr);
}

TEST(DeviceHooks, JobsAndFlushWithNothingInFlight) {
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0x8);
  rtFlushDeviceCache();
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  rtFlushDeviceCache();
  EXPECT_EQ(rtAddJobToDevice(nullptr), CL_INVALID_EVENT);
  rtFinishAllDeviceJob();
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
}

// ---- clTest ---------------------------------------------------------------------------------

namespace {
bool g_memCallUnlocked = false;
void checkHwResHeld(const OzEngineCall& call) {
  if (call.op != "allocMem" && call.op != "freeMem" && call.op != "memAlloc") return;
  // The recursive hardware-resource mutex must be held by this thread during engine memory work.
  if (pthread_mutex_trylock(pRtGbl->hw_res_mutex) != 0) {
    g_memCallUnlocked = true;
    return;
  }
  int count = pRtGbl->hw_res_mutex->__data.__count;
  pthread_mutex_unlock(pRtGbl->hw_res_mutex);
  if (count < 2) g_memCallUnlocked = true;
}
}  // namespace

TEST(SelfTest, CallOrderLogLinesAndNothingLeft) {
  int objects = ozEngineLiveObjects();
  size_t mems = ozEngineLiveMems();
  int handles = ozCfgOpenHandles();
  int managers = ozPatternLiveManagers();
  ozEngineClearCalls();
  ozEngineSetCallHook(checkHwResHeld);
  LogCapture log(RT_LOG_MASK_INFO | RT_LOG_MASK_API);
  EXPECT_EQ(clTest(), CL_SUCCESS);
  ozEngineSetCallHook(nullptr);
  EXPECT_FALSE(g_memCallUnlocked);

  std::vector<OzEngineCall> calls = ozEngineCalls();
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0].text(), "Ozel_EdmaEngine::create(Ozel_EdmaEngine)");
  EXPECT_EQ(calls[1].text(), "Ozel_EdmaEngine::allocMem(4, 16, 0)");
  EXPECT_EQ(calls[2].object + "::" + calls[2].op, "Ozel_EdmaEngine::freeMem");
  EXPECT_EQ(calls[3].text(), "PatternManager::create()");
  EXPECT_EQ(calls[4].text(), "IPatternEngine(OzelEngine)::create(OzelEngine)");
  EXPECT_EQ(calls[5].text(), "IPatternEngine(OzelEngine)::memAlloc(4, 16)");
  EXPECT_EQ(calls[6].text(), "IPatternEngine(OzelEngine)::allocMem(4, 16, 0)");
  EXPECT_EQ(calls[7].object + "::" + calls[7].op, "IPatternEngine(OzelEngine)::freeMem");
  EXPECT_EQ(calls[8].text(), "IPatternEngine(OzelEngine)::deleteInstance()");
  EXPECT_EQ(calls[9].text(), "PatternManager::deleteInstance()");
  EXPECT_EQ(calls[10].text(), "Ozel_EdmaEngine::deleteInstance()");

  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_INFO] CLTest Begin\n", "[RT_INFO] eDMA standalone test done.\n",
                                                   "[RT_INFO] g_patternManager created.\n",
                                                   "[RT_INFO] g_ozelEngine created.\n",
                                                   "[RT_INFO] g_ozelEngine memAlloc done.\n"}));
  EXPECT_EQ(ozEngineLiveObjects(), objects);
  EXPECT_EQ(ozEngineLiveMems(), mems);
  EXPECT_EQ(ozCfgOpenHandles(), handles);
  EXPECT_EQ(ozPatternLiveManagers(), managers);
  // The runtime's own engines are untouched.
  expectRunning();
}

TEST(SelfTest, EngineMemoryRefusedIsNotHandedBack) {
  ozEngineFailNext("Ozel_EdmaEngine::allocMem", 2, "full");
  ozEngineFailNext("IPatternEngine(OzelEngine)::allocMem", 2, "full");
  ozEngineClearCalls();
  EXPECT_EQ(clTest(), CL_SUCCESS);
  for (const OzEngineCall& c : ozEngineCalls()) EXPECT_NE(c.op, "freeMem") << c.text();
}
