// Copy merging in the device command table: merged commands leave the table, their descriptors
// join their target's lists in table order with their names, targets of every kind, and the
// groups the table refuses without changing anything. Tables are made from their records here;
// merging through finalization and on the device is in copy_merge_run_test.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "log_capture.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "rt_batch_finalize.h"
#include "rt_copy_cmd.h"
#include "rt_event.h"
#include "rt_os.h"

namespace {

// One entry as the table walk records it, with the optimizer's merge marks.
struct Entry {
  uint16_t type;
  void* info;
  _rt_event* ev = nullptr;
  bool will_merge = false;
  int32_t merged_to = 0;
};

class TableMerge : public ::testing::Test {
 public:
  void TearDown() override {
    for (auto& r : recs_) {
      // Descriptors a table took are the table's; what merging handed back stays the record's.
      if (!r.second->ozel_cmd_info) {
        free(r.first->edma_hse_wait);
        free(r.first->edma_desc_info);
        free(r.first->edma_hse_wake);
      }
      delete r.second;
      free(r.first);
    }
  }

  // A copy's event and record. tag marks its descriptors' first bytes.
  _rt_event* copyEvent(uint32_t id, uint8_t dma) {
    auto* rec = static_cast<_rt_cmd_copy_buffer_universal*>(rtMemAlloc(sizeof(_rt_cmd_copy_buffer_universal)));
    rec->id = id;
    rec->dma_type = dma;
    rec->filled = 1;
    auto* ev = new _rt_event{};
    ev->cmd_type = CL_COMMAND_COPY_BUFFER;
    ev->args = rec;
    ev->args_size = sizeof *rec;
    recs_.push_back({rec, ev});
    return ev;
  }
  static _rt_cmd_copy_buffer_universal* recOf(_rt_event* ev) {
    return static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
  }
  static edmaUnifyInfo* edmaDesc(uint8_t tag) {
    auto* d = static_cast<edmaUnifyInfo*>(rtMemAlloc(sizeof(edmaUnifyInfo)));
    d->bytes[1] = tag;
    return d;
  }
  _Ozel_CmdInfo* info(uint32_t kernel_num, uint32_t id) {
    auto* c = new _Ozel_CmdInfo();
    memcpy(c->bytes + oz_tab::cmd::kernel_num.offset, &kernel_num, 4);
    memcpy(c->bytes + oz_tab::cmd::instance_id.offset, &id, 4);
    return c;
  }
  Entry glsu(const char* name, uint32_t id, uint8_t tag) {
    _rt_event* ev = copyEvent(id, CL_DMA_GLSU);
    auto* d = static_cast<GLSUDesc*>(rtMemAlloc(sizeof(GLSUDesc)));
    d->bytes[0] = tag;
    recOf(ev)->glsu_desc_info = d;
    _Ozel_CmdInfo* c = info(oz_tab::kKernelNumCopy, id);
    CmdGLSUInfoToOZEL(c, const_cast<char*>(name), d);
    ev->ozel_cmd_info = c;
    return {oz_tab::kCmdCopy, c, ev};
  }
  Entry edma(const char* name, uint32_t id, uint8_t tag, bool wait = false, bool wake = false) {
    _rt_event* ev = copyEvent(id, CL_DMA_EDMA);
    _rt_cmd_copy_buffer_universal* rec = recOf(ev);
    rec->edma_desc_info = edmaDesc(tag);
    if (wait) rec->edma_hse_wait = edmaDesc(static_cast<uint8_t>(tag + 1));
    if (wake) rec->edma_hse_wake = edmaDesc(static_cast<uint8_t>(tag + 2));
    _Ozel_CmdInfo* c = info(oz_tab::kKernelNumCopy, id);
    CmdEDMAInfoToOZEL(rec, c, const_cast<char*>(name));
    ev->ozel_cmd_info = c;
    ev->hse_has_wait = wait;
    ev->hse_has_wake = wake;
    return {oz_tab::kCmdCopy, c, ev};
  }
  // A kernel with n GLSU preload descriptors tagged tag, tag + 1, ...
  Entry kernel(const char* name, uint32_t id, uint32_t n, uint8_t tag) {
    auto* k = new _Ozel_KnlInfo();
    memcpy(k->bytes + oz_tab::knl::instance_id.offset, &id, 4);
    if (n) {
      auto* block = static_cast<GLSUDesc*>(rtMemAlloc(sizeof(GLSUDesc) * n));
      for (uint32_t i = 0; i < n; ++i) block[i].bytes[0] = static_cast<uint8_t>(tag + i);
      auto* task = static_cast<_glsuTaskInfo_*>(rtMemAlloc(sizeof(_glsuTaskInfo_)));
      ozGlsuTaskSet(task, n, block);
      ozPldSet(k->pldGlsu(), n, task);
      rtSetBatchPldDmaInfoName(k->pldEdma(), false, k->pldGlsu(), true, const_cast<char*>(name), n);
    }
    return {oz_tab::kCmdKernel, k};
  }
  Entry dummy() { return {oz_tab::kCmdDummy, info(oz_tab::kKernelNumDummy, 0)}; }
  static Entry merged(Entry e, int32_t to) {
    e.will_merge = true;
    e.merged_to = to;
    return e;
  }

