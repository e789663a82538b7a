// Modify information: which region each address field of a device table falls in, the places
// recorded for it, the walk over kernels, copies and their descriptors, the EDMA builders and the
// DMA values the engine reports.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "log_capture.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_modify_info.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"

namespace {

rt_batch_modify_info region(uint64_t begin, uint64_t end) {
  rt_batch_modify_info r;
  r.begin = begin;
  r.end = end;
  return r;
}

void put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

// A batch whose device table is built by hand: the table owns every record, task and descriptor
// (all from malloc, as the runtime's free operations expect).
class ModifyInfo : public ::testing::Test {
 protected:
  void TearDown() override {
    ozEngineSetTaskUpdateResolver(nullptr);
    ozCfgReset();
  }

  _rt_batch_buffer_info& info() { return batch_->buffer_info; }
  // A table of the given command types; records made for known types.
  void table(const std::vector<uint16_t>& types) {
    batch_->batch_info = std::make_shared<_Ozel_BatchInfo>();
    _Ozel_BatchInfo* t = batch_->batch_info.get();
    t->allocArrays(static_cast<uint32_t>(types.size()));
    for (size_t i = 0; i < types.size(); ++i) {
      t->cmdTypes()[i] = types[i];
      if (types[i] == oz_tab::kCmdKernel) t->cmdInfos()[i] = new _Ozel_KnlInfo();
      if (types[i] == oz_tab::kCmdCopy || types[i] == oz_tab::kCmdDummy) t->cmdInfos()[i] = new _Ozel_CmdInfo();
    }
  }
  template <typename T>
  T* cmd(uint32_t i) {
    return static_cast<T*>(batch_->batch_info->cmdInfos()[i]);
  }
  // An EDMA list of descriptors of the given types, named name (NULL: an unfilled name array).
  std::vector<edmaUnifyInfo*> edmaList(_Ozel_PldDmaInfo* pld, const std::vector<uint32_t>& types, char* name) {
    const uint32_t n = static_cast<uint32_t>(types.size());
    auto* task = static_cast<_edmaTaskInfo_*>(calloc(1, sizeof(_edmaTaskInfo_)));
    auto** descs = static_cast<edmaUnifyInfo**>(calloc(n, sizeof(edmaUnifyInfo*)));
    for (uint32_t i = 0; i < n; ++i) {
      descs[i] = static_cast<edmaUnifyInfo*>(calloc(1, sizeof(edmaUnifyInfo)));
      put32(descs[i]->bytes, types[i]);
    }
    ozEdmaTaskSet(task, n, descs);
    ozPldSet(pld, n, task);
    if (name) rtSetBatchPldDmaInfoName(pld, true, nullptr, false, name, n);
    return std::vector<edmaUnifyInfo*>(descs, descs + n);
  }
  GLSUDesc* glsuList(_Ozel_PldDmaInfo* pld, uint32_t n, char* name) {
    auto* task = static_cast<_glsuTaskInfo_*>(calloc(1, sizeof(_glsuTaskInfo_)));
    auto* descs = static_cast<GLSUDesc*>(calloc(n, sizeof(GLSUDesc)));
    ozGlsuTaskSet(task, n, descs);
    ozPldSet(pld, n, task);
    if (name) rtSetBatchPldDmaInfoName(nullptr, false, pld, true, name, n);
    return descs;
  }
  std::unique_ptr<_rt_batch> batch_ = std::make_unique<_rt_batch>();
};

// Where a value lands: ring-buffer blocks first, then arguments by ascending id, then TCM; the
// end of a region is outside it. The walk (argument-table words of the replace list) and a direct
// call agree.
TEST_F(ModifyInfo, FirstRegionThatHoldsTheValueTakesThePlace) {
  struct Case {
    uint32_t value;
    int list;  // 0 ring, 1 argument, 2 TCM, -1 none
    uint32_t index;
    uint64_t offset;
  };
  const Case cases[] = {
      {0x1000, 0, 0, 0},          // a block's begin: offset 0
      {0x1090, 0, 0, 0x90},       // in a block and in argument 0's region: the block
      {0x1100, 1, 0, 0x80},       // the block's end is argument 0's
      {0x1200, 0, 1, 0},          // second block of the same ring
      {0x2000, -1, 0, 0},         // argument 0's end, in nothing else
      {0x3004, 1, 7, 4},          // argument 7 (after 0 in id order)
      {0x2000020, 2, 1, 0x10},    // second TCM buffer
      {0, -1, 0, 0},              // zero is in no region
  };
  auto setupRegions = [](_rt_batch_buffer_info& bi) {
    bi.ring_buffer_modify_info_list = {{region(0x1000, 0x1100), region(0x1200, 0x1280)}};
    bi.arg_modify_info_list[7] = region(0x3000, 0x3100);
    bi.arg_modify_info_list[0] = region(0x1080, 0x2000);
    bi.arg_modify_info_list[3] = region(0, 0);  // a value argument: no region
    bi.tcm_modify_info_list = {region(0x2000000, 0x2000010), region(0x2000010, 0x2000100)};
  };
  auto placeOf = [](_rt_batch_buffer_info& bi, const void* field, int* list, uint32_t* index, uint64_t* offset) {
    int found = 0;
    auto look = [&](int l, uint32_t i, const rt_batch_modify_info& r) {
      for (const auto& p : r.places)
        if (p.field == field) {
          *list = l, *index = i, *offset = p.offset;
          ++found;
        }
    };
    for (uint32_t b = 0; b < bi.ring_buffer_modify_info_list[0].size(); ++b) look(0, b, bi.ring_buffer_modify_info_list[0][b]);
    for (auto& e : bi.arg_modify_info_list) look(1, e.first, e.second);
    for (uint32_t t = 0; t < bi.tcm_modify_info_list.size(); ++t) look(2, t, bi.tcm_modify_info_list[t]);
    if (found == 0) *list = -1;
    return found;
  };

  // Direct calls.
  _rt_batch_buffer_info direct;
  setupRegions(direct);
  std::vector<uint32_t> words;
  for (const Case& c : cases) words.push_back(c.value);
  for (uint32_t& w : words) ozUpdateModifyInfo("", &w, 4, direct);

  // The same words in an argument-table block, named by the replace list.
  std::vector<uint32_t> block(64, 0);
  _rt_batch_buffer_info& walked = info();
  setupRegions(walked);
  const uint64_t base = reinterpret_cast<uintptr_t>(block.data());
  walked.ring_buffer_usage_info.push_back({nullptr, base, 0, {{0, block.size() * 4}}});
  walked.buf_dup_info.arg_tbl_rb_ptr = base;
  for (size_t i = 0; i < words.size(); ++i) {
    block[4 * i] = words[i];
    walked.buf_dup_info.replace_list.push_back(static_cast<uint32_t>(16 * i));
  }
  ozUpdateBatchModifyInfo(batch_.get());

  for (size_t i = 0; i < words.size(); ++i) {
    const Case& c = cases[i];
    int list = -2;
    uint32_t index = 0;
    uint64_t offset = 0;
    EXPECT_EQ(placeOf(direct, &words[i], &list, &index, &offset), c.list < 0 ? 0 : 1) << std::hex << c.value;
    EXPECT_EQ(list, c.list) << std::hex << c.value;
    if (c.list >= 0) {
      EXPECT_EQ(index, c.index) << std::hex << c.value;
      EXPECT_EQ(offset, c.offset) << std::hex << c.value;
    }
    EXPECT_EQ(placeOf(walked, &block[4 * i], &list, &index, &offset), c.list < 0 ? 0 : 1) << std::hex << c.value;
    EXPECT_EQ(list, c.list) << "walk " << std::hex << c.value;
    if (c.list >= 0) {
      EXPECT_EQ(offset, c.offset) << "walk " << std::hex << c.value;
    }
  }
}

// Overlapping regions in one list keep the list's order.
TEST_F(ModifyInfo, OverlappingRegionsKeepListOrder) {
  std::vector<uint32_t> block(4, 0x2040);
  _rt_batch_buffer_info& bi = info();
  bi.tcm_modify_info_list = {region(0x2000, 0x2100), region(0x2000, 0x2080), region(0x2040, 0x2050)};
  const uint64_t base = reinterpret_cast<uintptr_t>(block.data());
  bi.ring_buffer_usage_info.push_back({nullptr, base, 0, {{0, 16}}});
  bi.buf_dup_info.arg_tbl_rb_ptr = base;
  bi.buf_dup_info.replace_list = {0, 20};  // the second lies past the block
  LogCapture log;
  ozUpdateBatchModifyInfo(batch_.get());
  ASSERT_EQ(bi.tcm_modify_info_list[0].places.size(), 1u);
  EXPECT_EQ(bi.tcm_modify_info_list[0].places[0].offset, 0x40u);
  EXPECT_TRUE(bi.tcm_modify_info_list[1].places.empty());
  EXPECT_TRUE(log.has("[RT_INFO] Modify Info: ptn_info.arg_tbl_rb_addr_info.offsets[0] is at tcm_modify_info_list[0]\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][RingBuffer] replace_list[1] offset 0x14 lies outside the Argument_Tbl blocks\n"))
      << log.dump();
}

// A kernel offers its code, four fields per argument set (at most the two the record holds) and
// its constant pool; paths and names only with log bit 4.
TEST_F(ModifyInfo, KernelFieldsPerSetWithPathsOnlyWithBit4) {
  namespace K = oz_tab::knl;
  for (uint32_t th : {1u, 2u, 5u}) {
    for (bool bit4 : {false, true}) {
      batch_ = std::make_unique<_rt_batch>();
      table({oz_tab::kCmdKernel});
      info().arg_modify_info_list[0] = region(0, 1ull << 40);  // every field, 0 included
      ozCfgSetU32(CFG_KEY_TH_NUMBER, th);
      LogCapture log(bit4 ? 0x11 : 0x01);
      ozUpdateBatchModifyInfo(batch_.get());
      const rt_batch_modify_info& r = info().arg_modify_info_list[0];
      const uint32_t sets = th < 2 ? th : 2;
      ASSERT_EQ(r.places.size(), 2 + 4 * sets) << th;
      _Ozel_KnlInfo* k = cmd<_Ozel_KnlInfo>(0);
      std::vector<uint32_t> want = {K::knl_inst_mem.offset};
      std::vector<std::string> names = {"->knl_inst_mem"};
      for (uint32_t j = 0; j < sets; ++j) {
        for (const OzDescField* f : {&K::arg_tbls_mem[j], &K::private_mems[j], &K::local_mems[j], &K::cq40_stack_mems[j]}) {
          want.push_back(f->offset);
          names.push_back(std::string("->") + f->name);
        }
      }
      want.push_back(K::const_pools_mem.offset);
      names.push_back("->const_pools_mem");
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(r.places[i].field) - k->bytes, want[i]) << i;
        EXPECT_EQ(r.places[i].field_size, 4u);
        EXPECT_EQ(r.places[i].name,
                  bit4 ? "ozelBatchInfo->cmd_infos[0](CL_COMMAND_NDRANGE_KERNEL)" + names[i] : std::string())
            << i;
      }
      EXPECT_EQ(log.count("[RT_INFO] Modify Info: ozelBatchInfo->cmd_infos[0](CL_COMMAND_NDRANGE_KERNEL)->"
                          "const_pools_mem is at arg_modify_info_list[0]\n"),
                bit4 ? 1u : 0u);
    }
  }
}

