// Per-run references of a batch: the operands each command holds for a run, the run event in the
// event lists of every object the batch uses, a run without an event, commands of other types,
// and failures part-way through the retain and the release.
#include <gtest/gtest.h>

#include <vector>

#include "batch_env.h"
#include "kernel_env.h"
#include "log_capture.h"
#include "rt_accelerator.h"
#include "rt_batch_cmd.h"
#include "rt_batch_copy.h"
#include "rt_copy_cmd.h"
#include "rt_batch_run_ref.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"

namespace {

// Copies the handles in list order. A null list gives an empty vector, just as an empty list does,
// so a test that expects emptiness cannot tell the two apart.
std::vector<cl_event> eventsIn(const _cl_event_list* l) {
  std::vector<cl_event> out;
  for (const _cl_event_node* n = l ? l->head : nullptr; n; n = n->next) out.push_back(n->event);
  return out;
}

// The tests call rtRetainBatchEventList and rtReleaseBatchEventList directly instead of enqueueing
// the batch, with the user event run_ standing for the run. Counts and lists can then be read
// between the two calls without any timing.
class BatchRunRefs : public KernelEnv {
 protected:
  void SetUp() override {
    KernelEnv::SetUp();
    prog_ = program({kernelOf("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)}),
                     kernelOf("objs", {argOf("acc", "accel", 8, kTwAccelerator), argOf("pm", "pmap", 8, kTwParamMap)}),
                     kernelOf("fast", {argOf("lom", "int*", 8, kTwFastGlobalPtr)})});
    cl_int err = 1;
    run_ = clCreateUserEvent(ctx, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  // The batches and buffers go first, while the run event and the base fixture's objects still
  // exist.
  void TearDown() override {
    objs_.releaseAll();
    EXPECT_EQ(clReleaseEvent(run_), CL_SUCCESS);
    KernelEnv::TearDown();
  }

  cl_mem buffer(size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE) { return objs_.buffer(ctx, size, flags); }
  // Only records the copy. The recorded command holds one reference on each operand, so a new
  // buffer goes from 1 to 2 before any run.
  cl_int copy(cl_batch_zrv b, cl_mem src, cl_mem dst, cl_event* out = nullptr) {
    cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 16};
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, out, nullptr);
  }
  // The size passed is that of the deduced type, so the caller's type must match the declared
  // argument: the literal 7 is a 4-byte int, a cl_mem an 8-byte pointer.
  template <typename T>
  void set(cl_kernel k, cl_uint i, T v) {
    EXPECT_EQ(clSetKernelArg(k, i, sizeof v, &v), CL_SUCCESS);
  }
  cl_int launch(cl_batch_zrv b, cl_kernel k) {
    const size_t global = 64;
    return rtBatchNDRangeKernel(b, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr, nullptr);
  }
  static std::vector<cl_event> memEvents(cl_mem m) { return eventsIn(rtMemRecord(m)->events); }
  static cl_uint memRefs(cl_mem m) { return ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT); }
  // Follows i links from the first command, so i must be below the number of recorded commands; 0
  // gives the first.
  static _rt_event* cmdEvent(cl_batch_zrv b, int i) {
    _rt_batch_cmd_node* n = rtGetBatch(b)->cmd_list->first;
    while (i-- > 0) n = n->next;
    return rtGetEventRecord(n->event);
  }

  cl_program prog_ = nullptr;
  cl_event run_ = nullptr;
  OzBatchObjects objs_;
};

}  // namespace

TEST_F(BatchRunRefs, CopyRunHoldsOperandsAndListsTheRunEvent) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "copy");
  cl_mem a = buffer(64), c = buffer(64);
  ASSERT_EQ(copy(b, a, c), CL_SUCCESS);
  // One reference from creation and one from the recorded command; the run adds a third to each
  // operand.
  EXPECT_EQ(memRefs(a), 2u);
  ASSERT_EQ(rtRetainBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 3u);
  EXPECT_EQ(memRefs(c), 3u);
  EXPECT_EQ(memEvents(a), std::vector<cl_event>{run_});
  EXPECT_EQ(memEvents(c), std::vector<cl_event>{run_});
  ASSERT_EQ(rtReleaseBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  // Back to 2, not 1: releasing a run leaves the recorded command's own reference in place, so the
  // batch can run again.
  EXPECT_EQ(memRefs(a), 2u);
  EXPECT_EQ(memRefs(c), 2u);
  EXPECT_TRUE(memEvents(a).empty());
  EXPECT_TRUE(memEvents(c).empty());
}

