// ND-range kernel commands recorded in batches: the recording checks in order, local sizes,
// execution names, wait lists inside and across batches, resource lists, references, and a
// failed recording leaving nothing behind.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "batch_env.h"
#include "kernel_env.h"
#include "log_capture.h"
#include "rt_batch_cmd.h"
#include "rt_command_queue.h"
#include "rt_copy_setup.h"
#include "rt_enqueue.h"
#include "rt_mem.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "rt_ndrange_cmd.h"
#include "rt_program.h"

namespace {

// Records kernel commands through rtBatchNDRangeKernel and then reads the runtime's own records
// back: command arguments, events, resource lists and reference counts. SetUp builds one program
// of four small kernels and leaves k_ with both arguments set, so a test can record it at once.
// The usual path runs from record() to the batch's last node, whose event carries the command that
// lastCmd() returns. Batches and buffers belong to objs_, which lets them go at TearDown; a test
// that releases a batch itself must also call objs_.released().
class BatchKernels : public KernelEnv {
 protected:
  void SetUp() override {
    KernelEnv::SetUp();
    // Each kernel serves one kind of argument: "k" a plain buffer and an int, "fast" a fast-global
    // pointer, "objs" an accelerator with a parameter map, and "unset" a local pointer next to a
    // buffer. Only "k" gets its arguments here; the other kernels are created and filled by the
    // tests that need them.
    prog_ = program({kernelOf("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)}),
                     kernelOf("fast", {argOf("lom", "int*", 8, kTwFastGlobalPtr)}),
                     kernelOf("objs", {argOf("acc", "accel", 8, kTwAccelerator), argOf("pm", "pmap", 8, kTwParamMap)}),
                     kernelOf("unset", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("scratch", "int*", 8, kTwLocalPtr)})});
    k_ = kernel(prog_, "k");
    buf_ = buffer(256);
    set(k_, 0, buf_);
    const int n = 7;
    EXPECT_EQ(clSetKernelArg(k_, 1, sizeof n, &n), CL_SUCCESS);
  }
  void TearDown() override {
    // The tracked objects were made on ctx, so they go before the base fixture takes its
    // environment down.
    objs_.releaseAll();
    KernelEnv::TearDown();
  }

