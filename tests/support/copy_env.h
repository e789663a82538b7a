// Fixture of the copy-operation tests: commands recorded into a batch through the batch code,
// prepared the way finalization prepares them (descriptors allocated as the back end allocates
// them, then the family's executor), and their descriptors run on the engine stand-in's device
// model, on the stand-alone EDMA (engine 2) or through an OZEL command table (engine 1).
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <ozel_engine_control.h>

#include "batch_env.h"
#include "device_tables.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_lom_range.h"

class CopyEnv : public BatchEnv {
 protected:
  void SetUp() override {
    BatchEnv::SetUp();
    ozEngineClearDeviceErrors();
    b_ = batch("copy_ops");
  }
  void TearDown() override {
    ozEngineWaitDeviceIdle();
    if (!expect_device_errors_) {
      std::string all;
      for (const std::string& e : ozEngineDeviceErrors()) all += e + "\n";
      EXPECT_TRUE(all.empty()) << all;
    }
    for (SubCmdKeep& s : subs_) devtab::freeSubCmd(*s.engine, s.mems);
    BatchEnv::TearDown();
  }

  _cl_device* devInfo() { return rtGetDevice(device_)->info; }

  // Records one command of the family in the fixture's batch.
  cl_int record(uint32_t cmd_type, const void* desc) {
    return rtBatchCopyBufferAdvance(b_, cmd_type, desc, 0, nullptr, nullptr, nullptr);
  }
  _rt_event* lastEvent() { return rtGetEventRecord(rec(b_)->cmd_list->last->event); }
  _rt_cmd_copy_buffer_universal* lastRec() {
    return static_cast<_rt_cmd_copy_buffer_universal*>(lastEvent()->args);
  }

  // The descriptors of a command, as finalization allocates them.
  void allocDescs(_rt_cmd_copy_buffer_universal* r) { ozAllocDmaDesc(r, lastEvent()); }
  // Prepares the last recorded command as finalization does.
  cl_int exec(uint32_t* engine, bool* sync) {
    _rt_event* e = lastEvent();
    allocDescs(lastRec());
    *engine = 99;
    *sync = false;
    return rtCopyFamilyEntry(e->cmd_type)->exec(device_, devInfo(), e, *engine, *sync);
  }

  // Runs the command's main descriptor on the device model: engine 2 as an EDMA task, engine 1
  // as a copy command of an OZEL table (GLSU descriptors in pld_glsu, EDMA ones in pld_edma).
  void runOnModel(const _rt_cmd_copy_buffer_universal* r, uint32_t engine) {
    ASSERT_TRUE(r->filled);
    void* table = nullptr;
    DeviceEngine* on = &ozel_;
    int32_t type = IKUSYS_DEVICE_OZEL;
    if (engine == OZ_IKU_KRX_EDMA) {
      ASSERT_EQ(r->dma_type, CL_DMA_EDMA);
      devtab::Rec& array = arena_.make(16);
      array.u64(0, reinterpret_cast<uintptr_t>(r->edma_desc_info));
      devtab::Rec& task = arena_.make(13);
      task.u32(0, 1).u64(4, array.addr());
      table = task.data();
      on = &edma_;
      type = IKUSYS_DEVICE_EDMA;
    } else {
      ASSERT_EQ(engine, static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
      devtab::Table t(arena_);
      devtab::Rec& cmd = t.cmd();
      cmd.u32(0x00, 0xFFFF).u32(0x04, r->id);
      if (r->dma_type == CL_DMA_GLSU) {
        devtab::Rec& g = t.glsuList(cmd, 0x48, 1);
        memcpy(g.data(), r->glsu_desc_info->bytes, sizeof(GLSUDesc));
      } else {
        devtab::Rec& e = arena_.make(sizeof(edmaUnifyInfo));
        memcpy(e.data(), r->edma_desc_info->bytes, sizeof(edmaUnifyInfo));
        t.edmaList(cmd, 0x28, {&e});
      }
      table = t.finish();
    }
    subs_.push_back(SubCmdKeep{on, devtab::makeSubCmd(*on, table)});
    ASSERT_TRUE(subs_.back().mems.ok) << on->getErrorText(on->getLastError());
    ASSERT_TRUE(devtab::runSubs(*on, {devtab::Sub{1, type, &subs_.back().mems, {}}}));
    ozEngineWaitDeviceIdle();
  }

  // The device address of a DRAM buffer, TCM buffer or LOM range (its device memory prepared).
  uint32_t devAddr(cl_mem m) {
    _rt_cmd_buffer_shape_info s{};
    s.mem = m;
    s.type = rtGetHandleType(rtHandleOf(m));
    uint32_t a = 0;
    EXPECT_EQ(rtGetBufferPhyAddress(device_, devInfo(), &s, a), CL_SUCCESS);
    return a;
  }
  std::vector<uint8_t> deviceBytes(cl_mem m, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_TRUE(ozEngineDeviceRead(devAddr(m), v.data(), n));
    return v;
  }
  void setDeviceBytes(cl_mem m, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(ozEngineDeviceWrite(devAddr(m), v.data(), v.size()));
  }
  // A LOM range placed at l1_offset, as an optimizer schedule would place it.
  cl_mem lom(size_t size, uint32_t l1_offset) {
    cl_mem m = buffer(size, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
    static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(m), HDL_TYPE_LOM_RANGE))->l1_offset = l1_offset;
    return m;
  }

  struct SubCmdKeep {
    DeviceEngine* engine;
    devtab::SubCmdMems mems;
  };

  cl_batch_zrv b_ = nullptr;
  bool expect_device_errors_ = false;
  OzelEngine ozel_;
  Ozel_EdmaEngine edma_;
  devtab::Arena arena_;
  std::deque<SubCmdKeep> subs_;
};

// Bytes 0..n-1 of a simple pattern, so every byte of a box is told apart.
inline std::vector<uint8_t> ozPatternBytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}
