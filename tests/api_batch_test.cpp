// The exported batch functions: the choice between batch and pattern by handle type, the entry
// lines, the arguments the recording functions build, the trace sections, the secure-binary
// switch, and a batch recorded, finalized and enqueued through them running on the device model.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <ozel_cutils_control.h>

#include "api_mutex_holder.h"
#include "host_vadd.h"
#include "log_capture.h"
#include "rt_global.h"
#include "rt_ndrange_cmd.h"
#include "run_env.h"

namespace {

// Name of the property the secure-binary call looks at. Tests set it through ozPropertySet, and
// TearDown passes nullptr so that a value never carries over into the next test.
constexpr const char* kSecure = "ro.vendor.zrv_ozel_security_support";

// The entry line the frame writes, formatted here from the documented argument list.
template <typename... A>
std::string entry(const char* fn, const char* fmt, A... a) {
  // A line longer than 511 characters would be cut short here and then fail to match the log. The
  // nullptr arguments reach snprintf as void*, so %p prints them just as it does in the library on
  // the same platform.
  char args[512];
  snprintf(args, sizeof args, fmt, a...);
  return std::string("[RT_API] ") + fn + "(" + args + ")\n";
}

// Turns a handle of one kind into another kind without changing its bits, so that a group or a
// queue can be passed where the signature asks for a batch.
template <typename T, typename U>
T as(U u) {
  return reinterpret_cast<T>(u);
}

// Adds the exported create calls and some readers of the runtime's records to RunEnv. The tests
// act through the exported functions and look into the records directly to see what a call really
// changed.
class BatchApi : public RunEnv {
 protected:
  // The property goes first, as it is process-wide state. The batches follow, newest first, and
  // the base comes last because the batches were made in its context.
  void TearDown() override {
    ozPropertySet(kSecure, nullptr);
    // Each batch must still hold exactly the reference it was created with. A test that released
    // its own batch once too often fails here, not at the place of the mistake.
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) EXPECT_EQ(clReleaseBatchZRV(*it), CL_SUCCESS);
    batches_.clear();
    RunEnv::TearDown();
  }
  // A batch made through the exported call, released by the fixture.
  cl_batch_zrv apiBatch(const char* name) {
    // Passed by address as the creation property, so the value has to live until the call returns.
    const cl_ulong optimize = 0;
    // Starts at a value that is not CL_SUCCESS, so the check below also fails when the call
    // forgets to write the code.
    cl_int err = 1;
    cl_batch_zrv b = clCreateBatchZRV(ctx, dev, name, &optimize, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    // A failed creation leaves nothing to release, and keeping a null would add a second failure
    // in TearDown.
    if (b) batches_.push_back(b);
    return b;
  }
  cl_batch_group_zrv apiGroup(const char* name) {
    cl_int err = 1;
    cl_batch_group_zrv g = clCreateBatchGroupZRV(ctx, name, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    // The group goes into the base's list. A test that releases such a group itself has to call
    // releasedGroup afterwards, or the group would be released twice.
    if (g) groups_.push_back(g);
    return g;
  }
  // Reads the count from the batch record without a null check, so b must be a live batch and not
  // a pattern.
  static uint32_t nodes(cl_batch_zrv b) { return rtGetBatch(b)->num_node; }
  // Follows the tail of the command list to its event record, whose args hold the recorded
  // descriptor. At least one command must have been recorded, since an empty list has no last node
  // to follow.
  static _rt_event* lastCmd(cl_batch_zrv b) { return rtGetEventRecord(rtGetBatch(b)->cmd_list->last->event); }
  static cl_uint queueRefs(cl_command_queue queue) {
    cl_uint n = 0;
    EXPECT_EQ(clGetCommandQueueInfo(queue, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }

  // One reference per batch made by apiBatch. Any further reference a test takes must be given
  // back by that test.
  std::vector<cl_batch_zrv> batches_;
};

// ---- Choice by handle type ------------------------------------------------------------------------

TEST_F(BatchApi, ObjectsThatAreNeitherBatchNorPatternAreRefusedUntouched) {
  cl_batch_group_zrv g = apiGroup("kinds");
  // A marker value: the refused queries below are given its address and must leave it at 5.
  cl_uint n = 5;
  // The group and the queue are live objects of the wrong type, so a mere null check would let
  // them through; the handle's type has to be looked at. NULL covers the remaining path.
  for (cl_batch_zrv o : {as<cl_batch_zrv>(g), as<cl_batch_zrv>(q), static_cast<cl_batch_zrv>(nullptr)}) {
    SCOPED_TRACE(o ? "object" : "NULL");
    // The value 10 would be fine for a batch, so the object is the reason for the refusal. The
    // same holds for the calls that follow.
    EXPECT_EQ(clSetBatchPropertyZRV(o, CL_BATCH_BOOST_VALUE_ZRV, 10), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(clGetBatchInfoZRV(o, CL_BATCH_NUM_ARGS_ZRV, sizeof n, &n, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(clSetBatchArgZRV(o, 0, sizeof n, &n), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(clRetainBatchZRV(o), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(clReleaseBatchZRV(o), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(clAddBatchToBatchGroupZRV(g, o, 0, nullptr, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
    // The enqueue makes no group for such an object, which the group enqueue then refuses.
    EXPECT_EQ(clEnqueueBatchZRV(q, o, 0, nullptr, nullptr), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  }
  EXPECT_EQ(n, 5u);
  // The group was itself passed to retain and release as if it were a batch. A count other than 1
  // would mean that one of them acted on it in spite of its error code.
  EXPECT_EQ(groupRefs(g), 1u);
  EXPECT_EQ(queueRefs(q), 1u);
  // A refused add must not leave a half-made member event behind in the group.
  EXPECT_TRUE(rtGetBatchGroup(g)->root_events.empty());
}

// Both kinds share the handle type cl_batch_zrv, so each call is made on one of each and the
// effect is looked up in the record of that kind.
TEST_F(BatchApi, ABatchReachesTheBatchFunctionsAndAPatternThePatternFunctions) {
  cl_batch_zrv b = apiBatch("kind_batch");
  cl_batch_zrv p = pattern("kind_pattern", 64);
  // The argument a pattern binary declares: a 4-byte value with its recorded default.
  _rt_batch_arg_info gain;
  // Filled in by hand and stored under id 7, which stands in for loading a binary that declares an
  // argument. The id is the map key and does not depend on the argument's position.
  gain.name = "gain";
  gain.size = 4;
  gain.type = 1;
  rtGetPattern(p)->args[7] = gain;

  // Different values, 40 and 60, show which record each call reached: with a mixed-up dispatch one
  // record would hold the other's number or two entries.
  EXPECT_EQ(clSetBatchPropertyZRV(b, CL_BATCH_BOOST_VALUE_ZRV, 40), CL_SUCCESS);
  EXPECT_EQ(clSetBatchPropertyZRV(p, CL_BATCH_BOOST_VALUE_ZRV, 60), CL_SUCCESS);
  ASSERT_EQ(rtGetBatch(b)->properties.size(), 1u);
  EXPECT_EQ(rtGetBatch(b)->properties.begin()->second, 40u);
  ASSERT_EQ(rtGetPattern(p)->properties.size(), 1u);
  EXPECT_EQ(rtGetPattern(p)->properties.begin()->second, 60u);
  EXPECT_EQ(clSetBatchPropertyZRV(p, 0x2230, 1), CL_INVALID_VALUE);

  // Fits in two bytes but is passed as four, so the zero upper half shows that the full size is
  // stored.
  const uint32_t value = 0xA5A5;
  EXPECT_EQ(clSetBatchArgZRV(p, 7, sizeof value, &value), CL_SUCCESS);
  EXPECT_EQ(rtGetPattern(p)->args.at(7).state, static_cast<uint32_t>(RT_BATCH_ARG_BYTES_SET));
  // On a little-endian host 0x0000A5A5 lies in memory as A5 A5 00 00, which is the order expected
  // here.
  EXPECT_EQ(rtGetPattern(p)->args.at(7).bytes, (std::vector<uint8_t>{0xA5, 0xA5, 0, 0}));
  // The batch has no arguments, so the id is what gets refused; the batch itself is valid, unlike
  // in the test before.
  EXPECT_EQ(clSetBatchArgZRV(b, 7, sizeof value, &value), CL_INVALID_BATCH_ARG_ID_ZRV);

  // The argument lists: the pattern's one argument, the batch's none.
  cl_uint count = 0;
  EXPECT_EQ(clGetBatchInfoZRV(p, CL_BATCH_NUM_ARGS_ZRV, sizeof count, &count, nullptr), CL_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Two bytes cannot hold the four-byte count, so the query has to fail and not write past the
  // variable.
  uint16_t small = 0;
  EXPECT_EQ(clGetBatchInfoZRV(p, CL_BATCH_NUM_ARGS_ZRV, sizeof small, &small, nullptr), CL_INVALID_VALUE);
  char names[32] = {};
  size_t size = 0;
  EXPECT_EQ(clGetBatchInfoZRV(p, CL_BATCH_ARG_NAMES_ZRV, sizeof names, names, &size), CL_SUCCESS);
  // The names come back with their terminators, so "gain" takes 5 bytes. Building the string from
  // the returned size checks that size and the terminator together.
  EXPECT_EQ(std::string(names, size), std::string("gain\0", 5));
  cl_uint ids[2] = {};
  // Room for two ids while one exists: the returned size of 4 tells the caller how many entries
  // were filled in.
  EXPECT_EQ(clGetBatchInfoZRV(p, CL_BATCH_ARG_IDS_ZRV, sizeof ids, ids, &size), CL_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], 7u);
  // A pattern answers its argument lists only.
  EXPECT_EQ(clGetBatchInfoZRV(p, CL_BATCH_NAME_ZRV, sizeof names, names, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetBatchInfoZRV(b, CL_BATCH_NUM_ARGS_ZRV, sizeof count, &count, nullptr), CL_SUCCESS);
  EXPECT_EQ(count, 0u);
  // The batch's count of 0 is a good answer, but its empty id list is an error. Callers should ask
  // for the count first.
  EXPECT_EQ(clGetBatchInfoZRV(b, CL_BATCH_ARG_IDS_ZRV, sizeof ids, ids, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetBatchInfoZRV(b, CL_BATCH_NAME_ZRV, sizeof names, names, &size), CL_SUCCESS);
  EXPECT_STREQ(names, "kind_batch");

  EXPECT_EQ(clRetainBatchZRV(b), CL_SUCCESS);
  EXPECT_EQ(clRetainBatchZRV(p), CL_SUCCESS);
  // The creation reference plus the retained one. The two kinds keep their counts in different
  // records, so each is read in its own way.
  EXPECT_EQ(batchRefs(b), 2u);
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 2u);
  EXPECT_EQ(clReleaseBatchZRV(b), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchZRV(p), CL_SUCCESS);
  EXPECT_EQ(batchRefs(b), 1u);
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 1u);
  // The last release of a pattern destroys it.
  const uint64_t handle = rtHandleOf(p);
  // The handle value was saved beforehand because p must not be used after this call. The lookup
  // then has to find nothing under it.
  EXPECT_EQ(clReleaseBatchZRV(p), CL_SUCCESS);
  EXPECT_EQ(rtGetObjFromHandle(handle), nullptr);
}

// A group holds a reference to each member, whichever kind it is. The pattern's count therefore
// goes from 1 to 2 on joining and back to 1 when the group goes away.
TEST_F(BatchApi, APatternJoinsAGroupAfterAWarning) {
  cl_batch_zrv p = pattern("warned", 64);
  cl_batch_group_zrv g = apiGroup("with_pattern");
  // Captures warnings alone, so the exact comparison below also proves that the warning is written
  // once.
  LogCapture log(RT_LOG_MASK_WARNING);
  cl_event ev = nullptr;
  EXPECT_EQ(clAddBatchToBatchGroupZRV(g, p, 0, nullptr, &ev), CL_SUCCESS);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_WARNING] Not supported yet, Might cause error in some cases!\n"});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(rtGetEventRecord(ev)->cmd_type, static_cast<uint32_t>(CL_COMMAND_PATTERN_ZRV));
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 2u);
  // The event handed out by the add belongs to the caller. It is given back before the group is
  // released, so that it does not keep the group or its members alive.
  EXPECT_EQ(clReleaseBatchGroupEventZRV(ev), CL_SUCCESS);
  // A batch joins without the warning.
  log.clear();
  cl_mem src = buffer(16), dst = buffer(16);
  EXPECT_EQ(clAddBatchToBatchGroupZRV(g, edmaBatch("plain_member", src, dst, 16), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // Destroying the group drops the member references. The pattern's count can be checked only
  // after this, and before the pattern itself is released.
  EXPECT_EQ(clReleaseBatchGroupZRV(g), CL_SUCCESS);
  releasedGroup(g);
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 1u);
  releasePattern(p);
}

// ---- Entry lines and trace sections ---------------------------------------------------------------

TEST_F(BatchApi, EveryFunctionWritesItsEntryLineOnlyUnderTheApiBit) {
  // With the switch off, the secure-binary call returns before it writes its entry line, and its
  // case below would find none.
  ozPropertySet(kSecure, "1");
  // Printed with %s by some functions and as an address with %p by others, so each expected line
  // passes either nm or its address cast to a void pointer.
  const char* nm = "nm";
  const size_t groups = 2;
  // A call paired with the exact line it must write. The lambdas capture locals by reference, so
  // the table may not outlive this test.
  struct Case {
    std::function<void()> call;
    std::string line;
  };
  // The object arguments are null, so the calls do no work and their results are ignored; the line
  // is written all the same. Formats differ between functions: property ids appear in decimal, so
  // 0x2220 is logged as 8736, while query ids appear in hex. A null string is expected as
  // "(null)".
  const std::vector<Case> cases = {
      {[&] { clCreateBatchZRV(nullptr, nullptr, nullptr, nullptr, nullptr); },
       entry("clCreateBatchZRV", "%p, %p, %s, %p, %p", nullptr, nullptr, "(null)", nullptr, nullptr)},
      {[&] { clSetBatchPropertyZRV(nullptr, 0x2220, 17); },
       entry("clSetBatchPropertyZRV", "%p, %u, %zu", nullptr, 0x2220u, size_t{17})},
      {[&] { clCreateBatchGroupZRV(nullptr, nm, nullptr, nullptr); },
       entry("clCreateBatchGroupZRV", "%p, %s, %p, %p", nullptr, nm, nullptr, nullptr)},
      {[&] { clSetBatchGroupPropertyZRV(nullptr, 0x2240, 3); },
       entry("clSetBatchGroupPropertyZRV", "%p, %u, %zu", nullptr, 0x2240u, size_t{3})},
      {[&] { clAddBatchToBatchGroupZRV(nullptr, nullptr, 4, nullptr, nullptr); },
       entry("clAddBatchToBatchGroupZRV", "%p, %p, %u, %p, %p", nullptr, nullptr, 4u, nullptr, nullptr)},
      {[&] { ciBatchNDRangeKernelZRV(nullptr, nullptr, 2, &groups, 0, nullptr, nullptr, nm); },
       entry("ciBatchNDRangeKernelZRV", "%p, %p, %u, %p, %u, %p, %p, %p", nullptr, nullptr, 2u,
             static_cast<const void*>(&groups), 0u, nullptr, nullptr, static_cast<const void*>(nm))},
      {[&] { clBatchNDRangeKernelZRV(nullptr, nullptr, 1, nullptr, &groups, nullptr, 0, nullptr, nullptr, nm); },
       entry("clBatchNDRangeKernelZRV", "%p, %p, %u, %p, %p, %p, %u, %p, %p, %p", nullptr, nullptr, 1u, nullptr,
             static_cast<const void*>(&groups), nullptr, 0u, nullptr, nullptr, static_cast<const void*>(nm))},
      {[&] { clBatchCopyBufferZRV(nullptr, nullptr, nullptr, 1, 2, 3, 0, nullptr, nullptr, nm); },
       entry("clBatchCopyBufferZRV", "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p, %s", nullptr, nullptr, nullptr,
             size_t{1}, size_t{2}, size_t{3}, 0u, nullptr, nullptr, nm)},
      {[&] {
         // The four pitches are 1, 2, 3 and 4, so two of them printed in the wrong order would
         // show up in the line.
         clBatchCopyBufferRectZRV(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 2, 3, 4, 0, nullptr,
                                  nullptr, nullptr);
       },
       entry("clBatchCopyBufferRectZRV", "%p, %p, %p, %p, %p, %p, %zu, %zu, %zu, %zu, %u, %p, %p, %s", nullptr,
             nullptr, nullptr, nullptr, nullptr, nullptr, size_t{1}, size_t{2}, size_t{3}, size_t{4}, 0u, nullptr,
             nullptr, "(null)")},
      {[&] { clBatchFillBufferZRV(nullptr, nullptr, nullptr, 4, 8, 16, 0, nullptr, nullptr, nm); },
       entry("clBatchFillBufferZRV", "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p, %s", nullptr, nullptr, nullptr,
             size_t{4}, size_t{8}, size_t{16}, 0u, nullptr, nullptr, nm)},
      {[&] { clBatchCopyBufferAdvanceZRV(nullptr, 0x2151, nullptr, 0, nullptr, nullptr, nm); },
       entry("clBatchCopyBufferAdvanceZRV", "%p, 0x%x, %p, %u, %p, %p, %s", nullptr, 0x2151u, nullptr, 0u, nullptr,
             nullptr, nm)},
      {[&] { clFinalizeBatchZRV(nullptr); }, entry("clFinalizeBatchZRV", "%p", nullptr)},
      {[&] { clFinalizeBatchGroupZRV(nullptr); }, entry("clFinalizeBatchGroupZRV", "%p", nullptr)},
      {[&] { clGetBatchInfoZRV(nullptr, 0x210E, 4, nullptr, nullptr); },
       entry("clGetBatchInfoZRV", "%p, 0x%x, %zu, %p, %p", nullptr, 0x210Eu, size_t{4}, nullptr, nullptr)},
      {[&] { clSetBatchArgZRV(nullptr, 9, 8, nullptr); },
       entry("clSetBatchArgZRV", "%p, %u, %zu, %p", nullptr, 9u, size_t{8}, nullptr)},
      {[&] { clGetBatchEventInfoZRV(nullptr, 0x11D3, 4, nullptr, nullptr); },
       entry("clGetBatchEventInfoZRV", "%p, 0x%x, %zu, %p, %p", nullptr, 0x11D3u, size_t{4}, nullptr, nullptr)},
      {[&] { clRetainBatchZRV(nullptr); }, entry("clRetainBatchZRV", "%p", nullptr)},
      {[&] { clReleaseBatchZRV(nullptr); }, entry("clReleaseBatchZRV", "%p", nullptr)},
      {[&] { clRetainBatchGroupZRV(nullptr); }, entry("clRetainBatchGroupZRV", "%p", nullptr)},
      {[&] { clReleaseBatchGroupZRV(nullptr); }, entry("clReleaseBatchGroupZRV", "%p", nullptr)},
      {[&] { clRetainBatchEventZRV(nullptr); }, entry("clRetainBatchEventZRV", "%p", nullptr)},
      {[&] { clReleaseBatchEventZRV(nullptr); }, entry("clReleaseBatchEventZRV", "%p", nullptr)},
      {[&] { clRetainBatchGroupEventZRV(nullptr); }, entry("clRetainBatchGroupEventZRV", "%p", nullptr)},
      {[&] { clReleaseBatchGroupEventZRV(nullptr); }, entry("clReleaseBatchGroupEventZRV", "%p", nullptr)},
      {[&] { clEnqueueBatchZRV(nullptr, nullptr, 0, nullptr, nullptr); },
       entry("clEnqueueBatchZRV", "%p, %p, %u, %p, %p", nullptr, nullptr, 0u, nullptr, nullptr)},
      {[&] { clEnqueueBatchGroupZRV(nullptr, nullptr, 0, nullptr, nullptr); },
       entry("clEnqueueBatchGroupZRV", "%p, %p, %u, %p, %p", nullptr, nullptr, 0u, nullptr, nullptr)},
      {[&] { clCreateBatchWithBinaryZRV(nullptr, 12, nullptr, nm, nullptr); },
       entry("clCreateBatchWithBinaryZRV", "%p, %zu, %p, %s, %p", nullptr, size_t{12}, nullptr, nm, nullptr)},
      {[&] { clCreateBatchWithSecureBinaryZRV(nullptr, &groups, nm, 12, nullptr, nullptr, nullptr); },
       entry("clCreateBatchWithSecureBinaryZRV", "%p, %p, %p, %zu, %p, %s, %p", nullptr,
             static_cast<const void*>(&groups), static_cast<const void*>(nm), size_t{12}, nullptr, "(null)",
             nullptr)},
  };
  for (const Case& c : cases) {
    {
      // The inner braces end this capture before the next one starts, so each half of the case
      // runs under its own mask.
      LogCapture log(RT_LOG_MASK_API);
      c.call();
      // The first entry line; a worker of an earlier test may still finish a line it began under
      // the wider mask of the case before.
      std::string first;
      for (const std::string& t : log.texts())
        if (t.rfind("[RT_API] ", 0) == 0) {
          first = t;
          break;
        }
      EXPECT_EQ(first, c.line);
    }
    {
      // The API bit is off and the rest of 0x1F stays on. Other lines, such as errors about the
      // null handles, may appear, so just the absence of the entry line is checked.
      LogCapture log(0x1F & ~RT_LOG_MASK_API);
      c.call();
      EXPECT_EQ(log.count(c.line), 0u) << c.line;
    }
  }
}

// Runs the same three calls twice, with the runtime's own trace switch off and then on. The
// platform's tags stay enabled both times, so the switch alone decides whether sections are
// written.
TEST_F(BatchApi, AddingToAGroupAndTheInformationQueryRunInTraceSections) {
  cl_mem src = buffer(16), dst = buffer(16);
  cl_batch_zrv b = edmaBatch("traced", src, dst, 16);
  cl_batch_group_zrv g = apiGroup("traced_group");
  LogCapture quiet(0);
  ozTraceSetEnabledTags(1);
  cl_uint n = 0;
  for (uint32_t on : {0u, static_cast<uint32_t>(RT_LOG_MASK_SYSTRACE)}) {
    // Set before the trace is cleared, so that the list compared below holds nothing from the
    // setup or the round before.
    g_systraceEnabled = on;
    ozTraceClear();
    EXPECT_EQ(clGetBatchInfoZRV(b, CL_BATCH_NUM_ARGS_ZRV, sizeof n, &n, nullptr), CL_SUCCESS);
    EXPECT_EQ(clAddBatchToBatchGroupZRV(g, b, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clSetBatchPropertyZRV(b, CL_BATCH_BOOST_VALUE_ZRV, 1), CL_SUCCESS);
    // Each section closes before the next opens, hence B, E, B, E. The property call comes last
    // and adds nothing, which shows that not every function is traced.
    const std::vector<std::string> want =
        on ? std::vector<std::string>{"B:[OZEL RT] clGetBatchInfoZRV", "E", "B:[OZEL RT] clAddBatchToBatchGroupZRV",
                                      "E"}
           : std::vector<std::string>{};
    EXPECT_EQ(ozTraceEvents(), want);
  }
  // Both switches are global and would otherwise stay on for the tests that run later.
  g_systraceEnabled = 0;
  ozTraceSetEnabledTags(0);
}

// ---- What the recording functions build ---------------------------------------------------------

TEST_F(BatchApi, CiLaunchRecordsOneDimensionOfGroupsOf64AndRefusesAMissingCount) {
  cl_mem a = buffer(1024), b = buffer(1024), c = buffer(1024);
  cl_kernel k = vadd(a, b, c);
  cl_batch_zrv batch_ = apiBatch("ci_launch");
  // Three counts are given and work_dim is 3, yet only the first is used: 3 groups of 64 items
  // give a global size of 192, and the 7 and 9 must leave no trace in the record.
  const size_t count[3] = {3, 7, 9};
  cl_event ev = nullptr;
  ASSERT_EQ(ciBatchNDRangeKernelZRV(batch_, k, 3, count, 0, nullptr, &ev, "x"), CL_SUCCESS);
  ASSERT_NE(ev, nullptr);
  const auto* cmd = static_cast<const _rt_cmd_ndrange_kernel*>(lastCmd(batch_)->args);
  EXPECT_EQ(cmd->work_dim, 1u);
  EXPECT_EQ(std::vector<size_t>(cmd->global, cmd->global + 3), (std::vector<size_t>{192, 1, 1}));
  EXPECT_EQ(std::vector<size_t>(cmd->local, cmd->local + 3), (std::vector<size_t>{64, 1, 1}));
  EXPECT_EQ(std::vector<size_t>(cmd->offset, cmd->offset + 3), (std::vector<size_t>{0, 0, 0}));
  // The recorded name joins the kernel's name and the caller's label with a colon.
  EXPECT_STREQ(cmd->exec_name, "oztest_vadd:x");
  EXPECT_EQ(clReleaseBatchEventZRV(ev), CL_SUCCESS);

  LogCapture log(RT_LOG_MASK_ERROR);
  // The smallest count whose product with 64 no longer fits in size_t. With 64-bit sizes it is
  // 2^58, and 2^58 * 64 wraps to 0, so the check has to come before the multiplication.
  const size_t too_many = SIZE_MAX / 64 + 1;
  for (const size_t* groups : {static_cast<const size_t*>(nullptr), &too_many}) {
    // The earlier event has been released and its handle is stale. Clearing it lets the check
    // below tell whether the failed call wrote anything.
    ev = nullptr;
    EXPECT_EQ(ciBatchNDRangeKernelZRV(batch_, k, 1, groups, 0, nullptr, &ev, nullptr), CL_INVALID_GLOBAL_WORK_SIZE);
    EXPECT_EQ(ev, nullptr);
  }
  EXPECT_EQ(log.count("[RT_ERROR][ciBatchNDRangeKernelZRV] Error code : CL_INVALID_GLOBAL_WORK_SIZE(-63)\n"), 2u)
      << log.dump();
  // Just the first launch is in the batch; neither refused call left a node.
  EXPECT_EQ(nodes(batch_), 1u);
}

// The three calls share one descriptor layout, _rt_cmd_copy_buffer_universal, and differ in the
// command type and in the fields they fill. Numbers are chosen to differ within each call, so
// swapped arguments are noticed.
TEST_F(BatchApi, CopyFillAndRectangleBuildTheirDescriptorsAndTypes) {
  cl_mem src = buffer(256), dst = buffer(256);
  cl_batch_zrv b = apiBatch("descs");
  const uint32_t pattern = 0x01020304;
  // A region of 16 bytes by 4 rows by 1 slice, starting at the corner of both buffers.
  const size_t origin[3] = {0, 0, 0}, region[3] = {16, 4, 1};
  ASSERT_EQ(clBatchCopyBufferZRV(b, src, dst, 8, 16, 32, 0, nullptr, nullptr, "copy"), CL_SUCCESS);
  EXPECT_EQ(lastCmd(b)->cmd_type, static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER));
  const auto* copy = static_cast<const _rt_cmd_copy_buffer_universal*>(lastCmd(b)->args);
  EXPECT_STREQ(copy->name, "copy");
  // The plain copy call has no parameter for the engine, so this is the choice the function makes
  // by itself.
  EXPECT_EQ(copy->dma_type, CL_DMA_EDMA);
  EXPECT_EQ(copy->rt_src_buf[0].mem, src);
  EXPECT_EQ(copy->rt_dst_buf[0].mem, dst);
  // Source offset 8, target offset 16 and size 32 end at 40 and 48, well inside the 256 bytes, so
  // no bounds check interferes.
  EXPECT_EQ(copy->rt_src_buf[0].offset, 8u);
  EXPECT_EQ(copy->rt_dst_buf[0].offset, 16u);
  EXPECT_EQ(copy->rt_src_buf[0].size, 32u);

  // The 4-byte pattern is repeated 32 times over bytes 64 to 191. Offset and size are both
  // multiples of the pattern size.
  ASSERT_EQ(clBatchFillBufferZRV(b, dst, &pattern, sizeof pattern, 64, 128, 0, nullptr, nullptr, "fill"), CL_SUCCESS);
  EXPECT_EQ(lastCmd(b)->cmd_type, static_cast<uint32_t>(CL_COMMAND_FILL_BUFFER));
  const auto* fill = static_cast<const _rt_cmd_copy_buffer_universal*>(lastCmd(b)->args);
  EXPECT_STREQ(fill->name, "fill");
  EXPECT_EQ(fill->rt_dst_buf[0].mem, dst);
  EXPECT_EQ(fill->rt_dst_buf[0].offset, 64u);
  EXPECT_EQ(fill->rt_dst_buf[0].size, 128u);

  // Row pitches are 32 for the source and 16 for the target, with slice pitches of 4 rows each,
  // 128 and 64. The source keeps a gap of 16 bytes after each row while the target is packed.
  ASSERT_EQ(clBatchCopyBufferRectZRV(b, src, dst, origin, origin, region, 32, 128, 16, 64, 0, nullptr, nullptr, "rect"),
            CL_SUCCESS);
  EXPECT_EQ(lastCmd(b)->cmd_type, static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER_RECT));
  const auto* rect = static_cast<const _rt_cmd_copy_buffer_universal*>(lastCmd(b)->args);
  EXPECT_EQ(rect->rt_src_buf[0].pitch[0], 32u);
  EXPECT_EQ(rect->rt_dst_buf[0].pitch[0], 16u);
  EXPECT_EQ(rect->rt_src_buf[0].region[0], 16u);
  EXPECT_EQ(rect->rt_src_buf[0].region[1], 4u);
  EXPECT_EQ(nodes(b), 3u);

  // A missing array or descriptor is refused before anything is recorded.
  LogCapture log(RT_LOG_MASK_ERROR);
  const size_t* none = nullptr;
  // Each round leaves out one of the two origins or the region and keeps the other two valid, so
  // every array is shown to have a check of its own.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(clBatchCopyBufferRectZRV(b, src, dst, missing == 0 ? none : origin, missing == 1 ? none : origin,
                                       missing == 2 ? none : region, 32, 128, 16, 64, 0, nullptr, nullptr, nullptr),
              CL_INVALID_VALUE);
  }
  EXPECT_EQ(clBatchCopyBufferAdvanceZRV(b, CL_COMMAND_COPY_BUFFER, nullptr, 0, nullptr, nullptr, nullptr),
            CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("cmd_desc == NULL \n")) << log.dump();
  // Still the three commands from above: the four refused calls added no node.
  EXPECT_EQ(nodes(b), 3u);
}

// ---- Patterns from binaries ----------------------------------------------------------------------

TEST_F(BatchApi, SecureBinariesAreRefusedWithoutTheFrameUnlessThePropertyIsOne) {
  const char bin[16] = {};
  // Values close to enabling it: unset, other numbers, a word and a negative. Each must count as
  // off, so the property is not read as a general true or false.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "2", "true", "-1"}) {
    SCOPED_TRACE(value ? value : "unset");
    ozPropertySet(kSecure, value);
    // The API and warning bits are captured too, so that the exact comparison below proves the
    // absence of an entry line as well as the presence of the error.
    LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_WARNING | RT_LOG_MASK_API);
    {
      // Another thread holds the API mutex throughout: the refusal must not wait for it.
      ApiMutexHolder holder;
      // The second call passes no error pointer, and the refusal must cope with that too.
      cl_int err = 1;
      EXPECT_EQ(clCreateBatchWithSecureBinaryZRV(ctx, nullptr, nullptr, sizeof bin, bin, "secure", &err), nullptr);
      EXPECT_EQ(err, CL_INVALID_PATTERN_BINARY_ZRV);
      EXPECT_EQ(clCreateBatchWithSecureBinaryZRV(ctx, nullptr, nullptr, sizeof bin, bin, "secure", nullptr), nullptr);
    }
    // One line for each of the two calls, and nothing besides.
    EXPECT_EQ(log.texts(), (std::vector<std::string>(
                               2, "[RT_ERROR][clCreateBatchWithSecureBinaryZRV] Security Flow is disable on this "
                                  "platform\n")));
  }
}

// Each case calls the plain form first and takes its code, its result and its error lines as the
// expectation for the secure form.
TEST_F(BatchApi, WithThePropertyAtOneTheSecureFormActsAsThePlainOne) {
  ozPropertySet(kSecure, "1");
  const char bin[16] = {};
  // 128 characters is a length that must be refused, as the case below with this name expects.
  const std::string long_name(128, 'n');
  struct Case {
    cl_context context;
    const char* name;
    cl_int code;  // 1: whatever the plain form reports
  };
  for (const Case& c : {Case{nullptr, "p", CL_INVALID_CONTEXT}, Case{ctx, nullptr, CL_INVALID_VALUE},
                        Case{ctx, "", CL_INVALID_VALUE}, Case{ctx, long_name.c_str(), CL_INVALID_VALUE},
                        Case{ctx, "ok_name", 1}}) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    // The start values differ, so the later comparison cannot pass when neither call writes its
    // code.
    cl_int plain_err = 1, secure_err = 2;
    LogCapture plain_log(RT_LOG_MASK_ERROR);
    cl_batch_zrv plain = clCreateBatchWithBinaryZRV(c.context, sizeof bin, bin, c.name, &plain_err);
    // Copied before the second capture begins, so the lines of the two calls stay apart.
    std::vector<std::string> plain_lines = plain_log.texts();
    // Error lines carry the name of the exported function. Swapping it for the secure one makes
    // the two lists comparable word for word.
    for (std::string& l : plain_lines) {
      const size_t at = l.find("clCreateBatchWithBinaryZRV");
      if (at != std::string::npos) l.replace(at, strlen("clCreateBatchWithBinaryZRV"), "clCreateBatchWithSecureBinaryZRV");
    }
    LogCapture secure_log(RT_LOG_MASK_ERROR | RT_LOG_MASK_API);
    // The second argument is simply some non-null address; the outcome must match the plain form
    // regardless.
    cl_batch_zrv secure = clCreateBatchWithSecureBinaryZRV(c.context, &plain_err, nullptr, sizeof bin, bin, c.name,
                                                           &secure_err);
    std::vector<std::string> secure_lines = secure_log.texts();
    ASSERT_FALSE(secure_lines.empty());
    EXPECT_EQ(secure_lines[0].rfind("[RT_API] clCreateBatchWithSecureBinaryZRV(", 0), 0u) << secure_lines[0];
    // The plain capture did not include the API bit, so the entry lines are taken out here before
    // the lists are compared.
    secure_lines.erase(std::remove_if(secure_lines.begin(), secure_lines.end(),
                                      [](const std::string& l) { return l.rfind("[RT_API] ", 0) == 0; }),
                       secure_lines.end());
    // For "ok_name" no fixed code is demanded; both forms just have to agree.
    if (c.code != 1) {
      EXPECT_EQ(plain_err, c.code);
    }
    EXPECT_EQ(secure_err, plain_err);
    EXPECT_EQ(secure == nullptr, plain == nullptr);
    EXPECT_EQ(secure_lines, plain_lines);
    // Should the forms accept the bytes, each made its own object, and both need releasing.
    for (cl_batch_zrv made : {plain, secure})
      if (made) {
        EXPECT_EQ(clReleaseBatchZRV(made), CL_SUCCESS);
      }
  }
}

// A pattern and its implicit group hold on to each other: the pattern stores the group, and the
// group's membership counts as a reference on the pattern. The release has to break that circle,
// or neither would ever go away.
TEST_F(BatchApi, ReleasingAnEnqueuedPatternDropsItsImplicitGroupThenThePattern) {
  cl_batch_zrv p = pattern("enqueued", 64);
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueBatchZRV(q, p, 0, nullptr, &ev), CL_SUCCESS);
  // The work has to be done before the releases below, so that a running enqueue does not hold
  // further references.
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  cl_batch_group_zrv implicit = rtGetPattern(p)->implicit_group;
  ASSERT_NE(implicit, nullptr);
  // One reference is the test's own and one belongs to the implicit group.
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 2u);
  // While someone else holds the pattern, the implicit group stays.
  EXPECT_EQ(clRetainBatchZRV(p), CL_SUCCESS);
  // The count goes from 3 to 2. One outside holder is left besides the group, so the group must
  // survive.
  EXPECT_EQ(clReleaseBatchZRV(p), CL_SUCCESS);
  EXPECT_EQ(rtGetPattern(p)->implicit_group, implicit);
  // Both handles are read while the objects still exist, for the lookups after the release.
  const uint64_t pattern_handle = rtHandleOf(p), group_handle = rtHandleOf(implicit);
  // From 2, the one reference left would be the group's own, so this release takes down the group
  // and the pattern with it.
  EXPECT_EQ(clReleaseBatchZRV(p), CL_SUCCESS);
  EXPECT_EQ(rtGetObjFromHandle(pattern_handle), nullptr);
  EXPECT_EQ(rtGetObjFromHandle(group_handle), nullptr);
}

// ---- End to end ----------------------------------------------------------------------------------

TEST_F(BatchApi, ABatchRecordedFinalizedAndEnqueuedThroughTheApiRunsOnTheDevice) {
  constexpr size_t kN = 256;
  cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4), d = buffer(kN * 4), e = buffer(64);
  cl_kernel k = vadd(a, b, c);
  // Element i of a is 3 + 2i and of b is 50 - i, so the kernel's sum is 53 + i: 53, 54, 55 and so
  // on, as the read-back of c and d expects.
  write(a, ints(kN, 3, 2));
  write(b, ints(kN, 50, -1));
  write(d, std::vector<uint8_t>(kN * 4, 0));

  cl_batch_zrv batch_ = apiBatch("e2e");
  // 256 items in groups of 64 make 4 groups.
  const size_t global = kN, local = 64;
  // The copy waits on launched. Without that dependency it could read c before the kernel has
  // written it, and d would not match.
  cl_event launched = nullptr, copied = nullptr;
  ASSERT_EQ(clBatchNDRangeKernelZRV(batch_, k, 1, nullptr, &global, &local, 0, nullptr, &launched, "add"),
            CL_SUCCESS);
  // d = c after the kernel; e filled with a 2-byte pattern.
  ASSERT_EQ(clBatchCopyBufferZRV(batch_, c, d, 0, 0, kN * 4, 1, &launched, &copied, "c_to_d"), CL_SUCCESS);
  // The two-byte pattern fills the 64 bytes of e 32 times. It waits on nothing, as it touches no
  // buffer of the other two commands.
  const uint16_t fill = 0xBEEF;
  ASSERT_EQ(clBatchFillBufferZRV(batch_, e, &fill, sizeof fill, 0, 64, 0, nullptr, nullptr, "fill_e"), CL_SUCCESS);
  // Recording ends here, and the enqueue and the group below both use the finalized batch.
  ASSERT_EQ(clFinalizeBatchZRV(batch_), CL_SUCCESS);
  cl_uint finalized = 0;
  EXPECT_EQ(clGetBatchInfoZRV(batch_, CL_BATCH_FINALIZED_ZRV, sizeof finalized, &finalized, nullptr), CL_SUCCESS);
  EXPECT_EQ(finalized, 1u);
  cl_uint type = 0;
  EXPECT_EQ(clGetBatchEventInfoZRV(copied, CL_EVENT_COMMAND_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_uint>(CL_COMMAND_COPY_BUFFER));
  EXPECT_EQ(clRetainBatchEventZRV(launched), CL_SUCCESS);
  // The retain is paired with the first release, and the second gives up the reference the launch
  // returned. The batch is enqueued after this, so it must not depend on the caller keeping its
  // events.
  EXPECT_EQ(clReleaseBatchEventZRV(launched), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchEventZRV(launched), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchEventZRV(copied), CL_SUCCESS);

  // As a batch of its own.
  cl_event ran = nullptr;
  ASSERT_EQ(clEnqueueBatchZRV(q, batch_, 0, nullptr, &ran), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ran), CL_SUCCESS);
  EXPECT_EQ(status(ran), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ran), CL_SUCCESS);
  EXPECT_EQ(read(c, kN * 4), ints(kN, 53, 1));
  EXPECT_EQ(read(d, kN * 4), ints(kN, 53, 1));
  std::vector<uint8_t> filled(64);
  for (size_t i = 0; i < 64; i += 2) memcpy(&filled[i], &fill, 2);
  EXPECT_EQ(read(e, 64), filled);

  // And in a group, after new inputs.
  write(a, ints(kN, 0, 1));
  // Clearing e makes the later check meaningful: without it, the bytes of the first run would pass
  // for those of the second.
  write(e, std::vector<uint8_t>(64, 0));
  cl_batch_group_zrv g = apiGroup("e2e_group");
  cl_event member = nullptr;
  // The same batch is used again after having run by itself, with no new recording.
  ASSERT_EQ(clAddBatchToBatchGroupZRV(g, batch_, 0, nullptr, &member), CL_SUCCESS);
  ASSERT_EQ(clFinalizeBatchGroupZRV(g), CL_SUCCESS);
  EXPECT_EQ(clRetainBatchGroupEventZRV(member), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchGroupEventZRV(member), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchGroupEventZRV(member), CL_SUCCESS);
  // ran was released above and is overwritten with the new event here.
  ASSERT_EQ(clEnqueueBatchGroupZRV(q, g, 0, nullptr, &ran), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(ran), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ran), CL_SUCCESS);
  // Now a is i and b is still 50 - i, so each sum is 50. This differs from the first run's 53 + i,
  // which proves that the kernel and the copy both ran again on the new input.
  EXPECT_EQ(read(d, kN * 4), ints(kN, 50, 0));
  EXPECT_EQ(read(e, 64), filled);

  // The pair leaves the count at the one reference that the fixture releases.
  EXPECT_EQ(clRetainBatchGroupZRV(g), CL_SUCCESS);
  EXPECT_EQ(clReleaseBatchGroupZRV(g), CL_SUCCESS);
  EXPECT_EQ(groupRefs(g), 1u);
}

}  // namespace