  cl_batch_zrv batch(const char* name) { return objs_.batch(ctx, dev, name); }
  cl_mem buffer(size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE) { return objs_.buffer(ctx, size, flags); }
  cl_mem subBuffer(cl_mem parent, size_t origin, size_t size) { return objs_.sub(parent, origin, size); }
  // The argument size is taken from T, so the caller must pass a value of exactly the declared
  // width, such as a cl_mem handle for an 8-byte pointer argument or a void* for an accelerator.
  template <typename T>
  void set(cl_kernel k, cl_uint i, T v) {
    EXPECT_EQ(clSetKernelArg(k, i, sizeof v, &v), CL_SUCCESS);
  }
  // A work_dim of 0 means "use the number of global sizes", so this helper cannot pass a real 0;
  // tests of that value call the runtime directly. Empty waits become a null list with count 0,
  // because a count and a list that disagree are refused. The offset is always null here.
  cl_int record(cl_batch_zrv b, cl_kernel k, std::vector<size_t> global, const size_t* local = nullptr,
                const char* suffix = nullptr, std::vector<cl_event> waits = {}, cl_event* event = nullptr,
                uint32_t work_dim = 0) {
    return rtBatchNDRangeKernel(b, k, work_dim ? work_dim : static_cast<uint32_t>(global.size()), nullptr,
                                global.data(), local, static_cast<uint32_t>(waits.size()),
                                waits.empty() ? nullptr : waits.data(), event, suffix);
  }
  // Goes from the tail node to its event and from there to the event's args. The result is null
  // for an empty batch. The cast holds only while the last command is an ND-range kernel, and the
  // pointer is borrowed from the event's record.
  static _rt_cmd_ndrange_kernel* lastCmd(cl_batch_zrv b) {
    _rt_batch* r = rtGetBatch(b);
    return r->cmd_list->last ? static_cast<_rt_cmd_ndrange_kernel*>(rtGetEventRecord(r->cmd_list->last->event)->args)
                             : nullptr;
  }
  // Keeps the list's own order, so comparisons check the order of insertion as well as the
  // members.
  static std::vector<void*> listOf(_rt_resource_list* l) {
    std::vector<void*> v;
    for (_rt_resource_node* n = l->first; n; n = n->next) v.push_back(n->obj);
    return v;
  }
  static cl_uint memRefs(cl_mem m) { return ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT); }
  static cl_uint kernelRefs(cl_kernel k) {
    cl_uint n = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  cl_mem buf_ = nullptr;
  OzBatchObjects objs_;
};

// Calls the runtime directly because record() has no way to give an offset. Two dimensions are
// passed and three are checked: the unused one is filled with 0 for the offset and with 1 for the
// global and local size.
TEST_F(BatchKernels, RecordsOneCommand) {
  cl_batch_zrv b = batch("b");
  const size_t global[2] = {64, 8};
  const size_t local[2] = {8, 4};
  const size_t offset[2] = {16, 2};
  cl_event ev = nullptr;
  ASSERT_EQ(rtBatchNDRangeKernel(b, k_, 2, offset, global, local, 0, nullptr, &ev, "first"), CL_SUCCESS);
  _rt_batch* r = rtGetBatch(b);
  EXPECT_EQ(r->num_node, 1u);
  EXPECT_EQ(r->num_ndr, 1u);
  _rt_event* e = rtGetEventRecord(ev);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cmd_type, static_cast<uint32_t>(CL_COMMAND_NDRANGE_KERNEL));
  EXPECT_EQ(e->parent_batch, b);
  // The size shows that args holds the structure it is cast to next.
  EXPECT_EQ(e->args_size, sizeof(_rt_cmd_ndrange_kernel));
  auto* c = static_cast<_rt_cmd_ndrange_kernel*>(e->args);
  EXPECT_STREQ(c->exec_name, "k:first");
  EXPECT_EQ(c->work_dim, 2u);
  EXPECT_EQ(std::vector<size_t>(c->offset, c->offset + 3), (std::vector<size_t>{16, 2, 0}));
  EXPECT_EQ(std::vector<size_t>(c->global, c->global + 3), (std::vector<size_t>{64, 8, 1}));
  EXPECT_EQ(std::vector<size_t>(c->local, c->local + 3), (std::vector<size_t>{8, 4, 1}));
  ASSERT_EQ(c->arg_count, 2u);
  cl_mem recorded = nullptr;
  // An argument value is kept as raw bytes, so the handle is copied out rather than read through a
  // cast pointer.
  memcpy(&recorded, c->arg_values[0], sizeof recorded);
  EXPECT_EQ(recorded, buf_);
  int n = 0;
  memcpy(&n, c->arg_values[1], sizeof n);
  EXPECT_EQ(n, 7);
  // Later argument sets do not reach the recorded command.
  const int other = 9;
  EXPECT_EQ(clSetKernelArg(k_, 1, sizeof other, &other), CL_SUCCESS);
  memcpy(&n, c->arg_values[1], sizeof n);
  EXPECT_EQ(n, 7);
  // The event handed out carries one reference of its own.
  EXPECT_EQ(e->ref_cnt, 2u);
  EXPECT_EQ(rtReleaseBatchEvent(ev), CL_SUCCESS);
}

