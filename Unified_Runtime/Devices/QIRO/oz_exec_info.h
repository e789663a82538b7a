// The execution information of a finalized batch: its launches in the optimizer's order with
// their build records, launch data and preload plans, and the per-kernel and per-set tables of
// constant pools, argument tables and private memory that the batch preparation fills.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <CL/cl.h>

#include "oz_work_info.h"

struct _rt_batch;
struct _rt_scheduler_info;
struct _kernel_build_info;

// One launch as the device command table sees it.
struct _KnlUserInfo {
  uint32_t kernel_id = 0;
  uint32_t instance_id = 0;
  const char* knl_exec_name = nullptr;  // in the ND-range command
  const char* kernel_name = nullptr;    // in the build record
  rt_work_info work_info;
  uint32_t arg_count = 0;
  uint8_t** arg_values = nullptr;     // the command's copies
  const uint64_t* arg_types = nullptr;  // the kernel's type words
};

// The preload transfers of one launch; an entry the device cannot take ends the filled part.
struct _KnlPldInfo {
  uint32_t count = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> dst_addrs;  // device addresses
  std::vector<std::string> names;   // buffer name and ":CPOOL", ":ARGBUF", ":PRIVATE" or ":INST"
};

struct _HgcBuildInfo {
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  uint32_t batch_tag = 0;
  uint16_t graph_id = 0;
  uint32_t kernel_count = 0;
  std::vector<_kernel_build_info*> build_infos;  // by kernel index (the optimizer's order)
  std::vector<_KnlUserInfo> knl_user_infos;
  std::vector<_KnlPldInfo> pld_infos;
  uint32_t copy_count = 0;
  uint32_t fill_count = 0;
  uint8_t implicit = 0;
  uint32_t cpool_total = 0;
  std::vector<uint32_t> cpool_addrs;
  std::vector<uint32_t> cpool_sizes;
  std::vector<std::vector<uint32_t>> argtbl_addrs;  // [set][kernel]
  std::vector<uint32_t> argtbl_sizes;
  std::vector<std::vector<uint32_t>> pmem_addrs;  // [set][kernel]
  std::vector<uint32_t> pmem_sizes;
};

// Where a launch's code lies when it runs, for the report.
struct KernelLocationMessage {
  bool in_dram;
  const char* kernel_name;
  std::string text;
};

// 0; -5 when working memory runs out; -501 when a kernel stays in DRAM and the configuration
// makes that an error. Built once per batch; a failed run leaves none.
cl_int ozPrepareBatchExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info);
