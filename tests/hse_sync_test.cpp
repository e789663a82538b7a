// HSE at group finalization: sync ids from the engines and the batch order, external entries,
// pruning of redundant links, duplicate links paired one to one, the hand-over to the device
// commands and its refusals, the dependency table, and snapshots that lose a peer that goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_env.h"
#include "hse_graph.h"
#include "oz_hal.h"
#include "kernel_env.h"
#include "log_capture.h"
#include "rt_batch_copy.h"
#include "rt_batch_group.h"
#include "rt_copy_cmd.h"
#include "rt_hse.h"
#include "rt_hse_sync.h"
#include "rt_ndrange_cmd.h"

namespace {

class HseSync : public KernelEnv {
 protected:
  void SetUp() override {
    KernelEnv::SetUp();
    prog_ = program({kernelOf("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)})});
    k_ = kernel(prog_, "k");
    buf_ = objs_.buffer(ctx, 256, CL_MEM_READ_WRITE);
    src_ = objs_.buffer(ctx, 256, CL_MEM_READ_WRITE);
    EXPECT_EQ(clSetKernelArg(k_, 0, sizeof buf_, &buf_), CL_SUCCESS);
    const int n = 7;
    EXPECT_EQ(clSetKernelArg(k_, 1, sizeof n, &n), CL_SUCCESS);
  }
  void TearDown() override {
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) EXPECT_EQ(rtReleaseBatchGroup(*it), CL_SUCCESS);
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    objs_.releaseAll();
    KernelEnv::TearDown();
  }

  cl_batch_zrv batch(const char* name) { return objs_.batch(ctx, dev, name); }
  // A kernel command after the listed events; its event is kept for the test.
  _rt_event* kernelCmd(cl_batch_zrv b, std::vector<cl_event> waits = {}) {
    const size_t global = 64;
    cl_event ev = nullptr;
    EXPECT_EQ(rtBatchNDRangeKernel(b, k_, 1, nullptr, &global, nullptr, static_cast<uint32_t>(waits.size()),
                                   waits.empty() ? nullptr : waits.data(), &ev, nullptr),
              CL_SUCCESS);
    return keep(ev);
  }
  _rt_event* copyCmd(cl_batch_zrv b, std::vector<cl_event> waits = {}, cl_uint dma = CL_DMA_EDMA) {
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, dma, src_, buf_, 0, 0, 16};
    cl_event ev = nullptr;
    EXPECT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, static_cast<uint32_t>(waits.size()),
                                       waits.empty() ? nullptr : waits.data(), &ev, nullptr),
              CL_SUCCESS);
    return keep(ev);
  }
  _rt_event* keep(cl_event ev) {
    if (ev) events_.push_back(ev);
    return rtGetEventRecord(ev);
  }
  // The cl_event of a recorded command record.
  cl_event handleOf(_rt_event* e) const {
    for (cl_event ev : events_)
      if (rtGetEventRecord(ev) == e) return ev;
    return nullptr;
  }
  // Schedules every batch and puts them in a group in this order.
  cl_batch_group_zrv groupOf(std::vector<cl_batch_zrv> batches) {
    cl_int err = 1;
    cl_batch_group_zrv g = rtCreateBatchGroup(ctx, "hse_group", nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    groups_.push_back(g);
    for (cl_batch_zrv b : batches) {
      if (!rtGetBatch(b)->scheduler.opted_cmd_list) ozScheduleForHse(rtGetBatch(b));
      EXPECT_EQ(rtAddBatchToBatchGroup(g, b, 0, nullptr, nullptr), CL_SUCCESS);
    }
    return g;
  }
  static std::vector<uint32_t> vids(const _rt_hse_one_direction& d) {
    std::vector<uint32_t> out;
    for (const rt_vid_info& v : d.vids) out.push_back(v.vid);
    return out;
  }
  static std::vector<_rt_event*> peers(const _rt_hse_one_direction& d) {
    std::vector<_rt_event*> out;
    for (const rt_vid_info& v : d.vids) out.push_back(v.peer);
    return out;
  }
  static std::string ptr(const void* p) { return android_string_format("%p", p); }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  cl_mem buf_ = nullptr;
  cl_mem src_ = nullptr;
  OzBatchObjects objs_;
  std::vector<cl_event> events_;
  std::vector<cl_batch_group_zrv> groups_;
};

}  // namespace

