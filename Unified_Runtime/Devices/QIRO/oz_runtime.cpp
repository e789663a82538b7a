// Back-end start-up and tear-down: the global record with its mutexes, the in-flight list, the
// completion-stamp buffer, the ring-buffer sizes, the dump switches and the kernel
// debug-information list.
#include "oz_runtime.h"

#include <stdlib.h>

#include <new>

#include "oz_compiler.h"
#include "oz_debuginfo.h"
#include "oz_hw_event.h"
#include "oz_memory.h"
#include "oz_profile.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_os.h"

_cl_global* pCLGbl = nullptr;

namespace {

constexpr uint32_t kRingSizeKeys[OZ_RING_COUNT] = {CFG_KEY_CPOOL_RING_SIZE_KB, CFG_KEY_ARGTBL_RING_SIZE_KB,
                                                   CFG_KEY_LOCAL_RING_SIZE_KB, CFG_KEY_PRIVATE_RING_SIZE_KB};
constexpr uint32_t kLargestRingSize = UINT32_MAX & ~uint32_t{1023};

// A ring size key holds KB. A value whose bytes do not fit u32 is clamped to the largest whole
// KB that does; wrapping would give a ring far smaller than asked for.
uint32_t _ozRingSizeFromKey(uint32_t key) {
  uint64_t bytes = uint64_t{rtCfgU32(key)} * 1024;
  if (bytes > kLargestRingSize) {
    RT_WARN("ring buffer size of key 0x%x is too large, using %u bytes\n", key, kLargestRingSize);
    return kLargestRingSize;
  }
  return static_cast<uint32_t>(bytes);
}

void _ozInitGlobalMutex(_cl_global* g) {
  _mutexInit(&g->batch_prep_mutex, "_ozInitGlobalMutex", __LINE__);
  _mutexInit(&g->hw_event_mutex, "_ozInitGlobalMutex", __LINE__);
  _mutexInit(&g->knl_inst_mutex, "_ozInitGlobalMutex", __LINE__);
  _mutexInit(&g->subcmd_mutex, "_ozInitGlobalMutex", __LINE__);
  _mutexInit(&g->run_mutex, "_ozInitGlobalMutex", __LINE__);
}

// Allocates and zeroes the stamp buffer; false when it cannot be had.
bool _ozAllocStampBuffer(_cl_global* g) {
  uint32_t want = rtCfgU32(CFG_KEY_STAMP_BUFFER_SIZE);
  uint32_t size = 0;
  // The device writes its stamp word at the start, so the buffer is never empty.
  if (!ozDevMemRoundSize(want ? want : 1, 16, &size)) {
    RT_ERROR_AS("ozRtInit", "stamp buffer size %u is too large\n", want);
    return false;
  }
  g->stamp_mem = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, size, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  if (!g->stamp_mem) return false;
  rtMemSet(reinterpret_cast<void*>(static_cast<uintptr_t>(ozDevMemGetVa(g->stamp_mem))), 0, size);
  return true;
}

}  // namespace

void zrvVpuInit() {
  OZ_ERR_CODE rc = ozRtInit();
  if (rc != OZ_OK) RT_ERROR("ozRtInit return fail (%s)\n", ozGetErrorString(rc));
}

OZ_ERR_CODE ozRtInit() {
  OzRingBuf* rings[OZ_RING_COUNT] = {};
  if (pCLGbl) {
    RT_ERROR("pCLGbl is not NULL!\n");
    // The old record is replaced, not leaked. Its ring buffers belong to the live contexts, so
    // they move over.
    for (uint32_t i = 0; i < OZ_RING_COUNT; ++i) {
      rings[i] = pCLGbl->ring_buf[i];
      pCLGbl->ring_buf[i] = nullptr;
    }
    ozRtDeInit();
  }
  _cl_global* g = new (std::nothrow) _cl_global();
  if (!g) {
    RT_ERROR("pCLGbl allocation fail!\n");
    RT_INFO("CL runtime is initialized.\n");
    return OZ_DEVMEM_NOT_ENOUGH;
  }
  g->argtbl_set_count = 1;
  g->batch_group_map.max_load_factor(1.0f);
  pCLGbl = g;
  // Mutexes and ring sizes first: whatever fails below, tear-down and device work find them set.
  _ozInitGlobalMutex(g);
  for (uint32_t i = 0; i < OZ_RING_COUNT; ++i) {
    g->ring_buf[i] = rings[i];
    g->ring_buf_size[i] = _ozRingSizeFromKey(kRingSizeKeys[i]);
  }

  OZ_ERR_CODE result = OZ_DEVMEM_NOT_ENOUGH;
  g->hw_event_list = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
  if (g->hw_event_list && _ozAllocStampBuffer(g)) {
    g->hw_event_count = 0;
    ozInitStamp();
    g->run_count = 0;
    g->subcmd_id = 0;
    g->dump_enable = rtCfgU32(CFG_KEY_PROFILE_DUMP) == 1 || rtCfgU32(CFG_KEY_DEBUG_DUMP) == 1;
    g->kernel_arg_dump_enable = g->dump_enable;
    result = g->dump_enable ? ozOpenProgramInfoFile() : OZ_OK;
    g->dbg_list = ozAllocDbgList();
  }
  RT_INFO("CL runtime is initialized.\n");
  return result;
}

OZ_ERR_CODE ozRtDeInit() {
  if (!pCLGbl) {
    RT_ERROR("pCLGbl is NULL!\n");
    return OZ_ERROR;
  }
  _cl_global* g = pCLGbl;
  // The instances' device code belongs to the kernels that hold them.
  _mutexDestroy(&g->knl_inst_mutex, "ozRtDeInit", __LINE__);
  g->knl_inst_list.clear();
  g->batch_group_map.clear();
  _mutexDestroy(&g->subcmd_mutex, "ozRtDeInit", __LINE__);
  _mutexDestroy(&g->run_mutex, "ozRtDeInit", __LINE__);
  free(g->hw_event_list);
  g->hw_event_list = nullptr;
  _mutexDestroy(&g->batch_prep_mutex, "ozRtDeInit", __LINE__);
  _mutexDestroy(&g->hw_event_mutex, "ozRtDeInit", __LINE__);
  ozDevMemFree(0, g->stamp_mem);
  g->stamp_mem = nullptr;
  if (g->dump_enable) {
    OZ_ERR_CODE rc = ozCloseProgramInfoFile();
    if (rc != OZ_OK) RT_ERROR("ozCloseProgramInfoFile return failed (%s)!\n", ozGetErrorString(rc));
  }
  if (ozUnloadCompiler(1) != 0) RT_ERROR("Fail to unload compiler!\n");
  ozFreeDbgList(g->dbg_list);
  g->dbg_list = nullptr;
  // The ring buffers are released with the last context, not here.
  delete g;
  pCLGbl = nullptr;
  return OZ_OK;
}

cl_int ozRtReady(const char* caller) {
  if (!pCLGbl || !pCLGbl->hw_event_list)
    return RT_FAIL_AS(caller, CL_OUT_OF_HOST_MEMORY, "device back end is not initialized\n");
  if (!pCLGbl->stamp_mem) return RT_FAIL_AS(caller, CL_OUT_OF_RESOURCES, "device back end has no stamp buffer\n");
  return CL_SUCCESS;
}
