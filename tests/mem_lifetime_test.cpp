// Memory objects after creation, through the exported API: reference counts and the final
// release of each kind of object, destructor callbacks, the information table, the choice by
// handle type, lazy device memory through the engine stand-in, and the object's device address.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "cl_fixture.h"
#include "log_capture.h"
#include "oz_memory.h"
#include "rt_context.h"
#include "rt_device.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "runtime_env.h"

namespace {

// Keeps the recorded calls of one engine object and renders each as op(args), so a test can
// compare a whole sequence as strings, such as "allocMem(32, 128, 4)". The record grows until
// ozEngineClearCalls, so a test that wants just the calls of its next step clears it first.
std::vector<std::string> engineOps() {
  std::vector<std::string> out;
  for (const OzEngineCall& c : ozEngineCalls())
    if (c.object == "IPatternEngine(OzelEngine)") out.push_back(c.op + "(" + c.args + ")");
  return out;
}

// Goes from the application's cl_mem through its handle to the runtime's record. The tests
// dereference the result unchecked, so call it while the handle is still registered, not after the
// final release.
_rt_mem* recOf(cl_mem m) { return static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m))); }
// Gives the bytes behind a device memory descriptor as a host pointer. The argument must really be
// an OzDevMem: a record's dev_mem is a void pointer that holds a host copy before preparation and
// an offset for TCM objects.
uint8_t* hostOf(const void* desc) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ozDevMemGetVa(static_cast<const OzDevMem*>(desc))));
}
// Uses the same %p form as the log lines and engine call arguments it is compared with. It prints
// just the pointer's value, so it also works for an object that is already released.
std::string ptr(const void* p) { return android_string_format("%p", p); }

// A registered cell of some other kind, its record a single heap byte: reading it as a memory
// object would overrun it.
struct FakeObject {
  // asMem hands out the address of this struct as a cl_mem, so the handle has to stay the first
  // member, where the handle of a cl_mem is looked up.
  uint64_t handle = 0;
  char* record = nullptr;
  // The handle is allocated in the body because it needs the record, and members are initialised
  // in declaration order, handle before record.
  explicit FakeObject(_hdl_obj_type_ type) : record(new char(0)) { handle = rtAllocateHandle(record, type); }
  ~FakeObject() {
    // A call under test that released the handle after all would leave nothing to release here;
    // the check keeps the destructor from releasing it a second time.
    if (rtIsHandleValid(handle)) rtReleaseHandle(handle);
    delete record;
  }
  cl_mem asMem() { return reinterpret_cast<cl_mem>(this); }
};

// Fixture that brackets every test with a leak check. SetUp notes how many engine allocations
// exist once the context stands, and TearDown demands the same number, no live memory object and
// nothing attached to the context. Each test therefore has to release what it makes and undo any
// change to a record that would stop its release.
class MemLifetime : public OzContextTest {
 protected:
  void SetUp() override {
    OzContextTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the device record is used.
    if (HasFatalFailure()) return;
    dev_ = rtDeviceRecord()->info;
    // The context has device memory of its own, so the baseline is taken after it exists and is
    // not assumed to be zero.
    mems_ = ozEngineLiveMems();
    // Drops the calls made while the context was built, so that engineOps starts empty in the test
    // body.
    ozEngineClearCalls();
  }
  void TearDown() override {
    EXPECT_EQ(rtLiveMemObjectCount(), 0u);
    // Before the context goes: its release frees the ring buffers.
    EXPECT_EQ(ozEngineLiveMems(), mems_) << "device memory was left or freed twice";
    // The context can be missing when SetUp failed. The count has to be read before the base
    // TearDown, which gives the context up.
    if (ctx_) {
      EXPECT_EQ(rtContextAttachedCount(ctx_), 0u) << "a memory object was left";
    }
    OzContextTest::TearDown();
    // A failure that was ordered but never met would otherwise hit the first matching engine call
    // of a later test.
    ozEngineClearFailures();
  }

