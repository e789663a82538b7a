// Shared fixture of the optimizer-adapter and back-end tests: kernels whose build records carry
// the argument-table layout, batches of launches and copies recorded through the runtime, and the
// device operations of finalization driven in its order (schedule, execution information, the
// kernels' argument memory, batch preparation) on the engine stand-in.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "batch_env.h"
#include "kernel_env.h"
#include "gopt.h"
#include "oz_build_fields.h"
#include "oz_exec_info.h"
#include "oz_hal.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_context.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_lom_range.h"
#include "rt_ndrange_cmd.h"
#include "rt_opted_cmd.h"
#include "zrv_vpu.h"

// The layout words of a kernel record.
struct OzTableLayout {
  uint32_t header = 48;  // H
  uint32_t body = 64;    // B
  uint32_t structs = 0;  // Z
  uint32_t gap = 0;      // G
  uint32_t private_per_lane = 0;  // L
  uint64_t stack = 0;
  uint8_t print_buffer = 0;
  uint8_t debug_desc = 0;
};

inline ozfix::KernelDesc ozLayoutKernel(const std::string& name, std::vector<ozfix::ArgDesc> args,
                                        const OzTableLayout& l = {}, ozfix::Bytes cpool = {}) {
  ozfix::KernelDesc k = kernelOf(name, std::move(args));
  k.cpool = std::move(cpool);
  k.words = {{OZ_KBI_ARGTBL_HEADER, 4, l.header},     {OZ_KBI_ARGTBL_BODY, 4, l.body},
             {OZ_KBI_ARGTBL_STRUCT, 4, l.structs},    {OZ_KBI_ARGTBL_GAP, 4, l.gap},
             {OZ_KBI_PRIVATE_PER_LANE, 4, l.private_per_lane}, {KBI_STACK_SIZE, 8, l.stack},
             {OZ_KBI_PRINT_BUFFER_FLAG, 1, l.print_buffer},    {OZ_KBI_DEBUG_DESC_FLAG, 1, l.debug_desc}};
  return k;
}

// What batch preparation returns when it built everything up to and including the device command
// table.
constexpr cl_int kPreparedUpToTheTable = CL_SUCCESS;

class BackendEnv : public KernelEnv {
 protected:
  void TearDown() override {
    objs_.releaseAll();
    KernelEnv::TearDown();
    ozCfgReset();
  }