// EDMA descriptors by type: builders for the address types, the engine's entries for HSE and user
// modes, an error for the rest; GLSU descriptors their two addresses and the engine's entries.
TEST_F(ModifyInfo, DescriptorListsOfACopyAndTheEngineEntries) {
  static char name[] = "copy_a:fill";
  table({oz_tab::kCmdCopy, 0x1234, oz_tab::kCmdDummy});
  _Ozel_CmdInfo* c = cmd<_Ozel_CmdInfo>(0);
  std::vector<edmaUnifyInfo*> e = edmaList(c->pldEdma(), {0, 14, 18, 31}, name);
  put32(e[0]->bytes + 7, 0x40001000);
  put32(e[0]->bytes + 39, 0x40002010);
  GLSUDesc* g = glsuList(c->pldGlsu(), 2, nullptr);
  put32(g[1].bytes + oz_glsu::src_addr.offset, 0x40001008);
  put32(g[1].bytes + oz_glsu::dst_addr.offset, 0x40002000);
  edmaList(cmd<_Ozel_CmdInfo>(2)->pldEdma(), {17}, nullptr);
  info().arg_modify_info_list[0] = region(0x40001000, 0x40001100);
  info().arg_modify_info_list[1] = region(0x40002000, 0x40002100);

  // The engine: a GLSU fill constant at 0x58 (4 bytes, with its region), one entry past the
  // descriptor, and for EDMA one word per descriptor; the names it was asked about.
  static std::vector<std::string> asked;
  asked.clear();
  ozEngineSetTaskUpdateResolver([](const void*, const char* n, uint32_t kind, std::vector<TaskUpdateInfo>& out) {
    asked.push_back(std::to_string(kind) + ":" + n);
    if (kind == 0) {
      out.push_back({"fill_value", 0x58, {4, 0x10, 0x20}});
      out.push_back({"too_far", 0x7A, {4, 0, 0}});
    } else {
      out.push_back({"wait_word", 10, {4, 0, 0xFFFFFFFFu}});
    }
    return true;
  });
  ozEngineFailNext("getTaskUpdateInfo", 5, "no table");  // the first descriptor asked (type 18)
  LogCapture log;
  ozUpdateBatchModifyInfo(batch_.get());

  const rt_batch_modify_info& src = info().arg_modify_info_list[0];
  const rt_batch_modify_info& dst = info().arg_modify_info_list[1];
  ASSERT_EQ(src.places.size(), 2u);
  ASSERT_EQ(dst.places.size(), 2u);
  EXPECT_EQ(src.places[0].field, e[0]->bytes + 7);
  EXPECT_EQ(src.places[0].name, "ozelBatchInfo->cmd_infos[0](CL_COMMAND_COPY_BUFFER)->pld_edma.dma_task_info[0]->"
                                "edma_info[0].st_info.info0.ui_src_addr_0");
  EXPECT_EQ(dst.places[0].offset, 0x10u);
  EXPECT_EQ(src.places[1].field, g[1].bytes + oz_glsu::src_addr.offset);
  EXPECT_EQ(src.places[1].offset, 8u);
  EXPECT_EQ(src.places[1].name, "ozelBatchInfo->cmd_infos[0](CL_COMMAND_COPY_BUFFER)->pld_glsu.dma_task_info[0]->"
                                "pst_desc_info[1].srcAddr");
  EXPECT_EQ(dst.places[1].name, "ozelBatchInfo->cmd_infos[0](CL_COMMAND_COPY_BUFFER)->pld_glsu.dma_task_info[0]->"
                                "pst_desc_info[1].dstAddr");

  EXPECT_TRUE(log.has("[RT_ERROR][ozBranchUpdateEDMAModifyInfo] error edma desc type\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][ozUpdateBatchModifyInfo] error cmd type\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][OzelPldDmaInfoEDMA] masterEngine fail to getTaskUpdateInfo.\n")) << log.dump();
  EXPECT_TRUE(log.contains("[RT_ERROR][OzelPldDmaInfoEDMA] [DRV] Err 5: ")) << log.dump();
  EXPECT_EQ(log.count("[RT_ERROR][OzelPldDmaInfoGLSU] update entry too_far of 4 bytes at offset 122 lies outside the "
                      "124-byte descriptor\n"),
            2u);
  // Asked with the part after the first ':', an unfilled name as "".
  EXPECT_EQ(asked, (std::vector<std::string>{"1:fill", "0:", "0:", "1:"}));

  // The user mode's word (EDMA, kind 2), both GLSU fill constants (kind 3), the dummy's wake.
  const std::vector<rt_dma_info>& d = info().dma_info_list;
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].address, reinterpret_cast<uintptr_t>(e[3]->bytes + 10));
  EXPECT_EQ(d[0].name, "wait_word");
  EXPECT_EQ(d[0].type, 2u);
  for (int i : {1, 2}) {
    EXPECT_EQ(d[i].address, reinterpret_cast<uintptr_t>(g[i - 1].bytes + 0x58));
    EXPECT_EQ(d[i].value_size, 4u);
    EXPECT_EQ(d[i].region_base, 0x10u);
    EXPECT_EQ(d[i].region_length, 0x20u);
    EXPECT_EQ(d[i].type, 3u);
  }
  EXPECT_EQ(d[3].type, 2u);
}