  // Makes a buffer through the extended call that also takes a name; a null name leaves the naming
  // to the runtime. err starts at 1 because OpenCL codes are zero or negative, so a call that
  // never wrote it is noticed. The checks are EXPECT since ASSERT cannot be used in a function
  // that returns a value.
  cl_mem make(cl_mem_flags flags, size_t size, void* host = nullptr, const char* name = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx_, flags, size, host, &err, name);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // The origin counts from the start of the parent. With flags 0 the sub-buffer reports its
  // parent's flags, as the information table test checks. The sub-buffer holds a reference on the
  // parent until its own final release.
  cl_mem makeSub(cl_mem parent, size_t origin, size_t size, cl_mem_flags flags = 0, const char* name = nullptr) {
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBufferZRV(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, name);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // Each live buffer or sub-buffer counts as one reference on the context beside the fixture's
  // own, so 1 means that no memory object holds it any more.
  cl_uint contextRefs() {
    cl_uint n = 0;
    EXPECT_EQ(clGetContextInfo(ctx_, CL_CONTEXT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    return n;
  }
  // Runs the step that a first device use would trigger. rtPrepareDevMem is called with the
  // record's mutex held, so the lock is taken around it here. mapped asks for memory with a host
  // mapping.
  cl_int prepare(cl_mem m, bool mapped = false) {
    _rt_mem* rec = recOf(m);
    pthread_mutex_lock(&rec->mutex);
    cl_int rc = rtPrepareDevMem(rec, dev_, device_, mapped);
    pthread_mutex_unlock(&rec->mutex);
    return rc;
  }

  _cl_device* dev_ = nullptr;
  // Number of engine allocations at the end of SetUp, which TearDown compares with.
  size_t mems_ = 0;
};

// ---- Counting and the final release -----------------------------------------------------------

TEST_F(MemLifetime, RetainAndReleaseCountAndTheLastReleaseUndoesCreation) {
  cl_mem m = make(CL_MEM_READ_WRITE, 64);
  // Saved now because the cell behind m must not be read after the last release, while the handle
  // value can still be tested.
  const uint64_t hdl = rtHandleOf(m);
  // One reference is the fixture's, the other the new buffer's.
  EXPECT_EQ(contextRefs(), 2u);
  EXPECT_EQ(rtLiveMemObjectCount(), 1u);
  EXPECT_EQ(clRetainMemObject(m), CL_SUCCESS);
  EXPECT_EQ(clRetainMemObject(m), CL_SUCCESS);
  // 1 from creation plus two retains.
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 3u);
  {
    LogCapture log(0x1F);
    EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    // The line shows the count after the decrement: 3 becomes 2.
    EXPECT_TRUE(log.has("[RT_INFO] memobj_ref_cnt = 2\n")) << log.dump();
  }
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 1u);

  // A fresh capture, so that the checks below see the lines of the final release alone.
  LogCapture log(0x1F);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(hdl));
  EXPECT_EQ(rtLiveMemObjectCount(), 0u);
  EXPECT_EQ(rtContextAttachedCount(ctx_), 0u);
  EXPECT_EQ(contextRefs(), 1u);
  EXPECT_TRUE(log.has("[RT_INFO][rtDeleteMemHash] delete handle: " + ptr(m) + "\n")) << log.dump();
  EXPECT_FALSE(log.contains("return fail")) << log.dump();
  // Creation merely marks the buffer as needing device memory. With no device use in between,
  // neither an allocation nor a free may show up.
  EXPECT_TRUE(engineOps().empty()) << "a buffer never used has no device memory";
}

TEST_F(MemLifetime, ReleaseOfACountAlreadyAtZeroOnlyWarns) {
  cl_mem m = make(0, 16);
  _rt_mem* rec = recOf(m);
  // Forges a count of zero on an object that is still registered. The release has to stop at the
  // warning: going on would wrap the unsigned count or run the final release.
  rec->ref_cnt = 0;
  LogCapture log(0x1F);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  char line[96];
  // The text is compared exactly, including the two spaces after the tag and the one before the
  // newline. The number is the address of the record, not the cl_mem.
  snprintf(line, sizeof line, "[RT_WARNING]  memobj:%llx has already freed \n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(rec)));
  EXPECT_TRUE(log.has(line)) << log.dump();
  EXPECT_TRUE(rtIsHandleValid(rtHandleOf(m)));
  // Puts the creation reference back, so that the next release is a real final one and TearDown
  // finds nothing left.
  rec->ref_cnt = 1;
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(MemLifetime, ParentReleasedBeforeItsSubBufferGoesWithTheLastSubBuffer) {
  cl_mem parent = make(CL_MEM_READ_WRITE, 64);
  // Gives the parent device memory before the sub-buffers exist, so there is something to free at
  // the end.
  ASSERT_EQ(prepare(parent), CL_SUCCESS);
  cl_mem a = makeSub(parent, 16, 32);
  cl_mem b = makeSub(parent, 0, 16);
  // The creation reference and one for each of the two sub-buffers.
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 3u);
  const uint64_t parent_hdl = rtHandleOf(parent);

  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
  EXPECT_TRUE(rtIsHandleValid(parent_hdl));
  // The application's reference is gone and the two sub-buffers keep the parent registered, so it
  // still answers queries.
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(ozMemInfo<cl_mem>(a, CL_MEM_ASSOCIATED_MEMOBJECT), parent);
  // Removes the allocMem of the preparation from the record; what follows must be frees alone.
  ozEngineClearCalls();

  EXPECT_EQ(clReleaseMemObject(a), CL_SUCCESS);
  EXPECT_TRUE(rtIsHandleValid(parent_hdl));
  EXPECT_TRUE(engineOps().empty()) << "a sub-buffer freed its parent's memory";
  // The parent and b are left.
  EXPECT_EQ(rtLiveMemObjectCount(), 2u);

  EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(parent_hdl));
  // Releasing b drops the parent's last reference, so the parent's final release runs inside this
  // call and frees the memory once.
  ASSERT_EQ(engineOps().size(), 1u);
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
  EXPECT_EQ(engineOps()[0].rfind("freeMem(", 0), 0u);
  EXPECT_EQ(contextRefs(), 1u);
}

// ---- Destructor callbacks -----------------------------------------------------------------------

struct CallbackRecord {
  // What one destructor callback saw. registered and size are taken during the call, because
  // afterwards the object is gone and can no longer be asked.
  cl_mem mem;
  void* user_data;
  bool registered;
  size_t size;
};
// Filled by recordCall. Tests that count entries clear it first, and they can read it right after
// the release since the callbacks have run before that returns.
std::vector<CallbackRecord> g_calls;

void CL_CALLBACK recordCall(cl_mem m, void* user_data) {
  // size stays 0 when the query below fails, so a test that expects the real size also proves that
  // the object still answers queries inside its callback.
  CallbackRecord r{m, user_data, rtIsHandleValid(rtHandleOf(m)), 0};
  clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(r.size), &r.size, nullptr);
  g_calls.push_back(r);
}

