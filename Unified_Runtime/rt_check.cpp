// Name, origin-alignment and optimised-list checks. None of them keeps state or takes a lock.
#include "rt_check.h"

#include <CL/cl_ext_zrv.h>

#include "rt_debug.h"
#include "rt_mem.h"

namespace {
// ASCII only: bytes of 0x80 and above are neither letters nor digits, whatever the locale.
bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isIdentStart(unsigned char c) { return isAsciiLetter(c) || c == '_'; }
bool isIdentChar(unsigned char c) { return isIdentStart(c) || isAsciiDigit(c); }
}  // namespace

bool rtIsStringValidForHGC(const char* name, size_t length) {
  if (!name) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  // The first character is judged even for length 0: callers refuse such lengths beforehand.
  if (!isIdentStart(s[0])) return false;
  for (size_t i = 1; i < length; ++i)
    if (!isIdentChar(s[i])) return false;
  return true;
}

cl_int subBufferOffsetAlignCheck(_hdl_obj_type_ type, _cl_mem* parent, uint64_t flags, uint64_t origin) {
  if (!parent) return CL_SUCCESS;
  if (!rtIsMemHandleType(type) && type != HDL_TYPE_LOM_RANGE) return CL_INVALID_MEM_OBJECT;
  if (flags & CL_MEM_BYPASS_ALIGN_CHECK_ZRV) return CL_SUCCESS;
  if (origin % RT_SUB_BUFFER_ALIGN == 0) return CL_SUCCESS;
  RT_ERROR("Sub-buffer cl_buffer_region->origin is not aligned to %u\n", RT_SUB_BUFFER_ALIGN);
  RT_ERROR("Use CL_MEM_BYPASS_ALIGN_CHECK_ZRV flag to bypass alignment check.\n");
  return CL_MISALIGNED_SUB_BUFFER_OFFSET;
}

_rt_batch_opted_cmd_node* rtGetKernelNodeByIdFromOptedCmdList(_rt_batch_opted_cmd_list* list, uint32_t index,
                                                              uint32_t cmd_type) {
  if (!list) return nullptr;
  _rt_batch_opted_cmd_node* node = list->first;
  if (cmd_type == RT_OPTED_CMD_ANY_TYPE) {
    if (list->count <= index) return nullptr;
    for (uint32_t pos = 0; node && pos < index; ++pos) node = node->next;
    return node;
  }
  uint32_t seen = 0;
  for (; node; node = node->next) {
    if (node->cmd_type != cmd_type) continue;
    if (seen == index) return node;
    ++seen;
  }
  return nullptr;
}
