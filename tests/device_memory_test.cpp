// Device memory: allocation and import through the master engine under the hardware-resource
// lock, engine failure lines, copies and their bounds, and a memory object's device address.
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_hw_event.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

std::string hex(const void* p) { return android_string_format("%p", p); }
std::string engineCall(const std::string& op, const std::string& args) {
  return "IPatternEngine(OzelEngine)::" + op + "(" + args + ")";
}

// The device virtual address is used directly as a host pointer, which lets the tests read and
// write device memory behind the copy functions' backs.
uint8_t* hostOf(const OzDevMem* m) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ozDevMemGetVa(m))); }

// Engine memory calls must run with the hardware-resource mutex held by the calling thread.
int g_memCalls = 0;
bool g_memCallUnlocked = false;
void checkHwResHeld(const OzEngineCall& call) {
  if (call.op != "allocMem" && call.op != "freeMem" && call.op != "importMem" && call.op != "unimportMem") return;
  ++g_memCalls;
  // The mutex is recursive, so trylock succeeds for the thread that already owns it. A failure
  // means another thread holds it, and the engine call was made without the lock.
  if (pthread_mutex_trylock(pRtGbl->hw_res_mutex) != 0) {
    g_memCallUnlocked = true;
    return;
  }
  // After a successful trylock the count is 1 if the mutex was free and at least 2 if this thread
  // already held it. The count is read from glibc's internal mutex layout, before the extra lock
  // is given back.
  int count = pRtGbl->hw_res_mutex->__data.__count;
  pthread_mutex_unlock(pRtGbl->hw_res_mutex);
  if (count < 2) g_memCallUnlocked = true;
}

// True when another thread can take the hardware-resource lock now.
bool hwResLockIsFree() {
  int rc = -1;
  // The attempt needs a second thread: on a recursive mutex the calling thread would succeed even
  // while still holding the lock itself.
  std::thread t([&] {
    rc = pthread_mutex_trylock(pRtGbl->hw_res_mutex);
    if (rc == 0) pthread_mutex_unlock(pRtGbl->hw_res_mutex);
  });
  t.join();
  return rc == 0;
}

class DeviceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(masterEngine, nullptr);
    // The number of live engine allocations is noted before the test body, and TearDown expects
    // the same number again, so a test has to free what it allocates, shadows included.
    mems_ = ozEngineLiveMems();
    ozEngineClearCalls();
    g_memCalls = 0;
    g_memCallUnlocked = false;
    ozEngineSetCallHook(checkHwResHeld);
  }
  void TearDown() override {
    // The hook goes first, so engine calls made after this test are not checked. The configuration
    // reset at the end keeps a fill setting from reaching the next test.
    ozEngineSetCallHook(nullptr);
    EXPECT_FALSE(g_memCallUnlocked);
    EXPECT_EQ(ozEngineLiveMems(), mems_);
    ozCfgReset();
  }
  size_t mems_ = 0;
};

}  // namespace

// ---- Allocation and import ------------------------------------------------------------------