TEST_F(MemLifetime, DestructorCallbacksRunNewestFirstWhileTheObjectIsRegistered) {
  g_calls.clear();
  cl_mem m = make(0, 48);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, recordCall, &a), CL_SUCCESS);
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, recordCall, &b), CL_SUCCESS);
  // This retain and release pair takes the count from 1 to 2 and back. A release that is not the
  // last must leave the callbacks alone.
  EXPECT_EQ(clRetainMemObject(m), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_TRUE(g_calls.empty()) << "called before the last release";
  // Registered after the earlier pair and so the newest. The expected order is c, b, a.
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, recordCall, &c), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);

  ASSERT_EQ(g_calls.size(), 3u);
  void* expected[] = {&c, &b, &a};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].mem, m);
    EXPECT_EQ(g_calls[i].user_data, expected[i]) << i;
    EXPECT_TRUE(g_calls[i].registered) << i;
    EXPECT_EQ(g_calls[i].size, 48u) << i;
  }
}

TEST_F(MemLifetime, DestructorCallbackRefusals) {
  cl_mem m = make(0, 16);
  // A LOM range is a valid cl_mem for other calls, but it takes no destructor callback and is
  // refused like the sampler and the context.
  FakeObject lom(HDL_TYPE_LOM_RANGE);
  FakeObject sampler(HDL_TYPE_SAMPLER);
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, nullptr, nullptr), CL_INVALID_VALUE);
  for (cl_mem v : {static_cast<cl_mem>(nullptr), lom.asMem(), sampler.asMem(), reinterpret_cast<cl_mem>(ctx_)})
    EXPECT_EQ(clSetMemObjectDestructorCallback(v, recordCall, nullptr), CL_INVALID_MEM_OBJECT);
  // An object without a callback list.
  _rt_mem* rec = recOf(m);
  // Takes the list off the record for one call, then puts it back so that the final release finds
  // the record as it was made.
  _rt_mem_callback_list* list = rec->callbacks;
  rec->callbacks = nullptr;
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, recordCall, nullptr), CL_INVALID_VALUE);
  rec->callbacks = list;
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

// What a callback does with the runtime while its object is being released.
struct Reentry {
  // The results start at 1, which is no OpenCL code, so a call that the callback never reached
  // differs from CL_SUCCESS.
  cl_mem self;
  cl_mem other;
  cl_mem doomed;
  cl_int retain = 1, query = 1, release = 1, self_query = 1;
  cl_uint other_refs = 0;
};

// Runs inside the release of self and enters the runtime four times: it retains and queries
// another object, ends a third one completely, then queries self. A runtime lock held across the
// callback that one of these calls also needs would hang the test.
void CL_CALLBACK reenter(cl_mem m, void* user_data) {
  auto* r = static_cast<Reentry*>(user_data);
  EXPECT_EQ(m, r->self);
  r->retain = clRetainMemObject(r->other);
  r->query = clGetMemObjectInfo(r->other, CL_MEM_REFERENCE_COUNT, sizeof(r->other_refs), &r->other_refs, nullptr);
  // doomed has a single reference, so this is a whole final release nested in the one already
  // running.
  r->release = clReleaseMemObject(r->doomed);
  size_t size = 0;
  r->self_query = clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(size), &size, nullptr);
}

TEST_F(MemLifetime, CallbackThatCallsBackIntoTheRuntimeDoesNotDeadlock) {
  cl_mem self = make(0, 32);
  cl_mem other = make(0, 32);
  cl_mem doomed = make(0, 32);
  Reentry r{self, other, doomed};
  ASSERT_EQ(clSetMemObjectDestructorCallback(self, reenter, &r), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(self), CL_SUCCESS);
  EXPECT_EQ(r.retain, CL_SUCCESS);
  EXPECT_EQ(r.query, CL_SUCCESS);
  // Creation plus the retain made in the callback.
  EXPECT_EQ(r.other_refs, 2u);
  EXPECT_EQ(r.release, CL_SUCCESS);
  EXPECT_EQ(r.self_query, CL_SUCCESS);
  // self and doomed are gone and other remains. It needs two releases, one of them for the retain
  // in the callback.
  EXPECT_EQ(rtLiveMemObjectCount(), 1u);
  EXPECT_EQ(clReleaseMemObject(other), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(other), CL_SUCCESS);
}

struct ChildQuery {
  cl_mem child;
  cl_int retain = 1;
};

// The first parameter is the parent being destroyed; the child has to come through user_data.
void CL_CALLBACK retainChild(cl_mem, void* user_data) {
  auto* q = static_cast<ChildQuery*>(user_data);
  q->retain = clRetainMemObject(q->child);
}

// The parent's final release runs inside its last sub-buffer's: the parent's callback may still
// reach that sub-buffer without meeting its held mutex.
TEST_F(MemLifetime, ParentCallbackInsideTheSubBufferReleaseDoesNotDeadlock) {
  cl_mem parent = make(0, 64);
  cl_mem child = makeSub(parent, 0, 32);
  ChildQuery q{child};
  ASSERT_EQ(clSetMemObjectDestructorCallback(parent, retainChild, &q), CL_SUCCESS);
  // The child's reference keeps the parent alive here, so the callback does not run yet.
  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
  // Drops the child, which drops the parent's last reference and so runs the callback. The retain
  // made there succeeds but must not keep the child: TearDown still expects no live object.
  EXPECT_EQ(clReleaseMemObject(child), CL_SUCCESS);
  EXPECT_EQ(q.retain, CL_SUCCESS);
}

// ---- What each kind of object frees --------------------------------------------------------------