TEST_F(BatchKernels, RecordingErrors) {
  cl_batch_zrv b = batch("errors");
  const size_t local3[1] = {3};
  const size_t local0[1] = {0};
  struct Case {
    const char* what;
    std::vector<size_t> global;
    const size_t* local;
    uint32_t work_dim;
    cl_int expected;
  };
  // Each row breaks one rule and keeps the rest valid, so the expected code can come only from
  // that rule. For example, 64 divided by a local size of 3 leaves 1, and the row with four
  // dimensions really has four global sizes.
  const Case cases[] = {
      {"work_dim 0", {64}, nullptr, 0xFFFFFFFF, CL_INVALID_WORK_DIMENSION},
      {"work_dim 4", {64, 1, 1, 1}, nullptr, 4, CL_INVALID_WORK_DIMENSION},
      {"global 0", {0}, nullptr, 1, CL_INVALID_GLOBAL_WORK_SIZE},
      {"global 0 in dimension 1", {8, 0}, nullptr, 2, CL_INVALID_GLOBAL_WORK_SIZE},
      {"global above the maximum", {65536}, nullptr, 1, CL_INVALID_GLOBAL_WORK_SIZE},
      {"local does not divide", {64}, local3, 1, CL_INVALID_WORK_GROUP_SIZE},
      {"local 0", {64}, local0, 1, CL_INVALID_WORK_GROUP_SIZE},
  };
  for (const Case& c : cases) {
    // 0xFFFFFFFF in the table marks the row that passes a dimension count of 0; the other rows
    // pass their own number.
    const uint32_t dim = c.work_dim == 0xFFFFFFFF ? 0 : c.work_dim;
    EXPECT_EQ(rtBatchNDRangeKernel(b, k_, dim, nullptr, c.global.data(), c.local, 0, nullptr, nullptr, nullptr),
              c.expected)
        << c.what;
  }
  // Without the thread-line bit: the context's workers log their start at any time.
  LogCapture log(0x0F);
  EXPECT_EQ(rtBatchNDRangeKernel(b, k_, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            CL_INVALID_GLOBAL_WORK_SIZE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] The global_work_size cannot be NULL!!!\n")) << log.dump();
  // The global size is null here too, yet the batch error is the one returned: the batch is
  // checked before the sizes.
  EXPECT_EQ(rtBatchNDRangeKernel(nullptr, k_, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
            CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] error -500: CL_INVALID_BATCH_OBJECT_ZRV.\n")) << log.dump();
  // None of the refused calls above may have added a node.
  EXPECT_EQ(rtGetBatch(b)->num_node, 0u);
  // A batch that is no longer open takes no command, and says nothing.
  log.clear();
  // The status is written straight into the scheduler, which reaches both closed states without
  // finalizing the batch. Both give the same code.
  rtGetBatch(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  EXPECT_EQ(record(b, k_, {64}), CL_INVALID_PROGRAM_EXECUTABLE);
  rtGetBatch(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FAILED;
  EXPECT_EQ(record(b, k_, {64}), CL_INVALID_PROGRAM_EXECUTABLE);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(BatchKernels, ArgumentErrors) {
  cl_batch_zrv b = batch("args");
  cl_kernel unset = kernel(prog_, "unset");
  LogCapture log;
  // Nothing is set on this kernel yet, and the message names the buffer at index 0.
  EXPECT_EQ(record(b, unset, {64}), CL_INVALID_KERNEL_ARGS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] Forgot or failed to clSetKernelArg (arg_index: 0) \n")) << log.dump();
  // A local argument needs no set; its size does.
  set(unset, 0, buf_);
  ASSERT_EQ(clSetKernelArg(unset, 1, 16, nullptr), CL_SUCCESS);
  EXPECT_EQ(record(b, unset, {64}), CL_SUCCESS);
  // OpenCL refuses a zero size for a local argument in clSetKernelArg, so the zero is put into the
  // kernel's size table by hand to reach the recorder's own check.
  rtGetKernelRecord(unset)->build_info->argSizes()[1] = 0;
  EXPECT_EQ(record(b, unset, {64}), CL_INVALID_KERNEL_ARGS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] arg_size = 0 (arg_index: 1) \n")) << log.dump();
}

// A kernel that requires a work-group size gets exactly it.
TEST_F(BatchKernels, RequiredWorkGroupSize) {
  cl_batch_zrv b = batch("required");
  _kernel_build_info* bi = rtGetKernelRecord(k_)->build_info;
  // The requirement is written into the build information in place of a kernel compiled with one.
  bi->setU64(KBI_COMPILE_WG_SIZE, 8);
  LogCapture log;
  // Without a requirement a null local size makes the runtime choose one; with a requirement it is
  // an error.
  EXPECT_EQ(record(b, k_, {64}), CL_INVALID_WORK_GROUP_SIZE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] The local_work_size cannot be NULL!!!\n")) << log.dump();
  const size_t four[1] = {4}, eight[1] = {8};
  // 4 divides 64 evenly, so only the mismatch with the required 8 can refuse it.
  EXPECT_EQ(record(b, k_, {64}, four), CL_INVALID_WORK_GROUP_SIZE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] The local_work_size[0] (4) is invalid, it should be 8.\n"))
      << log.dump();
  EXPECT_EQ(record(b, k_, {64}, eight), CL_SUCCESS);
  bi->setU64(KBI_COMPILE_WG_SIZE, 0);
}

// No local size is passed, so the runtime picks one. 7 is used whole. 100 gives 4, because 64, 32,
// 16 and 8 all leave a remainder and 4 does not. 99 is odd and falls to 1, while 128 stops at 64.
// The unused dimensions get 1.
TEST_F(BatchKernels, DefaultLocalSizes) {
  cl_batch_zrv b = batch("locals");
  struct Case {
    size_t global;
    size_t local;
  };
  for (const Case& c : {Case{100, 4}, Case{7, 7}, Case{99, 1}, Case{64, 64}, Case{128, 64}}) {
    ASSERT_EQ(record(b, k_, {c.global}), CL_SUCCESS) << c.global;
    EXPECT_EQ(std::vector<size_t>(lastCmd(b)->local, lastCmd(b)->local + 3), (std::vector<size_t>{c.local, 1, 1}))
        << c.global;
  }
}

// A work-group limit above the item limit of dimension 0 once made the default local size loop
// forever; the smaller of the two bounds it.
TEST_F(BatchKernels, DefaultLocalSizeKeepsToTheItemLimit) {
  cl_batch_zrv b = batch("limits");
  // The limits are changed in the device's own record, not in a copy, so both are saved first and
  // put back at the end. The checks in between are EXPECTs, so a failed comparison still reaches
  // the restoring lines.
  _cl_device* info = rtGetDevice(dev)->info;
  const size_t saved_wg = info->max_work_group_size;
  const size_t saved_item = info->max_work_item_sizes[0];
  info->max_work_group_size = 128;
  info->max_work_item_sizes[0] = 16;
  EXPECT_EQ(record(b, k_, {40}), CL_SUCCESS);  // the device rule says 40
  // 40 fits the group limit of 128 but not the item limit of 16. From 16 downwards, 40 leaves a
  // remainder of 8 with 16 and none with 8, so 8 is chosen.
  EXPECT_EQ(lastCmd(b)->local[0], 8u);
  EXPECT_EQ(record(b, k_, {64}), CL_SUCCESS);
  // 64 is a multiple of 16, so the item limit itself is used.
  EXPECT_EQ(lastCmd(b)->local[0], 16u);
  info->max_work_group_size = saved_wg;
  info->max_work_item_sizes[0] = saved_item;
}

// Follows the automatic counter through a clash. The first call takes 0, the application's own
// suffix does not move the counter, and the next automatic call takes 1. The one after that tries
// 2, finds it used and fails, but the counter has moved on, so the following call gets 3.
TEST_F(BatchKernels, AutomaticNamesAndSuffixes) {
  cl_batch_zrv b = batch("names");
  LogCapture log;
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  EXPECT_STREQ(lastCmd(b)->exec_name, "k:auto_suffix_name_0");
  ASSERT_EQ(record(b, k_, {64}, nullptr, "auto_suffix_name_2"), CL_SUCCESS);
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  EXPECT_STREQ(lastCmd(b)->exec_name, "k:auto_suffix_name_1");
  // The application took the next automatic name: that naming fails, the counter still moves.
  EXPECT_EQ(record(b, k_, {64}), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtCheckExecKnlNameInBatch] The exec name(k:auto_suffix_name_2) is already used! \n"))
      << log.dump();
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  EXPECT_STREQ(lastCmd(b)->exec_name, "k:auto_suffix_name_3");
  EXPECT_EQ(record(b, k_, {64}, nullptr, "auto_suffix_name_2"), CL_INVALID_VALUE);
  // The four nodes are the automatic names 0, 1 and 3 and the application's suffix 2; the two
  // refused calls added none.
  EXPECT_EQ(rtGetBatch(b)->num_node, 4u);

  // 127 characters is the longest suffix accepted, and 128 is the first length refused.
  const std::string longest(127, 's'), too_long(128, 's');
  EXPECT_EQ(record(b, k_, {64}, nullptr, longest.c_str()), CL_SUCCESS);
  // Besides the long suffix, these cover an empty one, the colon that separates kernel name and
  // suffix in an execution name, a hyphen, and a leading digit.
  for (const char* bad : {too_long.c_str(), "", "a:b", "a-b", "1abc"}) {
    log.clear();
    EXPECT_EQ(record(b, k_, {64}, nullptr, bad), CL_INVALID_VALUE) << bad;
    EXPECT_FALSE(log.texts().empty()) << bad;
  }
  // The log is cleared before each attempt, so this sees only the lines of the last suffix,
  // "1abc".
  EXPECT_TRUE(log.has("[RT_ERROR][_rtPrepareKnlExecName] The user specified suffix(1abc) is include invalid "
                      "character!\n"))
      << log.dump();
}

TEST_F(BatchKernels, WaitListsInsideTheBatch) {
  cl_batch_zrv b = batch("waits");
  cl_event a = nullptr, c = nullptr;
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {}, &a), CL_SUCCESS);
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {a}, &c), CL_SUCCESS);
  _rt_event* ea = rtGetEventRecord(a);
  _rt_event* ec = rtGetEventRecord(c);
  // A dependency inside a batch is stored at both ends: the waiting event lists the one it waits
  // for, and that one lists whom to notify.
  ASSERT_NE(ec->wait_list->head, nullptr);
  EXPECT_EQ(ec->wait_list->head->event, a);
  ASSERT_NE(ea->notify_list->head, nullptr);
  EXPECT_EQ(ea->notify_list->head->event, c);
  // A complete event adds no dependency.
  ea->cmd_exec_status = CL_COMPLETE;
  cl_event d = nullptr;
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {a}, &d), CL_SUCCESS);
  EXPECT_EQ(rtGetEventRecord(d)->wait_list->head, nullptr);
  // A failed event refuses the command.
  ea->cmd_exec_status = -5;
  // In OpenCL a negative execution status means the command ended with an error, so any negative
  // value would serve here.
  EXPECT_EQ(record(b, k_, {64}, nullptr, nullptr, {a}), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  // Count and list must agree.
  EXPECT_EQ(rtBatchNDRangeKernel(b, k_, 1, nullptr, std::vector<size_t>{64}.data(), nullptr, 1, nullptr, nullptr,
                                 nullptr),
            CL_INVALID_EVENT_WAIT_LIST);
  // Each event handed out holds a reference of its own, which the test has to give back.
  for (cl_event e : {a, c, d}) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
}

