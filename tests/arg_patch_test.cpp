// Argument patching before a run: what each kind of argument writes into the places recorded at
// finalization, when it writes nothing, TCM addresses, the private-memory broadcast, the pattern
// library's calls for patterns, and the checks of the run's argument setup.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_arg_patch.h"
#include "oz_arg_table.h"
#include "oz_instance_prep.h"
#include "oz_memory.h"
#include "rt_batch_arg.h"
#include "run_env.h"

namespace {

constexpr uint32_t kPoison = 0xDEADBEEF;

class ArgPatch : public RunEnv {
 protected:
  void SetUp() override {
    RunEnv::SetUp();
    _rt_batch_buffer_info& bi = batch_->buffer_info;
    // Arguments 0 and 1: memory, places in the table; 2: a value in the argument table; 3: a value
    // in a descriptor; TCM buffer 0 with one place.
    place(bi.arg_modify_info_list[0], 0, 0x10);
    place(bi.arg_modify_info_list[0], 1, 0);
    place(bi.arg_modify_info_list[1], 2, 8);
    bi.arg_modify_info_list[1].places.push_back({"t16", argtbl_ + 16, 4, 8});  // inside an argument table
    rt_argument_info a;
    a.base = reinterpret_cast<uintptr_t>(argtbl_);
    a.size = 4;
    a.copies = {{0, 4, 2}, {2, 12, 2}};  // a value split in two halves
    bi.argument_info_list.push_back(a);
    bi.arg_modify_info_list[2].argument_info_index = 0;
    rt_dma_info d{};
    d.address = reinterpret_cast<uintptr_t>(desc_ + 0x58);
    d.value_size = 2;  // the descriptor field takes two of the value's bytes
    bi.dma_info_list.push_back(d);
    bi.arg_modify_info_list[3].dma_info_index = 0;
    rt_tcm_info t;
    t.pa = t.last_patched = 0x2000100;
    bi.tcm_info_list.push_back(t);
    bi.tcm_modify_info_list.resize(1);
    place(bi.tcm_modify_info_list[0], 3, 0x20);
    bi.buf_dup_info.arg_tbl_rb_addr_info = reinterpret_cast<uintptr_t>(argtbl_);
    bi.buf_dup_info.pmem_rb_addr_info = reinterpret_cast<uintptr_t>(pmem_);
    // Two stack regions of two units each, broadcast into two rows of 128 bytes.
    bi.buf_dup_info.dup_list.push_back({16, 256, 4});
    bi.buf_dup_info.dup_list.push_back({4, 0, 4});

    args_[0] = ozBatchArgOf("a", 256, RT_BATCH_ARG_TYPE_MEM);
    args_[1] = ozBatchArgOf("b", 256, RT_BATCH_ARG_TYPE_MEM);
    args_[2] = ozBatchArgOf("v", 4, 1);
    args_[3] = ozBatchArgOf("d", 4, 2);
    poison();
  }
  void TearDown() override {
    args_.clear();
    RunEnv::TearDown();
  }

  void place(rt_batch_modify_info& r, uint32_t word, uint64_t offset) {
    r.places.push_back({"w" + std::to_string(word), &table_[word], 4, offset});
  }
  void poison() {
    for (uint32_t& w : table_) w = kPoison;
    memset(argtbl_, 0xAA, sizeof argtbl_);
    memset(pmem_, 0xBB, sizeof pmem_);
    memset(desc_, 0xCC, sizeof desc_);
  }
  void setMem(uint32_t id, cl_mem m) { ASSERT_EQ(rtSetBatchOrPatternArg(args_, id, sizeof m, &m, nullptr), CL_SUCCESS); }
  template <typename T>
  void setValue(uint32_t id, T v) {
    ASSERT_EQ(rtSetBatchOrPatternArg(args_, id, sizeof v, &v, nullptr), CL_SUCCESS);
  }
  // A buffer with its device memory, and the address commands use for it.
  cl_mem prepared(size_t size) {
    cl_mem m = buffer(size);
    bool sync = false;
    EXPECT_EQ(rtSetupMemPtr(m, dev, rtGetDevice(dev)->info, sync), CL_SUCCESS);
    return m;
  }
  static uint32_t pa(cl_mem m) {
    uint32_t addr = 0, size = 0;
    EXPECT_EQ(_ozMemObjAddress(rtMemRecord(m), false, &addr, &size), CL_SUCCESS);
    return addr;
  }
  bool update() { return _ozUpdateArg(args_, tcm_, CL_COMMAND_BATCH_ZRV, batch_.get(), nullptr, nullptr); }
  uint16_t u16(const uint8_t* p) {
    uint16_t v = 0;
    memcpy(&v, p, 2);
    return v;
  }