TEST_F(DeviceMemory, AllocationFlagsAndAlignmentReachTheEngine) {
  // The allocation flag decides the engine flags (8 for kernel code, 4 for host mapped), while the
  // memory type shows up just in the descriptor, as flag 2 for TCM. The unknown flag 3 is logged
  // but still allocates with engine flags 0.
  struct Case {
    DEV_MEM_TYPE mem_type;
    DEV_MEM_FLAG flag;
    const char* engine_flags;
    uint32_t desc_flags;
    bool bad_flag;
  } cases[] = {
      {DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL, "0", 0, false},
      {DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_KERNEL_CODE, "8", 0, false},
      {DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_HOST_MAPPED, "4", 0, false},
      {DEV_MEM_TYPE_TCM, DEV_MEM_FLAG_NORMAL, "0", 2, false},
      {DEV_MEM_TYPE_TCM, DEV_MEM_FLAG_KERNEL_CODE, "8", 2, false},
      {DEV_MEM_TYPE_NORMAL, static_cast<DEV_MEM_FLAG>(3), "0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine_flags);
    ozEngineClearCalls();
    LogCapture log(RT_LOG_MASK_ERROR);
    OzDevMem* m = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 100, c.mem_type, c.flag);
    ASSERT_NE(m, nullptr);
    // The engine is asked for the unrounded 100 bytes with an alignment of 128, whichever type or
    // flag was passed.
    EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{engineCall("allocMem", std::string("100, 128, ") + c.engine_flags)});
    EXPECT_EQ(log.texts(), c.bad_flag ? std::vector<std::string>{"[RT_ERROR][ozDevMemAlloc] error mem_flag!!!\n"}
                                      : std::vector<std::string>{});
    EXPECT_EQ(m->flags, c.desc_flags);
    EXPECT_EQ(m->mem_type, 1u);
    EXPECT_EQ(m->size, 100u);
    EXPECT_EQ(m->align, 128u);
    auto* em = static_cast<ikusys_mem*>(m->engine_mem);
    ASSERT_NE(em, nullptr);
    EXPECT_EQ(ozDevMemGetVa(m), em->va);
    EXPECT_NE(ozDevMemGetVa(m), 0u);
    EXPECT_EQ(ozDevMemGetPa(m), em->iova);
    EXPECT_EQ(ozDevMemGetSize(m), 100u);
    ozDevMemFree(7, m);
    // em is used as a number for the expected text; the memory it points to has been released and
    // must not be read here.
    EXPECT_EQ(ozEngineCallTexts().back(), engineCall("freeMem", hex(em)));
  }
  // Six cases with one allocation and one release make 12 calls. The count proves that the hook
  // ran, without which the lock check in TearDown would pass for nothing.
  EXPECT_EQ(g_memCalls, 12);
}

TEST_F(DeviceMemory, NewMemoryIsFilledWith0xCDOnlyWhenConfigured) {
  ozCfgSetU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY, 1);
  OzDevMem* filled = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 4096, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  // The setting is cleared between the two allocations, so just the first one sees it; the second
  // shows the default.
  ozCfgClear(CFG_KEY_FILL_NEW_DEVICE_MEMORY);
  OzDevMem* plain = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 4096, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  ASSERT_NE(filled, nullptr);
  ASSERT_NE(plain, nullptr);
  std::vector<uint8_t> cd(4096, 0xCD), zero(4096, 0);
  EXPECT_EQ(memcmp(hostOf(filled), cd.data(), 4096), 0);
  EXPECT_EQ(memcmp(hostOf(plain), zero.data(), 4096), 0);  // the engine's own zeroed memory
  ozDevMemFree(0, filled);
  ozDevMemFree(0, plain);
}

TEST_F(DeviceMemory, DmaBufOfAnyDescriptorNumberIsImported) {
  // No fill for imports, even when configured: the contents are the exporter's.
  ozCfgSetU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY, 1);
  // 0 is a valid descriptor number and must not be taken for "none"; INT_MAX checks that large
  // numbers reach the engine unchanged.
  for (int fd : {0, 3, 77, 1 << 20, INT_MAX}) {
    SCOPED_TRACE(fd);
    ozEngineClearCalls();
    OzDevMem* m = ozMapDmaBuffer(fd, 300);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{engineCall("importMem", std::to_string(fd) + ", 300")});
    // An import is told apart from an allocation by flags of all ones and an alignment of 0.
    EXPECT_EQ(m->flags, 0xFFFFFFFFu);
    EXPECT_EQ(m->mem_type, 1u);
    EXPECT_EQ(m->size, 300u);
    EXPECT_EQ(m->align, 0u);
    auto* em = static_cast<ikusys_mem*>(m->engine_mem);
    EXPECT_EQ(em->fd, fd);
    EXPECT_EQ(ozDevMemGetVa(m), em->va);
    EXPECT_EQ(ozDevMemGetPa(m), em->iova);
    // The first and last of the 300 bytes are still 0, so the configured 0xCD fill was not
    // applied.
    EXPECT_EQ(hostOf(m)[0], 0);
    EXPECT_EQ(hostOf(m)[299], 0);
    ozUnmapDmaBuffer(m);
    EXPECT_EQ(ozEngineCallTexts().back(), engineCall("unimportMem", hex(em)));
  }
}

