// Pattern binaries of batches: a finalized batch prepared as for a run, recorded once by the
// pattern manager on its engine, and the binary kept by the batch until its arguments change.
#include "oz_batch_pattern.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <ozel_pattern.h>

#include "oz_arg_patch.h"
#include "oz_instance_buffers.h"
#include "oz_instance_prep.h"
#include "oz_ringbuf.h"
#include "oz_subcmd.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_mem.h"
#include "zrv_vpu_engine.h"

namespace {

constexpr uint32_t kOnlyEdmaMask = 1u << OZ_IKU_KRX_EDMA;

// What one recording prepares for the batch as a run would for an instance: its own copies of
// the arguments and ring-buffer blocks, no TCM placement. The destructor gives them back.
struct TempInstance {
  rt_batch_arg_map args;
  std::map<uint32_t, uint64_t> tcm_map;
  _rt_batch_buffer_info buffer_info;

  ~TempInstance() {
    for (auto& kv : args) {
      if (!kv.second.arg_need_release) continue;
      cl_int err = rtReleaseMemObject(static_cast<cl_mem>(kv.second.value));
      if (err != CL_SUCCESS)
        RT_ERROR_AS("ozPrepareBatchPatternBinary", "rtReleaseMemObject return fail (%s) \n", rtGetErrorString(err));
      kv.second.arg_need_release = 0;
    }
    ozRingBufRelease(buffer_info);
  }
};

// Steps 5 to 12, on the prepared temporary instance.
cl_int _ozRecordBatch(_rt_batch* b, OZ_HW_ENGINE engine, const uint64_t (&info)[2], TempInstance& t) {
  if (!g_patternManager || !masterEngine) return RT_FAIL_AS("ozPrepareBatchPatternBinary", CL_INVALID_VALUE,
                                                            "pattern manager is not available\n");
  if (!g_patternManager->setPatternInformation(info, sizeof info)) return CL_INVALID_VALUE;
  int error = CL_SUCCESS;
  (void)_ozDupRingBuffer(b, t.buffer_info, error);
  if (error != CL_SUCCESS) return error;
  cl_int err = rtFreeBatchSubcmd(b);
  if (err != CL_SUCCESS) return err;
  if (!g_patternManager->StartRecord()) return CL_INVALID_VALUE;

  const _rt_batch_buffer_info& bi = b->buffer_info;
  _ozSendPatternRingBufferInformation(bi, t.buffer_info);
  _ozSendPatternBufferInformation(bi.buffer_info_list, t.args, bi.tcm_info_list, RT_SEND_BUFFER_ORDINARY);
  _ozSendPatternArgumentInformation(t.buffer_info.argument_info_list);
  _ozSendPatternBufferInformation(bi.buffer_info_list, t.args, bi.tcm_info_list, RT_SEND_BUFFER_DEBUG);

  ikusys_device_type type = IKUSYS_DEVICE_OZEL;
  if (engine == OZ_IKU_KRX_OZEL) {
    err = ozGenOzelSubCmd(b, b->batch_info.get());
  } else if (engine == OZ_IKU_KRX_EDMA) {
    err = ozGenEDMASubCmd(b);
    type = IKUSYS_DEVICE_EDMA;
  } else {
    err = CL_INVALID_VALUE;
  }
  if (err != CL_SUCCESS) return err;

  std::vector<std::pair<ikusys_subcmd_param_type, uint64_t>> params;
  for (const auto& kv : b->properties) params.emplace_back(static_cast<ikusys_subcmd_param_type>(kv.first), kv.second);
  if (!g_patternManager->EndRecord(masterEngine, b->subcmd.toRawPtr(), type, params)) return CL_INVALID_VALUE;

  err = rtFreeBatchPatternBinary(b, false);
  if (err != CL_SUCCESS) return err;
  char* binary = nullptr;
  size_t size = 0;
  if (!g_patternManager->ptGetPatternBinary(binary, size)) return CL_OUT_OF_HOST_MEMORY;
  b->pattern_bin = binary;
  b->pattern_bin_size = size;
  b->pattern_bin_stale = 0;
  return CL_SUCCESS;
}

}  // namespace

cl_int rtPreparePatternBinary(_rt_batch* batch) {
  uint32_t mask = 0;
  for (uint64_t pair : batch->cmd_engines) mask |= 1u << (static_cast<uint32_t>(pair >> 32) & 31);
  // Copies and fills done on the host are no device work: a binary would replay without them.
  if (mask & (1u << RT_COPY_ENGINE_HOST))
    return RT_FAIL(CL_INVALID_VALUE, "batch %s has commands done on the host: no pattern binary\n", batch->name);
  if (mask == kOnlyEdmaMask && rtCfgU32(CFG_KEY_EDMA_VIA_OZEL) != 1) {
    if (batch->dma_desc_info.empty())
      return RT_FAIL(CL_INVALID_VALUE, "Single eDMA directly triggered but without assigning dma_desc_info.\n");
    return ozPrepareBatchPatternBinary(batch, OZ_IKU_KRX_EDMA);
  }
  return ozPrepareBatchPatternBinary(batch, OZ_IKU_KRX_OZEL);
}

cl_int ozPrepareBatchPatternBinary(_rt_batch* batch, OZ_HW_ENGINE engine) {
  // Device workers prepare the same batch for runs: its device table, ring relocations and
  // sub-command are rewritten here too.
  std::lock_guard<std::mutex> hold(batch->run_prep_mutex);
  const uint64_t info[2] = {rtBatchIdentityWord(batch), batch->related_id_sum};
  TempInstance t;
  t.args = batch->args;
  cl_int err = _ozCheckAndSetupArgMemPtr(t.args, batch->device);
  if (err != CL_SUCCESS) return err;
  (void)_ozUpdateArg(t.args, t.tcm_map, CL_COMMAND_BATCH_ZRV, batch, nullptr, nullptr);
  if (!batch->pattern_bin_stale && (batch->pattern_bin_size != 0 || batch->pattern_bin)) return CL_SUCCESS;
  return _ozRecordBatch(batch, engine, info, t);
}
