// Engine start-up and the back end's global record: the stamp buffer, ring sizes and dump
// switches from the configuration, tear-down, and what a partial start-up leaves usable.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "engine_calls.h"
#include "file_seam.h"
#include "log_capture.h"
#include "oz_compiler.h"
#include "oz_hw_event.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_device_hooks.h"
#include "rt_global.h"
#include "rt_lib.h"
#include "zrv_vpu_engine.h"

namespace {

// Reads the buffer through its host address, over the size the runtime reports. A buffer of size 0
// counts as zeroed.
bool allZero(const OzDevMem* m) {
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ozDevMemGetVa(m)));
  for (uint32_t i = 0; i < ozDevMemGetSize(m); ++i)
    if (p[i] != 0) return false;
  return true;
}

// Starts the back end afresh under the configuration the test has set.
OZ_ERR_CODE restartBackEnd() {
  // The result is ignored because OZ_ERROR here only means that there was no record to tear down,
  // and start-up can go ahead.
  ozRtDeInit();
  return ozRtInit();
}

// The reset keeps keys set by one test out of the next. It does not restart the back end, so a
// changed key takes effect only when a test runs ozRtInit again.
class BackEnd : public ::testing::Test {
 protected:
  void TearDown() override { ozCfgReset(); }
};

}  // namespace

// ---- Engine start-up ------------------------------------------------------------------------

TEST(EngineStartup, TheStampBufferIsAllocatedFromTheOzelEngineAfterTheEngines) {
  ASSERT_NE(g_ozelEngine, nullptr);
  EXPECT_EQ(masterEngine, g_ozelEngine);
  std::vector<std::string> calls = ozEngineCallTexts();
  // Stops the test before entries 7 and 8 are read from a shorter list.
  ASSERT_GE(calls.size(), 9u);
  EXPECT_EQ(calls[7], "ozelPlayer::create()");
  EXPECT_EQ(calls[8], "IPatternEngine(OzelEngine)::allocMem(4096, 128, 0)");
}

TEST(EngineStartup, RefusedSessionLeavesNoBackEnd) {
  // Start-up has to run again from the beginning for the injected session failure to be met.
  clrtTerminate();
  ozEngineClearCalls();
  LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_INFO);
  ozEngineFailNext("IPatternEngine(OzelEngine)::getSession", 9, "refused");
  // The return value is 0 although the engine start failed. The failure shows only in the log and
  // in the missing record.
  EXPECT_EQ(clrtInitialize(), 0u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_INFO] eDMA Engine created.\n",
                                                   "[RT_ERROR][zrvEngineInit] get ozelEngine section failed.\n"}));
  EXPECT_EQ(pCLGbl, nullptr);
  // The eDMA engine was made before the session was refused, so masterEngine is left pointing at
  // it and not at the Ozel engine.
  EXPECT_EQ(masterEngine, g_ozel_edmaEngine);
  // The stamp buffer belongs to the back end, so no allocation may be asked for when start-up
  // stops this early.
  for (const OzEngineCall& c : ozEngineCalls()) EXPECT_NE(c.op, "allocMem") << c.text();
  // Device work without a back end refuses instead of touching a missing record.
  EXPECT_EQ(rtAddJobToDevice(nullptr), CL_OUT_OF_HOST_MEMORY);
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  // A counter in a fresh record starts at 1, so 0 tells a missing record from a new one.
  EXPECT_EQ(ozGetStamp(), 0u);
  clrtTerminate();
}

// ---- The back end's record ------------------------------------------------------------------