TEST_F(DeviceMemory, EngineFailuresAreLoggedWithTheEngineErrorAndReleaseTheLock) {
  struct Case {
    const char* op;
    const char* func;
    const char* line;
  } cases[] = {
      {"allocMem", "ozDevMemAlloc", "masterEngine fail to allocate memory.\n"},
      {"importMem", "ozMapDmaBuffer", "masterEngine fail to import buffer.\n"},
      {"freeMem", "ozDevMemFree", "masterEngine fail to free memory.\n"},
      {"unimportMem", "ozUnmapDmaBuffer", "masterEngine fail to Unimport buffer.\n"},
  };
  std::vector<ikusys_mem*> kept;  // engine memory whose release was refused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    LogCapture log(RT_LOG_MASK_ERROR);
    bool release = strcmp(c.op, "freeMem") == 0 || strcmp(c.op, "unimportMem") == 0;
    bool imported = strcmp(c.op, "importMem") == 0 || strcmp(c.op, "unimportMem") == 0;
    OzDevMem* m = nullptr;
    if (release) {
      m = imported ? ozMapDmaBuffer(5, 64) : ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 64, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
      ASSERT_NE(m, nullptr);
      kept.push_back(static_cast<ikusys_mem*>(m->engine_mem));
    }
    // The failure is armed after the memory for the release cases has been made, so it hits the
    // call under test and not the preparation.
    ozEngineFailNext(c.op, 42, "engine says no");
    if (!release) {
      m = imported ? ozMapDmaBuffer(5, 64) : ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 64, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
      EXPECT_EQ(m, nullptr);
    } else if (imported) {
      ozUnmapDmaBuffer(m);  // the descriptor is freed all the same
    } else {
      ozDevMemFree(0, m);
    }
    // A failure gives two lines under the same function name: the runtime's own message, then the
    // engine's code and text.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{std::string("[RT_ERROR][") + c.func + "] " + c.line,
                                                     std::string("[RT_ERROR][") + c.func + "] [DRV] Err 42: engine says no\n"}));
    EXPECT_TRUE(hwResLockIsFree());
  }
  // Hand the refused memory back, so nothing is left with the engine.
  rtHwResLock();
  for (ikusys_mem* em : kept) EXPECT_TRUE(masterEngine->freeMem(em));
  rtHwResUnlock();
}

TEST_F(DeviceMemory, NegativeDescriptorIsRefusedByTheEngine) {
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozMapDmaBuffer(-1, 64), nullptr);
  // Code 1 comes from the engine itself: the runtime passes -1 on and reports the refusal like
  // other import failures.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][ozMapDmaBuffer] masterEngine fail to import buffer.\n",
                                                   "[RT_ERROR][ozMapDmaBuffer] [DRV] Err 1: invalid argument\n"}));
}

TEST_F(DeviceMemory, ReleasingNothingCallsNothing) {
  LogCapture log(RT_LOG_MASK_ERROR);
  ozDevMemFree(0, nullptr);
  ozUnmapDmaBuffer(nullptr);
  EXPECT_TRUE(ozEngineCalls().empty());
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(ozDevMemGetVa(nullptr), 0u);
  EXPECT_EQ(ozDevMemGetPa(nullptr), 0u);
  EXPECT_EQ(ozDevMemGetSize(nullptr), 0u);
}

// ---- Sizes ----------------------------------------------------------------------------------

TEST(DeviceMemorySize, RoundingRefusesWhatDoesNotFitU32) {
  // Sizes are 64-bit so that the table can hold values beyond u32. With alignment 16, 100 becomes
  // 112 and 0xFFFFFFF0 is already a multiple, but 0xFFFFFFF1 would round to 0x100000000 and is
  // refused.
  struct Case {
    uint64_t size;
    uint32_t align;
    bool ok;
    uint32_t rounded;
  } cases[] = {
      {0, 16, true, 0},
      {1, 16, true, 16},
      {100, 16, true, 112},
      {112, 16, true, 112},
      {0xFFFFFFF0u, 16, true, 0xFFFFFFF0u},
      {0xFFFFFFF1u, 16, false, 0},
      {0xFFFFFFFFu, 16, false, 0},
      {0x100000000ull, 16, false, 0},
      {0x100000010ull, 16, false, 0},  // would wrap to 16 in u32
      {0xFFFFFFE0u, 32, true, 0xFFFFFFE0u},
      {0xFFFFFFE1u, 32, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(ozDevMemRoundSize(c.size, c.align, &out), c.ok) << c.size;
    // The output is compared just on success; what a refusal leaves in it is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(out, c.rounded) << c.size;
    }
  }
}