// An event that belongs to no batch (a queue's or a user event) cannot be waited for here.
TEST_F(BatchKernels, EventWithoutBatchIsRefused) {
  cl_batch_zrv b = batch("nobatch");
  // Starts at a value other than CL_SUCCESS, so a create call that never writes the error is
  // noticed.
  cl_int err = 1;
  cl_event user = clCreateUserEvent(ctx, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(record(b, k_, {64}, nullptr, nullptr, {user}), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_TRUE(log.contains("belongs to no batch")) << log.dump();
  // The refusal leaves no half-recorded command in the batch.
  EXPECT_EQ(rtGetBatch(b)->num_node, 0u);
  EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
}

// A command waiting for a command of another batch relates the batches and records an internal
// sync link instead of a list entry.
TEST_F(BatchKernels, WaitListsAcrossBatches) {
  cl_batch_zrv a = batch("a");
  cl_batch_zrv b = batch("b");
  cl_event wa = nullptr, eb = nullptr;
  ASSERT_EQ(record(a, k_, {64}, nullptr, nullptr, {}, &wa), CL_SUCCESS);
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {wa}, &eb), CL_SUCCESS);
  _rt_batch* ra = rtGetBatch(a);
  _rt_batch* rb = rtGetBatch(b);
  // The two sets are not symmetric: the waiting batch's set includes itself, while the batch
  // waited for lists only the waiter.
  EXPECT_EQ(rb->related_batches, (std::set<_rt_batch*>{ra, rb}));
  EXPECT_EQ(ra->related_batches, (std::set<_rt_batch*>{rb}));
  _rt_event* ewa = rtGetEventRecord(wa);
  _rt_event* eeb = rtGetEventRecord(eb);
  EXPECT_EQ(eeb->wait_list->head, nullptr);
  // These links hold event records, not the cl_event handles that the lists inside a batch hold.
  EXPECT_EQ(eeb->internal_sync.wait_events, (std::vector<_rt_event*>{ewa}));
  EXPECT_EQ(ewa->internal_sync.wake_events, (std::vector<_rt_event*>{eeb}));
  // A third batch waiting for b joins every batch of b's set.
  cl_batch_zrv c = batch("c");
  ASSERT_EQ(record(c, k_, {64}, nullptr, nullptr, {eb}), CL_SUCCESS);
  _rt_batch* rc = rtGetBatch(c);
  // c waits only for an event of b, yet it is also related to a, because a was already in b's set.
  EXPECT_EQ(rc->related_batches, (std::set<_rt_batch*>{ra, rb, rc}));
  EXPECT_TRUE(ra->related_batches.count(rc));
  EXPECT_TRUE(rb->related_batches.count(rc));
  // Releasing b takes its event out of its peers' links.
  EXPECT_EQ(rtReleaseBatchEvent(eb), CL_SUCCESS);
  // b goes while a and c still exist. Afterwards a must keep neither the wake link to b's event
  // nor b in its set, as both are plain pointers that would dangle. ewa can still be read because
  // the test holds wa until the end.
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);
  EXPECT_TRUE(ewa->internal_sync.wake_events.empty());
  EXPECT_FALSE(ra->related_batches.count(rb));
  EXPECT_EQ(rtReleaseBatchEvent(wa), CL_SUCCESS);
}