  // Enters the entries as the table walk does and merges; the table keeps what it holds.
  cl_int build(const std::vector<Entry>& entries) {
    const uint32_t n = static_cast<uint32_t>(entries.size());
    table_.allocArrays(n);
    OzMergeGroups groups;
    OzInstanceIndex ids;
    uint32_t count = 0;
    std::vector<bool> bits;
    for (uint32_t i = 0; i < n; ++i) {
      table_.cmdTypes()[i] = entries[i].type;
      table_.cmdInfos()[i] = entries[i].info;
      table_.events()[i] = entries[i].ev;
      bits.push_back(entries[i].will_merge);
      MergeCopyPrepare(&table_, i, entries[i].will_merge, entries[i].merged_to, groups, count, ids);
    }
    return MergeCopy(&table_, count, bits, groups, ids);
  }

  // The descriptors of an entry's list: the tag byte of each and its name.
  struct Listed {
    uint8_t tag;
    std::string name;
    bool operator==(const Listed& o) const { return tag == o.tag && name == o.name; }
  };
  static std::vector<Listed> glsuList(_Ozel_PldDmaInfo* l) {
    std::vector<Listed> out;
    auto* task = static_cast<_glsuTaskInfo_*>(ozPldTask(l));
    if (!task) return out;
    EXPECT_EQ(ozGlsuTaskNum(task), ozPldNum(l));
    for (uint32_t i = 0; i < ozPldNum(l); ++i) out.push_back({ozGlsuTaskDescs(task)[i].bytes[0], ozPldNames(l)[i]});
    return out;
  }
  static std::vector<Listed> edmaList(_Ozel_PldDmaInfo* l) {
    std::vector<Listed> out;
    auto* task = static_cast<_edmaTaskInfo_*>(ozPldTask(l));
    if (!task) return out;
    EXPECT_EQ(ozEdmaTaskNum(task), ozPldNum(l));
    for (uint32_t i = 0; i < ozPldNum(l); ++i) out.push_back({ozEdmaTaskDescs(task)[i]->bytes[1], ozPldNames(l)[i]});
    return out;
  }
  _Ozel_CmdInfo* cmdAt(uint32_t i) { return static_cast<_Ozel_CmdInfo*>(table_.cmdInfos()[i]); }