  std::unique_ptr<_rt_batch> batch_ = std::make_unique<_rt_batch>();
  rt_batch_arg_map args_;
  std::map<uint32_t, uint64_t> tcm_;
  uint32_t table_[8] = {};
  alignas(8) uint8_t argtbl_[32] = {};
  alignas(8) uint8_t pmem_[512] = {};
  alignas(8) uint8_t desc_[124] = {};
};

// A memory argument writes its address (+ each place's offset) into exactly its places, once per
// value: an unchanged run writes nothing; NULL writes 0 without offsets; a sub-buffer is its
// parent's address plus its origin.
TEST_F(ArgPatch, MemoryArgumentsRewriteOnlyTheirPlacesWhenTheyChange) {
  cl_mem a = prepared(256), b = prepared(256), parent = prepared(1024);
  setMem(0, a);
  ASSERT_EQ(rtSetBatchOrPatternArg(args_, 1, sizeof(cl_mem), nullptr, nullptr), CL_SUCCESS);
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[0], pa(a) + 0x10);
  EXPECT_EQ(table_[1], pa(a));
  EXPECT_EQ(table_[2], 0u);
  EXPECT_EQ(table_[3], kPoison);  // TCM where it was recorded
  EXPECT_EQ(batch_->pattern_bin_stale, 1);

  poison();
  batch_->pattern_bin_stale = 0;
  {
    LogCapture log(0x10);
    EXPECT_FALSE(update());
    EXPECT_TRUE(log.texts().empty()) << log.dump();
  }
  for (uint32_t w : table_) EXPECT_EQ(w, kPoison);
  EXPECT_EQ(pmem_[0], 0xBB);  // no broadcast without a change
  EXPECT_EQ(batch_->pattern_bin_stale, 0);

  setMem(0, b);
  LogCapture log(0x10);
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[0], pa(b) + 0x10);
  EXPECT_EQ(table_[1], pa(b));
  EXPECT_EQ(table_[2], kPoison);
  EXPECT_TRUE(log.has("[RT_INFO] Modify Info: arg_modify_info_list[0] update value from (" +
                      std::to_string(kPoison) + ") to (" + std::to_string(pa(b) + 0x10) + ") at w0\n"))
      << log.dump();

  // Only the stack region holding a rewritten word is broadcast again.
  poison();
  setMem(1, sub(parent, 512, 256));
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[2], pa(parent) + 512 + 8);
  uint32_t in_table = 0;
  memcpy(&in_table, argtbl_ + 16, 4);
  EXPECT_EQ(in_table, pa(parent) + 512 + 8);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(u16(pmem_ + 256 + 2 * i), in_table & 0xFFFF) << i;
  EXPECT_EQ(pmem_[0], 0xBB);
}

// Value arguments copy their bytes into the argument table or the descriptor: at most the recorded
// size, at most what the descriptor field takes, and again when set anew in the same storage.
TEST_F(ArgPatch, ValueArgumentsAreWrittenWhenTheirBytesChange) {
  setValue<uint64_t>(2, 0x5566778811223344ull);  // longer than recorded: the first 4 bytes count
  setValue<uint32_t>(3, 0xA1B2C3D4);
  const void* storage = args_[2].value;
  EXPECT_TRUE(update());
  EXPECT_EQ(u16(argtbl_ + 4), 0x3344);
  EXPECT_EQ(u16(argtbl_ + 12), 0x1122);
  EXPECT_EQ(argtbl_[14], 0xAA);
  EXPECT_EQ(u16(desc_ + 0x58), 0xC3D4);
  EXPECT_EQ(desc_[0x5A], 0xCC);

  poison();
  EXPECT_FALSE(update());
  EXPECT_EQ(argtbl_[4], 0xAA);

  setValue<uint32_t>(2, 0x0BADF00D);
  ASSERT_EQ(args_[2].value, storage);  // the same storage, new bytes
  LogCapture log(0x10);
  EXPECT_TRUE(update());
  EXPECT_EQ(u16(argtbl_ + 4), 0xF00D);
  EXPECT_EQ(u16(argtbl_ + 12), 0x0BAD);
  EXPECT_EQ(desc_[0x58], 0xCC);  // the other value did not change
  EXPECT_TRUE(log.has("[RT_INFO] Modify Info: argument_info_list[arg_modify_info_list[2].argument_info_index] update "
                      "user value\n"))
      << log.dump();
  // Every argument table's stack region goes again into private memory: 64 copies of each unit.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(u16(pmem_ + 2 * i), 0xF00D) << i;
    EXPECT_EQ(u16(pmem_ + 128 + 2 * i), 0xAAAA) << i;
  }
  EXPECT_EQ(pmem_[256], 0xBB);
}