// Each builder names its type's address fields at the table's offsets, 4 bytes each, the paths
// dotted under st_info; without bit 4 the same places with empty names.
TEST_F(ModifyInfo, EdmaBuildersOfferTheirAddressFields) {
  struct Case {
    OzEdmaModifyBuilder build;
    uint32_t type;
    const char* member;
    std::vector<std::pair<const char*, uint32_t>> fields;
  };
  const Case cases[] = {
      {ozUpdateEDMACopyBufferModifyInfo, 0, "info0", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAColorCVTModifyInfo,
       5,
       "infoColorCVT",
       {{"ui_src_addr_0", 9}, {"ui_src_addr_1", 41}, {"ui_src_addr_2", 73}, {"ui_src_addr_3", 105},
        {"ui_dst_addr_0", 139}, {"ui_dst_addr_1", 171}, {"ui_dst_addr_2", 203}, {"ui_dst_addr_3", 235}}},
      {ozUpdateEDMARGB565To888ModifyInfo, 11, "info565To888", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAYUV420To444ModifyInfo,
       20,
       "infoYUV420To444",
       {{"ui_src_addr_0", 28}, {"ui_src_addr_1", 32}, {"ui_dst_addr_0", 36}, {"ui_dst_addr_1", 40}}},
      {ozUpdateEDMAUnpackModifyInfo, 9, "infoUnpack", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAPackModifyInfo, 12, "infoPack", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAMergeModifyInfo,
       8,
       "infoMergeN",
       {{"ui_src_addr_0", 7}, {"ui_src_addr_1", 39}, {"ui_src_addr_2", 71}, {"ui_src_addr_3", 103}, {"ui_dst_addr_0", 135}}},
      {ozUpdateEDMASplitModifyInfo,
       7,
       "infoSplitN",
       {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}, {"ui_dst_addr_1", 71}, {"ui_dst_addr_2", 103}, {"ui_dst_addr_3", 135}}},
      {ozUpdateEDMARotateModifyInfo, 6, "infoRotate", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAFlipModifyInfo, 13, "infoFlip", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMASwapModifyInfo, 10, "infoSwap2", {{"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}}},
      {ozUpdateEDMAPadModifyInfo, 19, "infoPad", {{"ui_src_addr", 56}, {"ui_dst_addr", 60}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ozEdmaModifyBuilder(c.type), c.build) << c.member;
    for (bool bit4 : {true, false}) {
      edmaUnifyInfo desc{};
      for (size_t i = 0; i < c.fields.size(); ++i) put32(desc.bytes + c.fields[i].second, 0x100 + 4 * static_cast<uint32_t>(i));
      _rt_batch_buffer_info bi;
      bi.arg_modify_info_list[0] = region(0x100, 0x200);
      LogCapture log(bit4 ? 0x10 : 0);
      c.build("d", &desc, bi);
      const auto& places = bi.arg_modify_info_list[0].places;
      ASSERT_EQ(places.size(), c.fields.size()) << c.member;
      for (size_t i = 0; i < places.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(places[i].field) - desc.bytes, c.fields[i].second) << c.member << i;
        EXPECT_EQ(places[i].field_size, 4u);
        EXPECT_EQ(places[i].offset, 4 * i);
        EXPECT_EQ(places[i].name, bit4 ? std::string("d.st_info.") + c.member + "." + c.fields[i].first : "");
      }
    }
  }
  EXPECT_EQ(ozEdmaModifyBuilder(14), nullptr);
  EXPECT_EQ(ozEdmaModifyBuilder(18), nullptr);
}

}  // namespace