  _Ozel_BatchInfo table_;
  std::vector<std::pair<_rt_cmd_copy_buffer_universal*, _rt_event*>> recs_;
};

TEST_F(TableMerge, WithoutMergedCommandsTheTableIsCopiedUnchanged) {
  std::vector<Entry> e = {kernel("k", 1, 0, 0), glsu("a", 2, 0xA0), edma("b", 3, 0xB0)};
  ASSERT_EQ(build(e), CL_SUCCESS);
  ASSERT_EQ(table_.cmdNum(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table_.cmdTypes()[i], e[i].type);
    EXPECT_EQ(table_.cmdInfos()[i], e[i].info);
    EXPECT_EQ(table_.events()[i], e[i].ev);
  }
}

// A, B, C (GLSU, one descriptor each) with A and C merged into B: B alone runs all three, in
// table order with their names; the merged commands' records hold no freed block and their
// events name B's command.
TEST_F(TableMerge, MembersJoinTheTargetInTableOrder) {
  const std::vector<Entry> e = {kernel("k0", 10, 0, 0), merged(glsu("A", 11, 0xA0), 12), glsu("B", 12, 0xB0),
                                merged(glsu("C", 13, 0xC0), 12), kernel("k1", 14, 0, 0)};
  ASSERT_EQ(build(e), CL_SUCCESS);
  ASSERT_EQ(table_.cmdNum(), 3u);
  EXPECT_EQ(table_.cmdInfos()[0], e[0].info);
  EXPECT_EQ(table_.cmdInfos()[1], e[2].info);
  EXPECT_EQ(table_.cmdInfos()[2], e[4].info);
  EXPECT_EQ(table_.events()[1], e[2].ev);
  EXPECT_EQ(glsuList(cmdAt(1)->pldGlsu()), (std::vector<Listed>{{0xA0, "A"}, {0xB0, "B"}, {0xC0, "C"}}));
  EXPECT_EQ(ozPldNum(cmdAt(1)->pldEdma()), 0u);
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_EQ(recOf(e[i].ev)->glsu_desc_info, nullptr) << i;
    EXPECT_EQ(e[i].ev->ozel_cmd_info, e[2].info) << i;
  }
}

// An EDMA member with an HSE wait brings its wait, main and wake descriptors, before or after
// the target's own by table order; the member's record keeps its descriptor pointers (now the
// table's, reached by the group's HSE setting) but not its freed task.
TEST_F(TableMerge, AnEdmaMemberBringsItsHseDescriptors) {
  for (bool member_first : {true, false}) {
    SCOPED_TRACE(member_first);
    rtFreeBatchInfo(&table_);
    Entry t = edma("T", 21, 0x10);
    Entry m = merged(edma("M", 22, 0x20, true, true), 21);
    ASSERT_EQ(build(member_first ? std::vector<Entry>{m, t} : std::vector<Entry>{t, m}), CL_SUCCESS);
    ASSERT_EQ(table_.cmdNum(), 1u);
    const std::vector<Listed> member = {{0x21, "M"}, {0x20, "M"}, {0x22, "M"}};
    std::vector<Listed> want = {{0x10, "T"}};
    want.insert(member_first ? want.begin() : want.end(), member.begin(), member.end());
    EXPECT_EQ(edmaList(cmdAt(0)->pldEdma()), want);
    _rt_event* mev = m.ev;
    EXPECT_EQ(recOf(mev)->edma_task, nullptr);
    EXPECT_EQ(recOf(mev)->edma_hse_wait,
              ozEdmaTaskDescs(static_cast<_edmaTaskInfo_*>(ozPldTask(cmdAt(0)->pldEdma())))[member_first ? 0 : 1]);
    EXPECT_EQ(mev->ozel_cmd_info, t.info);
  }
}

// A kernel target: the members' descriptors join its preloads by table order. A dummy target
// becomes a copy holding its members' descriptors. A copy or kernel with id 0 keeps the id against
// a dummy (every dummy has id 0), whichever comes first.
TEST_F(TableMerge, KernelAndDummyTargets) {
  {
    Entry k = kernel("k", 30, 2, 0x50);
    ASSERT_EQ(build({merged(glsu("a", 31, 0xA0), 30), k, merged(glsu("b", 32, 0xB0), 30)}), CL_SUCCESS);
    ASSERT_EQ(table_.cmdNum(), 1u);
    EXPECT_EQ(table_.cmdTypes()[0], oz_tab::kCmdKernel);
    auto* ki = static_cast<_Ozel_KnlInfo*>(table_.cmdInfos()[0]);
    EXPECT_EQ(glsuList(ki->pldGlsu()), (std::vector<Listed>{{0xA0, "a"}, {0x50, "k"}, {0x51, "k"}, {0xB0, "b"}}));
  }
  struct Case {
    const char* name;
    std::vector<int> order;  // 0 dummy, 1 copy with id 0, 2 the member
    uint16_t target_type;
  };
  for (const Case& c :
       {Case{"dummy alone", {0, 2}, oz_tab::kCmdCopy}, Case{"copy before dummy", {1, 0, 2}, oz_tab::kCmdCopy},
        Case{"dummy before copy", {0, 1, 2}, oz_tab::kCmdCopy}}) {
    SCOPED_TRACE(c.name);
    rtFreeBatchInfo(&table_);
    std::vector<Entry> e;
    void* dummy_info = nullptr;
    void* copy_info = nullptr;
    for (int which : c.order) {
      if (which == 0) {
        e.push_back(dummy());
        dummy_info = e.back().info;
      } else if (which == 1) {
        e.push_back(glsu("zero", 0, 0x70));
        copy_info = e.back().info;
      } else {
        e.push_back(merged(glsu("m", 41, 0x41), 0));
      }
    }
    ASSERT_EQ(build(e), CL_SUCCESS);
    ASSERT_EQ(table_.cmdNum(), c.order.size() - 1);
    // The target is the copy with id 0 when there is one, else the dummy.
    void* target = copy_info ? copy_info : dummy_info;
    for (uint32_t i = 0; i < table_.cmdNum(); ++i) {
      if (table_.cmdInfos()[i] == target) {
        EXPECT_EQ(table_.cmdTypes()[i], c.target_type);
        std::vector<Listed> want = {{0x41, "m"}};
        if (copy_info) want.insert(want.begin(), {0x70, "zero"});
        EXPECT_EQ(glsuList(cmdAt(i)->pldGlsu()), want);
      } else {
        EXPECT_EQ(table_.cmdTypes()[i], oz_tab::kCmdDummy);
        EXPECT_EQ(ozPldNum(cmdAt(i)->pldGlsu()), 0u);
      }
    }
  }
}

