// Hardware events and completion stamps: the stamp comparison across the wrap, the in-flight list
// and its finish loop, the release of what a run held, and the device-cache flush.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "oz_hw_event.h"
#include "oz_runtime.h"
#include "rt_command_queue.h"
#include "rt_device_hooks.h"
#include "rt_kernel.h"
#include "rt_ndrange_cmd.h"
#include "rt_os.h"
#include "rt_program.h"
#include "rt_worker.h"
#include "run_env.h"

namespace {

// Checks the stamp that a hardware run carries, the list of events in flight with the loop that
// drains it, and the release of what a command held. Some tests enqueue batch groups of EDMA
// copies, finish the queues and compare stamps, statuses and copied bytes; others build an event
// by hand and pass it straight to ozAddHwEvent, rtFinishAllDeviceJob or ozFreeHwRes. They share
// the process-wide pCLGbl record with its mutex and event count, so a test has to end with nothing
// in flight and the mutex unlocked. An event must still be held when stampOf reads its record.
class HwEvents : public RunEnv {
 protected:
  static uint32_t stampOf(cl_event ev) { return rtGetEventRecord(ev)->hw_stamp; }
};

TEST(Stamps, CompareOnTheWrappedDifference) {
  // The distance device - stamp, taken modulo 2^32, decides. For device 2 and stamp 0xFFFFFFFE it
  // is 4, a short step forward, so the stamp is reached. With the two swapped it is 0xFFFFFFFC,
  // which is -4 as a signed word, so it is not.
  struct Case {
    uint32_t device, stamp;
    bool reached;
  } const cases[] = {
      {5, 5, true},          {4, 5, false},         {6, 5, true},
      {2, 0xFFFFFFFEu, true},  // the word wrapped past the stamp
      {0xFFFFFFFEu, 2, false}, {0, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ozStampReached(c.device, c.stamp), c.reached) << c.device << " " << c.stamp;
}

TEST_F(HwEvents, EveryRunCarriesItsOwnStampAndRunsCompleteInOrder) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 2));
  cl_batch_group_zrv g = groupOf({edmaBatch("copy", src, dst, 64)});
  constexpr int kRuns = 200;
  std::vector<cl_event> events(kRuns, nullptr);
  // Read before the loop, this is the stamp the first run will take. Run i then carries first + i,
  // and after 200 runs the counter stands at first + 200.
  const uint32_t first = ozGetStamp();
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(enqueue(g, &events[i]), CL_SUCCESS) << i;
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(status(events[i]), CL_COMPLETE) << i;
    EXPECT_EQ(stampOf(events[i]), first + static_cast<uint32_t>(i)) << i;  // in enqueue order
    EXPECT_EQ(clReleaseEvent(events[i]), CL_SUCCESS);
  }
  EXPECT_EQ(ozGetStamp(), first + kRuns);
  EXPECT_EQ(read(dst, 64), bytes(64, 2));
}