// A user batch event's wait property goes to each command that waits for it; a command holds one.
TEST_F(BatchKernels, WaitPropertyHandOver) {
  cl_batch_zrv b = batch("hse");
  cl_int err = 1;
  cl_event user = rtCreateBatchCmdEvent(ctx, b, CL_COMMAND_USER, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  _rt_event* u = rtGetEventRecord(user);
  // The property is attached to the user event by hand. The owners count starts at 1 for that
  // event, and each command that takes the property adds one, which gives 3 after two recordings.
  auto* prop = static_cast<_rt_event_hse_property*>(rtMemAlloc(sizeof(_rt_event_hse_property)));
  prop->prop.num_wait = 1;
  prop->owners = 1;
  u->properties.wait_property = prop;
  cl_event c1 = nullptr, c2 = nullptr;
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {user}, &c1), CL_SUCCESS);
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {user}, &c2), CL_SUCCESS);
  EXPECT_EQ(rtGetEventRecord(c1)->properties.wait_property, prop);
  EXPECT_EQ(rtGetEventRecord(c2)->properties.wait_property, prop);
  EXPECT_EQ(prop->owners, 3u);
  // Listed twice, the second hand-over finds a property already there.
  LogCapture log;
  EXPECT_EQ(record(b, k_, {64}, nullptr, nullptr, {user, user}), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("HSE RT: One event connects with multiple nodes having wait property")) << log.dump();
  // The count is still 3, so the failed command kept no share of the property, not even from its
  // first hand-over.
  EXPECT_EQ(prop->owners, 3u);
  EXPECT_EQ(rtGetBatch(b)->num_node, 2u);
  for (cl_event e : {c1, c2, user}) EXPECT_EQ(rtReleaseEvent(e), CL_SUCCESS);
}