TEST_F(BatchRunRefs, KernelArgumentsAndObjectsOfEveryKind) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "kinds");
  cl_mem buf = buffer(256);
  cl_mem entry = buffer(64);
  cl_mem lom = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  void* acc = ozMakeAccelerator(ctx);
  // The map has one buffer and one null entry, so the walk over its entries must pass a hole.
  void* map = ozMakeParamMap(ctx, {entry, nullptr});
  cl_kernel k = kernel(prog_, "k");
  set(k, 0, buf);
  set(k, 1, 7);
  cl_kernel objs = kernel(prog_, "objs");
  set(objs, 0, acc);
  set(objs, 1, map);
  cl_kernel fast = kernel(prog_, "fast");
  set(fast, 0, lom);
  for (cl_kernel kk : {k, objs, fast}) ASSERT_EQ(launch(b, kk), CL_SUCCESS);
  auto* ar = static_cast<_rt_accelerator*>(rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR));
  auto* mr = static_cast<_rt_param_map*>(rtGetValidParamMapObj(map, HDL_TYPE_PARAM_MAP));
  // The on-chip buffer is looked up as a LOM range, and its event list is read from that record
  // rather than through rtMemRecord.
  auto* lr = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(lom), HDL_TYPE_LOM_RANGE));
  // The baselines are taken after the three launches, so the later +1 is the run's share alone,
  // whatever the recorded commands hold.
  const cl_uint buf_refs = memRefs(buf), acc_refs = ar->ref_cnt, map_refs = mr->ref_cnt;

  ASSERT_EQ(rtRetainBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  EXPECT_EQ(memRefs(buf), buf_refs + 1);
  EXPECT_EQ(ar->ref_cnt, acc_refs + 1);
  EXPECT_EQ(mr->ref_cnt, map_refs + 1);
  EXPECT_EQ(memEvents(buf), std::vector<cl_event>{run_});
  // No kernel takes this buffer as an argument. The run event reaches it through the parameter map
  // that contains it.
  EXPECT_EQ(memEvents(entry), std::vector<cl_event>{run_});
  EXPECT_EQ(eventsIn(lr->events), std::vector<cl_event>{run_});
  EXPECT_EQ(eventsIn(ar->events), std::vector<cl_event>{run_});
  EXPECT_EQ(eventsIn(mr->events), std::vector<cl_event>{run_});

  ASSERT_EQ(rtReleaseBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  EXPECT_EQ(memRefs(buf), buf_refs);
  EXPECT_EQ(ar->ref_cnt, acc_refs);
  EXPECT_EQ(mr->ref_cnt, map_refs);
  for (const _cl_event_list* l : {rtMemRecord(buf)->events, rtMemRecord(entry)->events, lr->events, ar->events,
                                  mr->events})
    EXPECT_TRUE(eventsIn(l).empty());
  // Done here and not left to TearDown, so that the batch is gone before the accelerator and the
  // map it was recorded with. TearDown calls releaseAll a second time on the emptied set.
  objs_.releaseAll();
  EXPECT_EQ(rtReleaseAccelerator(acc), CL_SUCCESS);
  EXPECT_EQ(rtReleaseParamMap(map), CL_SUCCESS);
}

TEST_F(BatchRunRefs, RunWithoutAnEventTouchesNoList) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "no_event");
  cl_mem a = buffer(64), c = buffer(64);
  ASSERT_EQ(copy(b, a, c), CL_SUCCESS);
  ASSERT_EQ(rtRetainBatchEventList(rtGetBatch(b), nullptr), CL_SUCCESS);
  // The references are taken as for a run with an event, from 2 to 3; just the listing is left
  // out. The release must get the same null event to undo this.
  EXPECT_EQ(memRefs(a), 3u);
  EXPECT_TRUE(memEvents(a).empty());
  ASSERT_EQ(rtReleaseBatchEventList(rtGetBatch(b), nullptr), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 2u);
}

