// Batch-group finalization: the state rules, the TCM layout of normal and shared buffers with
// its report, the TCM bytes handed to every instance, and the flags a success sets.
#include <gtest/gtest.h>

#include <inttypes.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "group_env.h"
#include "log_capture.h"

namespace {

// Address the tests expect for offset 0 of the TCM. Maps in the instances hold absolute addresses,
// this base plus the offset, while the report prints the bare offsets.
constexpr uint64_t kTcmBase = 0x2000000;

class GroupFinalize : public GroupEnv {
 protected:
  // The TCM size set by a test outlives its body, so it is cleared here; otherwise 4096 or 1500
  // would carry over into the next test.
  void TearDown() override {
    ozCfgClear(CFG_KEY_TCM_SIZE);
    GroupEnv::TearDown();
  }
  // A finalized batch whose TCM buffers are {name, size, shared}.
  cl_batch_zrv withTcm(const char* name, std::vector<rt_tcm_info> tcm) {
    // The list replaces whatever the batch got when it was finalized, so a test chooses its
    // buffers freely. The position in the list is the key of the buffer in the instance's tcm_map.
    cl_batch_zrv b = finalized(name);
    rec(b)->buffer_info.tcm_info_list = std::move(tcm);
    return b;
  }
  static rt_tcm_info tcm(const char* name, uint64_t size, bool shared = false) {
    return rt_tcm_info{0, name, size, static_cast<uint8_t>(shared ? 1 : 0)};
  }
  static std::string hex(const void* p) { return android_string_format("%" PRIx64, reinterpret_cast<uint64_t>(p)); }
};

}  // namespace

TEST_F(GroupFinalize, EveryBatchMustBeFinalized) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = finalized("later");
  add(g, b);
  // The batch had to be finalized to be added, so its state is turned back afterwards to reach the
  // check in the group's finalization.
  rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_NEW;
  LogCapture log;
  EXPECT_EQ(rtFinalizeBatchGroup(g), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtFinalizeBatchGroup] Batch \"later\" must be finalized first. \n")) << log.dump();
  EXPECT_EQ(grec(g)->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FAILED));
  // A failed group stays failed, even once its batch is finalized.
  rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  // The status printed in the message is the failed one left by the first call, so the refusal now
  // comes from the group's own state and not from its batch.
  EXPECT_EQ(rtFinalizeBatchGroup(g), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtFinalizeBatchGroup] invalid batch_group->validate_status (18) \n")) << log.dump();
  EXPECT_EQ(rec(b)->in_finalized_group, 0);
}

TEST_F(GroupFinalize, SuccessFlagsTheGroupAndItsBatches) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = withTcm("plain", {tcm("t", 40)});
  cl_event e = add(g, b);
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(grec(g)->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FINALIZED));
  EXPECT_EQ(rec(b)->in_finalized_group, 1);
  EXPECT_EQ(inst(e)->tcm_map, (std::map<uint32_t, uint64_t>{{0, kTcmBase}}));
  // Property 3 carries the TCM bytes in use: 40 rounded up to a multiple of 16 is 48.
  EXPECT_EQ(inst(e)->properties.at(3), 48u);
  // Finalizing again fails and leaves the group failed.
  EXPECT_EQ(rtFinalizeBatchGroup(g), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_EQ(grec(g)->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FAILED));
}

TEST_F(GroupFinalize, NormalBuffersUntilTheTcmIsFull) {
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 4096);
  cl_batch_group_zrv g = group();
  cl_event e1 = add(g, withTcm("b1", {tcm("x", 2000)}));
  cl_event e2 = add(g, withTcm("b2", {tcm("x", 2000)}));
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  // Normal buffers are never shared, even under one name.
  EXPECT_EQ(inst(e1)->tcm_map.at(0), kTcmBase);
  EXPECT_EQ(inst(e2)->tcm_map.at(0), kTcmBase + 2000);
  EXPECT_EQ(inst(e2)->properties.at(3), 4000u);

  cl_batch_group_zrv full = group("full");
  cl_event f1 = add(full, withTcm("f1", {tcm("a", 2000)}));
  cl_event f2 = add(full, withTcm("f2", {tcm("b", 2000)}));
  // 4000 bytes are taken and 100 rounds up to 112, so 4112 would be needed of 4096 and this buffer
  // is the one refused.
  cl_event f3 = add(full, withTcm("f3", {tcm("c", 100)}));
  LogCapture log(1);
  EXPECT_EQ(rtFinalizeBatchGroup(full), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_EQ(grec(full)->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FAILED));
  // The report lists the buffers placed before the failure and leaves out c. Offsets are hex and
  // the end is exclusive: 0x7d0 is 2000, where a ends and b begins, and 0xfa0 is 4000. Comparing
  // the whole list also fixes the order and rules out further lines.
  const std::vector<std::string> want = {
      "[RT_ERROR][_rtBatchGroupAllocTCM] Batch Group TCM alloc(name = c, instance = " +
          std::to_string(reinterpret_cast<uint64_t>(inst(f3))) + ", size = 112, type = normal) fail, not enough space!\n",
      "[RT_ERROR][_rtLogTotalTCMInfo] Batch Group Update TCM information:\n",
      "[RT_ERROR][_rtLogTotalTCMInfo]   Used TCM size = 4000, Total TCM size = 4096\n",
      "[RT_ERROR][_rtLogTotalTCMInfo]   TCM buffer list:\n",
      "[RT_ERROR][_rtLogTotalTCMInfo]     BeginOffset=0x0, EndOffset=0x7d0, Size=7d0, BufferType=normal, "
      "BufferName=a, InstanceList=(" + hex(inst(f1)) + ")\n",
      "[RT_ERROR][_rtLogTotalTCMInfo]     BeginOffset=0x7d0, EndOffset=0xfa0, Size=7d0, BufferType=normal, "
      "BufferName=b, InstanceList=(" + hex(inst(f2)) + ")\n",
      "[RT_ERROR][_rtLogTotalTCMInfo]   TCM buffer list end\n"};
  EXPECT_EQ(log.texts(), want);
  // What the layout wrote before the failure stays in the instances.
  EXPECT_EQ(inst(f2)->tcm_map.at(0), kTcmBase + 2000);
  EXPECT_TRUE(inst(f3)->tcm_map.empty());
}