TEST_F(BatchKernels, ResourceListsHoldEachObjectOnce) {
  cl_batch_zrv b = batch("res");
  // The same kernel is recorded twice with the same buffer, so a list without a duplicate check
  // would show buf_ twice.
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  _rt_batch* r = rtGetBatch(b);
  EXPECT_EQ(listOf(r->res_mem), std::vector<void*>{buf_});
  EXPECT_EQ(listOf(r->res_dram), std::vector<void*>{buf_});
  EXPECT_EQ(r->res_mem->count, 1u);
  // A LOM sub-range brings its parent into the LOM list.
  cl_mem range = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  cl_mem sub = subBuffer(range, 64, 64);
  cl_kernel fast = kernel(prog_, "fast");
  set(fast, 0, sub);
  ASSERT_EQ(record(b, fast, {64}), CL_SUCCESS);
  // The sub-range comes first and its parent after it. Neither joins res_mem, which still holds
  // only the buffer from the earlier commands.
  EXPECT_EQ(listOf(r->res_lom), (std::vector<void*>{sub, range}));
  EXPECT_EQ(listOf(r->res_mem), std::vector<void*>{buf_});
}

TEST_F(BatchKernels, FastGlobalArgumentsByBatchKind) {
  cl_kernel fast = kernel(prog_, "fast");
  cl_batch_zrv app = batch("app");
  // clSetKernelArg keeps DRAM buffers out of fast-global arguments; the value is placed directly.
  _rt_kernel* kr = rtGetKernelRecord(fast);
  // The set flag must be written along with the value, or recording would stop at the check for
  // arguments that were never set and not reach the fast-global check.
  memcpy(kr->arg_values[0], &buf_, sizeof buf_);
  kr->arg_set[0] = 1;
  LogCapture log;
  EXPECT_EQ(record(app, fast, {64}), CL_INVALID_KERNEL_ARGS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] The kernel argument(0th) is defined as __fast_global, please create "
                      "buffer by clCreateBufferZRV.\n"))
      << log.dump();
  cl_int err = 1;
  cl_command_queue q = clCreateCommandQueue(ctx, dev, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The queue's implicit batch follows the opposite rule: it accepts the DRAM buffer that the
  // application's batch refused, and refuses the L1 buffer that the application's batch accepts
  // below. It belongs to the queue, so objs_ does not track it.
  cl_batch_zrv implicit = rtGetCmdQ(q)->implicit_batch;
  EXPECT_EQ(record(implicit, fast, {64}), CL_SUCCESS);
  cl_mem range = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  set(fast, 0, range);
  EXPECT_EQ(record(implicit, fast, {64}), CL_INVALID_KERNEL_ARGS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] clEnqueueNDRangeKernel does not support __fast_global, please use "
                      "Batch.\n"))
      << log.dump();
  EXPECT_EQ(record(app, fast, {64}), CL_SUCCESS);
  // The queue's flush drops what it cannot enqueue yet, so the queue can go.
  EXPECT_NE(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
}