TEST_F(MemLifetime, CopyHostPtrReleasedBeforeUseFreesOnlyItsHostCopy) {
  std::vector<uint8_t> data(100, 0x5A);
  cl_mem m = make(CL_MEM_COPY_HOST_PTR, data.size(), data.data());
  // State 1 means device memory is still to be allocated. Until then dev_mem holds the runtime's
  // own host copy of the data, hence the check that it is not the application's pointer.
  EXPECT_EQ(recOf(m)->dev_state, 1u);
  EXPECT_NE(recOf(m)->dev_mem, data.data());
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  // Looks at the whole call record, not just at engineOps, so a call on any engine object would
  // fail the test.
  EXPECT_TRUE(ozEngineCalls().empty()) << "a device operation was called";
  EXPECT_EQ(data, std::vector<uint8_t>(100, 0x5A));
}

TEST_F(MemLifetime, UseHostPtrAnswersTheApplicationsPointerAndLeavesItsMemoryAlone) {
  // The application's memory is on the heap: a free of it would be caught.
  auto* data = static_cast<uint8_t*>(malloc(256));
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  cl_mem m = make(CL_MEM_USE_HOST_PTR, 256, data);
  cl_mem sub = makeSub(m, 64, 32);
  EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), data);
  // The sub-buffer answers the parent's host pointer plus its origin of 64.
  EXPECT_EQ(ozMemInfo<void*>(sub, CL_MEM_HOST_PTR), data + 64);

  // A device command makes the shared shadow without recording a device.
  uint32_t addr = 0, size = 0;
  // Asked through the sub-buffer, yet the shadow is made for the parent, and both records then
  // point to the same one. The sub-buffer's device address is that of the shadow plus 64.
  ASSERT_EQ(ozGetMemObjInfos(recOf(sub), false, &addr, &size, nullptr), CL_SUCCESS);
  EXPECT_EQ(recOf(m)->device, nullptr);
  ASSERT_NE(recOf(m)->shadow_dev_mem, nullptr);
  EXPECT_EQ(recOf(sub)->shadow_dev_mem, recOf(m)->shadow_dev_mem);
  EXPECT_EQ(rtGetMemObjPA(recOf(sub)), ozDevMemGetPa(recOf(m)->shadow_dev_mem) + 64);
  // Kept as text now, because the descriptor it is read from is freed with the shadow.
  const std::string shadow_mem = ptr(recOf(m)->shadow_dev_mem->engine_mem);
  ozEngineClearCalls();

  // The parent goes first on purpose: the sub-buffer still holds it, so the shadow has to last
  // until the next line.
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  // The shared shadow is freed once, by the parent.
  EXPECT_EQ(engineOps(), std::vector<std::string>{"freeMem(" + shadow_mem + ")"});
  // The application's bytes have to be unchanged, and the free below must be the first one they
  // get.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << i;
  free(data);
}

TEST_F(MemLifetime, TcmObjectReleasedWithNoDeviceFreesNothing) {
  cl_mem m = make(CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 128);
  // For a TCM object dev_mem is an offset, not a pointer. A release that took 0x40 for a host copy
  // or a descriptor would crash or call the engine.
  recOf(m)->dev_mem = reinterpret_cast<void*>(uintptr_t{0x40});  // as the optimizer writes it
  EXPECT_EQ(recOf(m)->device, nullptr);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_TRUE(ozEngineCalls().empty());
}

// ---- Lazy device memory -----------------------------------------------------------------------

TEST_F(MemLifetime, CopyHostPtrIsCopiedIntoDeviceMemoryOnFirstUse) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(3 * i);
  cl_mem m = make(CL_MEM_COPY_HOST_PTR | CL_MEM_READ_ONLY, data.size(), data.data());
  // Overwrites the source before the first use. If the runtime had kept the application's pointer,
  // the comparison below would read zeros.
  data.assign(data.size(), 0);  // the object holds its own copy
  // There is no device address as long as the data sits in the host copy.
  EXPECT_EQ(rtGetMemObjPA(recOf(m)), 0u);

  EXPECT_EQ(prepare(m), CL_SUCCESS);
  _rt_mem* rec = recOf(m);
  EXPECT_EQ(rec->dev_state, 0u);
  EXPECT_EQ(rec->device, device_);
  // The 100 bytes are requested as 112, the next multiple of 16, and the last argument is 0 when
  // no mapping is wanted.
  EXPECT_EQ(engineOps(), std::vector<std::string>{"allocMem(112, 128, 0)"});
  // The pattern wraps with the byte cast: i = 85 gives 255 and i = 86 gives 258, stored as 2.
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(hostOf(rec->dev_mem)[i], static_cast<uint8_t>(3 * i)) << i;
  EXPECT_EQ(rtGetMemObjPA(rec), ozDevMemGetPa(static_cast<OzDevMem*>(rec->dev_mem)));
  EXPECT_NE(rtGetMemObjPA(rec), 0u);

  // The second preparation does nothing but say so.
  ozEngineClearCalls();
  void* desc = rec->dev_mem;
  {
    LogCapture log(0x1F);
    // Cleared to see whether the second preparation writes it again. It must return before that
    // step, so the field stays null.
    rec->device = nullptr;
    EXPECT_EQ(prepare(m), CL_SUCCESS);
    EXPECT_TRUE(log.has("[RT_INFO] devMem has been set before!!!\n")) << log.dump();
  }
  EXPECT_EQ(rec->dev_mem, desc);
  EXPECT_EQ(rec->device, nullptr) << "a device was recorded without a preparation";
  EXPECT_TRUE(engineOps().empty());

  // With no device recorded, the release still frees through the one device.
  const std::string engine_mem = ptr(static_cast<OzDevMem*>(desc)->engine_mem);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(engineOps(), std::vector<std::string>{"freeMem(" + engine_mem + ")"});
}

