// The object lists of a context, the implicit-enqueue map and the name checks.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

#include <CL/cl.h>

#include "log_capture.h"
#include "rt_context.h"
#include "rt_handle.h"

namespace {

// The fixture gives each test a new context on the first device of the first platform. Tests call
// the list functions through ctx and look at the resulting lists directly through rec, the record
// behind that handle. Most listed objects are made-up pointer values, so the add, remove and find
// calls here work by comparing values. A test may leave nodes behind: TearDown's release must
// still succeed with them listed.
class ContextLists : public ::testing::Test {
 protected:
  // Each step needs the result of the one before, so a failed ASSERT stops the setup, and gtest
  // then skips the test body. The context is built without properties, callback or error pointer.
  void SetUp() override {
    cl_platform_id p = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &p, nullptr), CL_SUCCESS);
    cl_device_id d = nullptr;
    ASSERT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_SUCCESS);
    ctx = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    rec = rtGetContextObj(ctx);
  }
  void TearDown() override {
    // ctx is still null when SetUp stopped early, and a release of null would add a second,
    // misleading failure.
    if (ctx) {
      EXPECT_EQ(clReleaseContext(ctx), CL_SUCCESS);
    }
  }

  // Objects of a list in order.
  static std::vector<void*> objects(const _rt_obj_list* list) {
    // The walk follows first and next alone, so it proves the order and number of nodes but says
    // nothing about last. Tests that empty a list check last themselves.
    std::vector<void*> out;
    for (const _rt_obj_node* n = list->first; n; n = n->next) out.push_back(n->object);
    return out;
  }

  cl_context ctx = nullptr;
  // Borrowed from ctx: it is valid until TearDown releases the context and is not freed on its
  // own.
  _rt_context* rec = nullptr;
};

// Turns a plain number into a handle of the wanted type. Nothing lives at that address, so such a
// handle may go only to calls that store or compare it, not to ones that read through it.
template <typename T>
T fake(uintptr_t v) {
  return reinterpret_cast<T>(v);
}

// The add and remove pair of every list, run alike over one table.
struct Family {
  const char* name;
  cl_int (*add)(cl_context, void*);
  cl_int (*remove)(cl_context, void*);
  // Each row sets exactly one of plain and named, and the other is null. They are pointers to
  // members, so a row names a list without being tied to one context record.
  _rt_obj_list* _rt_context::*plain;
  _rt_named_obj_list* _rt_context::*named;
};

// The lambdas capture nothing, which lets them decay to plain function pointers, and they cast the
// void* back to the handle type each call wants. Memory objects and batches are added with a null
// name here, so these rows test listing only, and the names have tests of their own. A row added
// here is covered by both the add and remove test and the invalid context test.
const Family kFamilies[] = {
    {"command queues", [](cl_context c, void* o) { return rtContextAddCmdQ(c, static_cast<cl_command_queue>(o)); },
     [](cl_context c, void* o) { return rtContextRemoveCmdQ(c, static_cast<cl_command_queue>(o)); },
     &_rt_context::cmdq_list, nullptr},
    {"programs", [](cl_context c, void* o) { return rtContextAddProgram(c, static_cast<cl_program>(o)); },
     [](cl_context c, void* o) { return rtContextRemoveProgram(c, static_cast<cl_program>(o)); },
     &_rt_context::program_list, nullptr},
    {"memory objects", [](cl_context c, void* o) { return rtContextAddMemobj(c, static_cast<cl_mem>(o), nullptr); },
     [](cl_context c, void* o) { return rtContextRemoveMemobj(c, static_cast<cl_mem>(o)); }, nullptr,
     &_rt_context::memobj_list},
    {"samplers", [](cl_context c, void* o) { return rtContextAddSampler(c, static_cast<cl_sampler>(o)); },
     [](cl_context c, void* o) { return rtContextRemoveSampler(c, static_cast<cl_sampler>(o)); },
     &_rt_context::sampler_list, nullptr},
    {"events", [](cl_context c, void* o) { return rtContextAddEvent(c, static_cast<cl_event>(o)); },
     [](cl_context c, void* o) { return rtContextRemoveEvent(c, static_cast<cl_event>(o)); },
     &_rt_context::event_list, nullptr},
    {"batches", [](cl_context c, void* o) { return rtContextAddBatch(c, o, nullptr); },
     [](cl_context c, void* o) { return rtContextRemoveBatch(c, o); }, nullptr, &_rt_context::batch_list},
    {"LOM ranges", [](cl_context c, void* o) { return rtContextAddLOMRange(c, static_cast<cl_mem>(o)); },
     [](cl_context c, void* o) { return rtContextRemoveLOMRange(c, static_cast<cl_mem>(o)); },
     &_rt_context::lom_range_list, nullptr},
};

}  // namespace