TEST_F(BatchRunRefs, CommandsOfOtherTypesHoldNothing) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "other_types");
  cl_mem a = buffer(64), c = buffer(64);
  ASSERT_EQ(copy(b, a, c), CL_SUCCESS);
  // A user batch event placed in the command list: the batch now owns its one reference.
  cl_event user = nullptr;
  cl_event_wake_properties_zrv wake{1, nullptr, nullptr};
  cl_uint ready = 0, vid = 3;
  wake.vid_ready = &ready;
  wake.vid = &vid;
  ASSERT_EQ(rtSetBatchEventPropertyZRV(ctx, b, &user, CL_EVENT_PROPERTY_WAKE_ZRV, &wake), CL_SUCCESS);
  ASSERT_EQ(_rtAddBatchEventToBatch(b, user), CL_SUCCESS);
  // Errors and warnings only: the context's workers may still be writing their start-up lines.
  LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_WARNING);
  EXPECT_EQ(rtRetainBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  // The retain passes over the unsupported command silently, while the release logs a line for it;
  // both still return CL_SUCCESS.
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_EQ(rtReleaseBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtReleaseBatchEventList] Does not support 0x1204 in cmd_type \n")) << log.dump();
  // The copy in the same batch was still handled: its run reference was given back despite the
  // unsupported command.
  EXPECT_EQ(memRefs(a), 2u);
}

// A retain that fails part-way gives back what it took: the run holds all or nothing.
TEST_F(BatchRunRefs, FailedRetainGivesBackWhatItTook) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "retain_fails");
  cl_mem a = buffer(64), c = buffer(64), d = buffer(64);
  ASSERT_EQ(copy(b, a, c), CL_SUCCESS);
  ASSERT_EQ(copy(b, c, d), CL_SUCCESS);
  // The second command's record no longer matches its size: its operands cannot be taken.
  _rt_event* second = cmdEvent(b, 1);
  // One byte more is enough for the record to be refused. The true size is kept so that it can be
  // put back before the batch is torn down.
  const uint64_t size = second->args_size;
  second->args_size = size + 1;
  EXPECT_EQ(rtRetainBatchEventList(rtGetBatch(b), run_), CL_INVALID_VALUE);
  second->args_size = size;
  // The first command had raised a to 3 and c to 4 before the second failed; the undo returns them
  // to 2 and 3. c stays one higher because both recorded commands use it.
  EXPECT_EQ(memRefs(a), 2u);
  EXPECT_EQ(memRefs(c), 3u);
  EXPECT_EQ(memRefs(d), 2u);
  for (cl_mem m : {a, c, d}) EXPECT_TRUE(memEvents(m).empty());
}

// A release that meets a failure still gives back everything else, so the run event never stays
// in an object's list after the run is over.
TEST_F(BatchRunRefs, ReleaseGoesOnAfterAFailure) {
  cl_batch_zrv b = objs_.batch(ctx, dev, "release_fails");
  cl_mem a = buffer(64), c = buffer(64), d = buffer(64);
  ASSERT_EQ(copy(b, a, c), CL_SUCCESS);
  // a is an operand of both commands. After the retain it has 1 + 2 recorded + 2 run = 5
  // references, while c and d have 3 each.
  ASSERT_EQ(copy(b, d, a), CL_SUCCESS);
  ASSERT_EQ(rtRetainBatchEventList(rtGetBatch(b), run_), CL_SUCCESS);
  _rt_event* first = cmdEvent(b, 0);
  const uint64_t size = first->args_size;
  first->args_size = size + 1;
  LogCapture log;
  EXPECT_EQ(rtReleaseBatchEventList(rtGetBatch(b), run_), CL_INVALID_VALUE);
  first->args_size = size;
  EXPECT_TRUE(log.has(android_string_format(
      "[RT_ERROR][rtReleaseBatchEventList] ReleaseCmd returned failed, (err=CL_INVALID_VALUE) [%p] \n", first->args)))
      << log.dump();
  // The second command was released after the first had failed: d drops from 3 to 2 and a from 5
  // to 4.
  EXPECT_EQ(memRefs(d), 2u);
  // c is used by the failed command alone, yet its list is empty too: taking the event out of the
  // lists does not depend on the operands being released.
  for (cl_mem m : {a, c, d}) EXPECT_TRUE(memEvents(m).empty());
  // The first command's run references, which the failed release could not give back.
  EXPECT_EQ(rtOperandCopyBuffer(static_cast<_rt_cmd_copy_buffer_universal*>(first->args), size, RT_OPERAND_RELEASE),
            CL_SUCCESS);
  // The manual release takes a from 4 to 3 and c from 3 to 2, which is what the recorded commands
  // hold.
  EXPECT_EQ(memRefs(a), 3u);
  EXPECT_EQ(memRefs(c), 2u);
}