TEST_F(DeviceMemory, RequestThatWouldWrapWhenRoundedIsRefusedBeforeTheEngine) {
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 0xFFFFFFF1u, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL), nullptr);
  EXPECT_EQ(ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 0xFFFFFFFFu, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL), nullptr);
  EXPECT_TRUE(ozEngineCalls().empty());
  // The line with 4294967295 appears once, for the second request. The first logs its own size,
  // 4294967281, which brings the total to two.
  EXPECT_EQ(log.count("[RT_ERROR][ozDevMemAlloc] device memory request of 4294967295 bytes is too large\n"), 1u);
  EXPECT_EQ(log.texts().size(), 2u);
}

// ---- Copies ---------------------------------------------------------------------------------

TEST_F(DeviceMemory, CopiesStayInsideTheDeviceMemory) {
  OzDevMem* a = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 64, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  OzDevMem* b = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 64, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // An empty copy may start at the very end (64, 0) but not beyond it (65, 0). The large values
  // catch a check that adds in u32: 0xFFFFFFF0 + 0x20 wraps to 0x10 and 1 + 0xFFFFFFFF wraps to 0,
  // both of which look in range.
  struct Case {
    uint32_t offset;
    uint32_t size;
    bool ok;
  } cases[] = {
      {0, 64, true},   {60, 4, true},          {64, 0, true},         {0, 0, true},
      {61, 4, false},  {65, 0, false},         {0, 65, false},        {0xFFFFFFF0u, 0x20, false},
      {1, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 1, false},
  };
  std::vector<uint8_t> host(128, 0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    LogCapture log(RT_LOG_MASK_ERROR);
    // Both blocks are refilled for each case, so bytes copied by an earlier row cannot make a
    // later check pass.
    memset(hostOf(a), 0xAA, 64);
    memset(hostOf(b), 0xBB, 64);
    std::vector<uint8_t> out(128, 0x22);
    // Host to device, the destination offset checked.
    void* r = ozDevMemSys2Dev(a, host.data(), c.offset, 0, c.size);
    // Success returns the destination address with its offset added, even for an empty copy, and
    // null means refusal.
    EXPECT_EQ(r, c.ok ? hostOf(a) + c.offset : nullptr);
    if (c.ok) {
      EXPECT_TRUE(c.size == 0 || hostOf(a)[c.offset] == 0x11);
    }
    // Device to host, the source offset checked.
    r = ozDevMemDev2Sys(out.data(), b, 0, c.offset, c.size);
    EXPECT_EQ(r, c.ok ? out.data() : nullptr);
    if (c.ok) {
      EXPECT_TRUE(c.size == 0 || out[0] == 0xBB);
    }
    // Device to device, each side checked.
    memset(hostOf(a), 0xAA, 64);
    r = ozDevMemDev2Dev(a, b, c.offset, 0, c.size);
    EXPECT_EQ(r, c.ok ? hostOf(a) + c.offset : nullptr);
    r = ozDevMemDev2Dev(a, b, 0, c.offset, c.size);
    EXPECT_EQ(r, c.ok ? hostOf(a) : nullptr);
    if (!c.ok) {
      // Nothing was written anywhere.
      for (int i = 0; i < 64; ++i) ASSERT_EQ(hostOf(a)[i], 0xAA) << i;
      for (uint8_t v : out) ASSERT_EQ(v, 0x22);
      // A refused case makes four failing calls: one host to device, one device to host, and two
      // device to device with the bad offset on either side. Each must log exactly one line.
      EXPECT_EQ(log.texts().size(), 4u) << log.dump();
    } else {
      EXPECT_TRUE(log.texts().empty()) << log.dump();
    }
  }
  ozDevMemFree(0, a);
  ozDevMemFree(0, b);
}