TEST_F(BatchKernels, CommandsHoldTheirObjects) {
  cl_batch_zrv b = batch("refs");
  // The kernel's count is compared with a baseline, so the test does not depend on how many
  // references the kernel starts with.
  const cl_uint kernel_before = kernelRefs(k_);
  ASSERT_EQ(record(b, k_, {64}), CL_SUCCESS);
  // One reference is the creator's and one is the recorded command's; releasing the batch brings
  // the count back to 1.
  EXPECT_EQ(memRefs(buf_), 2u);
  EXPECT_EQ(kernelRefs(k_), kernel_before + 1);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);
  EXPECT_EQ(memRefs(buf_), 1u);
  EXPECT_EQ(kernelRefs(k_), kernel_before);
}

TEST_F(BatchKernels, AcceleratorAndParameterMapArguments) {
  cl_batch_zrv b = batch("objs");
  cl_kernel objs = kernel(prog_, "objs");
  cl_mem entry = buffer(64);
  void* acc = ozMakeAccelerator(ctx);
  // The second entry of the map is null. It must be skipped, so the DRAM list below holds the one
  // real buffer only.
  void* map = ozMakeParamMap(ctx, {entry, nullptr});
  set(objs, 0, acc);
  set(objs, 1, map);
  ASSERT_EQ(record(b, objs, {64}), CL_SUCCESS);
  _rt_batch* r = rtGetBatch(b);
  EXPECT_EQ(listOf(r->res_accelerator), std::vector<void*>{acc});
  EXPECT_EQ(listOf(r->res_param_map), std::vector<void*>{map});
  // The buffer is not a direct argument of the kernel; the recorder finds it by looking through
  // the parameter map.
  EXPECT_EQ(listOf(r->res_dram), std::vector<void*>{entry});
  EXPECT_EQ(memRefs(entry), 2u);
  EXPECT_EQ(static_cast<_rt_accelerator*>(rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR))->ref_cnt, 2u);
  EXPECT_EQ(static_cast<_rt_param_map*>(rtGetValidParamMapObj(map, HDL_TYPE_PARAM_MAP))->ref_cnt, 2u);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);
  // The map still exists here and the count is back at 1, so the extra reference came from the
  // command and not from the map.
  EXPECT_EQ(memRefs(entry), 1u);
  // The accelerator and the map are not tracked by objs_, so the test releases them itself, after
  // the batch that used them.
  EXPECT_EQ(rtReleaseAccelerator(acc), CL_SUCCESS);
  EXPECT_EQ(rtReleaseParamMap(map), CL_SUCCESS);
}

