// Batch groups: creation and its checks, ids, properties, adding batches with wait lists, the
// instance records, the member walks, retain and release.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "group_env.h"
#include "log_capture.h"
#include "rt_global.h"
#include "rt_handle.h"

namespace {

// Fixture for checks made on the records behind the handles. events() returns records in the order
// of the group's walk, which need not be the order of adding; records() turns handles into records
// so the two can be compared.
class BatchGroups : public GroupEnv {
 protected:
  static std::vector<_rt_event*> events(cl_batch_group_zrv g) { return grec(g)->getEventList(); }
  static std::vector<_rt_event*> records(std::initializer_list<cl_event> evs) {
    std::vector<_rt_event*> out;
    for (cl_event e : evs) out.push_back(rtGetEventRecord(e));
    return out;
  }
  static cl_uint eventRefs(cl_event e) {
    cl_uint n = 0;
    EXPECT_EQ(clGetEventInfo(e, CL_EVENT_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }
};

}  // namespace

TEST_F(BatchGroups, CreationChecks) {
  // 127 characters is the longest accepted name and 128 the shortest refused for its length.
  const std::string n127(127, 'g');
  const std::string n128(128, 'g');
  // A batch takes this name, not a group: a new group is refused when a batch in its context
  // already bears the name.
  batch("taken");
  struct Case {
    cl_context ctx;
    const char* name;
    cl_int expected;
  };
  const Case cases[] = {{nullptr, "g", CL_INVALID_CONTEXT},
                        {ctx_, nullptr, CL_INVALID_VALUE},
                        {ctx_, "", CL_INVALID_VALUE},
                        {ctx_, n128.c_str(), CL_INVALID_VALUE},
                        {ctx_, "taken", CL_INVALID_VALUE},
                        {ctx_, n127.c_str(), CL_SUCCESS}};
  for (const Case& c : cases) {
    // OpenCL codes are zero or negative, so the 1 would remain visible if a path did not write the
    // result.
    cl_int err = 1;
    cl_batch_group_zrv g = rtCreateBatchGroup(c.ctx, c.name, nullptr, &err);
    EXPECT_EQ(err, c.expected) << (c.name ? c.name : "(null)");
    EXPECT_EQ(g != nullptr, c.expected == CL_SUCCESS);
    if (g) {
      EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
    }
  }
  LogCapture log;
  cl_int err = 1;
  EXPECT_EQ(rtCreateBatchGroup(ctx_, "taken", nullptr, &err), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCheckBatchNameInContext] The batch name(taken) is already used! \n")) << log.dump();
}

TEST_F(BatchGroups, NewGroupFields) {
  // Each live group holds one reference on its context: two groups raise this count by 2, and
  // releasing one lowers it by 1.
  const cl_uint ctx_refs = contextRefs();
  const uint64_t word = 0x1234;
  cl_int err = 1;
  cl_batch_group_zrv a = rtCreateBatchGroup(ctx_, "same", &word, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Groups are not compared by name with each other.
  cl_batch_group_zrv b = group("same");
  _rt_batch_group* r = grec(a);
  EXPECT_EQ(rtGetHandleType(rtHandleOf(a)), HDL_TYPE_BATCH_GROUP);
  EXPECT_EQ(r->ref_cnt, 1u);
  EXPECT_EQ(r->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_OPEN));
  EXPECT_EQ(r->properties_word, word);
  EXPECT_STREQ(r->name, "same");
  EXPECT_EQ(r->enqueue_mode, 0);
  EXPECT_EQ(grec(b)->group_id, static_cast<uint16_t>(r->group_id + 1));
  EXPECT_EQ(grec(b)->properties_word, 0u);
  EXPECT_EQ(contextRefs(), ctx_refs + 2);
  // Kept as a number before the release, because the record it is read from is gone afterwards.
  const uint64_t handle = rtHandleOf(a);
  EXPECT_EQ(rtReleaseBatchGroup(a), CL_SUCCESS);
  EXPECT_EQ(contextRefs(), ctx_refs + 1);
  EXPECT_FALSE(rtIsHandleValid(handle));
}

// The back end keys a group's state by its id: a wrapped counter skips the ids of live groups.
TEST_F(BatchGroups, IdsOfLiveGroupsAreSkipped) {
  cl_batch_group_zrv live = group("live");
  const uint16_t held = grec(live)->group_id;
  // The counter holds the next id to try. Put back on the id of a live group, it has to step over
  // it, so the new group gets held + 1.
  pRtGbl->batch_group_id = held;
  cl_batch_group_zrv next = group("next");
  EXPECT_EQ(grec(next)->group_id, static_cast<uint16_t>(held + 1));
  // 0xFFFF is a valid id and is handed out; the counter then wraps to 0.
  pRtGbl->batch_group_id = 0xFFFF;
  cl_batch_group_zrv wrapped = group("wrapped");
  EXPECT_EQ(grec(wrapped)->group_id, 0xFFFF);
  EXPECT_EQ(pRtGbl->batch_group_id, 0);
  // A released group's id is free again.
  EXPECT_EQ(rtReleaseBatchGroup(wrapped), CL_SUCCESS);
  releasedGroup(wrapped);
  // With its holder released, 0xFFFF is offered again and taken. Had the release left the id
  // marked as used, the search would move on to another id.
  pRtGbl->batch_group_id = 0xFFFF;
  EXPECT_EQ(grec(group("again"))->group_id, 0xFFFF);
}

TEST_F(BatchGroups, Properties) {
  cl_batch_group_zrv g = group();
  struct Case {
    uint32_t property;
    size_t value;
    cl_int expected;
    // Key under which the value is stored in the group's map; it is not looked at when the call is
    // refused.
    uint32_t key;
  };
  // The priority takes 0 to 31, tested at both ends and just beyond. The command parameters are
  // stored without that limit under their own numbers.
  const Case cases[] = {{CL_BATCH_GROUP_PRIORITY_ZRV, 0, CL_SUCCESS, 0},
                        {CL_BATCH_GROUP_PRIORITY_ZRV, 31, CL_SUCCESS, 0},
                        {CL_BATCH_GROUP_PRIORITY_ZRV, 32, CL_INVALID_VALUE, 0},
                        {CL_BATCH_GROUP_CMD_PARAM_1_ZRV, 0xABCDEF, CL_SUCCESS, 1},
                        {CL_BATCH_GROUP_CMD_PARAM_2_ZRV, 7, CL_SUCCESS, 2},
                        {CL_BATCH_GROUP_CMD_PARAM_4_ZRV, 9, CL_SUCCESS, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(rtSetBatchGroupProperty(g, c.property, c.value), c.expected) << std::hex << c.property;
    if (c.expected == CL_SUCCESS) {
      EXPECT_EQ(grec(g)->properties.at(c.key), c.value);
    }
  }
  EXPECT_EQ(grec(g)->properties.at(0), 31u);
  LogCapture log;
  EXPECT_EQ(rtSetBatchGroupProperty(g, CL_BATCH_GROUP_PRIORITY_ZRV, 40), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchGroupProperty] CL_BATCH_GROUP_PRIORITY_ZRV property value should be "
                      "0~31.\n"))
      << log.dump();
  EXPECT_EQ(rtSetBatchGroupProperty(g, 0x2244, 1), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchGroupProperty] Unknown cl_batch_group_property_type.\n")) << log.dump();
  EXPECT_EQ(grec(g)->properties.size(), 4u);
}

TEST_F(BatchGroups, ObjectsOfOtherKindsAreNotGroups) {
  cl_batch_zrv b = batch("not_a_group");
  LogCapture log;
  // A live handle of the wrong kind, so the refusal rests on the kind recorded for the object and
  // not on the handle being invalid.
  auto* as_group = reinterpret_cast<cl_batch_group_zrv>(b);
  EXPECT_EQ(rtRetainBatchGroup(as_group), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_EQ(rtReleaseBatchGroup(as_group), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_EQ(rtSetBatchGroupProperty(as_group, CL_BATCH_GROUP_PRIORITY_ZRV, 1), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_EQ(rtFinalizeBatchGroup(as_group), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  // A live object of another kind is refused silently by these four calls, while null is logged.
  // This has to be checked before the null call below adds its line.
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_EQ(rtRetainBatchGroup(nullptr), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtValidBatchGroup] batch_group is NULL!!!\n")) << log.dump();
  EXPECT_EQ(rtAddBatchToBatchGroup(as_group, finalized("member"), 0, nullptr, nullptr),
            CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtAddBatchOrPatternToBatchGroup] error -504: CL_INVALID_BATCH_GROUP_OBJECT_ZRV.\n"))
      << log.dump();
}

TEST_F(BatchGroups, OnlyFinalizedBatchesJoinAnOpenGroup) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = batch("open_batch");
  LogCapture log;
  EXPECT_EQ(rtAddBatchToBatchGroup(g, b, 0, nullptr, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has(android_string_format(
      "[RT_ERROR][rtAddBatchToBatchGroup] Please clFinalizeBatchZRV() the batch \"open_batch\" (%p) first.\n",
      reinterpret_cast<void*>(rec(b)->handle))))
      << log.dump();
  // A refused add leaves no trace: no event in the group and no further reference on the batch,
  // whose single one is its creator's.
  EXPECT_TRUE(events(g).empty());
  EXPECT_EQ(batchRefs(b), 1u);
  EXPECT_EQ(rtAddBatchToBatchGroup(g, nullptr, 0, nullptr, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtAddBatchToBatchGroup] error -500: CL_INVALID_BATCH_OBJECT_ZRV.\n")) << log.dump();

  rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  add(g, b);
  EXPECT_EQ(events(g).size(), 1u);
  EXPECT_EQ(batchRefs(b), 2u);

  // The state is set directly so that only it stands in the way; the batch is finalized by now.
  // The error names the group, not the batch.
  grec(g)->validate_status = RT_BATCH_GROUP_VALIDATE_FINALIZED;
  EXPECT_EQ(rtAddBatchToBatchGroup(g, b, 0, nullptr, nullptr), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtAddBatchOrPatternToBatchGroup] Cannot clAddBatchToBatchGroup after "
                      "clFinalizeBatchGroup has been called. \n"))
      << log.dump();
  EXPECT_EQ(events(g).size(), 1u);
  EXPECT_EQ(batchRefs(b), 2u);
}

TEST_F(BatchGroups, WaitListRules) {
  cl_batch_group_zrv g = group("g");
  cl_batch_group_zrv other = group("other");
  cl_batch_zrv b = finalized("member");
  cl_event root = add(g, b);
  // The same batch sits in both groups, so this event is wrong for g only through the group it
  // belongs to.
  cl_event foreign = add(other, b);
  cl_int err = 1;
  cl_event user = clCreateUserEvent(ctx_, &err);
  // A proper member of g; the negative status set next is all that rules it out, and that case has
  // an error code of its own.
  cl_event failed = add(g, b, {root});
  rtGetEventRecord(failed)->cmd_exec_status = -5;
  cl_event none = nullptr;
  struct Case {
    uint32_t n;
    const cl_event* list;
    cl_int expected;
  };
  // In order: a list without a count, a count without a list, a null entry, an event of another
  // group, a user event outside any group, and a member that failed.
  const Case cases[] = {{0, &root, CL_INVALID_EVENT_WAIT_LIST},    {2, nullptr, CL_INVALID_EVENT_WAIT_LIST},
                        {1, &none, CL_INVALID_EVENT_WAIT_LIST},    {1, &foreign, CL_INVALID_EVENT_WAIT_LIST},
                        {1, &user, CL_INVALID_EVENT_WAIT_LIST},    {1, &failed, CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST}};
  const cl_uint refs = batchRefs(b);
  const size_t members = events(g).size();
  // Every refusal leaves the output handle null, and after the loop the batch's references and the
  // group's members are as before.
  for (const Case& c : cases) {
    cl_event out = nullptr;
    EXPECT_EQ(rtAddBatchToBatchGroup(g, b, c.n, c.list, &out), c.expected);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(batchRefs(b), refs);
  EXPECT_EQ(events(g).size(), members);
  rtGetEventRecord(failed)->cmd_exec_status = static_cast<cl_int>(RT_EVENT_STATUS_CREATED);
  EXPECT_EQ(clReleaseEvent(user), CL_SUCCESS);
}

TEST_F(BatchGroups, SameBatchTwiceMakesTwoInstances) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = finalized("twice");
  ASSERT_EQ(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 50), CL_SUCCESS);
  // An argument as finalization declares it and the application sets it.
  _rt_batch_arg_info arg;
  arg.name = "n";
  arg.size = 4;
  arg.type = 1;
  arg.state = RT_BATCH_ARG_BYTES_SET;
  arg.bytes = {7, 0, 0, 0};
  rec(b)->args[3] = arg;
  // The instance takes this value as its multi_core_id when the batch is added.
  rec(b)->related_id_sum = 0x55;
  // The last argument keeps the application's reference on the event, which the test gives back at
  // its end.
  cl_event e1 = add(g, b, {}, true);
  cl_event e2 = add(g, b, {}, true);
  ASSERT_NE(e1, e2);
  EXPECT_EQ(batchRefs(b), 3u);
  EXPECT_EQ(grec(g)->getBatchList(), (std::vector<_rt_batch*>{rec(b), rec(b)}));
  EXPECT_TRUE(grec(g)->getPatternList().empty());
  // The application holds one reference on each event, the group the other.
  EXPECT_EQ(eventRefs(e1), 2u);

  _rt_batch_instance* i1 = inst(e1);
  ASSERT_NE(i1, nullptr);
  EXPECT_NE(i1, inst(e2));
  _rt_event* ev = rtGetEventRecord(e1);
  EXPECT_EQ(ev->cmd_type, static_cast<uint32_t>(CL_COMMAND_BATCH_ZRV));
  EXPECT_EQ(ev->batch_group, static_cast<void*>(grec(g)));
  EXPECT_EQ(ev->args_size, sizeof(rt_cmd_batch));
  EXPECT_EQ(ev->self, e1);
  // The event's block owns the instance through a smart pointer, so the instance's life is tied to
  // the block.
  EXPECT_EQ(static_cast<rt_cmd_batch*>(ev->args)->owner.get(), i1);
  EXPECT_EQ(i1->group, grec(g));
  EXPECT_EQ(i1->cmd_type, static_cast<uint32_t>(CL_COMMAND_BATCH_ZRV));
  EXPECT_EQ(i1->batch, rec(b));
  EXPECT_EQ(i1->pattern, nullptr);
  // A character takes one byte and t, 0x74, is the lowest, so the name reads backwards in the
  // number.
  EXPECT_EQ(i1->identity_word, 0x6563697774ull);  // "twice", little-endian, zero-padded
  EXPECT_EQ(i1->multi_core_id, 0x55u);
  EXPECT_EQ(i1->properties.at(0), 50u);
  ASSERT_EQ(i1->args.count(3), 1u);
  EXPECT_EQ(i1->args.at(3).bytes, rec(b)->args.at(3).bytes);
  EXPECT_TRUE(i1->tcm_map.empty());
  // Later changes of the batch do not reach the copies.
  ASSERT_EQ(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 60), CL_SUCCESS);
  EXPECT_EQ(i1->properties.at(0), 50u);
  EXPECT_EQ(rtReleaseBatchGroupEvent(e1), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchGroupEvent(e2), CL_SUCCESS);
}

TEST_F(BatchGroups, IdentityByAddressWithKey0x31) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = finalized("addr");
  // The key is set only around the add, which is when the identity is fixed; clearing it later
  // does not change it.
  ozCfgSetU32(CFG_KEY_BATCH_ID_BY_ADDRESS, 1);
  cl_event e = add(g, b);
  ozCfgClear(CFG_KEY_BATCH_ID_BY_ADDRESS);
  EXPECT_EQ(inst(e)->identity_word, reinterpret_cast<uint64_t>(rec(b)));
}

TEST_F(BatchGroups, EventListIsBreadthFirstFromTheRoots) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = finalized("bfs");
  cl_event r1 = add(g, b);
  cl_event r2 = add(g, b);
  cl_event a = add(g, b, {r1});
  // Two roots come first, then a. c was added before d but waits for a, while d waits for the
  // roots alone, so d comes out ahead of c.
  cl_event c = add(g, b, {a, r2});
  cl_event d = add(g, b, {r2, r1});
  EXPECT_EQ(grec(g)->root_events, records({r1, r2}));
  EXPECT_EQ(events(g), records({r1, r2, a, d, c}));
  _rt_event* ec = rtGetEventRecord(c);
  // The wait list keeps the order in which the caller listed the events.
  ASSERT_NE(ec->wait_list->head, nullptr);
  EXPECT_EQ(ec->wait_list->head->event, a);
  EXPECT_EQ(ec->wait_list->head->next->event, r2);
}