// An argument left at its recorded value is written back only after another instance's value
// replaced it: the recorded object's address, the bytes the tables held.
TEST_F(ArgPatch, RecordedArgumentsComeBackAfterAnotherInstancesValues) {
  batch_->buffer_info.arg_modify_info_list[0].begin = 0x40001000;
  batch_->buffer_info.arg_modify_info_list[0].end = 0x40001100;
  const rt_batch_arg_map recorded = args_;  // every argument in state 3
  EXPECT_FALSE(update());
  EXPECT_EQ(table_[0], kPoison);
  EXPECT_EQ(argtbl_[4], 0xAA);
  cl_mem a = prepared(256);
  setMem(0, a);
  setValue<uint32_t>(2, 0x01020304);
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[0], pa(a) + 0x10);

  rt_batch_arg_map mine = recorded;
  EXPECT_TRUE(_ozUpdateArg(mine, tcm_, CL_COMMAND_BATCH_ZRV, batch_.get(), nullptr, nullptr));
  EXPECT_EQ(table_[0], 0x40001010u);
  EXPECT_EQ(table_[1], 0x40001000u);
  EXPECT_EQ(u16(argtbl_ + 4), 0xAAAA);
  EXPECT_EQ(u16(argtbl_ + 12), 0xAAAA);
  EXPECT_FALSE(_ozUpdateArg(mine, tcm_, CL_COMMAND_BATCH_ZRV, batch_.get(), nullptr, nullptr));
}

// TCM places follow the instance's placement, or the recorded address when the map has none.
TEST_F(ArgPatch, TcmPlacesFollowTheInstancesPlacement) {
  EXPECT_FALSE(update());  // recorded address, nothing set
  EXPECT_EQ(table_[3], kPoison);
  tcm_[0] = 0x2000400;
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[3], 0x2000420u);
  EXPECT_EQ(batch_->buffer_info.tcm_info_list[0].last_patched, 0x2000400u);
  EXPECT_EQ(pmem_[0], 0xBB);  // a place outside the argument tables broadcasts nothing
  poison();
  EXPECT_FALSE(update());
  EXPECT_EQ(table_[3], kPoison);
  tcm_.clear();  // back to the buffer's own place
  EXPECT_TRUE(update());
  EXPECT_EQ(table_[3], 0x2000120u);
}