TEST_F(DeviceMemory, CopiesMoveTheBytesAndARefusalSaysWhy) {
  OzDevMem* a = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 32, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  OzDevMem* b = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 32, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const char src[] = "0123456789abcdef";
  // The offsets are passed destination first, then source, then the size: 6 bytes from src + 4
  // land at device offset 8. Bytes 7 and 14, just outside that range, must stay 0.
  ozDevMemSys2Dev(a, src, 8, 4, 6);  // "456789" at 8
  EXPECT_EQ(memcmp(hostOf(a) + 8, "456789", 6), 0);
  EXPECT_EQ(hostOf(a)[7], 0);
  EXPECT_EQ(hostOf(a)[14], 0);
  ozDevMemDev2Dev(b, a, 1, 9, 4);  // "5678" at 1
  EXPECT_EQ(memcmp(hostOf(b) + 1, "5678", 4), 0);
  char out[8] = {};
  ozDevMemDev2Sys(out, b, 2, 2, 3);  // "678" at 2
  // The literal is split because "\0678" would be read as the octal escape \067 followed by '8'.
  // The length 5 is passed so that the string does not end at the first NUL.
  EXPECT_EQ(std::string(out, 5), std::string("\0\0" "678", 5));
  // Overlapping copy within one block.
  ozDevMemDev2Dev(a, a, 10, 8, 6);
  // Source 8..13 and destination 10..15 overlap. A plain forward byte copy would reread what it
  // had just written and give "454545", so the copy must behave like memmove.
  EXPECT_EQ(memcmp(hostOf(a) + 10, "456789", 6), 0);

  LogCapture log(RT_LOG_MASK_ERROR);
  // 30 + 3 is 33, one byte more than the block's 32. The device-to-device case below exceeds it by
  // the same single byte on the source side, 16 + 17.
  EXPECT_EQ(ozDevMemSys2Dev(a, src, 30, 0, 3), nullptr);
  EXPECT_EQ(ozDevMemDev2Sys(out, a, 0, 0xFFFFFFFFu, 2), nullptr);
  EXPECT_EQ(ozDevMemDev2Dev(a, b, 0, 16, 17), nullptr);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[RT_ERROR][ozDevMemSys2Dev] copy of 3 bytes at offset 30 exceeds device memory of 32 bytes\n",
                "[RT_ERROR][ozDevMemDev2Sys] copy of 2 bytes at offset 4294967295 exceeds device memory of 32 bytes\n",
                "[RT_ERROR][ozDevMemDev2Dev] copy of 17 bytes from offset 16 of 32 bytes to offset 0 of 32 bytes is out of range\n"}));
  ozDevMemFree(0, a);
  ozDevMemFree(0, b);
}

TEST_F(DeviceMemory, CopyWithAMissingDescriptorCopiesNothing) {
  OzDevMem* a = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 16, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  ASSERT_NE(a, nullptr);
  uint8_t host[16];
  memset(host, 0x5A, sizeof host);
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozDevMemSys2Dev(nullptr, host, 0, 0, 16), nullptr);
  EXPECT_EQ(ozDevMemDev2Sys(host, nullptr, 0, 0, 16), nullptr);
  EXPECT_EQ(ozDevMemDev2Dev(nullptr, a, 0, 0, 16), nullptr);
  EXPECT_EQ(ozDevMemDev2Dev(a, nullptr, 0, 0, 16), nullptr);
  for (uint8_t v : host) EXPECT_EQ(v, 0x5A);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hostOf(a)[i], 0);
  // A missing device descriptor is refused silently, whereas a missing host pointer, tried next,
  // writes an error line for each of the two calls.
  EXPECT_TRUE(log.texts().empty());
  // A missing host side is refused rather than dereferenced.
  EXPECT_EQ(ozDevMemSys2Dev(a, nullptr, 0, 0, 4), nullptr);
  EXPECT_EQ(ozDevMemDev2Sys(nullptr, a, 0, 0, 4), nullptr);
  EXPECT_EQ(log.texts().size(), 2u);
  ozDevMemFree(0, a);
}

// ---- Device address of a memory object ------------------------------------------------------

