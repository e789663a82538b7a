// Contexts through the exported API: creation and its checks, the property lists and their
// answers, reference counting, information queries, leftover events, and the worker pools that
// live while any context does.
#include <gtest/gtest.h>

#include "sanitizer.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include <ozel_config_control.h>

#include "cl_fixture.h"
#include "log_capture.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_context.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_worker.h"

namespace {

// Creates a context on the test device. The creation code is always requested and is copied out on
// failure too; 1 is not a CL code for success, so an unwritten code is noticed. The caller owns
// the one reference and must release it, because a leaked context keeps the worker pools alive and
// breaks later tests that expect a count of 0.
cl_context makeContext(const cl_context_properties* props = nullptr, cl_int* err = nullptr) {
  cl_device_id d = ozTestDevice();
  cl_int e = 1;
  cl_context c = clCreateContext(props, 1, &d, nullptr, nullptr, &e);
  if (err) *err = e;
  return c;
}

// Asks for the size first and then for exactly that many bytes, so 24 bytes give three words with
// the terminator included. A context made without properties gives an empty vector.
std::vector<cl_context_properties> propertiesOf(cl_context c) {
  size_t size = 0;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, 0, nullptr, &size), CL_SUCCESS);
  std::vector<cl_context_properties> words(size / sizeof(cl_context_properties));
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, size, words.data(), nullptr), CL_SUCCESS);
  return words;
}

// True as soon as one slot is set, so a false answer proves that all rings are gone, while a true
// one does not prove that all exist.
bool ringsExist() {
  for (OzRingBuf* slot : pCLGbl->ring_buf)
    if (slot) return true;
  return false;
}

// Of the four pools only the device pool has 4 threads, so each start of the pools adds one such
// line. The capture has to be in place before the context is created.
size_t poolStarts(const LogCapture& log) {
  return log.count("[RT_THREAD] Constructed ThreadPool of size 4\n");
}

// Does nothing: the tests only need a non-null callback, since user data without one is refused.
void CL_CALLBACK notify(const char*, const void*, size_t, void*) {}

// Releases the context on a device-pool worker and waits for that release; *rc is its code.
void releaseOnWorker(cl_context c, cl_int* rc) {
  // The promise and the job live on this stack and the worker borrows their addresses. The wait at
  // the end keeps the frame in place until the worker has stored its result.
  std::promise<cl_int> done;
  struct Job {
    cl_context context;
    std::promise<cl_int>* done;
  } job{c, &done};
  // The task is heap memory handed to the pool. It is not freed here after it has been added.
  auto* task = static_cast<_Task*>(malloc(sizeof(_Task)));
  Task_Constructor(
      task,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->done->set_value(rtReleaseContext(j->context));
        return nullptr;
      },
      &job);
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_EQ(ThreadPool_AddTask(&g_rtWorkerPools.device_pool, task), 0);
  *rc = done.get_future().get();
}

// A registered cell of some kind that is not a context.
struct FakeObject {
  // This must stay the first member: as() passes the address of the whole object as the handle,
  // and the runtime reads the handle value from the cell at that address. For the same reason the
  // object has to stay where it is while in use.
  uint64_t handle = 0;
  char record = 0;
  explicit FakeObject(_hdl_obj_type_ type) { handle = rtAllocateHandle(&record, type); }
  // Some tests release the handle early to get an unregistered object, so the destructor asks
  // first and does not release it twice.
  ~FakeObject() {
    if (rtIsHandleValid(handle)) rtReleaseHandle(handle);
  }
  template <typename T>
  T as() {
    return reinterpret_cast<T>(this);
  }
};

}  // namespace