// A listed event that is already complete links nothing; the new event then has nothing to wait
// for and is a root, so the walks, and the group's release, reach it.
TEST_F(BatchGroups, EventWithOnlyCompleteWaitsIsARoot) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b = finalized("complete");
  cl_event r = add(g, b);
  rtGetEventRecord(r)->cmd_exec_status = CL_COMPLETE;
  cl_event e = add(g, b, {r}, true);
  EXPECT_EQ(rtGetEventRecord(e)->wait_list->head, nullptr);
  EXPECT_EQ(events(g), records({r, e}));
  EXPECT_EQ(eventRefs(e), 2u);
  EXPECT_EQ(batchRefs(b), 3u);
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  // Down from 2 to 1: the group's release reached this event and gave back its reference, leaving
  // the application's.
  EXPECT_EQ(eventRefs(e), 1u);
  EXPECT_EQ(batchRefs(b), 1u);
  EXPECT_EQ(rtReleaseBatchGroupEvent(e), CL_SUCCESS);
}

// The final release gives back the batch references and every group event; an event the
// application still holds stays valid but names neither its group nor its instance.
TEST_F(BatchGroups, ReleaseGivesBackBatchesAndEvents) {
  cl_batch_group_zrv g = group();
  cl_batch_zrv b1 = finalized("one");
  cl_batch_zrv b2 = finalized("two");
  cl_event root = add(g, b1);
  cl_event mid = add(g, b2, {root});
  cl_event last = add(g, b1, {mid}, true);
  EXPECT_EQ(batchRefs(b1), 3u);
  // With a second reference the first release only counts down; batches and events stay as they
  // are.
  EXPECT_EQ(rtRetainBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  EXPECT_EQ(batchRefs(b1), 3u);
  const uint64_t handles[] = {rtHandleOf(g), rtHandleOf(root), rtHandleOf(mid)};
  LogCapture log;
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  // One line per group event, also for the one the application still holds.
  EXPECT_EQ(log.count("[RT_INFO][_rtDestroyBatchGroupEventList] Destroy CMD: 0x2141\n"), 3u) << log.dump();
  for (uint64_t h : handles) EXPECT_FALSE(rtIsHandleValid(h));
  EXPECT_EQ(batchRefs(b1), 1u);
  EXPECT_EQ(batchRefs(b2), 1u);
  _rt_event* held = rtGetEventRecord(last);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->batch_group, nullptr);
  EXPECT_EQ(held->args, nullptr);
  // Its link to mid is gone as well; mid was destroyed with the group and must not be reached from
  // here.
  EXPECT_EQ(held->wait_list->head, nullptr);
  EXPECT_EQ(rtReleaseBatchGroupEvent(last), CL_SUCCESS);
  // A batch outlives its groups, and is released by its own last reference.
  EXPECT_EQ(rtReleaseBatch(b1), CL_SUCCESS);
  released(b1);
}

// A group event the application kept after its group went cannot be listed in a new group, even
// one that takes the old group's place in memory.
TEST_F(BatchGroups, EventOfAReleasedGroupIsRefused) {
  cl_batch_group_zrv g = group("first");
  cl_batch_zrv b = finalized("kept");
  cl_event kept = add(g, b, {}, true);
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  cl_batch_group_zrv g2 = group("second");
  // The event is still valid, but its group pointer was cleared with the first group, so it cannot
  // match the new one even at the same address.
  EXPECT_EQ(rtAddBatchToBatchGroup(g2, b, 1, &kept, nullptr), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_EQ(rtReleaseBatchGroupEvent(kept), CL_SUCCESS);
}