// The id of a pair names the waiter's and the waker's engines and the waiter's batch position.
TEST_F(HseSync, IdsFromEnginesAndBatchOrder) {
  struct Case {
    bool waiter_kernel;
    size_t waiter_index;  // of three batches; the waker is in the first other one
    uint32_t vid;
    const char* name;
  };
  const Case cases[] = {{false, 0, 14, "OZEL0TOEDMA1"},
                        {false, 1, 18, "OZEL1TOEDMA0"},
                        {true, 0, 15, "OZEL0TOOZEL1"},
                        {true, 1, 19, "OZEL1TOOZEL0"},
                        {false, 2, 22, "SyncTypeUnknown"}};
  for (const Case& c : cases) {
    cl_batch_zrv b[3] = {batch("b0"), batch("b1"), batch("b2")};
    const size_t waker_index = c.waiter_index == 0 ? 1 : 0;
    _rt_event* waker = kernelCmd(b[waker_index]);
    cl_event wk = handleOf(waker);
    _rt_event* waiter = c.waiter_kernel ? kernelCmd(b[c.waiter_index], {wk}) : copyCmd(b[c.waiter_index], {wk});
    cl_batch_group_zrv g = groupOf({b[0], b[1], b[2]});
    LogCapture log;
    ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
    EXPECT_EQ(vids(waiter->hse_property.wait), std::vector<uint32_t>{c.vid}) << c.name;
    EXPECT_EQ(vids(waker->hse_property.wake), std::vector<uint32_t>{c.vid}) << c.name;
    EXPECT_TRUE(waiter->hse_property.wait.vids[0].vid_ready);
    EXPECT_TRUE(waker->hse_property.wake.vids[0].vid_ready);
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT: query v_id for event " + ptr(waker) + " to event " + ptr(waiter) + "\n"))
        << log.dump();
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT: get vid " + std::to_string(c.vid) + " for " + c.name + "\n")) << log.dump();
    EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
    groups_.clear();
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    events_.clear();
    for (cl_batch_zrv x : b) {
      EXPECT_EQ(rtReleaseBatch(x), CL_SUCCESS);
      objs_.released(x);
    }
  }
}

TEST_F(HseSync, ExternalEntries) {
  cl_batch_zrv b = batch("external");
  cl_event user = nullptr;
  cl_uint ready[2] = {1, 0}, vid[2] = {5, 6};
  cl_event_wait_properties_zrv wait{2, ready, vid};
  ASSERT_EQ(rtSetBatchEventPropertyZRV(ctx, b, &user, CL_EVENT_PROPERTY_WAIT_ZRV, &wait), CL_SUCCESS);
  keep(user);
  _rt_event* cmd = copyCmd(b, {user});
  cl_uint wready = 0, wvid = 0;
  cl_event_wake_properties_zrv wake{1, &wready, &wvid};
  cl_event c = handleOf(cmd);
  ASSERT_EQ(rtSetBatchEventPropertyZRV(ctx, b, &c, CL_EVENT_PROPERTY_WAKE_ZRV, &wake), CL_SUCCESS);
  cl_batch_group_zrv g = groupOf({b});
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  // The given id stands; the missing ones become 31, in the snapshot and in the property.
  EXPECT_EQ(vids(cmd->hse_property.wait), (std::vector<uint32_t>{5, 31}));
  EXPECT_EQ(vids(cmd->hse_property.wake), (std::vector<uint32_t>{31}));
  const cl_event_wait_properties_zrv& p = cmd->properties.wait_property->prop;
  EXPECT_EQ(std::vector<cl_uint>(p.vid, p.vid + 2), (std::vector<cl_uint>{5, 31}));
  EXPECT_EQ(std::vector<cl_uint>(p.vid_ready, p.vid_ready + 2), (std::vector<cl_uint>{1, 1}));
  EXPECT_EQ(cmd->properties.wake_property->prop.vid[0], 31u);
  EXPECT_EQ(cmd->properties.wake_property->prop.vid_ready[0], 1u);
  EXPECT_EQ(log.count("[RT_ERROR][rtPairHSEEvent] HSE RT: external vid assignment is not supported.\n"), 2u)
      << log.dump();
  EXPECT_EQ(log.count("[RT_INFO] HSE RT: (external) query v_id for event " + ptr(cmd) + "\n"), 2u) << log.dump();
  EXPECT_EQ(log.count("[RT_INFO] HSE RT: get vid 31 for ExternalWithoutVID\n"), 2u) << log.dump();
}