TEST_F(BackEnd, RecordAfterStartup) {
  ASSERT_NE(pCLGbl, nullptr);
  const _cl_global& g = *pCLGbl;
  EXPECT_EQ(g.argtbl_set_count, 1u);
  ASSERT_NE(g.hw_event_list, nullptr);
  EXPECT_EQ(g.hw_event_list->head, nullptr);
  EXPECT_EQ(g.hw_event_list->tail, nullptr);
  EXPECT_EQ(g.hw_event_count, 0u);
  ASSERT_NE(g.stamp_mem, nullptr);
  EXPECT_EQ(ozDevMemGetSize(g.stamp_mem), 4096u);
  EXPECT_TRUE(allZero(g.stamp_mem));
  // Start-up settles only the sizes, 1 MiB for each ring with no key set. No ring buffer exists
  // yet.
  for (uint32_t i = 0; i < OZ_RING_COUNT; ++i) {
    EXPECT_EQ(g.ring_buf[i], nullptr);
    EXPECT_EQ(g.ring_buf_size[i], 1024u * 1024u);
  }
  EXPECT_TRUE(g.knl_inst_list.empty());
  EXPECT_TRUE(g.batch_group_map.empty());
  EXPECT_EQ(g.batch_group_map.max_load_factor(), 1.0f);
  EXPECT_EQ(g.stamp, 1u);
  EXPECT_EQ(ozGetStamp(), 1u);
  EXPECT_EQ(g.run_count, 0u);
  EXPECT_EQ(g.subcmd_id, 0u);
  EXPECT_EQ(g.dump_enable, 0);
  EXPECT_EQ(g.prog_info_file, nullptr);
  EXPECT_EQ(g.kernel_arg_dump_enable, 0);
  EXPECT_NE(g.dbg_list, nullptr);  // made by the debug-information library beside the runtime
  EXPECT_EQ(ozRtReady("test"), CL_SUCCESS);
  // The null event is reported only when the record is complete. The same call in the half-built
  // cases below returns a resource or memory code, so the back end is checked before the event.
  EXPECT_EQ(rtAddJobToDevice(nullptr), CL_INVALID_EVENT);
}

// The switch is on when at least one of the two keys is exactly 1. Other non-zero values do not
// count: 2 and 2 leave it off, while 2 and 1 turn it on.
TEST_F(BackEnd, DumpSwitchFromKeys01And02) {
  ScratchDir dir;  // the switch makes "./runtime_log/"
  struct Case {
    uint32_t profile, debug;
    uint8_t on;
  } cases[] = {{1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 0}, {2, 2, 0}, {2, 1, 1}, {1, 2, 1}};
  for (const Case& c : cases) {
    ozCfgSetU32(CFG_KEY_PROFILE_DUMP, c.profile);
    ozCfgSetU32(CFG_KEY_DEBUG_DUMP, c.debug);
    // The keys are read during start-up, so each pair needs a restart before its effect can be
    // seen.
    EXPECT_EQ(restartBackEnd(), OZ_OK);
    EXPECT_EQ(pCLGbl->dump_enable, c.on) << c.profile << "," << c.debug;
    EXPECT_EQ(pCLGbl->kernel_arg_dump_enable, c.on) << c.profile << "," << c.debug;
  }
  // Tear-down with the switch on closes the program-information file.
  EXPECT_EQ(ozRtDeInit(), OZ_OK);
}

TEST_F(BackEnd, StampBufferIsRoundedUpAndZeroed) {
  // Fill new device memory, so the zeroing is start-up's own.
  ozCfgSetU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY, 1);
  // The size is rounded up to a multiple of 16: 100 becomes 112 and 112 stays. A key of 0 still
  // gives 16 bytes, so the buffer is not empty.
  struct Case {
    uint32_t key, bytes;
  } cases[] = {{100, 112}, {112, 112}, {1, 16}, {0, 16}};
  for (const Case& c : cases) {
    ozCfgSetU32(CFG_KEY_STAMP_BUFFER_SIZE, c.key);
    // Torn down before the call record is cleared, so the free of the old stamp buffer does not
    // show up in the list compared below. restartBackEnd would mix the two.
    ozRtDeInit();
    ozEngineClearCalls();
    EXPECT_EQ(ozRtInit(), OZ_OK);
    EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{"IPatternEngine(OzelEngine)::allocMem(" +
                                                    std::to_string(c.bytes) + ", 128, 0)"});
    ASSERT_NE(pCLGbl->stamp_mem, nullptr);
    EXPECT_EQ(ozDevMemGetSize(pCLGbl->stamp_mem), c.bytes) << c.key;
    EXPECT_TRUE(allZero(pCLGbl->stamp_mem)) << c.key;
  }
}

