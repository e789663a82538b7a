// Batch and pattern arguments: named memory objects and small values an application may change
// between runs of a finalized batch or a pattern without recording again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_batch;

enum rt_batch_arg_type : uint32_t {
  RT_BATCH_ARG_TYPE_MEM = 0,  // 1, 2 and 3 are value arguments; kinds 2 and 3 carry an address
};

enum rt_batch_arg_state : uint32_t {
  RT_BATCH_ARG_NULL_MEM = 0,
  RT_BATCH_ARG_MEM_SET = 1,
  RT_BATCH_ARG_BYTES_SET = 2,
  RT_BATCH_ARG_DEFAULT = 3,  // the value recorded in the batch or pattern binary is used
  RT_BATCH_ARG_NOT_SET = 4,
};

// A memory object set as an argument is retained for as long as it is the argument's value, in
// every copy of the argument (group instances copy the map), so a run never meets a memory object
// the application released after setting it. Copies also keep their own value bytes.
struct _rt_batch_arg_info {
  std::string name;
  uint64_t size = 0;
  uint32_t type = 0;
  void* value = nullptr;  // the cl_mem, or the start of the value bytes
  uint32_t state = RT_BATCH_ARG_DEFAULT;
  uint8_t arg_need_release = 0;  // set by the back end while a run holds the memory object
  std::vector<uint8_t> bytes;

  _rt_batch_arg_info() = default;
  _rt_batch_arg_info(const _rt_batch_arg_info& other);
  _rt_batch_arg_info& operator=(const _rt_batch_arg_info& other);
  ~_rt_batch_arg_info();

  // Makes mem (retained) the value in state 1, or no object in state 0, giving up the object
  // held before.
  void setMem(cl_mem mem);
  bool holdsMem() const { return type == RT_BATCH_ARG_TYPE_MEM && state == RT_BATCH_ARG_MEM_SET && value; }
};

using rt_batch_arg_map = std::map<uint32_t, _rt_batch_arg_info>;

// batch: the batch of a batch argument (enables the region check of kinds 2 and 3); NULL for
// pattern arguments. A failed call leaves the argument as it was.
cl_int rtSetBatchOrPatternArg(rt_batch_arg_map& args, uint32_t arg_id, size_t arg_size, const void* arg_value,
                              _rt_batch* batch);
cl_int rtSetBatchArg(cl_batch_zrv batch, uint32_t arg_id, size_t arg_size, const void* arg_value);
// Fills the one output that param (0x210E to 0x2112) selects, in ascending id order.
void rtGetBatchOrPatternArgInfo(uint32_t param, const rt_batch_arg_map& args, uint32_t* count,
                                std::vector<char>* names, std::vector<uint32_t>* types, std::vector<uint32_t>* ids,
                                std::vector<uint64_t>* sizes);
// The answer to one of those queries, shared by batches and patterns: -30 for another parameter,
// an empty list or a buffer smaller than the answer.
cl_int rtAnswerBatchOrPatternArgInfo(uint32_t param, const rt_batch_arg_map& args, size_t value_size, void* value,
                                     size_t* value_size_ret);