// Two commands of one batch that wait for the same command of another batch: only the earlier
// in optimized order keeps its wait.
TEST_F(HseSync, PruningKeepsTheEarliestWaiter) {
  for (bool reversed : {false, true}) {
    cl_batch_zrv a = batch(reversed ? "wa2" : "wa");
    cl_batch_zrv b = batch(reversed ? "wb2" : "wb");
    _rt_event* waker = kernelCmd(a);
    _rt_event* w1 = copyCmd(b, {handleOf(waker)});
    _rt_event* w2 = copyCmd(b, {handleOf(waker)});
    ozScheduleForHse(rtGetBatch(b), reversed ? std::vector<uint32_t>{1, 0} : std::vector<uint32_t>{0, 1});
    _rt_event* first = reversed ? w2 : w1;
    _rt_event* later = reversed ? w1 : w2;
    cl_batch_group_zrv g = groupOf({a, b});
    LogCapture log;
    ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
    EXPECT_EQ(peers(first->hse_property.wait), std::vector<_rt_event*>{waker});
    EXPECT_TRUE(later->hse_property.wait.vids.empty());
    EXPECT_EQ(peers(waker->hse_property.wake), std::vector<_rt_event*>{first});
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT: Prune 1 dep. b/w event " + ptr(waker) + " and " + ptr(later) + "\n"))
        << log.dump();
    EXPECT_EQ(vids(first->hse_property.wait), std::vector<uint32_t>{18});
  }
}

// Two commands of one batch that wake the same command of another batch: only the later keeps
// its wake.
TEST_F(HseSync, PruningKeepsTheLatestWaker) {
  cl_batch_zrv a = batch("wakers");
  cl_batch_zrv b = batch("waiter");
  _rt_event* k1 = kernelCmd(a);
  _rt_event* k2 = kernelCmd(a);
  _rt_event* w = copyCmd(b, {handleOf(k1), handleOf(k2)});
  cl_batch_group_zrv g = groupOf({a, b});
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_TRUE(k1->hse_property.wake.vids.empty());
  EXPECT_EQ(peers(k2->hse_property.wake), std::vector<_rt_event*>{w});
  EXPECT_EQ(peers(w->hse_property.wait), std::vector<_rt_event*>{k2});
  EXPECT_TRUE(log.has("[RT_INFO] HSE RT: Prune 0 dep. b/w event " + ptr(w) + " and " + ptr(k1) + "\n")) << log.dump();
  // The waiter is in batch 1: a copy waiting for a kernel there gets 18.
  EXPECT_EQ(vids(w->hse_property.wait), std::vector<uint32_t>{18});
}

TEST_F(HseSync, DuplicateLinksPairOneToOne) {
  cl_batch_zrv a = batch("dup_a");
  cl_batch_zrv b = batch("dup_b");
  _rt_event* k = kernelCmd(a);
  _rt_event* w = kernelCmd(b, {handleOf(k), handleOf(k)});
  cl_batch_group_zrv g = groupOf({b, a});
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(vids(w->hse_property.wait), (std::vector<uint32_t>{15, 15}));
  EXPECT_EQ(vids(k->hse_property.wake), (std::vector<uint32_t>{15, 15}));
  EXPECT_EQ(log.count("[RT_INFO] HSE RT: get vid 15 for OZEL0TOOZEL1\n"), 2u) << log.dump();
  // Every cursor starts from the first entry for the writers.
  EXPECT_EQ(w->hse_property.wait.cursor, 0u);
  EXPECT_EQ(k->hse_property.wake.cursor, 0u);
}

TEST_F(HseSync, GroupWithoutLinksMakesNoIds) {
  cl_batch_zrv a = batch("plain_a");
  cl_batch_zrv b = batch("plain_b");
  _rt_event* ka = kernelCmd(a);
  copyCmd(b);
  cl_batch_group_zrv g = groupOf({a, b});
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_FALSE(log.contains("HSE RT: get vid")) << log.dump();
  EXPECT_FALSE(ka->hse_en);
  EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: ozelKnlInfo/ozelCpInfo of event " + ptr(handleOf(ka)) +
                      " is not created yet, bypass cmdInfo re-parsing.\n"))
      << log.dump();
}

// Commands with command information: those without HSE are passed over, an EDMA copy without
// HSE descriptors is reported, and more ids than a command's HSE record holds fail the group.
TEST_F(HseSync, HandOverToTheDeviceCommands) {
  cl_batch_zrv a = batch("info_a");
  cl_batch_zrv b = batch("info_b");
  _rt_event* plain = kernelCmd(a);
  _rt_event* waker = kernelCmd(a);
  std::vector<cl_event> waits(33, handleOf(waker));
  _rt_event* edma = copyCmd(b, waits);
  _Ozel_KnlInfo plain_info, waker_info;
  _Ozel_CmdInfo edma_info;
  plain->ozel_cmd_info = &plain_info;
  waker->ozel_cmd_info = &waker_info;
  edma->ozel_cmd_info = &edma_info;
  auto* rec = static_cast<_rt_cmd_copy_buffer_universal*>(edma->args);
  cl_batch_group_zrv g = groupOf({a, b});
  LogCapture log;
  ASSERT_EQ(rtHSEFillCmdInfo(rtGetBatchGroup(g)), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: hse_en not enable\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][rtHSEFillCmdInfo] HSE is enabled but no property is set!\n")) << log.dump();

  // Paired, the waker's 33 wake ids do not fit its kernel's record: nothing is written.
  edmaUnifyInfo desc{};
  rec->edma_hse_wait = &desc;
  EXPECT_EQ(rtFinalizeBatchGroup(g), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenCmdHSEWake] HSE RT2ENG: OzelCmdInfo has 33 wake ids, more than the 4 it "
                      "holds\n"))
      << log.dump();
  EXPECT_EQ(ozDescGet(waker_info.hseInfo()->bytes, oz_tab::hse::num_wake), 0u);
  EXPECT_EQ(rtGetBatchGroup(g)->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FAILED));
  rec->edma_hse_wait = nullptr;
  for (_rt_event* e : {plain, waker, edma}) e->ozel_cmd_info = nullptr;
}