// Walks the live context count through 1, 2, 1, 0 and back to 1. The pools and rings must change
// only on the steps from 0 to 1 and from 1 to 0.
TEST(Context, FirstContextStartsThePoolsAndTheLastStopsThem) {
  LogCapture log(0x1F);
  // Relies on earlier tests having released all their contexts and stopped the pools.
  EXPECT_FALSE(g_rtWorkerPools.running);
  cl_context a = makeContext();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(g_rtWorkerPools.running);
  EXPECT_EQ(g_rtWorkerPools.device_pool.thread_count, 4u);
  EXPECT_EQ(g_rtWorkerPools.second_pool.thread_count, 8u);
  EXPECT_EQ(g_rtWorkerPools.software_pool.thread_count, 1u);
  EXPECT_EQ(g_rtWorkerPools.fourth_pool.thread_count, 1u);
  EXPECT_EQ(rtGetLiveContextCount(), 1u);
  EXPECT_TRUE(ringsExist());
  // Kept so that the second context can be shown to share this ring rather than replace it.
  OzRingBuf* cpool = pCLGbl->ring_buf[OZ_RING_CONST_POOL];

  cl_context b = makeContext();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(poolStarts(log), 1u) << "a second context restarted the pools";
  EXPECT_EQ(pCLGbl->ring_buf[OZ_RING_CONST_POOL], cpool);
  EXPECT_EQ(rtGetLiveContextCount(), 2u);
  // Ring-buffer sizes change only while no context lives.
  EXPECT_EQ(clSetRingBufferSizeZRV(ozTestDevice(), CL_RING_BUFFER_TYPE_CPOOL_ZRV, 1000), CL_INVALID_VALUE);

  EXPECT_EQ(clReleaseContext(a), CL_SUCCESS);
  EXPECT_TRUE(g_rtWorkerPools.running);
  EXPECT_TRUE(ringsExist());
  EXPECT_EQ(clReleaseContext(b), CL_SUCCESS);
  EXPECT_FALSE(g_rtWorkerPools.running);
  EXPECT_FALSE(ringsExist());
  EXPECT_EQ(rtGetLiveContextCount(), 0u);
  // The same call that was refused with two contexts alive is accepted now. It takes effect when
  // the next context builds the rings.
  EXPECT_EQ(clSetRingBufferSizeZRV(ozTestDevice(), CL_RING_BUFFER_TYPE_CPOOL_ZRV, 1000), CL_SUCCESS);

  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(g_rtWorkerPools.running);
  EXPECT_EQ(poolStarts(log), 2u);
  ASSERT_NE(pCLGbl->ring_buf[OZ_RING_CONST_POOL], nullptr);
  // The new ring has the size set while no context lived: the requested 1000 becomes 1008, the
  // next multiple of 16.
  EXPECT_EQ(pCLGbl->ring_buf[OZ_RING_CONST_POOL]->size, 1008u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_FALSE(g_rtWorkerPools.running);
  EXPECT_FALSE(ringsExist());
}

// A worker's last release of an object can be the final release of the last context: the pools
// cannot be joined from their own thread, so the next exported call stops them.
TEST(Context, FinalReleaseOnAWorkerLeavesThePoolStopToTheNextCall) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  cl_int rc = 1;
  ASSERT_NO_FATAL_FAILURE(releaseOnWorker(c, &rc));
  EXPECT_EQ(rc, CL_SUCCESS);

  EXPECT_EQ(rtGetLiveContextCount(), 0u);
  // With no context left the pools and rings are still there, and the deferred work value is what
  // tells the next call about the pending stop.
  EXPECT_TRUE(g_rtWorkerPools.running);
  EXPECT_TRUE(ringsExist());
  EXPECT_NE(g_rtDeferredWork.load(), 0u);

  // Any exported call does it.
  EXPECT_EQ(clRetainContext(nullptr), CL_INVALID_CONTEXT);
  EXPECT_FALSE(g_rtWorkerPools.running);
  EXPECT_FALSE(ringsExist());
  EXPECT_EQ(g_rtDeferredWork.load(), 0u);

  // Started only now, so the count below sees just the restart and not the first start.
  LogCapture log(0x1F);
  cl_context again = makeContext();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(poolStarts(log), 1u);
  EXPECT_EQ(clReleaseContext(again), CL_SUCCESS);
}