TEST_F(ContextLists, AddAppendsRemoveTakesTheFirstMatch) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    // A named list converts to its base list type here, so the same walk and the same end checks
    // serve both kinds.
    const _rt_obj_list* list = f.plain ? rec->*f.plain : rec->*f.named;
    void* a = fake<void*>(0x100);
    void* b = fake<void*>(0x200);
    // Nothing listed yet, or not this object.
    EXPECT_EQ(f.remove(ctx, a), CL_INVALID_VALUE);
    // The count covers the whole context and not just this list, so a node left over from the
    // previous row would show up here.
    EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
    ASSERT_EQ(f.add(ctx, a), CL_SUCCESS);
    ASSERT_EQ(f.add(ctx, b), CL_SUCCESS);
    ASSERT_EQ(f.add(ctx, a), CL_SUCCESS);  // twice: two nodes
    EXPECT_EQ(objects(list), (std::vector<void*>{a, b, a}));
    EXPECT_EQ(rtContextAttachedCount(ctx), 3u);
    // 0x300 was not added. A failed removal must leave the count at 3, otherwise the count would
    // drift away from the nodes.
    EXPECT_EQ(f.remove(ctx, fake<void*>(0x300)), CL_INVALID_VALUE);
    EXPECT_EQ(rtContextAttachedCount(ctx), 3u);
    // From a, b, a the first removal takes the head and leaves b, a. The next takes the tail and
    // leaves b, the third finds no a, and the last takes the only node. Head, tail and single node
    // are the cases in which first or last has to move.
    EXPECT_EQ(f.remove(ctx, a), CL_SUCCESS);
    EXPECT_EQ(objects(list), (std::vector<void*>{b, a}));
    EXPECT_EQ(f.remove(ctx, a), CL_SUCCESS);
    EXPECT_EQ(f.remove(ctx, a), CL_INVALID_VALUE);
    EXPECT_EQ(f.remove(ctx, b), CL_SUCCESS);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
  }
}

// Many events released in an order of their own: each removal takes its own node and the rest
// keep their order.
TEST_F(ContextLists, EventsReleasedInAnyOrderLeaveTheRestInOrder) {
  // Values run from 0x40 to 600 * 0x40 in steps of 0x40, so all are distinct and non-null. The
  // vector listed is the model that the real list is compared with.
  constexpr uintptr_t kCount = 600;
  std::vector<void*> listed;
  for (uintptr_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(rtContextAddEvent(ctx, fake<cl_event>(i * 0x40)), CL_SUCCESS);
    listed.push_back(fake<void*>(i * 0x40));
  }
  // Every third from the middle outwards, then every other one from the tail.
  std::vector<void*> order;
  // This picks indexes 300, 303 and so on to 597, which is 100 events, the first being 301 * 0x40
  // = 0x4B40.
  for (size_t i = kCount / 2; i < kCount; i += 3) order.push_back(listed[i]);
  // The test compares before it decrements, so the body sees 299 down to 0 and the unsigned index
  // does not wrap inside it. Multiples of three from 297 to 0 add another 100 events, which leaves
  // 400 of the 600 listed.
  for (size_t i = kCount / 2; i-- > 0;)
    if (i % 3 == 0) order.push_back(listed[i]);
  for (void* o : order) {
    ASSERT_EQ(rtContextRemoveEvent(ctx, static_cast<cl_event>(o)), CL_SUCCESS);
    // The model drops the same value while keeping the order of the others, so the comparison
    // below finds both a wrongly removed node and a reordered one.
    listed.erase(std::find(listed.begin(), listed.end(), o));
  }
  EXPECT_EQ(objects(rec->event_list), listed);
  // This value left the list in the loop above, so asking again must fail rather than hit a
  // neighbour.
  EXPECT_EQ(rtContextRemoveEvent(ctx, static_cast<cl_event>(order.front())), CL_INVALID_VALUE);
  // Emptying from the tail makes each removal move last, down to the single node that clears both
  // ends.
  for (size_t i = listed.size(); i-- > 0;) ASSERT_EQ(rtContextRemoveEvent(ctx, static_cast<cl_event>(listed[i])), CL_SUCCESS);
  EXPECT_EQ(rec->event_list->first, nullptr);
  EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
}

