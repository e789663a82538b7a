// Shared set-up of the benchmarks that finalize chains of launches: a context with the
// two-buffer kernel "saxpy" (dst, src, n) and its arguments set, the recording of a chain of n
// launches each waiting for the one before, and what finalization does for each kernel node
// between the two preparations (the kernels' argument memory).
#pragma once

#include <stdint.h>

#include <string>

#include "bench_kernel_env.h"
#include "oz_build_fields.h"
#include "rt_batch.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_ndrange_cmd.h"
#include "rt_opted_cmd.h"

// The kernel record carries its argument-table layout: header and body bytes, private bytes per
// lane.
inline ozfix::KernelDesc ozBenchChainKernel(uint32_t header = 48, uint32_t body = 64, uint32_t private_per_lane = 4) {
  ozfix::KernelDesc k;
  k.name = "saxpy";
  k.code = ozfix::Bytes(256, 0x42);
  k.args.push_back({"dst", "float*", 8, 0x2000400 | 0x80000, 0});
  k.args.push_back({"src", "float*", 8, 0x2000400 | 0x80000, 0});
  k.args.push_back({"n", "int", 4, 0x800 | 0x80000, 0});
  k.words = {{OZ_KBI_ARGTBL_HEADER, 4, header}, {OZ_KBI_ARGTBL_BODY, 4, body},
             {OZ_KBI_PRIVATE_PER_LANE, 4, private_per_lane}};
  return k;
}

struct OzBenchChainContext {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem in = nullptr, out = nullptr;

  OzBenchChainContext(cl_device_id d, const ozfix::KernelDesc& k) : device(d) {
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    program = ozBenchProgram(context, device, k);
    kernel = clCreateKernel(program, k.name.c_str(), nullptr);
    in = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    out = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    clSetKernelArg(kernel, 0, sizeof out, &out);
    clSetKernelArg(kernel, 1, sizeof in, &in);
    const int n = 1024;
    clSetKernelArg(kernel, 2, sizeof n, &n);
  }
  ~OzBenchChainContext() {
    clReleaseMemObject(in);
    clReleaseMemObject(out);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseContext(context);
  }
  OzBenchChainContext(const OzBenchChainContext&) = delete;
  OzBenchChainContext& operator=(const OzBenchChainContext&) = delete;

  const _cl_device_ops& ops() const { return rtGetDevice(device)->info->ops; }

  cl_batch_zrv recordChain(const std::string& name, int64_t n) const {
    cl_batch_zrv b = rtCreateBatch(context, device, name.c_str(), nullptr, nullptr);
    cl_event prev = nullptr;
    const size_t global = 256, local = 64;
    for (int64_t i = 0; i < n; ++i) {
      cl_event ev = nullptr;
      rtBatchNDRangeKernel(b, kernel, 1, nullptr, &global, &local, prev ? 1 : 0, prev ? &prev : nullptr, &ev, nullptr);
      if (prev) rtReleaseBatchEvent(prev);
      prev = ev;
    }
    if (prev) rtReleaseBatchEvent(prev);
    return b;
  }

  void prepareKernelNodes(_rt_batch* b) const {
    for (_rt_batch_opted_cmd_node* node = b->scheduler.opted_cmd_list->first; node; node = node->next) {
      if (!node->batch_cmd_node) continue;
      uint32_t engine = 0;
      bool sync = false;
      rtCmdEventKernel(device, rtGetDevice(device)->info,
                       rtGetEventRecord(static_cast<_rt_batch_cmd_node*>(node->batch_cmd_node)->event), engine, sync);
    }
  }
};