TEST(Context, WorkerReleaseThenNewContextRestartsThePools) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  cl_int rc = 1;
  ASSERT_NO_FATAL_FAILURE(releaseOnWorker(c, &rc));

  // Creation itself runs the left stop first, then starts fresh pools.
  LogCapture log(0x1F);
  // Calls the wrapper directly, so the pending stop has to be carried out by creation and not by
  // an earlier exported call. The temporary vector lives until the end of the full expression,
  // which keeps data() valid during the call.
  cl_context again = rtCreateContextWrapper(nullptr, 1, std::vector<cl_device_id>{ozTestDevice()}.data(), nullptr, nullptr,
                                            nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(poolStarts(log), 1u);
  // Zero together with one pool start shows that the old stop was used up before the new pools
  // began. A stop still pending here could take the new context's pools down at the next call.
  EXPECT_EQ(g_rtDeferredWork.load(), 0u);
  EXPECT_EQ(rtGetLiveContextCount(), 1u);
  EXPECT_EQ(clReleaseContext(again), CL_SUCCESS);
  EXPECT_FALSE(g_rtWorkerPools.running);
}

// Thread-less pools run a task in the posting thread, which is no worker: the stop is immediate.
TEST(Context, FinalReleaseInAThreadlessPoolTaskStopsAtOnce) {
  // Has to be set before the context is created, because that is when the pools are built. The
  // thread count of 0 below confirms that it was taken up.
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0x100);
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(g_rtWorkerPools.device_pool.thread_count, 0u);
  auto* task = static_cast<_Task*>(malloc(sizeof(_Task)));
  Task_Constructor(
      task, [](void* arg) -> void* { return reinterpret_cast<void*>(intptr_t(rtReleaseContext(static_cast<cl_context>(arg)))); },
      c);
  // Without threads the task runs inside this call, so the context is already gone when it returns
  // and no promise is needed to wait for it.
  ASSERT_EQ(ThreadPool_AddTask(&g_rtWorkerPools.device_pool, task), 0);
  EXPECT_EQ(rtGetLiveContextCount(), 0u);
  EXPECT_FALSE(g_rtWorkerPools.running);
  EXPECT_FALSE(ringsExist());
  EXPECT_EQ(g_rtDeferredWork.load(), 0u);
  // Cleared so that later tests get pools with threads again.
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
}