TEST_F(BackEnd, RingSizesFromKeysInKBWithoutWrapping) {
  LogCapture log(RT_LOG_MASK_WARNING);
  ozCfgSetU32(CFG_KEY_CPOOL_RING_SIZE_KB, 64);
  ozCfgSetU32(CFG_KEY_ARGTBL_RING_SIZE_KB, 0);
  // 0x3FFFFF KB times 1024 is 0xFFFFFC00 bytes, which still fits in 32 bits. One KB more is 2 to
  // the power of 32.
  ozCfgSetU32(CFG_KEY_LOCAL_RING_SIZE_KB, 0x3FFFFF);    // the largest that fits
  ozCfgSetU32(CFG_KEY_PRIVATE_RING_SIZE_KB, 0x400000);  // 4 GiB would wrap to 0
  EXPECT_EQ(restartBackEnd(), OZ_OK);
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_CONST_POOL], 65536u);
  // A key of 0 is taken as given and is not replaced by the 1 MiB default.
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_ARGUMENT_TBL], 0u);
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_LOCAL_MEMORY], 0xFFFFFC00u);
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_PRIVATE_MEMORY], 0xFFFFFC00u);
  // One line is expected because only the private ring is over the limit. The local ring sits
  // exactly on it and is accepted silently.
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "[RT_WARNING] ring buffer size of key 0x1d is too large, using 4294966272 bytes\n"});
  ozCfgSetU32(CFG_KEY_PRIVATE_RING_SIZE_KB, 0xFFFFFFFF);
  EXPECT_EQ(restartBackEnd(), OZ_OK);
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_PRIVATE_MEMORY], 0xFFFFFC00u);
}

TEST_F(BackEnd, DeInitTwice) {
  size_t mems = ozEngineLiveMems();
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozRtDeInit(), OZ_OK);
  EXPECT_EQ(pCLGbl, nullptr);
  EXPECT_EQ(ozEngineLiveMems(), mems - 1);  // the stamp buffer went back
  EXPECT_TRUE(log.texts().empty());
  // The second call finds no record, so it logs and returns an error without freeing anything.
  EXPECT_EQ(ozRtDeInit(), OZ_ERROR);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozRtDeInit] pCLGbl is NULL!\n"});
  // Without a record device work refuses.
  EXPECT_EQ(ozRtReady("test"), CL_OUT_OF_HOST_MEMORY);
}

TEST_F(BackEnd, SecondInitReplacesTheRecordWithoutLeaking) {
  size_t mems = ozEngineLiveMems();
  // A ring buffer belongs to the live contexts and moves to the new record.
  auto* ring = reinterpret_cast<OzRingBuf*>(uintptr_t{0x1000});
  // The made-up address is only carried from the old record to the new one. Start-up must not read
  // through it.
  pCLGbl->ring_buf[OZ_RING_ARGUMENT_TBL] = ring;
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozRtInit(), OZ_OK);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozRtInit] pCLGbl is not NULL!\n"});
  ASSERT_NE(pCLGbl, nullptr);
  EXPECT_EQ(pCLGbl->ring_buf[OZ_RING_ARGUMENT_TBL], ring);
  // The replaced record's stamp buffer is freed and one new buffer is allocated, so the count does
  // not move.
  EXPECT_EQ(ozEngineLiveMems(), mems);  // one stamp buffer, not two
  // Cleared again so that later code does not find a ring at an address that is no real memory.
  pCLGbl->ring_buf[OZ_RING_ARGUMENT_TBL] = nullptr;
}