namespace {
// A registered memory-object record and its API cell.
struct MemObj {
  _rt_mem rec{};
  _cl_mem cell{};
  explicit MemObj(cl_mem_flags flags, uint64_t size) {
    rec.flags = flags;
    rec.size = size;
    // The handle type follows the TCM flag. The record and the API cell carry the same handle, so
    // a cl_mem made from the cell leads back to this record.
    rec.handle = rtAllocateHandle(&rec, (flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) ? HDL_TYPE_TCM_MEM_OBJ : HDL_TYPE_MEM_OBJ);
    cell.handle = rec.handle;
  }
  ~MemObj() {
    if (rec.handle != RT_INVALID_HANDLE) rtReleaseHandle(rec.handle);
  }
  cl_mem api() { return &cell; }
};
}  // namespace

TEST_F(DeviceMemory, TcmObjectAddressIsTheTcmBasePlusItsOffset) {
  MemObj tcm(CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 100);
  // For a TCM object this field carries an offset into TCM and not a pointer to a descriptor, so
  // 0x40 becomes the device address 0x2000000 + 0x40.
  tcm.rec.dev_mem = reinterpret_cast<void*>(uintptr_t{0x40});
  pCLGbl->stamp = 0x1234;
  uint32_t addr = 0, size = 0;
  bool done = false;
  EXPECT_EQ(ozGetMemObjInfos(&tcm.rec, false, &addr, &size, &done), CL_SUCCESS);
  EXPECT_EQ(addr, RT_TCM_DEVICE_BASE + 0x40);
  EXPECT_EQ(addr, 0x2000040u);
  // The reported size is rounded up to a multiple of 16, so 100 becomes 112.
  EXPECT_EQ(size, 112u);
  EXPECT_TRUE(done);
  EXPECT_EQ(tcm.rec.last_use_stamp, 0x1234u);
  EXPECT_TRUE(ozEngineCalls().empty());
}

TEST_F(DeviceMemory, DeviceMemoryObjectAndItsSubBuffer) {
  OzDevMem* m = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 256, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  ASSERT_NE(m, nullptr);
  MemObj buf(CL_MEM_READ_WRITE, 256);
  buf.rec.dev_mem = m;
  MemObj sub(CL_MEM_READ_WRITE, 20);
  sub.rec.parent = buf.api();
  sub.rec.origin = 96;
  sub.rec.dev_mem = m;  // a sub-buffer holds its parent's device memory
  uint32_t addr = 0, size = 0;
  // The last output may be null, as here, when the caller does not want the flag.
  EXPECT_EQ(ozGetMemObjInfos(&buf.rec, false, &addr, &size, nullptr), CL_SUCCESS);
  EXPECT_EQ(addr, ozDevMemGetPa(m));
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(ozGetMemObjInfos(&sub.rec, false, &addr, &size, nullptr), CL_SUCCESS);
  // The sub-buffer's origin is added to the shared base address, and its own size of 20 is rounded
  // up to 32.
  EXPECT_EQ(addr, ozDevMemGetPa(m) + 96);
  EXPECT_EQ(size, 32u);
  ozDevMemFree(0, m);
}

TEST_F(DeviceMemory, HostPointerBufferGetsAShadowRefreshedAtEveryUse) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  MemObj buf(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, data.size());
  buf.rec.host_ptr = data.data();
  // For a host-pointer buffer this field holds the application's memory, not an OzDevMem, so the
  // device cannot use it and a shadow is needed.
  buf.rec.dev_mem = data.data();
  uint32_t addr = 0, size = 0;
  bool done = false;
  EXPECT_EQ(ozGetMemObjInfos(&buf.rec, false, &addr, &size, &done), CL_SUCCESS);
  EXPECT_TRUE(done);
  EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{engineCall("allocMem", "112, 128, 0")});
  OzDevMem* shadow = buf.rec.shadow_dev_mem;
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(buf.rec.shadow_present, 1);
  // The record keeps the object's true size of 100, while the allocation and the reported size use
  // the rounded 112.
  EXPECT_EQ(buf.rec.shadow_size, 100u);
  EXPECT_EQ(addr, ozDevMemGetPa(shadow));
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(memcmp(hostOf(shadow), data.data(), 100), 0);
  EXPECT_EQ(buf.rec.dev_mem, data.data());  // the application's memory stays the object's

  // The next use copies the application's current data into the same shadow.
  data[0] = 0xEE;
  data[99] = 0xEF;
  ozEngineClearCalls();
  EXPECT_EQ(ozGetMemObjInfos(&buf.rec, false, &addr, &size, &done), CL_SUCCESS);
  // The second use makes no engine memory call: the shadow is kept and just its contents are
  // refreshed, so the device address stays the same.
  EXPECT_TRUE(ozEngineCalls().empty());
  EXPECT_EQ(buf.rec.shadow_dev_mem, shadow);
  EXPECT_EQ(hostOf(shadow)[0], 0xEE);
  EXPECT_EQ(hostOf(shadow)[99], 0xEF);
  ozDevMemFree(0, shadow);
}

