// Diagnostic services of the batch code. The optimizer writes no debug files yet, so a batch
// that never ran leaves nothing to remove.
#include "rt_batch_log.h"

#include <inttypes.h>

#include "rt_debug.h"

namespace {

const char* _rtTcmBufferTypeName(uint32_t type) {
  switch (type) {
    case 0: return "normal";
    case 1: return "shared";
    default: return "invalid";
  }
}

// "    BeginOffset=0x100, EndOffset=0x140, Size=40, ...": every number in hexadecimal.
std::string _rtTcmAllocLine(const rt_tcm_alloc_info& a) {
  std::string line = android_string_format("    BeginOffset=0x%" PRIx64 ", EndOffset=0x%" PRIx64 ", Size=%" PRIx64
                                           ", BufferType=%s, BufferName=%s, InstanceList=(",
                                           a.offset, a.offset + a.size, a.size, _rtTcmBufferTypeName(a.type),
                                           a.name.c_str());
  for (size_t i = 0; i < a.instances.size(); ++i)
    line += android_string_format(i ? ", %" PRIx64 : "%" PRIx64, a.instances[i]);
  return line + ")";
}

}  // namespace

void _rtLogTotalTCMInfo(bool as_error, size_t used, size_t total, const std::vector<rt_tcm_alloc_info>& allocs) {
  if (as_error) {
    RT_ERROR("Batch Group Update TCM information:\n");
    RT_ERROR("  Used TCM size = %zu, Total TCM size = %zu\n", used, total);
    RT_ERROR("  TCM buffer list:\n");
    for (const rt_tcm_alloc_info& a : allocs) RT_ERROR("%s\n", _rtTcmAllocLine(a).c_str());
    RT_ERROR("  TCM buffer list end\n");
    return;
  }
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  RT_INFO("Batch Group Update TCM information:\n");
  RT_INFO("  Used TCM size = %zu, Total TCM size = %zu\n", used, total);
  RT_INFO("  TCM buffer list:\n");
  for (const rt_tcm_alloc_info& a : allocs) RT_INFO("%s\n", _rtTcmAllocLine(a).c_str());
  RT_INFO("  TCM buffer list end\n");
}

void _rtRemoveNoRunBatchOptimizerLog(uint16_t batch_id, uint8_t flag) {
  (void)batch_id;
  (void)flag;
}