// Patterns get the engine's memory object of each memory argument (8 zero bytes for none), the
// value bytes, and the low word of each TCM address; a TCM map always counts as a change.
TEST_F(ArgPatch, PatternArgumentsGoThroughThePatternLibrary) {
  cl_batch_zrv pt = pattern("pt", 64, 1);
  _rt_pattern* p = rtGetPattern(pt);
  _PatternBin* bin = p->own_bin;
  rt_tcm_info t;
  t.id = 7;
  p->tcm_info_list.push_back(t);
  cl_mem a = prepared(64);
  rt_batch_arg_map args;
  args[0] = ozBatchArgOf("src", 64, RT_BATCH_ARG_TYPE_MEM);
  args[1] = ozBatchArgOf("dst", 64, RT_BATCH_ARG_TYPE_MEM);
  ASSERT_EQ(rtSetBatchOrPatternArg(args, 0, sizeof a, &a, nullptr), CL_SUCCESS);
  ASSERT_EQ(rtSetBatchOrPatternArg(args, 1, sizeof(cl_mem), nullptr, nullptr), CL_SUCCESS);
  std::map<uint32_t, uint64_t> none;
  ozEngineClearCalls();
  EXPECT_TRUE(_ozUpdateArg(args, none, CL_COMMAND_PATTERN_ZRV, nullptr, p, bin));
  std::vector<std::string> sets;
  for (const std::string& c : ozEngineCallTexts())
    if (c.find("SetPatternInfo(") != std::string::npos || c.find("SetTCMInfo(") != std::string::npos)
      sets.push_back(c.substr(c.find("::")));
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bin)));
  EXPECT_EQ(sets, (std::vector<std::string>{std::string("::SetPatternInfo(") + b + ", 0, 36)",
                                            std::string("::SetPatternInfo(") + b + ", 1, 8)"}));

  // Only TCM entries: still a change; an index past the pattern's TCM list is passed over.
  args.clear();
  std::map<uint32_t, uint64_t> tcm = {{0, 0x2000040}, {3, 0x2000080}};
  LogCapture log;
  ozEngineClearCalls();
  EXPECT_TRUE(_ozUpdateArg(args, tcm, CL_COMMAND_PATTERN_ZRV, nullptr, p, bin));
  EXPECT_TRUE(log.has("[RT_ERROR][_ozUpdateArg] TCM map index 3 is outside the pattern's 1 TCM buffers\n"))
      << log.dump();
  // The recorded pattern holds no TCM buffer 7: the library refuses it.
  EXPECT_TRUE(log.has("[RT_ERROR][_ozUpdateArg] pattern set arg_id(7) info fail\n")) << log.dump();
  size_t tcm_calls = 0;
  for (const std::string& c : ozEngineCallTexts()) tcm_calls += c.find("SetTCMInfo(") != std::string::npos;
  EXPECT_EQ(tcm_calls, 1u);
  EXPECT_FALSE(_ozUpdateArg(args, none, CL_COMMAND_PATTERN_ZRV, nullptr, p, bin));

  // A sub-buffer is given as its allocation's engine object: only one at its parent's start.
  cl_mem parent = prepared(1024);
  ASSERT_EQ(rtSetBatchOrPatternArg(args_, 0, sizeof(cl_mem), &parent, nullptr), CL_SUCCESS);
  EXPECT_EQ(_ozCheckPatternArgMem(args_), CL_SUCCESS);
  cl_mem part = sub(parent, 256, 256);
  ASSERT_EQ(rtSetBatchOrPatternArg(args_, 0, sizeof part, &part, nullptr), CL_SUCCESS);
  EXPECT_EQ(_ozCheckPatternArgMem(args_), CL_INVALID_MEM_OBJECT);
  EXPECT_TRUE(log.contains("[RT_ERROR][_ozCheckPatternArgMem] pattern arg(id=0, name=a) is a sub-buffer at origin 256"))
      << log.dump();
  releasePattern(pt);
}

// The run's argument setup refuses an object smaller than the recorded one, before anything of it
// is set up or patched.
TEST_F(ArgPatch, ASmallerObjectIsRefusedByTheRunsSetup) {
  cl_mem small = buffer(128), fits = buffer(256);
  setMem(0, small);
  LogCapture log;
  EXPECT_EQ(_ozCheckAndSetupArgMemPtr(args_, dev), CL_INVALID_BATCH_ARG_VALUE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_ozCheckAndSetupArgMemPtr] Arg ID(0) memory object of 128 bytes is smaller than the "
                      "recorded 256 bytes\n"))
      << log.dump();
  EXPECT_EQ(args_[0].arg_need_release, 0);
  EXPECT_EQ(rtMemRecord(small)->dev_state, static_cast<uint32_t>(RT_MEM_DEV_ALLOC));
  setMem(0, fits);
  EXPECT_EQ(_ozCheckAndSetupArgMemPtr(args_, dev), CL_SUCCESS);
  EXPECT_EQ(args_[0].arg_need_release, 1);
  EXPECT_EQ(rtReleaseMemObject(fits), CL_SUCCESS);  // the run's reference
  args_[0].arg_need_release = 0;
}

}  // namespace