TEST_F(DeviceMemory, HostPointerSubBufferSharesItsParentsShadow) {
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
  MemObj parent(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, data.size());
  parent.rec.host_ptr = data.data();
  MemObj sub(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 40);
  sub.rec.host_ptr = data.data() + 64;
  sub.rec.parent = parent.api();
  sub.rec.origin = 64;
  uint32_t addr = 0, size = 0;
  bool done = false;
  // The call is made on the sub-buffer, yet the shadow is created for the parent's full 256 bytes
  // and recorded in both objects. The parent needs no earlier use of its own.
  EXPECT_EQ(ozGetMemObjInfos(&sub.rec, false, &addr, &size, &done), CL_SUCCESS);
  OzDevMem* shadow = parent.rec.shadow_dev_mem;
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{engineCall("allocMem", "256, 128, 0")});
  EXPECT_EQ(memcmp(hostOf(shadow), data.data(), 256), 0);  // the parent's whole data
  // The address is the parent's shadow plus the origin 64, and the 40 bytes are reported as 48.
  EXPECT_EQ(addr, ozDevMemGetPa(shadow) + 64);
  EXPECT_EQ(size, 48u);
  EXPECT_TRUE(done);
  EXPECT_EQ(sub.rec.shadow_dev_mem, shadow);
  EXPECT_EQ(sub.rec.shadow_size, 40u);
  EXPECT_EQ(sub.rec.shadow_present, 1);
  EXPECT_EQ(parent.rec.shadow_size, 256u);
  // Both records point to this one shadow, so it is freed once.
  ozDevMemFree(0, shadow);
}

TEST_F(DeviceMemory, ShadowThatCannotBeMadeIsAnError) {
  std::vector<uint8_t> data(64, 1);
  // The engine refuses the shadow.
  MemObj buf(CL_MEM_USE_HOST_PTR, data.size());
  buf.rec.host_ptr = data.data();
  ozEngineFailNext("allocMem", 2, "full");
  // 0x77 is a marker: the address must still hold it after the failure, which shows that no
  // half-made result was written.
  uint32_t addr = 0x77, size = 0x77;
  bool done = false;
  EXPECT_EQ(ozGetMemObjInfos(&buf.rec, false, &addr, &size, &done), CL_OUT_OF_RESOURCES);
  // The flag is set on failure too, so the return code, not this flag, tells whether the address
  // can be used.
  EXPECT_TRUE(done);
  EXPECT_EQ(buf.rec.shadow_present, 0);
  EXPECT_EQ(buf.rec.shadow_dev_mem, nullptr);
  EXPECT_EQ(addr, 0x77u);

  // A sub-buffer whose parent is not a registered object.
  _cl_mem stale{0x1234};
  MemObj sub(CL_MEM_USE_HOST_PTR, 16);
  sub.rec.parent = &stale;
  done = false;
  EXPECT_EQ(ozGetMemObjInfos(&sub.rec, false, &addr, &size, &done), CL_INVALID_MEM_OBJECT);
  EXPECT_TRUE(done);

  // An object whose size does not fit the device's u32 sizes asks the engine for nothing.
  ozEngineClearCalls();
  // 0x100000000 cut to u32 would be 0, so the size must be checked before it is narrowed. Both the
  // direct shadow call and the address query have to refuse it.
  MemObj huge(CL_MEM_USE_HOST_PTR, 0x100000000ull);
  huge.rec.host_ptr = data.data();
  EXPECT_EQ(_ozAllocShadowMem(&huge.rec, false), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(ozGetMemObjInfos(&huge.rec, false, &addr, &size, nullptr), CL_OUT_OF_RESOURCES);
  EXPECT_TRUE(ozEngineCalls().empty());
}