// Runs each bad list through both creation functions, because they differ: a bad platform value
// gives CL_INVALID_PLATFORM from clCreateContext but CL_INVALID_PROPERTY from
// clCreateContextFromType. Unknown keys give the same code from both.
TEST(Context, PropertyListErrorsByEntryPoint) {
  const cl_context_properties bogus = 0x1234;
  const cl_context_properties badPlatform[] = {CL_CONTEXT_PLATFORM, bogus, CL_CONTEXT_INTEROP_USER_SYNC, 1, 0};
  const cl_context_properties unknownKey[] = {0x1086, 0, 0};
  // The first pair is valid, so this list is refused only if checking goes on past it.
  const cl_context_properties unknownAfterGood[] = {CL_CONTEXT_INTEROP_USER_SYNC, 1, 0x1090, 1, 0};
  struct Case {
    const char* name;
    const cl_context_properties* props;
    cl_int create;
    cl_int fromType;
  } const cases[] = {
      {"invalid platform value", badPlatform, CL_INVALID_PLATFORM, CL_INVALID_PROPERTY},
      {"unknown key", unknownKey, CL_INVALID_PROPERTY, CL_INVALID_PROPERTY},
      {"unknown key after a good pair", unknownAfterGood, CL_INVALID_PROPERTY, CL_INVALID_PROPERTY},
  };
  cl_device_id d = ozTestDevice();
  for (const Case& c : cases) {
    // Starts at 0, which is CL_SUCCESS, so an error code has to be written for the check to pass.
    cl_int err = 0;
    EXPECT_EQ(clCreateContext(c.props, 1, &d, nullptr, nullptr, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.create) << c.name;
    err = 0;
    EXPECT_EQ(clCreateContextFromType(c.props, CL_DEVICE_TYPE_ALL, nullptr, nullptr, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.fromType) << c.name;
  }
  // A refused creation must not count as a live context or leave the pools running, since no
  // release would follow to stop them.
  EXPECT_EQ(rtGetLiveContextCount(), 0u);
  EXPECT_FALSE(g_rtWorkerPools.running);
}

TEST(Context, PropertiesAnswerTheCopiedPairsWithTheirTerminator) {
  const cl_context_properties withPlatform[] = {CL_CONTEXT_PLATFORM,
                                                reinterpret_cast<cl_context_properties>(ozTestPlatform()), 0};
  // A zero value is not the end of the list: the pair is kept and the zero key follows it.
  const cl_context_properties interopZero[] = {CL_CONTEXT_INTEROP_USER_SYNC, 0, 0};
  const cl_context_properties both[] = {CL_CONTEXT_INTEROP_USER_SYNC, 0, CL_CONTEXT_PLATFORM, withPlatform[1], 0};
  // The vectors hold three, three and five words, terminator included. The whole answer is
  // compared, so a dropped pair, a changed order or a missing final zero all fail.
  for (const auto& props : {std::vector<cl_context_properties>(withPlatform, withPlatform + 3),
                            std::vector<cl_context_properties>(interopZero, interopZero + 3),
                            std::vector<cl_context_properties>(both, both + 5)}) {
    cl_int err = 1;
    cl_context c = makeContext(props.data(), &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(propertiesOf(c), props);
    EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  }
}

// No platform is named, so creation has to find one itself. The answer is still the three words
// passed in: the platform it found is not added to the list.
TEST(Context, InteropPropertyAloneLooksThePlatformUp) {
  const cl_context_properties props[] = {CL_CONTEXT_INTEROP_USER_SYNC, 0, 0};
  cl_int err = 1;
  cl_context c = clCreateContextFromType(props, CL_DEVICE_TYPE_ACCELERATOR, nullptr, nullptr, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(propertiesOf(c), std::vector<cl_context_properties>(props, props + 3));
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// Three buffer sizes are tried. A size query alone answers 0, 8 bytes of room receive one zero
// word and the size 8, and 4 bytes of room succeed with size 0 and the buffer untouched.
TEST(Context, NoPropertiesAnswerOneZeroWordOnlyWhenThereIsRoom) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  size_t size = 99;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, 0u);
  cl_context_properties word = 7;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, sizeof(word), &word, &size), CL_SUCCESS);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(size, 8u);
  // This is too small for one property word. Unlike other queries with a short buffer the call
  // succeeds, so the preset 7 must survive.
  uint32_t small = 7;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, sizeof(small), &small, &size), CL_SUCCESS);
  EXPECT_EQ(small, 7u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(Context, CreationChecksInOrder) {
  LogCapture log(0x1);
  cl_device_id d = ozTestDevice();
  // Registered and released at once, which leaves readable memory whose handle is no longer
  // registered. That makes it a bad device that can be looked at without a crash.
  FakeObject notRegistered(HDL_TYPE_DEVICE);
  rtReleaseHandle(notRegistered.handle);
  cl_device_id bad = notRegistered.as<cl_device_id>();
  int user = 0;
  struct Case {
    const char* name;
    cl_uint num;
    const cl_device_id* devices;
    rt_context_notify_fn pfn;
    void* user;
    cl_int code;
  } const cases[] = {
      {"no devices", 0, &d, nullptr, nullptr, CL_INVALID_VALUE},
      {"NULL device list", 1, nullptr, nullptr, nullptr, CL_INVALID_VALUE},
      // Refused before the device is looked at.
      {"user data without callback", 1, &bad, nullptr, &user, CL_INVALID_VALUE},
      {"unregistered device", 1, &bad, nullptr, nullptr, CL_INVALID_DEVICE},
      {"unregistered device with callback", 1, &bad, notify, &user, CL_INVALID_DEVICE},
  };
  for (const Case& c : cases) {
    log.clear();
    cl_int err = 0;
    EXPECT_EQ(clCreateContext(nullptr, c.num, c.devices, c.pfn, c.user, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.code) << c.name;
    EXPECT_TRUE(log.has(std::string("[RT_ERROR][rtCreateContext] ret:") + rtGetErrorString(c.code) + "\n"))
        << c.name << log.dump();
  }
  // Without errcode_ret the failure is not logged by the creator.
  log.clear();
  EXPECT_EQ(clCreateContext(nullptr, 0, &d, nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(log.contains("ret:")) << log.dump();
  EXPECT_EQ(rtGetLiveContextCount(), 0u);

  // A device that says it is not available.
  rtDeviceRecord()->info->available = CL_FALSE;
  cl_int err = 0;
  EXPECT_EQ(clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_DEVICE_NOT_AVAILABLE);
  rtDeviceRecord()->info->available = CL_TRUE;

  err = 1;
  // The same callback and user data as in the refused row, now with a good device, so the pair
  // itself is acceptable.
  cl_context c = clCreateContext(nullptr, 1, &d, notify, &user, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// A valid type that no device here has gives CL_DEVICE_NOT_FOUND, while a value that is not
// accepted as a type gives CL_INVALID_DEVICE_TYPE. The three types that match must all lead to the
// one test device.
TEST(Context, FromTypeDeviceQueryResults) {
  struct Case {
    cl_device_type type;
    cl_int code;
  } const cases[] = {
      {CL_DEVICE_TYPE_GPU, CL_DEVICE_NOT_FOUND},
      {0x20, CL_INVALID_DEVICE_TYPE},
  };
  for (const Case& c : cases) {
    cl_int err = 0;
    EXPECT_EQ(clCreateContextFromType(nullptr, c.type, nullptr, nullptr, &err), nullptr) << c.type;
    EXPECT_EQ(err, c.code) << c.type;
  }
  for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_ALL), cl_device_type(CL_DEVICE_TYPE_DEFAULT),
                              cl_device_type(CL_DEVICE_TYPE_ACCELERATOR)}) {
    cl_int err = 1;
    cl_context ctx = clCreateContextFromType(nullptr, type, nullptr, nullptr, &err);
    ASSERT_NE(ctx, nullptr) << type;
    EXPECT_EQ(err, CL_SUCCESS);
    cl_device_id d = nullptr;
    EXPECT_EQ(clGetContextInfo(ctx, CL_CONTEXT_DEVICES, sizeof(d), &d, nullptr), CL_SUCCESS);
    EXPECT_EQ(d, ozTestDevice());
    EXPECT_EQ(clReleaseContext(ctx), CL_SUCCESS);
  }
}

TEST(Context, RetainAndReleaseCount) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  cl_uint count = 0;
  EXPECT_EQ(clRetainContext(c), CL_SUCCESS);
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Read before the final release, because the memory behind c may not be touched afterwards. The
  // saved value can still be tested for validity.
  uint64_t handle = rtHandleOf(c);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(handle));
}

// The entry points answer a bad context differently: release gives CL_INVALID_VALUE, while retain
// and the info query give CL_INVALID_CONTEXT.
TEST(Context, NullAndWrongKindHandles) {
  EXPECT_EQ(clReleaseContext(nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clRetainContext(nullptr), CL_INVALID_CONTEXT);
  cl_uint v = 0;
  EXPECT_EQ(clGetContextInfo(nullptr, CL_CONTEXT_NUM_DEVICES, sizeof(v), &v, nullptr), CL_INVALID_CONTEXT);

  FakeObject event(HDL_TYPE_EVENT);
  FakeObject gone(HDL_TYPE_CONTEXT);
  rtReleaseHandle(gone.handle);
  // One live device, one live handle of the event kind, and one of the context kind that is
  // already released. The first two fail on the kind and the last on registration.
  cl_context notContexts[] = {reinterpret_cast<cl_context>(ozTestDevice()), event.as<cl_context>(), gone.as<cl_context>()};
  for (cl_context c : notContexts) {
    EXPECT_EQ(clRetainContext(c), CL_INVALID_CONTEXT);
    EXPECT_EQ(clReleaseContext(c), CL_INVALID_VALUE);
    EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_NUM_DEVICES, sizeof(v), &v, nullptr), CL_INVALID_CONTEXT);
    // The internal helpers have no error code to return, so a bad context reads as zero devices
    // and as not containing the device.
    EXPECT_EQ(rtGetContextDeviceNum(c), 0u);
    cl_device_id d = ozTestDevice();
    EXPECT_FALSE(rtCheckDeviceInContext(c, &d, nullptr));
  }
  // The validity test does not look at the kind.
  EXPECT_TRUE(rtValidContext(event.as<cl_context>()));
  EXPECT_FALSE(rtValidContext(gone.as<cl_context>()));
  EXPECT_FALSE(rtValidContext(nullptr));
  // The refused release above must not have dropped a handle of another kind.
  EXPECT_TRUE(rtIsHandleValid(event.handle));
}