// A user event's node lives in its own block: it is found by value too, only from its own
// context, and the event's release after such a removal leaves the list alone.
TEST_F(ContextLists, UserEventNodesAreFoundByValueInTheirOwnContextOnly) {
  // The capture covers every call that follows, so the empty log at the end also shows that the
  // refused removals and the release of an unlisted event report no error.
  LogCapture log(RT_LOG_MASK_ERROR);
  cl_device_id d = nullptr;
  ASSERT_EQ(clGetContextInfo(ctx, CL_CONTEXT_DEVICES, sizeof(d), &d, nullptr), CL_SUCCESS);
  cl_context other = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  cl_int err = 1;
  cl_event first = clCreateUserEvent(ctx, &err);
  // Creating a user event lists it in its context without a call to rtContextAddEvent. That is why
  // the list below starts with first and second and ends with the value added by hand.
  cl_event second = clCreateUserEvent(ctx, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(rtContextAddEvent(ctx, fake<cl_event>(0x40)), CL_SUCCESS);
  EXPECT_EQ(objects(rec->event_list), (std::vector<void*>{first, second, fake<void*>(0x40)}));
  // The event is listed, but in ctx. Its node must not be unlinked through another context, since
  // that would change a list the caller did not name.
  EXPECT_EQ(rtContextRemoveEvent(other, first), CL_INVALID_VALUE);
  EXPECT_EQ(rtContextRemoveEvent(ctx, first), CL_SUCCESS);
  EXPECT_EQ(rtContextRemoveEvent(ctx, first), CL_INVALID_VALUE);
  EXPECT_EQ(objects(rec->event_list), (std::vector<void*>{second, fake<void*>(0x40)}));
  // first was already taken out by hand, so its release has no node to unlink. second is still
  // listed, and its release removes its own node, which leaves only 0x40.
  EXPECT_EQ(clReleaseEvent(first), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(second), CL_SUCCESS);
  EXPECT_EQ(objects(rec->event_list), (std::vector<void*>{fake<void*>(0x40)}));
  EXPECT_EQ(rtContextRemoveEvent(ctx, fake<cl_event>(0x40)), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}

// A plain list, a named list and the implicit event map all feed one counter: three adds give 3,
// and one removal from the map gives 2.
TEST_F(ContextLists, OneAttachedCountForAllLists) {
  EXPECT_EQ(rtContextAddCmdQ(ctx, fake<cl_command_queue>(1)), CL_SUCCESS);
  EXPECT_EQ(rtContextAddMemobj(ctx, fake<cl_mem>(2), "buf"), CL_SUCCESS);
  EXPECT_EQ(rtContextAddImplicitEnqueueEvent(ctx, fake<cl_event>(3), CL_COMMAND_NDRANGE_KERNEL), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(ctx), 3u);
  EXPECT_EQ(rtContextRemoveImplicitEnqueueEvent(ctx, fake<cl_event>(3)), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(ctx), 2u);
  // Nodes left at the final release go with their lists.
}

TEST_F(ContextLists, InvalidContexts) {
  uint64_t cell = 0;
  char record = 0;
  // A context handle is used here as the address of a 64-bit cell holding a registered handle.
  // This cell is registered, but as a sampler, so only a check of the kind can refuse it. The
  // record is just an address to register.
  uint64_t other = rtAllocateHandle(&record, HDL_TYPE_SAMPLER);
  cl_context wrongKind = reinterpret_cast<cl_context>(&other);
  cl_context unregistered = reinterpret_cast<cl_context>(&cell);
  for (cl_context bad : {static_cast<cl_context>(nullptr), wrongKind, unregistered}) {
    for (const Family& f : kFamilies) {
      EXPECT_EQ(f.add(bad, fake<void*>(1)), CL_INVALID_CONTEXT) << f.name;
      EXPECT_EQ(f.remove(bad, fake<void*>(1)), CL_INVALID_CONTEXT) << f.name;
    }
    EXPECT_EQ(rtContextRemoveAccelerator(bad, fake<void*>(1)), CL_INVALID_CONTEXT);
    EXPECT_EQ(rtContextRemoveParamMap(bad, fake<void*>(1)), CL_INVALID_CONTEXT);
    EXPECT_EQ(rtContextAddImplicitEnqueueEvent(bad, fake<cl_event>(1), 1), CL_INVALID_CONTEXT);
    EXPECT_EQ(rtContextRemoveImplicitEnqueueEvent(bad, fake<cl_event>(1)), CL_INVALID_CONTEXT);
    // The preset 77 shows that the lookup clears its output even when it refuses the context, so a
    // caller does not read an old type.
    uint32_t type = 77;
    EXPECT_EQ(rtContextFindCmdFromImplicitEvent(bad, fake<cl_event>(1), &type), CL_INVALID_CONTEXT);
    EXPECT_EQ(type, 0u);
  }
  // The handle was allocated by this test and has to be given back by it. The count on the good
  // context then shows that no refused add ended up there.
  rtReleaseHandle(other);
  EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
}

// The context is valid here, so the answer is about the object: an unlisted value and null both
// give CL_INVALID_VALUE, where a bad context gives CL_INVALID_CONTEXT.
TEST_F(ContextLists, UnlistedAcceleratorsAndParameterMapsAreNotRemoved) {
  EXPECT_EQ(rtContextRemoveAccelerator(ctx, fake<void*>(1)), CL_INVALID_VALUE);
  EXPECT_EQ(rtContextRemoveParamMap(ctx, fake<void*>(1)), CL_INVALID_VALUE);
  EXPECT_EQ(rtContextRemoveAccelerator(ctx, nullptr), CL_INVALID_VALUE);
}

TEST_F(ContextLists, ImplicitEventsAnswerTheirOwnCommandTypes) {
  cl_event kernel = fake<cl_event>(0x10), copy = fake<cl_event>(0x20), absent = fake<cl_event>(0x30);
  // 99 is not an expected answer, so reading 0 afterwards proves that a lookup in an empty map
  // writes the output.
  uint32_t type = 99;
  EXPECT_EQ(rtContextFindCmdFromImplicitEvent(ctx, kernel, &type), CL_INVALID_VALUE);  // empty
  EXPECT_EQ(type, 0u);
  ASSERT_EQ(rtContextAddImplicitEnqueueEvent(ctx, kernel, CL_COMMAND_NDRANGE_KERNEL), CL_SUCCESS);
  ASSERT_EQ(rtContextAddImplicitEnqueueEvent(ctx, copy, CL_COMMAND_COPY_BUFFER), CL_SUCCESS);
  struct Case {
    cl_event event;
    cl_int code;
    uint32_t type;
  } const cases[] = {
      {kernel, CL_SUCCESS, CL_COMMAND_NDRANGE_KERNEL},
      {copy, CL_SUCCESS, CL_COMMAND_COPY_BUFFER},
      {absent, CL_INVALID_VALUE, 0},
  };
  for (const Case& k : cases) {
    // Reset for each case, so the answer of the previous case cannot pass for this one. For absent
    // the output must go from 99 to 0.
    type = 99;
    EXPECT_EQ(rtContextFindCmdFromImplicitEvent(ctx, k.event, &type), k.code);
    EXPECT_EQ(type, k.type);
  }
  // Removal of an absent event is not an error.
  EXPECT_EQ(rtContextRemoveImplicitEnqueueEvent(ctx, absent), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(ctx), 2u);
  EXPECT_EQ(rtContextRemoveImplicitEnqueueEvent(ctx, kernel), CL_SUCCESS);
  EXPECT_EQ(rtContextFindCmdFromImplicitEvent(ctx, kernel, &type), CL_INVALID_VALUE);
  // Removing kernel must leave the entry of copy and its own type in place.
  EXPECT_EQ(rtContextFindCmdFromImplicitEvent(ctx, copy, &type), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER));
  EXPECT_EQ(rtContextRemoveImplicitEnqueueEvent(ctx, copy), CL_SUCCESS);
  EXPECT_EQ(rec->implicit_event_list->first, nullptr);
  EXPECT_EQ(rec->implicit_event_list->last, nullptr);
  EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
}

// The caller gives the length, and only that many bytes count: "abcdef" with length 3 clashes with
// "abc", with length 2 it is "ab" and free. A stored name that is merely a prefix or differs in
// case does not clash.
TEST_F(ContextLists, BatchNamesCompareByExactLengthAndBytes) {
  LogCapture log(0x1);
  ASSERT_EQ(rtContextAddBatch(ctx, fake<void*>(1), "abc"), CL_SUCCESS);
  struct Case {
    uint32_t length;
    const char* name;
    bool free;
  } const cases[] = {
      {2, "ab", true},        {3, "abc", false}, {2, "abcdef", true},  // "ab"
      {3, "abcdef", false},                                          // "abc"
      {4, "abcd", true},      {3, "ABC", true},  {0, "", true},
  };
  for (const Case& k : cases) {
    // Clearing per case ties the log line to this one check. It must appear exactly when the name
    // is refused, and it shows "abc" even when the caller passed "abcdef".
    log.clear();
    EXPECT_EQ(rtCheckBatchNameInContext(rec, k.length, k.name), k.free) << k.name << "/" << k.length;
    EXPECT_EQ(log.has("[RT_ERROR][rtCheckBatchNameInContext] The batch name(abc) is already used! \n"), !k.free)
        << log.dump();
  }
  // A memory object of that name is not a batch.
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "abc"));
  EXPECT_EQ(rtContextRemoveBatch(ctx, fake<void*>(1)), CL_SUCCESS);
  EXPECT_TRUE(rtCheckBatchNameInContext(rec, 3, "abc"));
}