TEST_F(HwEvents, RunsOfTwoQueuesShareTheStampsAndBothFinish) {
  cl_int err = 1;
  cl_command_queue other = clCreateCommandQueue(ctx, dev, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem m[4] = {buffer(64), buffer(64), buffer(64), buffer(64)};
  write(m[0], bytes(64, 1));
  write(m[2], bytes(64, 2));
  cl_batch_group_zrv a = groupOf({edmaBatch("a", m[0], m[1], 64)}, false, "ga");
  cl_batch_group_zrv b = groupOf({edmaBatch("b", m[2], m[3], 64)}, false, "gb");
  // Both queues draw from one counter: 50 rounds of two runs move it on by 100.
  const uint32_t first = ozGetStamp();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(enqueue(a), CL_SUCCESS);
    ASSERT_EQ(rtEnqueueBatchGroup(other, b, 0, nullptr, nullptr, 0), CL_SUCCESS);
  }
  ASSERT_EQ(clFinish(other), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(ozGetStamp(), first + 100);
  // This asks about the whole device and not one queue, so it can only be expected after both
  // queues have finished.
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  EXPECT_EQ(read(m[1], 64), bytes(64, 1));
  EXPECT_EQ(read(m[3], 64), bytes(64, 2));
  EXPECT_EQ(clReleaseCommandQueue(other), CL_SUCCESS);
}

TEST_F(HwEvents, WithNothingInFlightTheFinishLoopDoesNotTakeItsMutex) {
  // Held by this thread: a loop that locked it would never return.
  ASSERT_EQ(pthread_mutex_lock(&pCLGbl->hw_event_mutex), 0);
  rtFinishAllDeviceJob();
  ASSERT_EQ(pthread_mutex_unlock(&pCLGbl->hw_event_mutex), 0);
}

// The count is compared with its value before the refused call, so the test does not depend on it
// starting at zero.
TEST_F(HwEvents, AnEventThatCannotBeListedIsNotCounted) {
  const uint32_t count = pCLGbl->hw_event_count;
  EXPECT_EQ(ozAddHwEvent(nullptr), CL_INVALID_EVENT);
  EXPECT_EQ(pCLGbl->hw_event_count, count);
}

TEST_F(HwEvents, TheFinishLoopCompletesARunKeepsAnErrorAndGivesBackItsQueue) {
  // The queue's own list is empty while its run is in flight: without the hold, the queue's
  // release could free it while a worker still completes the run.
  cl_int err = 1;
  cl_command_queue other = clCreateCommandQueue(ctx, dev, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  _rt_command_queue* oq = rtGetCmdQ(other);
  // CL_RUNNING is positive and must end as CL_COMPLETE. CL_OUT_OF_RESOURCES is negative, an error
  // already recorded, and the finish loop must not overwrite it with success.
  for (cl_int running : {static_cast<cl_int>(CL_RUNNING), static_cast<cl_int>(CL_OUT_OF_RESOURCES)}) {
    ASSERT_EQ(rtCmdQUseCount(oq), 0u);
    cl_event ev = rtCreateCmdEvent(ctx, other, CL_COMMAND_BATCH_GROUP_ZRV, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clRetainEvent(ev), CL_SUCCESS);  // the finish loop retires the command's own
    rtGetEventRecord(ev)->cmd_exec_status = running;
    ASSERT_EQ(ozAddHwEvent(ev), CL_SUCCESS);
    // Listing the event is what takes the hold on the queue: the use count goes from 0 to 1 here
    // and back to 0 once the finish loop has retired the event.
    EXPECT_EQ(rtCmdQUseCount(oq), 1u);
    rtFinishAllDeviceJob();
    EXPECT_FALSE(rtIsAnyDeviceJobExisted());
    EXPECT_EQ(rtCmdQUseCount(oq), 0u);
    EXPECT_EQ(status(ev), running == CL_RUNNING ? CL_COMPLETE : running);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  }
  EXPECT_EQ(clReleaseCommandQueue(other), CL_SUCCESS);
}

TEST_F(HwEvents, AQueueReleasedRightAfterItsFinishOutlivesItsRuns) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 5));
  cl_batch_group_zrv g = groupOf({edmaBatch("copy", src, dst, 64)});
  for (int i = 0; i < 20; ++i) {
    cl_int err = 1;
    cl_command_queue other = clCreateCommandQueue(ctx, dev, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Twenty queues with five runs apiece share one batch group, and each queue is released
    // straight after its finish, with no pause for a worker that is still completing a run.
    for (int k = 0; k < 5; ++k) ASSERT_EQ(rtEnqueueBatchGroup(other, g, 0, nullptr, nullptr, 0), CL_SUCCESS);
    ASSERT_EQ(clFinish(other), CL_SUCCESS);
    ASSERT_EQ(clReleaseCommandQueue(other), CL_SUCCESS);
  }
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  EXPECT_EQ(read(dst, 64), bytes(64, 5));
}