TEST_F(GroupFinalize, SharedBuffersOncePerNameAfterTheNormalOnes) {
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 4096);
  cl_batch_group_zrv g = group();
  // S is first in both lists and keeps key 0, yet it is placed last: n1 takes 0 to 1008, n2 1008
  // to 2016, and the single S 2016 to 3024. Placed once per instance it would bring the total to
  // 4032 bytes.
  cl_event e1 = add(g, withTcm("s1", {tcm("S", 1000, true), tcm("n1", 1000)}));
  cl_event e2 = add(g, withTcm("s2", {tcm("S", 1000, true), tcm("n2", 1000)}));
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(inst(e1)->tcm_map, (std::map<uint32_t, uint64_t>{{0, kTcmBase + 2016}, {1, kTcmBase}}));
  EXPECT_EQ(inst(e2)->tcm_map, (std::map<uint32_t, uint64_t>{{0, kTcmBase + 2016}, {1, kTcmBase + 1008}}));
  for (cl_event e : {e1, e2}) EXPECT_EQ(inst(e)->properties.at(3), 3024u);
  EXPECT_TRUE(log.has("[RT_INFO]   Used TCM size = 3024, Total TCM size = 4096\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO]     BeginOffset=0x7e0, EndOffset=0xbd0, Size=3f0, BufferType=shared, BufferName=S, "
                      "InstanceList=(" + hex(inst(e1)) + ", " + hex(inst(e2)) + ")\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO]   TCM buffer list end\n")) << log.dump();
}

// One allocation serves every request of a shared name, so it is as large as the largest: a
// smaller first request must not leave a later, larger one running past the allocation.
TEST_F(GroupFinalize, SharedBufferIsSizedByItsLargestRequest) {
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 4096);
  cl_batch_group_zrv g = group();
  cl_event small = add(g, withTcm("small", {tcm("S", 100, true)}));
  // The 16 bytes of the normal buffer come first, so S starts at 16 and takes 1008 bytes, the
  // larger request rounded up, for 1024 in all.
  cl_event large = add(g, withTcm("large", {tcm("S", 1000, true), tcm("after", 16)}));
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(inst(large)->tcm_map.at(1), kTcmBase);
  EXPECT_EQ(inst(small)->tcm_map.at(0), kTcmBase + 16);
  EXPECT_EQ(inst(large)->tcm_map.at(0), kTcmBase + 16);
  EXPECT_EQ(inst(large)->properties.at(3), 16u + 1008u);

  // Where the largest request does not fit, the group is refused rather than overrun.
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 1500);
  cl_batch_group_zrv tight = group("tight");
  // n takes 1008 of the 1500 bytes. T would still fit at the 112 bytes of its first request, 1120
  // in all, but not at the 1008 of its largest, 2016 in all.
  add(tight, withTcm("t1", {tcm("n", 1000), tcm("T", 100, true)}));
  add(tight, withTcm("t2", {tcm("T", 1000, true)}));
  EXPECT_EQ(rtFinalizeBatchGroup(tight), CL_INVALID_SCHEDULER_ZRV);
}

TEST_F(GroupFinalize, EmptyBufferTakesNoSpace) {
  cl_batch_group_zrv g = group();
  // A size of 0 stays 0 after rounding, so both buffers get the same start address; the 20 bytes
  // of the second become 32.
  cl_event e = add(g, withTcm("zero", {tcm("z", 0), tcm("next", 20)}));
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(inst(e)->tcm_map.at(0), kTcmBase);
  EXPECT_EQ(inst(e)->tcm_map.at(1), kTcmBase);
  EXPECT_EQ(inst(e)->properties.at(3), 32u);
}

TEST_F(GroupFinalize, TcmBytesInUseReachEveryInstance) {
  cl_batch_group_zrv g = group();
  cl_event root = add(g, withTcm("with", {tcm("w", 64)}));
  // This batch has no TCM buffer of its own: it still gets the total of the group, 64, but no map
  // entry.
  cl_event none = add(g, finalized("without"), {root});
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(inst(none)->properties.at(3), 64u);
  EXPECT_TRUE(inst(none)->tcm_map.empty());
}