// Adding does not enforce unique names: a second object under "buf" is accepted below. The
// separate check answers whether a name is in use, and a caller wanting unique names has to ask it
// before adding.
TEST_F(ContextLists, MemObjNamesAreCaseSensitiveAndCountedPerObject) {
  LogCapture log(0x1);
  cl_mem a = fake<cl_mem>(1), b = fake<cl_mem>(2), image = fake<cl_mem>(3);
  ASSERT_EQ(rtContextAddMemobj(ctx, a, "buf"), CL_SUCCESS);
  ASSERT_EQ(rtContextAddMemobj(ctx, image, nullptr), CL_SUCCESS);  // unnamed
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "Buf"));
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "bu"));
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "buff"));
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_FALSE(rtCheckMemObjNameInContext(rec, "buf"));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[RT_ERROR][rtCheckMemObjNameInContext] The memory object name(buf) is already used! \n"});

  // Two objects under one name (a migration back and forth): the name stays used until both go.
  ASSERT_EQ(rtContextAddMemobj(ctx, b, "buf"), CL_SUCCESS);
  EXPECT_EQ(rtContextRemoveMemobj(ctx, a), CL_SUCCESS);
  EXPECT_FALSE(rtCheckMemObjNameInContext(rec, "buf"));
  EXPECT_EQ(rtContextRemoveMemobj(ctx, b), CL_SUCCESS);
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "buf"));
  // A null name counts as free even though the unnamed image is still listed, so unnamed objects
  // do not clash with each other.
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, nullptr));
  EXPECT_EQ(rtContextRemoveMemobj(ctx, image), CL_SUCCESS);
  // With both named objects and the unnamed one gone the counter must be back at zero. A count
  // left behind would mean a name entry had outlived its object.
  EXPECT_EQ(rec->memobj_list->indexed, 0u);
}

// Both contexts use the same device, so only the context separates the names. The check on the
// other context's own record proves that "shared" really is in use there, and that context is then
// released with both nodes still listed.
TEST_F(ContextLists, NamesAreCheckedPerContext) {
  cl_device_id d = rec->devices[0];
  cl_context other = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(rtContextAddMemobj(other, fake<cl_mem>(1), "shared"), CL_SUCCESS);
  ASSERT_EQ(rtContextAddBatch(other, fake<void*>(2), "shared"), CL_SUCCESS);
  EXPECT_TRUE(rtCheckMemObjNameInContext(rec, "shared"));
  EXPECT_TRUE(rtCheckBatchNameInContext(rec, 6, "shared"));
  EXPECT_FALSE(rtCheckMemObjNameInContext(rtGetContextObj(other), "shared"));
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}