TEST_F(HwEvents, AnEventOfAnotherCommandTypeKeepsItsArgumentBlock) {
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx, q, CL_COMMAND_MARKER, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  _rt_event* e = rtGetEventRecord(ev);
  // The block lives on the stack, so an attempt to free it would corrupt the heap. The event's
  // args must still point to it after the refusal.
  int block = 7;
  e->args = &block;
  e->args_size = sizeof block;
  LogCapture log(0x1);
  ozFreeHwRes(ev, e);
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][ozFreeHwRes] Invalid event cmd_type=%x\n", CL_COMMAND_MARKER)));
  EXPECT_EQ(e->args, &block);
  // Cleared by hand so that releasing the event cannot come across a stack address.
  e->args = nullptr;
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(HwEvents, AKernelCommandRunReleasesItsKernelAndThenItsProgram) {
  cl_kernel k = hostKernel("ozhw_none", {argOf("a", "int*", 8, kTwGlobalPtr)});
  cl_mem a = buffer(64);
  set(k, 0, a);
  _rt_kernel* kr = rtGetKernelRecord(k);
  cl_program program = kr->program;
  ASSERT_NE(program, nullptr);
  cl_uint program_refs = 0;
  ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_REFERENCE_COUNT, sizeof program_refs, &program_refs, nullptr),
            CL_SUCCESS);
  const cl_uint mem_refs = ozMemInfo<cl_uint>(a, CL_MEM_REFERENCE_COUNT);

  // A kernel command the way a run holds one: its own argument copies and references.
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(rtMemAlloc(sizeof(_rt_cmd_ndrange_kernel)));
  // The record, its argument array and the copied argument are heap allocations because
  // ozFreeHwRes takes the command apart. The argument copy holds the cl_mem handle itself, 8 bytes
  // on a 64-bit host, and not the buffer's contents.
  cmd->kernel = k;
  cmd->build_info = kr->build_info;
  cmd->arg_count = 1;
  cmd->arg_values = static_cast<uint8_t**>(rtMemAlloc(sizeof(uint8_t*)));
  cmd->arg_values[0] = static_cast<uint8_t*>(rtMemAlloc(sizeof(cl_mem)));
  memcpy(cmd->arg_values[0], &a, sizeof a);
  cmd->exec_name = strdup("ozhw_none:run");
  ASSERT_EQ(rtRetainNDRCmd(cmd), CL_SUCCESS);
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx, q, CL_COMMAND_NDRANGE_KERNEL, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  _rt_event* e = rtGetEventRecord(ev);
  e->args = cmd;
  e->args_size = sizeof *cmd;
  _rt_mem* mr = rtMemRecord(a);
  ASSERT_EQ(rtAddEventToList(ev, mr->events), CL_SUCCESS);  // as the launch lists its run
  LogCapture errors(0x1);
  // The run's reference is the kernel's last: the program must be read before it goes.
  released(k);
  // This drops the test's own reference. The kernel lives on through the one rtRetainNDRCmd took,
  // so the ozFreeHwRes call below is what destroys it.
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
  ozFreeHwRes(ev, e);
  EXPECT_EQ(e->args, nullptr);
  EXPECT_EQ(errors.dump(), "");
  cl_uint now = 0;
  ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_REFERENCE_COUNT, sizeof now, &now, nullptr), CL_SUCCESS);
  EXPECT_EQ(now, program_refs - 1);  // the kernel's own program reference went with it
  EXPECT_EQ(ozMemInfo<cl_uint>(a, CL_MEM_REFERENCE_COUNT), mem_refs);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(HwEvents, TheDeviceCacheFlushWaitsForTheLastRunAndNeverForOneNotMade) {
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0x8);
  rtFlushDeviceCache();  // nothing ran since start-up
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 6));
  cl_batch_group_zrv g = groupOf({edmaBatch("copy", src, dst, 64)});
  ASSERT_EQ(enqueue(g), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);  // flushes with key 0x25 bit 3
  rtFlushDeviceCache();
  // Read through a volatile pointer because the word in stamp memory changes outside this code.
  // ozGetStamp gives the next stamp to hand out, so the last run made carries that value minus
  // one.
  const uint32_t device_word = *reinterpret_cast<volatile uint32_t*>(ozDevMemGetVa(pCLGbl->stamp_mem));
  EXPECT_TRUE(ozStampReached(device_word, ozGetStamp() - 1));
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  EXPECT_EQ(read(dst, 64), bytes(64, 6));
}

}  // namespace