// Groups the table cannot carry out are refused before anything changes: the table keeps every
// entry, list and link.
TEST_F(TableMerge, RefusedGroupsLeaveTheTableWhole) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>(TableMerge&)> entries;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"target never recorded",
       [](TableMerge& t) {
         return std::vector<Entry>{merged(t.glsu("a", 51, 1), 99), t.glsu("b", 52, 2)};
       },
       {"[RT_ERROR][MergeCopy] error merge_target\n",
        "[RT_ERROR][MergeCopy] merge target command(instance id=99) is not in the table\n"}},
      {"target merged itself",
       [](TableMerge& t) {
         return std::vector<Entry>{merged(t.glsu("a", 51, 1), 52), merged(t.glsu("b", 52, 2), 53), t.glsu("c", 53, 3)};
       },
       {"[RT_ERROR][MergeCopy] error merge_target\n",
        "[RT_ERROR][MergeCopy] merge target command(instance id=52) is itself merged\n"}},
      {"kernel member",
       [](TableMerge& t) {
         return std::vector<Entry>{merged(t.kernel("k", 51, 1, 1), 52), t.glsu("b", 52, 2)};
       },
       {"[RT_ERROR][MergeCopy] error merge_from cmd type\n",
        "[RT_ERROR][MergeCopy] command 0 (type 0x11F0) cannot be merged into command(instance id=52)\n"}},
      {"dummy member",
       [](TableMerge& t) {
         return std::vector<Entry>{merged(t.dummy(), 52), t.glsu("b", 52, 2)};
       },
       {"[RT_ERROR][MergeCopy] error merge_from cmd type\n",
        "[RT_ERROR][MergeCopy] command 0 (type 0x213F) cannot be merged into command(instance id=52)\n"}},
      {"GLSU member with HSE",
       [](TableMerge& t) {
         std::vector<Entry> e{t.glsu("a", 51, 1), merged(t.glsu("b", 52, 2), 51)};
         e[1].ev->hse_en = 1;
         return e;
       },
       {"[RT_ERROR][MergeCopy] GLSU command 1 uses HSE and cannot be merged into command(instance id=51)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtFreeBatchInfo(&table_);
    const std::vector<Entry> e = c.entries(*this);
    LogCapture log;
    EXPECT_EQ(build(e), CL_INVALID_SCHEDULER_ZRV);
    for (const std::string& l : c.lines) EXPECT_TRUE(log.has(l)) << log.dump();
    ASSERT_EQ(table_.cmdNum(), e.size());
    for (uint32_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(table_.cmdInfos()[i], e[i].info);
      EXPECT_EQ(table_.events()[i], e[i].ev);
      if (e[i].ev) {
        EXPECT_EQ(e[i].ev->ozel_cmd_info, e[i].info);
      }
    }
    EXPECT_EQ(glsuList(cmdAt(e.size() - 1)->pldGlsu()).size(), 1u);
  }
}

}  // namespace