// For each query the same rules are checked: the size can be asked for alone, a larger buffer
// receives only the answer, and a short buffer changes nothing.
TEST(Context, InfoSizesAndShortBuffers) {
  const cl_context_properties props[] = {CL_CONTEXT_INTEROP_USER_SYNC, 1, 0};
  cl_context c = makeContext(props);
  ASSERT_NE(c, nullptr);
  cl_device_id d = ozTestDevice();
  struct Case {
    cl_context_info param;
    size_t size;
    std::vector<uint8_t> value;
  } const cases[] = {
      {CL_CONTEXT_REFERENCE_COUNT, 4, {1, 0, 0, 0}},
      {CL_CONTEXT_NUM_DEVICES, 4, {1, 0, 0, 0}},
      {CL_CONTEXT_DEVICES, 8, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 8)},
      {CL_CONTEXT_PROPERTIES, 24,
       std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(props), reinterpret_cast<const uint8_t*>(props) + 24)},
  };
  for (const Case& k : cases) {
    size_t size = 0;
    EXPECT_EQ(clGetContextInfo(c, k.param, 0, nullptr, &size), CL_SUCCESS) << k.param;
    EXPECT_EQ(size, k.size) << k.param;
    // Four spare bytes of 0xEE follow the answer. The first of them is checked below to catch a
    // write past the end.
    std::vector<uint8_t> buf(k.size + 4, 0xEE);
    size = 0;
    EXPECT_EQ(clGetContextInfo(c, k.param, buf.size(), buf.data(), &size), CL_SUCCESS) << k.param;
    EXPECT_EQ(size, k.size);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + k.size), k.value) << k.param;
    EXPECT_EQ(buf[k.size], 0xEE) << "wrote past the answer";
    // One byte too few. The call must fail with neither the buffer nor the size written, so 0xEE
    // and 77 both have to survive.
    std::vector<uint8_t> shortBuf(k.size - 1, 0xEE);
    size = 77;
    EXPECT_EQ(clGetContextInfo(c, k.param, shortBuf.size(), shortBuf.data(), &size), CL_INVALID_VALUE) << k.param;
    EXPECT_EQ(shortBuf, std::vector<uint8_t>(k.size - 1, 0xEE));
    EXPECT_EQ(size, 77u);
  }
  size_t size = 0;
  // The four valid queries run from 0x1080 to 0x1083, so these values lie just below and just
  // above them. 0x1084 and 0x1085 are keys for property lists and not queries.
  for (cl_context_info outside : {0x107Fu, 0x1084u, 0x1085u})
    EXPECT_EQ(clGetContextInfo(c, outside, 0, nullptr, &size), CL_INVALID_VALUE) << outside;
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(Context, DeviceHelpers) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  cl_device_id d = ozTestDevice();
  uint32_t index = 9;
  EXPECT_TRUE(rtCheckDeviceInContext(c, &d, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(rtCheckDeviceInContext(c, &d, nullptr));
  // The address of a local serves as a device that differs from the real one. The search has to
  // compare handle values, and a miss leaves index at 9.
  cl_device_id other = reinterpret_cast<cl_device_id>(&index);
  index = 9;
  EXPECT_FALSE(rtCheckDeviceInContext(c, &other, &index));
  EXPECT_EQ(index, 9u);
  // A null device pointer is answered with false and is not read.
  EXPECT_FALSE(rtCheckDeviceInContext(c, nullptr, &index));
  EXPECT_EQ(rtGetContextDeviceNum(c), 1u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// The expected lines are built from the very pointers passed in, so an argument logged in the
// wrong place or format fails. Null pointers appear as (nil).
TEST(Context, EntryLines) {
  LogCapture log(0x4);
  cl_device_id d = ozTestDevice();
  cl_int err = 0;
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clCreateContext((nil), 1, %p, (nil), (nil), %p)\n",
                                            static_cast<void*>(&d), static_cast<void*>(&err))))
      << log.dump();
  EXPECT_EQ(clRetainContext(c), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clRetainContext(%p)\n", static_cast<void*>(c))));
  size_t size = 0;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_NUM_DEVICES, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clGetContextInfo(%p, 0x1083, 0, (nil), %p)\n",
                                            static_cast<void*>(c), static_cast<void*>(&size))));
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clReleaseContext(%p)\n", static_cast<void*>(c))));
  // The second release pairs with the retain above: the context started with one reference and
  // went to two, so the first release did not end it.
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  // This call fails, as no GPU is present, but its entry line is still written. 0x4 is the value
  // of CL_DEVICE_TYPE_GPU.
  EXPECT_EQ(clCreateContextFromType(nullptr, CL_DEVICE_TYPE_GPU, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.has("[RT_API] clCreateContextFromType((nil), 0x4, (nil), (nil), (nil))\n")) << log.dump();
}