  cl_batch_zrv batch(const char* name, uint64_t optimize = 0) { return objs_.batch(ctx, dev, name, &optimize); }
  cl_mem buffer(size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE) { return objs_.buffer(ctx, size, flags); }
  cl_mem lom(size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE, const char* name = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx, flags | CL_MEM_ALLOC_ON_IKU_L1_ZRV, size, nullptr, &err, name);
    EXPECT_EQ(err, CL_SUCCESS);
    return objs_.keep(m);
  }
  // A LOM range the application placed itself.
  cl_mem manualLom(size_t offset, size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE) {
    cl_int err = 1;
    cl_mem m = rtCreateLOMRange(ctx, flags | CL_MEM_ALLOC_ON_IKU_L1_ZRV | CL_MEM_MANUAL_ADDR_MODE_ZRV, size, offset,
                                &err, nullptr);
    EXPECT_EQ(err, CL_SUCCESS);
    return objs_.keep(m);
  }
  cl_mem sub(cl_mem parent, size_t origin, size_t size) { return objs_.sub(parent, origin, size); }
  template <typename T>
  void set(cl_kernel k, cl_uint i, T v) {
    EXPECT_EQ(clSetKernelArg(k, i, sizeof v, &v), CL_SUCCESS);
  }
  void setLocal(cl_kernel k, cl_uint i, size_t size) { EXPECT_EQ(clSetKernelArg(k, i, size, nullptr), CL_SUCCESS); }

  cl_int launch(cl_batch_zrv b, cl_kernel k, std::vector<size_t> global, std::vector<size_t> local = {},
                const char* suffix = nullptr, std::vector<cl_event> waits = {}, cl_event* event = nullptr) {
    return rtBatchNDRangeKernel(b, k, static_cast<uint32_t>(global.size()), nullptr, global.data(),
                                local.empty() ? nullptr : local.data(), static_cast<uint32_t>(waits.size()),
                                waits.empty() ? nullptr : waits.data(), event, suffix);
  }
  cl_int copy(cl_batch_zrv b, cl_mem src, cl_mem dst, size_t size, const char* name = nullptr,
              std::vector<cl_event> waits = {}, cl_event* event = nullptr, cl_uint dma = CL_DMA_EDMA) {
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, dma, src, dst, 0, 0, size};
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, static_cast<uint32_t>(waits.size()),
                                    waits.empty() ? nullptr : waits.data(), event, name);
  }

  using KernelEnv::rec;
  template <typename T>
  static T info(cl_batch_zrv b, uint32_t param) {
    return ozBatchInfo<T>(b, param);
  }

  const _cl_device_ops& ops() const { return rtGetDevice(dev)->info->ops; }
  static _rt_batch* rec(cl_batch_zrv b) { return rtGetBatch(b); }
  static _rt_scheduler_info* sched(cl_batch_zrv b) { return &rtGetBatch(b)->scheduler; }
  static _HgcBuildInfo* hgc(cl_batch_zrv b) { return sched(b)->build_info.get(); }
  gopt::GOPT* optimizer() const { return static_cast<gopt::GOPT*>(rtGetContextObj(ctx)->gopt); }

  cl_int generate(cl_batch_zrv b) { return ops().GenerateScheduler(rec(b), sched(b)); }
  cl_int prepareExec(cl_batch_zrv b) { return ops().PrepareExecutionInfo(rec(b), sched(b)); }
  // What finalization does for each command between the two preparations: a kernel's argument
  // objects get their device memory, a copy its descriptors and their contents (a copy done on
  // the host keeps none).
  cl_int setupCommands(cl_batch_zrv b) {
    for (_rt_batch_opted_cmd_node* n : nodes(b)) {
      if (n->cmd_type == RT_OPTED_CMD_HSE_DUMMY || !n->batch_cmd_node) continue;
      uint32_t engine = 15;
      bool sync = false;
      auto* cmd_node = static_cast<_rt_batch_cmd_node*>(n->batch_cmd_node);
      _rt_event* ev = rtGetEventRecord(cmd_node->event);
      cl_int rc = CL_SUCCESS;
      if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
        rc = rtCmdEventKernel(dev, rtGetDevice(dev)->info, ev, engine, sync);
      } else {
        auto* r = static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
        ozAllocDmaDesc(r, ev);
        rc = rtCopyFamilyEntry(ev->cmd_type)->exec(dev, rtGetDevice(dev)->info, ev, engine, sync);
        if (rc == CL_SUCCESS && engine == RT_COPY_ENGINE_HOST) ozFreeDmaDesc(r);
      }
      if (rc != CL_SUCCESS) return rc;
    }
    return CL_SUCCESS;
  }
  cl_int prepareBatch(cl_batch_zrv b) { return ops().PrepareBatchInfo(rec(b), sched(b)); }
  // The device operations in finalization's order; the first failure ends it.
  cl_int finalize(cl_batch_zrv b) {
    cl_int rc = generate(b);
    if (rc == CL_SUCCESS) rc = prepareExec(b);
    if (rc == CL_SUCCESS) rc = setupCommands(b);
    if (rc == CL_SUCCESS) rc = prepareBatch(b);
    return rc;
  }

  // Device bytes (a ring-buffer block, a buffer) by device address.
  static std::vector<uint8_t> deviceBytes(uint32_t pa, size_t n) {
    std::vector<uint8_t> out(n, 0);
    EXPECT_TRUE(ozEngineDeviceRead(pa, out.data(), n)) << std::hex << pa;
    return out;
  }
  static uint32_t deviceWord(uint32_t pa) {
    const std::vector<uint8_t> b = deviceBytes(pa, 4);
    uint32_t v = 0;
    memcpy(&v, b.data(), 4);
    return v;
  }

  static std::vector<_rt_batch_opted_cmd_node*> nodes(cl_batch_zrv b) {
    std::vector<_rt_batch_opted_cmd_node*> v;
    _rt_batch_opted_cmd_list* l = sched(b)->opted_cmd_list;
    for (_rt_batch_opted_cmd_node* n = l ? l->first : nullptr; n; n = n->next) v.push_back(n);
    return v;
  }
  static std::vector<_rt_opted_kernel*> kernels(cl_batch_zrv b) {
    std::vector<_rt_opted_kernel*> v;
    for (_rt_batch_opted_cmd_node* n : nodes(b))
      if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL) v.push_back(static_cast<_rt_opted_kernel*>(n->command));
    return v;
  }

  OzBatchObjects objs_;
};