// A recording that fails after it linked its wait list and filled resource lists takes back
// exactly what it added, and returns the failing step's own code.
TEST_F(BatchKernels, FailedRecordingLeavesNothingBehind) {
  cl_batch_zrv a = batch("wake");
  cl_batch_zrv b = batch("wait");
  cl_event wa = nullptr;
  // The awaited event lives in another batch, so the failing command relates the two batches
  // before it fails, and that relation has to be undone as well.
  ASSERT_EQ(record(a, k_, {64}, nullptr, nullptr, {}, &wa), CL_SUCCESS);
  cl_kernel objs = kernel(prog_, "objs");
  void* acc = ozMakeAccelerator(ctx);
  void* map = ozMakeParamMap(ctx, {buf_});
  set(objs, 0, acc);
  set(objs, 1, map);
  // The accelerator's context is gone for its retain, so the references step fails.
  auto* arec = static_cast<_rt_accelerator*>(rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR));
  cl_context saved = arec->context;
  FakeObject dead_context(HDL_TYPE_NONE);
  arec->context = reinterpret_cast<cl_context>(&dead_context);
  const cl_uint buf_refs = memRefs(buf_);
  EXPECT_EQ(record(b, objs, {64}, nullptr, nullptr, {wa}), CL_INVALID_ACCELERATOR_ZRV);
  // The real context is put back at once, so the accelerator can be released normally at the end.
  arec->context = saved;
  _rt_batch* rb = rtGetBatch(b);
  EXPECT_EQ(rb->num_node, 0u);
  for (_rt_resource_list* l : {rb->res_mem, rb->res_dram, rb->res_accelerator, rb->res_param_map})
    EXPECT_EQ(l->first, nullptr);
  // Even b's entry for itself is gone, so the set is as empty as before the attempt.
  EXPECT_TRUE(rb->related_batches.empty());
  EXPECT_TRUE(rtGetBatch(a)->related_batches.empty());
  EXPECT_TRUE(rtGetEventRecord(wa)->internal_sync.wake_events.empty());
  EXPECT_EQ(memRefs(buf_), buf_refs);
  // The map's count is back at its creator's single reference, although the map was an argument of
  // the failed command.
  EXPECT_EQ(static_cast<_rt_param_map*>(rtGetValidParamMapObj(map, HDL_TYPE_PARAM_MAP))->ref_cnt, 1u);
  EXPECT_EQ(rtReleaseBatchEvent(wa), CL_SUCCESS);
  EXPECT_EQ(rtReleaseAccelerator(acc), CL_SUCCESS);
  EXPECT_EQ(rtReleaseParamMap(map), CL_SUCCESS);
}

// At finalization the kernel command's memory arguments get their device memory; the OZEL runs it.
TEST_F(BatchKernels, KernelCommandExecutorPreparesArguments) {
  cl_batch_zrv b = batch("exec");
  cl_event ev = nullptr;
  ASSERT_EQ(record(b, k_, {64}, nullptr, nullptr, {}, &ev), CL_SUCCESS);
  // A non-zero state means that the buffer has no device memory yet; the executor call below
  // brings it to 0.
  ASSERT_NE(rtMemRecord(buf_)->dev_state, 0u);
  // The engine and the sync flag are passed by reference, and the call reports its choices through
  // them.
  uint32_t engine = 15;
  bool sync = false;
  _rt_event* e = rtGetEventRecord(ev);
  EXPECT_EQ(rtCmdEventKernel(dev, rtGetDevice(dev)->info, e, engine, sync), CL_SUCCESS);
  EXPECT_EQ(engine, static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  EXPECT_FALSE(sync);
  EXPECT_EQ(rtMemRecord(buf_)->dev_state, 0u);
  // The second call runs with the buffer already prepared and must succeed again; this time the
  // event's flag is passed on through sync.
  e->sync_flag = 1;
  EXPECT_EQ(rtCmdEventKernel(dev, rtGetDevice(dev)->info, e, engine, sync), CL_SUCCESS);
  EXPECT_TRUE(sync);
  EXPECT_EQ(rtReleaseBatchEvent(ev), CL_SUCCESS);
}

TEST_F(BatchKernels, KernelOfAnotherContext) {
  cl_int err = 1;
  cl_context other = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The batch helper always uses ctx, so this batch is created directly. It is not tracked by
  // objs_ and is released by hand, before its context.
  cl_batch_zrv b = rtCreateBatch(other, dev, "other", nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  LogCapture log;
  // Both contexts use the same device, so only the difference in context can cause the refusal.
  EXPECT_EQ(record(b, k_, {64}), CL_INVALID_CONTEXT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchNDRangeKernel] rtBatchNDRangeKernel: The batch and the kernel in batch have "
                      "different context.\n"))
      << log.dump();
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}

}  // namespace