// Events hold no context reference: the events the final release still lists belong to the
// application, which goes on using them. The context gives up only its link; a listed value that
// is not an event is passed over.
TEST(Context, FinalReleaseLeavesItsEventsToTheApplication) {
  LogCapture log(0x1);
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  cl_int err = 1;
  cl_event e1 = clCreateUserEvent(c, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_event e2 = clCreateUserEvent(c, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Goes into the event list by hand as the third entry although its handle is a sampler. The
  // final release must neither treat it as an event nor release it.
  FakeObject notAnEvent(HDL_TYPE_SAMPLER);
  ASSERT_EQ(rtContextAddEvent(c, notAnEvent.as<cl_event>()), CL_SUCCESS);
  // Saved now because the last checks come after the events are released, when e1 and e2 can no
  // longer be read.
  const uint64_t h1 = rtHandleOf(e1), h2 = rtHandleOf(e2);
  EXPECT_EQ(rtContextAttachedCount(c), 3u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_TRUE(rtIsHandleValid(h1));
  EXPECT_TRUE(rtIsHandleValid(h2));
  EXPECT_TRUE(rtIsHandleValid(notAnEvent.handle));
  cl_uint refs = 0;
  // The count is still 1, so the context's end neither took nor added a reference. Setting the
  // status afterwards shows that the event works without its context.
  EXPECT_EQ(clGetEventInfo(e1, CL_EVENT_REFERENCE_COUNT, sizeof(refs), &refs, nullptr), CL_SUCCESS);
  EXPECT_EQ(refs, 1u);
  EXPECT_EQ(clSetUserEventStatus(e1, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(e1), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(e2), CL_SUCCESS);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_FALSE(rtIsHandleValid(h1));
  EXPECT_FALSE(rtIsHandleValid(h2));
}

// A user event's list node lives in the event's own block: a final context release on another
// thread (as on a worker, without the API mutex) unlinks each node before it marks the event, so
// an event released meanwhile never has its block freed under the unlinking (the sanitizer builds
// see a use after free otherwise).
TEST(Context, FinalReleaseOnAnotherThreadWhileItsUserEventsAreReleased) {
  // The overlap depends on thread timing, so the test repeats: 20 rounds of 200 events give it
  // many chances to occur.
  for (int round = 0; round < 20; ++round) {
    cl_context c = makeContext();
    ASSERT_NE(c, nullptr);
    std::vector<cl_event> events(200);
    for (cl_event& e : events) {
      cl_int err = 1;
      e = clCreateUserEvent(c, &err);
      ASSERT_EQ(err, CL_SUCCESS);
    }
    // Calls the internal release and not the exported one, so the two threads are not serialised
    // by the API mutex. The main thread no longer uses c from here on.
    std::thread releaser([&] { EXPECT_EQ(rtReleaseContext(c), CL_SUCCESS); });
    for (cl_event e : events) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    // Joined before the round ends, because the lambda holds c by reference.
    releaser.join();
  }
}

// Workers retain and release a context without the API mutex (a memory object's final release on
// a worker releases its context): the reference count query reads the count under the context
// mutex (the thread-sanitizer build reports a race otherwise).
TEST(Context, ReferenceCountQueryWhileAWorkerChangesIt) {
  cl_context c = makeContext();
  ASSERT_NE(c, nullptr);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // Each pass retains before it releases, so the count moves between 1 and 2. The reference held
    // by the test keeps the worker's release from being the final one.
    while (!stop.load()) {
      rtRetainContext(c);
      rtReleaseContext(c);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    cl_uint n = 0;
    ASSERT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    // These are the only two values the count can have while the loop runs. Anything else would be
    // a torn or lost update.
    ASSERT_TRUE(n == 1 || n == 2) << n;
  }
  stop = true;
  // The worker must be finished before the final release, otherwise it could retain a context that
  // is already gone.
  worker.join();
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// A mutex another thread still holds is tried a bounded number of times, logged, and left.
TEST(Context, BusyMutexDestroyIsBounded) {
  // The test destroys a locked mutex on purpose, which the thread sanitizer reports as an error in
  // itself.
  OZ_SKIP_UNDER_TSAN();
  LogCapture log(0x1);
  pthread_mutex_t m;
  pthread_mutex_init(&m, nullptr);
  // The two promises fix the order: the main thread goes on only once the lock is held, and the
  // holder unlocks only once it is told to. The destroy attempt is therefore sure to find the
  // mutex busy.
  std::promise<void> locked, release;
  std::thread holder([&] {
    pthread_mutex_lock(&m);
    locked.set_value();
    release.get_future().wait();
    pthread_mutex_unlock(&m);
  });
  locked.get_future().wait();
  EXPECT_FALSE(rtContextDestroyMutex(&m));
  size_t tries = log.count(android_string_format("[RT_ERROR][rtReleaseContext] mutex destroy fail, mutex=%p\n",
                                                 static_cast<void*>(&m)));
  // More than one try shows that it retries, and the limit of 100 shows that it gives up instead
  // of waiting for the holder.
  EXPECT_GT(tries, 1u);
  EXPECT_LE(tries, 100u);
  // Every failed try logs two lines, one from the release code and one from the destroy helper, so
  // both counts must agree.
  size_t helperLines = 0;
  for (const std::string& t : log.texts()) helperLines += t.find("MUTEX_DESTROY fail") != std::string::npos;
  EXPECT_EQ(helperLines, tries);
  release.set_value();
  holder.join();
  // Giving up must leave the mutex intact: the holder could still unlock it, and now that it is
  // free the same call succeeds.
  EXPECT_TRUE(rtContextDestroyMutex(&m));
}