TEST_F(HseSync, DependencyTableBeforeAndAfterPruning) {
  cl_batch_zrv a = batch("table_a");
  cl_batch_zrv b = batch("table_b");
  _rt_event* k = kernelCmd(a);
  cl_event user = nullptr;
  cl_uint ready = 1, vid = 9;
  cl_event_wait_properties_zrv wait{1, &ready, &vid};
  ASSERT_EQ(rtSetBatchEventPropertyZRV(ctx, b, &user, CL_EVENT_PROPERTY_WAIT_ZRV, &wait), CL_SUCCESS);
  keep(user);
  copyCmd(b, {handleOf(k), user});
  copyCmd(b, {handleOf(k)});
  cl_batch_group_zrv g = groupOf({a, b});
  const std::string ia = std::to_string(rtGetBatch(a)->batch_id);
  const std::string ib = std::to_string(rtGetBatch(b)->batch_id);
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  const std::string head = "[RT_INFO] HSE dependency (internal format: batch_id:instance_id, external format: vid) \n";
  std::vector<std::string> table;
  for (const std::string& t : log.texts())
    if (t == head || t.find(" waits [") != std::string::npos) table.push_back(t);
  // Batch a is first in the group, so its rows come first in both tables.
  const std::vector<std::string> ordered = {head,
                                            "[RT_INFO]   " + ia + ":0 waits [  ]\n",
                                            "[RT_INFO]   " + ib + ":0 waits [ " + ia + ":0, vid:9 ]\n",
                                            "[RT_INFO]   " + ib + ":1 waits [ " + ia + ":0 ]\n",
                                            head,
                                            "[RT_INFO]   " + ia + ":0 waits [  ]\n",
                                            "[RT_INFO]   " + ib + ":0 waits [ " + ia + ":0, vid:9 ]\n",
                                            "[RT_INFO]   " + ib + ":1 waits [  ]\n"};
  EXPECT_EQ(table, ordered);
}

// A peer outside the group's batches is shown with an unknown index instead of stopping.
TEST_F(HseSync, DependencyTableNamesAPeerOutsideTheGroup) {
  cl_batch_zrv outside = batch("outside");
  cl_batch_zrv b = batch("inside");
  _rt_event* k = kernelCmd(outside);
  copyCmd(b, {handleOf(k)});
  cl_batch_group_zrv g = groupOf({b});
  LogCapture log;
  rtPrintCmdHSEDependency(g);
  EXPECT_TRUE(log.has("[RT_INFO]   " + std::to_string(rtGetBatch(b)->batch_id) + ":0 waits [ " +
                      std::to_string(rtGetBatch(outside)->batch_id) + ":? ]\n"))
      << log.dump();
}

// A batch that goes takes its commands out of the snapshots of their peers, which would
// otherwise point at freed events when the peers' group is finalized.
TEST_F(HseSync, SnapshotsLoseAPeerThatGoes) {
  cl_batch_zrv a = batch("goes");
  cl_batch_zrv b = batch("stays");
  _rt_event* k = kernelCmd(a);
  _rt_event* w = copyCmd(b, {handleOf(k)});
  ozScheduleForHse(rtGetBatch(a));
  ozScheduleForHse(rtGetBatch(b));
  ASSERT_EQ(peers(w->hse_property.wait), std::vector<_rt_event*>{k});
  cl_event kh = handleOf(k);
  EXPECT_EQ(rtReleaseBatchEvent(kh), CL_SUCCESS);
  events_.erase(events_.begin());
  EXPECT_EQ(rtReleaseBatch(a), CL_SUCCESS);
  objs_.released(a);
  EXPECT_TRUE(w->hse_property.wait.vids.empty());
  cl_batch_group_zrv g = groupOf({b});
  EXPECT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
}