TEST_F(MemLifetime, MappedPreparationAsksForAHostMapping) {
  cl_mem m = make(0, 20);
  EXPECT_EQ(prepare(m, true), CL_SUCCESS);
  // The 20 bytes become 32, and the last argument is 4 where an unmapped preparation passes 0.
  EXPECT_EQ(engineOps(), std::vector<std::string>{"allocMem(32, 128, 4)"});
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(MemLifetime, DmaBufIsImportedOnFirstUseAndUnmappedAtRelease) {
  int fd = 42;
  // For an import the host pointer argument points to the file descriptor. The number itself, 42,
  // is what reaches importMem.
  cl_mem m = make(CL_IMPORT_DMA_BUF_ZRV, 4096, &fd);
  // State 2 waits for an import, where state 1 waits for an allocation.
  EXPECT_EQ(recOf(m)->dev_state, 2u);
  EXPECT_EQ(prepare(m), CL_SUCCESS);
  EXPECT_EQ(engineOps(), std::vector<std::string>{"importMem(42, 4096)"});
  _rt_mem* rec = recOf(m);
  EXPECT_EQ(rec->dev_state, 0u);
  EXPECT_EQ(rec->device, device_);
  // Imported memory has to be given back with unimportMem and not with freeMem, as the end of the
  // test checks.
  EXPECT_EQ(static_cast<OzDevMem*>(rec->dev_mem)->flags, OZ_DEVMEM_FLAGS_IMPORTED);
  const std::string engine_mem = ptr(static_cast<OzDevMem*>(rec->dev_mem)->engine_mem);
  ozEngineClearCalls();
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(engineOps(), std::vector<std::string>{"unimportMem(" + engine_mem + ")"});
}

TEST_F(MemLifetime, FailedPreparationGives516AndTheNextTrySucceeds) {
  std::vector<uint8_t> data(64, 0x77);
  cl_mem copy = make(CL_MEM_COPY_HOST_PTR, data.size(), data.data());
  void* host_copy = recOf(copy)->dev_mem;
  // Makes one allocMem fail. The order is used up by that call, so the retry below goes through
  // without further setup.
  ozEngineFailNext("allocMem", 2, "full");
  EXPECT_EQ(prepare(copy), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  // A failed try has to leave the record as it was: state 1, the host copy still in dev_mem and no
  // device. Otherwise the retry would have no data to copy or would not run at all.
  EXPECT_EQ(recOf(copy)->dev_state, 1u);
  EXPECT_EQ(recOf(copy)->dev_mem, host_copy) << "the host copy was lost";
  EXPECT_EQ(recOf(copy)->device, nullptr);
  EXPECT_EQ(prepare(copy), CL_SUCCESS);
  EXPECT_EQ(recOf(copy)->dev_state, 0u);
  EXPECT_EQ(memcmp(hostOf(recOf(copy)->dev_mem), data.data(), data.size()), 0);

  int fd = 7;
  cl_mem imported = make(CL_IMPORT_DMA_BUF_ZRV, 256, &fd);
  ozEngineFailNext("importMem", 3, "bad fd");
  EXPECT_EQ(prepare(imported), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  // The same rule for an import: state 2 stays, so the next try imports again and does not
  // allocate.
  EXPECT_EQ(recOf(imported)->dev_state, 2u);
  EXPECT_EQ(recOf(imported)->dev_mem, nullptr);
  EXPECT_EQ(prepare(imported), CL_SUCCESS);
  EXPECT_EQ(recOf(imported)->dev_state, 0u);

  EXPECT_EQ(clReleaseMemObject(copy), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(imported), CL_SUCCESS);
}

// The device's memory size (key 0x4b) runs out: the buffer that does not fit fails with the
// preparation code, keeps waiting for memory and gets it once another buffer gives its back;
// every device allocation is freed exactly once.
TEST_F(MemLifetime, DeviceMemoryExhaustionFailsThePreparationAndFreesNothingTwice) {
  constexpr size_t kMiB = 1u << 20;
  // Leaves room for 10 MiB beyond what is in use. Two buffers of 4 MiB fit, and a third would need
  // 12 MiB. After b is released, a and c together need 8 MiB and fit.
  ozCfgSetU32(0x4b, static_cast<uint32_t>(ozEngineUsedBytes() + 10 * kMiB));
  cl_int err = 1;
  cl_command_queue q = clCreateCommandQueue(ctx_, device_, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<uint8_t> data(4 * kMiB, 0x5C), back(4 * kMiB, 0);
  cl_mem a = make(0, 4 * kMiB), b = make(0, 4 * kMiB), c = make(0, 4 * kMiB);
  EXPECT_EQ(clEnqueueWriteBuffer(q, a, CL_TRUE, 0, data.size(), data.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clEnqueueWriteBuffer(q, b, CL_TRUE, 0, data.size(), data.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // Creating c cost nothing, because device memory is taken at first use. The shortage therefore
  // shows up in the write.
  EXPECT_EQ(clEnqueueWriteBuffer(q, c, CL_TRUE, 0, data.size(), data.data(), 0, nullptr, nullptr),
            CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  // Still waiting for memory, which is what lets the same write succeed later.
  EXPECT_EQ(recOf(c)->dev_state, 1u);
  EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
  EXPECT_EQ(clEnqueueWriteBuffer(q, c, CL_TRUE, 0, data.size(), data.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clEnqueueReadBuffer(q, c, CL_TRUE, 0, back.size(), back.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(clReleaseMemObject(a), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(c), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  std::vector<std::string> allocated, freed;
  for (const OzEngineCall& call : ozEngineCalls()) {
    if (call.op == "freeMem") {
      // Compares by the argument text, which names the engine memory being freed.
      EXPECT_EQ(std::count(freed.begin(), freed.end(), call.args), 0) << "freed twice: " << call.args;
      freed.push_back(call.args);
    }
    if (call.op == "allocMem") allocated.push_back(call.args);
  }
  EXPECT_EQ(allocated.size(), 4u);  // a, b, the refused c, c
  // b, a and c. The refused try got no memory and so has nothing to free.
  EXPECT_EQ(freed.size(), 3u);
  // The limit is a global setting and would also bind the tests that follow.
  ozCfgClear(0x4b);
}

TEST_F(MemLifetime, SubBufferTakesItsParentsDeviceMemoryOnlyWhenThePreparationWorked) {
  cl_mem parent = make(0, 128);
  cl_mem sub = makeSub(parent, 32, 64);
  _rt_mem* rec = recOf(sub);
  rec->dev_state = 1;  // as a later preparation would find it
  ozEngineFailNext("allocMem", 2, "full");
  // Prepares the parent first and touches the sub-buffer only when that worked. After this failure
  // the sub-buffer keeps state 1 and no memory, so the next call starts over.
  EXPECT_EQ(rtCheckParentDevMemAlloc(rec, dev_, device_), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  EXPECT_EQ(rec->dev_state, 1u);
  EXPECT_EQ(rec->dev_mem, nullptr);
  EXPECT_EQ(recOf(parent)->dev_state, 1u);

  EXPECT_EQ(rtCheckParentDevMemAlloc(rec, dev_, device_), CL_SUCCESS);
  EXPECT_EQ(rec->dev_state, 0u);
  ASSERT_NE(recOf(parent)->dev_mem, nullptr);
  // The sub-buffer borrows the parent's descriptor and does not own it. Its place shows only in
  // the address, which is the parent's plus the origin of 32.
  EXPECT_EQ(rec->dev_mem, recOf(parent)->dev_mem);
  EXPECT_EQ(rtGetMemObjPA(rec), ozDevMemGetPa(static_cast<OzDevMem*>(rec->dev_mem)) + 32);

  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
}

TEST_F(MemLifetime, TcmAddressAtOffsetZeroIsTheTcmBase) {
  cl_mem tcm = make(CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 256);
  cl_mem sub = makeSub(tcm, 16, 64);
  // Null is a real offset here, the start of the TCM, and does not mean missing memory. That is
  // why the address below is the base and not 0, as it would be for an ordinary buffer without
  // device memory.
  EXPECT_EQ(recOf(tcm)->dev_mem, nullptr);
  EXPECT_EQ(rtGetMemObjPA(recOf(tcm)), 0x2000000u);
  // The origin of 16 is added to the base: 0x2000000 + 0x10.
  EXPECT_EQ(rtGetMemObjPA(recOf(sub)), 0x2000010u);
  recOf(tcm)->dev_mem = reinterpret_cast<void*>(uintptr_t{0x300});
  EXPECT_EQ(rtGetMemObjPA(recOf(tcm)), RT_TCM_DEVICE_BASE + 0x300);
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(tcm), CL_SUCCESS);
}

TEST_F(MemLifetime, HostPointerAddressNeedsAShadow) {
  std::vector<uint8_t> data(32);
  cl_mem m = make(CL_MEM_USE_HOST_PTR, data.size(), data.data());
  // The application's pointer is no device address, so the answer is 0 until a device command has
  // made the shadow.
  EXPECT_EQ(rtGetMemObjPA(recOf(m)), 0u);
  uint32_t addr = 0, size = 0;
  ASSERT_EQ(ozGetMemObjInfos(recOf(m), false, &addr, &size, nullptr), CL_SUCCESS);
  EXPECT_EQ(rtGetMemObjPA(recOf(m)), addr);
  EXPECT_NE(addr, 0u);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

// ---- Information ----------------------------------------------------------------------------------

TEST_F(MemLifetime, InformationTable) {
  std::vector<uint8_t> data(96);
  cl_mem m = make(CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, data.size(), data.data(), "table_buf");
  cl_mem sub = makeSub(m, 32, 48);
  EXPECT_EQ(ozMemInfo<cl_mem_object_type>(m, CL_MEM_TYPE), cl_mem_object_type{CL_MEM_OBJECT_BUFFER});
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(m, CL_MEM_FLAGS), CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY);
  EXPECT_EQ(ozMemInfo<size_t>(m, CL_MEM_SIZE), 96u);
  EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), data.data());
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_MAP_COUNT), 0u);
  // The buffer's own reference and the one its sub-buffer holds.
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(ozMemInfo<cl_context>(m, CL_MEM_CONTEXT), ctx_);
  EXPECT_EQ(ozMemInfo<cl_mem>(m, CL_MEM_ASSOCIATED_MEMOBJECT), nullptr);
  EXPECT_EQ(ozMemInfo<size_t>(m, CL_MEM_OFFSET), 0u);

  EXPECT_EQ(ozMemInfo<cl_mem_object_type>(sub, CL_MEM_TYPE), cl_mem_object_type{CL_MEM_OBJECT_BUFFER});
  EXPECT_EQ(ozMemInfo<cl_mem>(sub, CL_MEM_ASSOCIATED_MEMOBJECT), m);
  EXPECT_EQ(ozMemInfo<size_t>(sub, CL_MEM_OFFSET), 32u);
  EXPECT_EQ(ozMemInfo<size_t>(sub, CL_MEM_SIZE), 48u);
  EXPECT_EQ(ozMemInfo<void*>(sub, CL_MEM_HOST_PTR), data.data() + 32);
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(sub, CL_MEM_FLAGS), CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY);
  EXPECT_EQ(ozMemInfo<cl_context>(sub, CL_MEM_CONTEXT), ctx_);

  // The byte size that each parameter reports. The name needs 10: the nine characters of
  // "table_buf" and the terminating zero.
  struct Param {
    cl_mem_info name;
    size_t size;
  } params[] = {{CL_MEM_TYPE, 4},        {CL_MEM_FLAGS, 8},           {CL_MEM_SIZE, 8},
                {CL_MEM_HOST_PTR, 8},    {CL_MEM_MAP_COUNT, 4},       {CL_MEM_REFERENCE_COUNT, 4},
                {CL_MEM_CONTEXT, 8},     {CL_MEM_ASSOCIATED_MEMOBJECT, 8}, {CL_MEM_OFFSET, 8},
                {CL_MEM_NAME_ZRV, 10}};
  for (const Param& p : params) {
    size_t size = 0;
    EXPECT_EQ(clGetMemObjectInfo(m, p.name, 0, nullptr, &size), CL_SUCCESS) << std::hex << p.name;
    EXPECT_EQ(size, p.size) << std::hex << p.name;
    std::vector<uint8_t> buf(p.size, 0xAB);
    // One byte too few has to be refused before anything is written. The 0xAB filling would show
    // even a partial copy.
    EXPECT_EQ(clGetMemObjectInfo(m, p.name, p.size - 1, buf.data(), nullptr), CL_INVALID_VALUE) << std::hex << p.name;
    EXPECT_EQ(buf, std::vector<uint8_t>(p.size, 0xAB)) << "a short buffer was written";
  }
  // 0x10FF is one below CL_MEM_TYPE and 0x1109 one past CL_MEM_OFFSET, so the edges of the known
  // range are covered as well as values further off.
  for (cl_mem_info bad : {0x10FFu, 0x1109u, 0x2201u, 0x1110u}) {
    // A refused query must leave the size output alone; 55 is a marker to see that.
    size_t size = 55;
    EXPECT_EQ(clGetMemObjectInfo(m, bad, 0, nullptr, &size), CL_INVALID_VALUE) << std::hex << bad;
    EXPECT_EQ(size, 55u);
  }
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

TEST_F(MemLifetime, NameOfNamedAutomaticAndUnnamedObjects) {
  cl_mem named = make(0, 16, nullptr, "my_buffer");
  cl_mem automatic = make(0, 16);
  cl_mem sub = makeSub(named, 0, 16);
  // A buffer with a given name uses up no number: automatic is made after named and still gets 0,
  // and the sub-buffer without a name gets 1.
  struct Case {
    cl_mem m;
    std::string name;
  } cases[] = {{named, "my_buffer"}, {automatic, "auto_buf_name_0"}, {sub, "auto_buf_name_1"}};
  for (const Case& c : cases) {
    size_t size = 0;
    ASSERT_EQ(clGetMemObjectInfo(c.m, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, c.name.size() + 1);
    // The filling is not zero, so the check of the last byte proves that the terminator was
    // written.
    std::vector<char> buf(size, '?');
    ASSERT_EQ(clGetMemObjectInfo(c.m, CL_MEM_NAME_ZRV, size, buf.data(), nullptr), CL_SUCCESS);
    EXPECT_EQ(std::string(buf.data()), c.name);
    EXPECT_EQ(buf.back(), '\0');
  }
  // An object without a name, as an image is.
  _rt_mem* rec = recOf(automatic);
  // Set aside and put back below, so that the record is whole again for its release.
  char* name = rec->name;
  rec->name = nullptr;
  size_t size = 99;
  EXPECT_EQ(clGetMemObjectInfo(automatic, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_INVALID_VALUE);
  EXPECT_EQ(size, 99u);
  rec->name = name;
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(named), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(automatic), CL_SUCCESS);
}

// ---- The choice by handle type ------------------------------------------------------------------

TEST_F(MemLifetime, LomRangesReachTheLomRangeFunctions) {
  cl_int err = 1;
  cl_mem range = clCreateBuffer(ctx_, CL_MEM_ALLOC_ON_IKU_L1_ZRV, 256, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const uint64_t hdl = rtHandleOf(range);
  // The L1 flag makes the creation call return a LOM range. Its handle type, not the pointer type,
  // decides which functions the exported calls go to.
  ASSERT_EQ(rtGetHandleType(hdl), HDL_TYPE_LOM_RANGE);
  EXPECT_EQ(clRetainMemObject(range), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(range, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(ozMemInfo<cl_uint>(range, CL_MEM_L1_OFFSET_ZRV), 0u);
  EXPECT_EQ(ozMemInfo<void*>(range, CL_MEM_HOST_PTR), nullptr);
  // The memory-object functions themselves refuse it.
  EXPECT_FALSE(rtValidMemobj(range));
  // Called directly, past the choice by type. The refusal must not change the count, which the
  // next release takes from 2 to 1.
  EXPECT_EQ(rtRetainMemObject(range), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clReleaseMemObject(range), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(range, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(clReleaseMemObject(range), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(hdl));
}

TEST_F(MemLifetime, OtherKindsOfObjectAreRefusedWithoutReadingTheirRecords) {
  FakeObject sampler(HDL_TYPE_SAMPLER);
  FakeObject lom(HDL_TYPE_LOM_RANGE);
  FakeObject batch(HDL_TYPE_BATCH);
  cl_sampler real_sampler = clCreateSampler(ctx_, CL_FALSE, CL_ADDRESS_NONE, CL_FILTER_NEAREST, nullptr);
  ASSERT_NE(real_sampler, nullptr);
  // The LOM range is left out of this list: the exported calls would pass it to the LOM range
  // functions, which expect a full record and not a single byte.
  cl_mem values[] = {nullptr, sampler.asMem(), batch.asMem(), reinterpret_cast<cl_mem>(ctx_),
                     reinterpret_cast<cl_mem>(real_sampler)};
  for (cl_mem v : values) {
    EXPECT_EQ(clRetainMemObject(v), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(clReleaseMemObject(v), CL_INVALID_MEM_OBJECT);
    cl_uint n = 0;
    EXPECT_EQ(clGetMemObjectInfo(v, CL_MEM_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_INVALID_MEM_OBJECT);
  }
  // The memory-object checks refuse every kind but 7 and 19 before reading the record.
  for (FakeObject* f : {&sampler, &lom, &batch}) {
    EXPECT_FALSE(rtValidMemobj(f->asMem()));
    EXPECT_EQ(rtRetainMemObject(f->asMem()), CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(rtReleaseMemObject(f->asMem()), CL_INVALID_MEM_OBJECT);
    cl_uint n = 0;
    // n has 4 bytes and CL_MEM_SIZE needs 8, yet the answer is the object error, so the object is
    // checked before the buffer size.
    EXPECT_EQ(rtGetMemObjectInfo(f->asMem(), CL_MEM_SIZE, sizeof(n), &n, nullptr), CL_INVALID_MEM_OBJECT);
    // The single byte of the record is unchanged, so nothing was written to it either.
    EXPECT_EQ(*f->record, 0);
  }
  EXPECT_EQ(clReleaseSampler(real_sampler), CL_SUCCESS);
}

TEST_F(MemLifetime, ARecordOfAnotherObjectTypeIsNotAMemoryObject) {
  cl_mem m = make(0, 16);
  _rt_mem* rec = recOf(m);
  // A correct handle type is not enough, the record's own type counts too. 0x10EF lies just below
  // CL_MEM_OBJECT_BUFFER and 0x10F7 just above the last image type.
  for (uint32_t t : {0x10EFu, 0x10F7u, 0u}) {
    rec->obj_type = t;
    EXPECT_FALSE(rtValidMemobj(m)) << std::hex << t;
    EXPECT_EQ(clRetainMemObject(m), CL_INVALID_MEM_OBJECT);
  }
  // The first and the last of the image types, both accepted.
  for (uint32_t t : {0x10F1u, 0x10F6u}) {
    rec->obj_type = t;
    EXPECT_TRUE(rtValidMemobj(m)) << std::hex << t;
  }
  // The release applies the same check, so the true type has to be back before it.
  rec->obj_type = CL_MEM_OBJECT_BUFFER;
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

// ---- Set of live memory objects -------------------------------------------------------------------

TEST(MemSet, ChangedFromManyThreadsAtOnce) {
  // This test has no fixture, so it has to start the runtime itself.
  ozTestEnsureRuntime();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // The cells were never created as memory objects; their distinct addresses serve as entries. The
  // vectors are at full size before the threads start, so no address moves.
  std::vector<std::vector<_cl_mem>> cells(kThreads, std::vector<_cl_mem>(kPerThread));
  // One slot per thread, so the threads share no counter and the main thread reads the results
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (_cl_mem& c : cells[t]) failures[t] += rtInsertMemHash(reinterpret_cast<cl_mem>(&c));
      // Deletes the even cells while other threads may still be inserting, which mixes both
      // operations on the set.
      for (int i = 0; i < kPerThread; i += 2)
        failures[t] += rtDeleteMemHash(reinterpret_cast<cl_mem>(&cells[t][i]));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  // Half of the 16000 entries are left, the 8000 at odd positions. A lost insertion or deletion
  // would change the number.
  EXPECT_EQ(rtLiveMemObjectCount(), size_t{kThreads} * kPerThread / 2);
  for (auto& v : cells)
    for (int i = 1; i < kPerThread; i += 2) EXPECT_EQ(rtDeleteMemHash(reinterpret_cast<cl_mem>(&v[i])), 0);
  EXPECT_EQ(rtLiveMemObjectCount(), 0u);
}

}  // namespace

namespace {

TEST_F(MemLifetime, EntryAndErrorLines) {
  cl_mem m = make(0, 16);
  LogCapture log(0x5);
  int tag = 0;
  EXPECT_EQ(clSetMemObjectDestructorCallback(m, recordCall, &tag), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clSetMemObjectDestructorCallback(%p, %p, %p)\n",
                                            static_cast<void*>(m), reinterpret_cast<void*>(recordCall),
                                            static_cast<void*>(&tag))))
      << log.dump();
  size_t size = 0;
  // The entry line is expected although the parameter is unknown and the call fails, so the call
  // is logged before its arguments are judged.
  EXPECT_EQ(clGetMemObjectInfo(m, 0x1234, 0, nullptr, &size), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clGetMemObjectInfo(%p, 0x1234, 0, (nil), %p)\n",
                                            static_cast<void*>(m), static_cast<void*>(&size))))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clGetMemObjectInfo] Error code : CL_INVALID_VALUE(-30)\n")) << log.dump();
  EXPECT_EQ(clRetainMemObject(nullptr), CL_INVALID_MEM_OBJECT);
  EXPECT_TRUE(log.has("[RT_API] clRetainMemObject((nil))\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clRetainMemObject] Error code : CL_INVALID_MEM_OBJECT(-38)\n")) << log.dump();
  // The callback registered above runs in the next release. Clearing first makes the count of 1
  // below independent of earlier tests.
  g_calls.clear();
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clReleaseMemObject(%p)\n", static_cast<void*>(m))))
      << log.dump();
  EXPECT_EQ(g_calls.size(), 1u);
}

}  // namespace