TEST_F(BackEnd, FailedStampBufferLeavesAHalfBuiltRecordThatRefusesDeviceWork) {
  ozRtDeInit();
  // A size other than the default shows further down that the ring sizes were worked out even
  // though start-up failed.
  ozCfgSetU32(CFG_KEY_CPOOL_RING_SIZE_KB, 64);
  LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_INFO);
  // The bare name lets any engine take the failure. The first allocation of a start-up is the
  // stamp buffer, so that is the one that fails.
  ozEngineFailNext("allocMem", 2, "out of device memory");
  // The call hands back no status here, so the log is what shows the failure. The line saying that
  // the runtime is initialized is still logged, ahead of the error.
  zrvVpuInit();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][ozDevMemAlloc] masterEngine fail to allocate memory.\n",
                                                   "[RT_ERROR][ozDevMemAlloc] [DRV] Err 2: out of device memory\n",
                                                   "[RT_INFO] CL runtime is initialized.\n",
                                                   "[RT_ERROR][zrvVpuInit] ozRtInit return fail (OZ_DEVMEM_NOT_ENOUGH)\n"}));
  ASSERT_NE(pCLGbl, nullptr);
  EXPECT_EQ(pCLGbl->stamp_mem, nullptr);
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_CONST_POOL], 65536u);
  // The mutexes are usable.
  EXPECT_EQ(pthread_mutex_lock(&pCLGbl->hw_event_mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&pCLGbl->hw_event_mutex), 0);
  EXPECT_EQ(pthread_mutex_lock(&pCLGbl->batch_prep_mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&pCLGbl->batch_prep_mutex), 0);
  EXPECT_EQ(pthread_mutex_lock(&pCLGbl->knl_inst_mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&pCLGbl->knl_inst_mutex), 0);
  log.clear();
  // The record exists but has no stamp buffer, which gives CL_OUT_OF_RESOURCES. A missing record
  // or in-flight list gives CL_OUT_OF_HOST_MEMORY instead.
  EXPECT_EQ(rtAddJobToDevice(nullptr), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozAddHwEvent] device back end has no stamp buffer\n"});
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  // Tear-down copes with the half-built record.
  log.clear();
  EXPECT_EQ(ozRtDeInit(), OZ_OK);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(BackEnd, RecordWithoutItsInFlightListRefusesDeviceWorkAndTearsDown) {
  // What a failed in-flight list allocation leaves: mutexes and ring sizes, nothing else.
  free(pCLGbl->hw_event_list);
  // Set to null so that tear-down does not free the list a second time.
  pCLGbl->hw_event_list = nullptr;
  LogCapture log(RT_LOG_MASK_ERROR);
  // The stamp buffer is still there, so the missing list alone is enough to refuse the work.
  EXPECT_EQ(rtAddJobToDevice(nullptr), CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozAddHwEvent] device back end is not initialized\n"});
  EXPECT_EQ(pthread_mutex_lock(&pCLGbl->hw_event_mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&pCLGbl->hw_event_mutex), 0);
  log.clear();
  EXPECT_EQ(ozRtDeInit(), OZ_OK);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(BackEnd, StampBufferSizeThatWouldWrapIsRefused) {
  ozRtDeInit();
  // Rounding this up to a multiple of 16 in 32 bits would wrap: 0xFFFFFFFF plus 15 is 14, which
  // rounds down to 0.
  ozCfgSetU32(CFG_KEY_STAMP_BUFFER_SIZE, 0xFFFFFFFF);
  ozEngineClearCalls();
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozRtInit(), OZ_DEVMEM_NOT_ENOUGH);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozRtInit] stamp buffer size 4294967295 is too large\n"});
  // The size is refused before the engine is asked for memory.
  EXPECT_TRUE(ozEngineCalls().empty());
  // The record itself remains after the refusal, so ozRtReady reports the missing buffer and not a
  // missing record.
  EXPECT_EQ(pCLGbl->stamp_mem, nullptr);
  EXPECT_EQ(ozRtReady("test"), CL_OUT_OF_RESOURCES);
}

TEST_F(BackEnd, StampCounterStartsAtOne) {
  // 77 is read back unchanged, so the value checked after ozInitStamp can only come from the
  // reset.
  pCLGbl->stamp = 77;
  EXPECT_EQ(ozGetStamp(), 77u);
  ozInitStamp();
  EXPECT_EQ(ozGetStamp(), 1u);
}

TEST(BackEndErrors, NamesOfResultCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {OZ_OK, "OZ_OK"},
      {OZ_ERROR, "OZ_ERROR"},
      {OZ_FILE_CLOSE_ERROR, "OZ_FILE_CLOSE_ERROR"},
      {OZ_FILE_PRINTF_ERROR, "OZ_FILE_PRINTF_ERROR"},
      {OZ_DEVMEM_NOT_ENOUGH, "OZ_DEVMEM_NOT_ENOUGH"},
      {OZ_COMPILER_OUT_OF_MEMORY, "OZ_COMPILER_OUT_OF_MEMORY"},
      {OZ_UNDEF, "OZ_UNDEF"},
      {0x10306, "(Unknown error code)"},
      {1, "(Unknown error code)"},
  };
  // Codes without a name get a fixed text and not a null pointer, so the result can be passed
  // straight to a log format.
  for (const Case& c : cases) EXPECT_STREQ(ozGetErrorString(c.code), c.name) << c.code;
}
