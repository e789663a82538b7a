// Native kernels: the argument checks with the location range check, the command's argument
// block (header, object list, location list, argument copy), and its executor.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_config.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_native_kernel.h"
#include "runtime_env.h"

namespace {

// Gives the argument checks and the block builder a valid function address. It ignores its
// argument, so it can also be run with or without an argument block.
void CL_CALLBACK nopKernel(void*) {}

// Shared base of the fixtures in this file: a context on the first device plus the list of buffers
// to release. The deriving fixtures add events or a queue and call this SetUp and TearDown from
// their own.
class NativeKernelBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
    cl_int err = 1;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  // Releases in the order of made_, objects before the context. A sub-buffer therefore has to be
  // put in front of its parent, which buffer() has already appended. Each release is expected to
  // succeed, so a test must not release a listed buffer itself.
  void TearDown() override {
    for (cl_mem m : made_) {
      EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    }
    if (ctx_) {
      EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    }
  }
  // The result belongs to made_ and is released in TearDown. A failed creation is reported here,
  // but NULL is still returned to the caller and not listed.
  cl_mem buffer(cl_mem_flags flags = CL_MEM_READ_WRITE, size_t size = 64, void* host = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(ctx_, flags, size, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (m) made_.push_back(m);
    return m;
  }

  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  std::vector<cl_mem> made_;
};

// Two address slots between two plain values. With 8-byte pointers head is at 0, a at 8, b at 16
// and tail at 24, and padding brings the size to 32. Tests rely on this: the last eight bytes,
// from 24, are tail and its padding.
struct Args {
  uint32_t head;
  cl_mem a;
  cl_mem b;
  uint32_t tail;
};

TEST_F(NativeKernelBlock, ChecksOfFunctionBlockListsAndObjects) {
  Args args{};
  cl_mem good = buffer();
  cl_mem list[2] = {good, good};
  // The NULL is the second entry, so a check that stopped at the first object would miss it.
  cl_mem bad_list[2] = {good, nullptr};
  // The locations are addresses of the slots themselves, not the values in them; the slots may
  // still be NULL when the check runs.
  const void* locs[2] = {&args.a, &args.b};
  struct Case {
    const char* what;
    rt_native_kernel_fn fn;
    const void* args;
    size_t cb;
    cl_uint n;
    const cl_mem* mems;
    const void** locs;
    cl_int want;
  } cases[] = {
      {"no function", nullptr, nullptr, 0, 0, nullptr, nullptr, CL_INVALID_VALUE},
      {"nothing at all", nopKernel, nullptr, 0, 0, nullptr, nullptr, CL_SUCCESS},
      {"size without block", nopKernel, nullptr, 8, 0, nullptr, nullptr, CL_INVALID_VALUE},
      {"objects without block", nopKernel, nullptr, 0, 2, list, locs, CL_INVALID_VALUE},
      {"object list without block", nopKernel, nullptr, 0, 0, list, nullptr, CL_INVALID_VALUE},
      {"locations without block", nopKernel, nullptr, 0, 0, nullptr, locs, CL_INVALID_VALUE},
      {"block of size 0", nopKernel, &args, 0, 0, nullptr, nullptr, CL_INVALID_VALUE},
      {"block alone", nopKernel, &args, sizeof args, 0, nullptr, nullptr, CL_SUCCESS},
      {"list with no count", nopKernel, &args, sizeof args, 0, list, nullptr, CL_INVALID_VALUE},
      {"locations with no count", nopKernel, &args, sizeof args, 0, nullptr, locs, CL_INVALID_VALUE},
      {"count without list", nopKernel, &args, sizeof args, 2, nullptr, locs, CL_INVALID_VALUE},
      {"count without locations", nopKernel, &args, sizeof args, 2, list, nullptr, CL_INVALID_VALUE},
      {"a NULL object", nopKernel, &args, sizeof args, 2, bad_list, locs, CL_INVALID_MEM_OBJECT},
      {"two objects", nopKernel, &args, sizeof args, 2, list, locs, CL_SUCCESS},
  };
  // Argument pairs must agree: a block with its size, and a count with both lists. The cases break
  // one pairing after another; only a NULL entry inside otherwise complete lists yields
  // CL_INVALID_MEM_OBJECT instead of CL_INVALID_VALUE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rtCheckNativeKernelArgs(c.fn, c.args, c.cb, c.n, c.mems, c.locs), c.want);
  }
}

// Each location must leave room for a whole address inside the block; anything else would be
// written past the copy.
TEST_F(NativeKernelBlock, LocationsOutsideTheBlockAreRefused) {
  // With 32 bytes and 8-byte addresses the last usable offset is 24, since 24 + 8 = 32. Offset 25
  // would end at 33, one byte past the block. Alignment is no condition, so offset 3 passes.
  alignas(8) uint8_t block[32] = {};
  cl_mem m = buffer();
  struct Case {
    const char* what;
    const void* loc;
    cl_int want;
  } cases[] = {
      {"first byte", block, CL_SUCCESS},
      {"last whole pointer", block + 24, CL_SUCCESS},
      {"unaligned inside", block + 3, CL_SUCCESS},
      {"pointer crossing the end", block + 25, CL_INVALID_VALUE},
      {"at the end", block + 32, CL_INVALID_VALUE},
      {"before the block", reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) - 8), CL_INVALID_VALUE},
      {"far away", reinterpret_cast<const void*>(uintptr_t{0x10}), CL_INVALID_VALUE},
      {"NULL", nullptr, CL_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check takes a list of locations, so the single one needs a variable whose address can be
    // passed; the case itself is const.
    const void* loc = c.loc;
    LogCapture log(0x1);
    EXPECT_EQ(rtCheckNativeKernelArgs(nopKernel, block, sizeof block, 1, &m, &loc), c.want);
    // The message must appear exactly when the call is refused. This ties the refusal to the
    // location check, as CL_INVALID_VALUE alone could come from another argument.
    EXPECT_EQ(log.contains("lies outside the argument block"), c.want != CL_SUCCESS) << log.dump();
  }
  // A block smaller than an address has no room for any location.
  const void* loc = block;
  // The location is the block's first byte, yet 0 + 8 exceeds 4. An unsigned 4 - 8 would wrap to a
  // huge limit, so this size needs its own attention in the range check.
  EXPECT_EQ(rtCheckNativeKernelArgs(nopKernel, block, 4, 1, &m, &loc), CL_INVALID_VALUE);
}

TEST_F(NativeKernelBlock, ObjectsWithoutAHostAddressAreRefused) {
  Args args{};
  const void* loc = &args.a;
  cl_int err = 1;
  cl_mem tcm = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Created without buffer(), because the flag makes it a special case, so it has to be listed by
  // hand to be released.
  made_.push_back(tcm);
  EXPECT_EQ(rtCheckNativeKernelArgs(nopKernel, &args, sizeof args, 1, &tcm, &loc), CL_INVALID_MEM_OBJECT);
  // A value that is no memory object at all.
  cl_mem not_mem = reinterpret_cast<cl_mem>(ctx_);
  // The context is a live object of another kind, so the refusal must come from the kind of the
  // handle and not from a NULL test.
  EXPECT_EQ(rtCheckNativeKernelArgs(nopKernel, &args, sizeof args, 1, &not_mem, &loc), CL_INVALID_MEM_OBJECT);
}

// The builder makes one allocation: a 56-byte header, the object list, the location list and the
// argument copy, in that order. For two objects and a 32-byte block these start at 0, 56, 72 and
// 88, and the whole takes 120 bytes.
TEST_F(NativeKernelBlock, HeaderListsAndCopyInOneBlock) {
  cl_mem a = buffer();
  cl_mem b = buffer();
  Args args{0x11223344u, nullptr, nullptr, 0x55667788u};
  const Args before = args;
  cl_mem list[2] = {b, a};  // the caller's order is kept
  // Entry i of the locations belongs to entry i of the objects. Both lists are swapped against the
  // field order, so a builder that sorted either one would be noticed.
  const void* locs[2] = {&args.b, &args.a};
  _rt_cmd_native_kernel* blk = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(rtNewNativeKernelBlock(nopKernel, &args, sizeof args, 2, list, locs, &blk, &size), CL_SUCCESS);
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(size, 56u + 2 * 16 + sizeof args);
  EXPECT_EQ(size, rtNativeKernelBlockSize(sizeof args, 2));

  uint8_t* base = reinterpret_cast<uint8_t*>(blk);
  EXPECT_EQ(blk->user_func, &nopKernel);
  EXPECT_EQ(blk->cb_args, sizeof args);
  EXPECT_EQ(blk->num_mem_objects, 2u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(blk->mem_list), base + 56);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(blk->mem_loc), base + 56 + 16);
  EXPECT_EQ(static_cast<uint8_t*>(blk->args_copy), base + 56 + 32);
  EXPECT_EQ(blk->args_addr, reinterpret_cast<uintptr_t>(blk->args_copy));
  EXPECT_EQ(blk->mem_list[0], b);
  EXPECT_EQ(blk->mem_list[1], a);
  auto* copy = static_cast<Args*>(blk->args_copy);
  // Locations are moved from the caller's block to the copy by keeping their offset: &args.b is 16
  // bytes into args, so the stored location is 16 bytes into the copy.
  EXPECT_EQ(blk->mem_loc[0], static_cast<void*>(&copy->b));
  EXPECT_EQ(blk->mem_loc[1], static_cast<void*>(&copy->a));
  // The copy still equals the original, with both slots NULL: building the block writes no
  // addresses. That happens in the executor, once the memory is prepared.
  EXPECT_EQ(memcmp(copy, &before, sizeof args), 0);
  EXPECT_EQ(memcmp(&args, &before, sizeof args), 0);
  // One free is enough, because the lists and the copy lie inside the same allocation as the
  // header.
  free(blk);
}

TEST_F(NativeKernelBlock, EmptyBlockAndOverflowingSizes) {
  _rt_cmd_native_kernel* blk = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(rtNewNativeKernelBlock(nopKernel, nullptr, 0, 0, nullptr, nullptr, &blk, &size), CL_SUCCESS);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(blk->num_mem_objects, 0u);
  EXPECT_EQ(blk->cb_args, 0u);
  // Without arguments the copy's address is the end of the header. It is not NULL, but there are
  // no bytes behind it to read.
  EXPECT_EQ(blk->args_addr, reinterpret_cast<uintptr_t>(blk) + 56);
  free(blk);

  // The header, 16 bytes for one object and SIZE_MAX - 8 do not fit the size type. The size
  // function reports this as 0, which no real block can have, as the header alone takes 56.
  EXPECT_EQ(rtNativeKernelBlockSize(SIZE_MAX - 8, 1), 0u);
  // A single byte will do as the source, since the size is refused before anything is copied from
  // it.
  const char big = 0;
  EXPECT_EQ(rtNewNativeKernelBlock(nopKernel, &big, SIZE_MAX - 8, 0, nullptr, nullptr, &blk, &size),
            CL_OUT_OF_HOST_MEMORY);
  // The variable still held the block freed above, so this also shows that a failed call resets
  // the output to NULL.
  EXPECT_EQ(blk, nullptr);
}

// ---- The executor, on a command made as the enqueue makes it -----------------------------------

_rt_mem* memOf(cl_mem m) { return static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m))); }

// Reads the count through the public query. A buffer nobody else holds gives 1, the creation
// reference; each command holding it adds one.
cl_uint refsOf(cl_mem m) {
  cl_uint n = 0;
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
  return n;
}

// Counts the entries on the object's event list, one per command still holding it. No lock is
// taken here, so call it only while no other thread changes the list.
size_t pendingOf(cl_mem m) {
  size_t n = 0;
  for (_cl_event_node* p = memOf(m)->events->head; p; p = p->next) ++n;
  return n;
}

// What the kernel saw: its argument address and a copy of its block (of copy_size bytes).
struct Seen {
  // Set this to 0 for a command without arguments. Its function still gets a non-NULL address, so
  // the NULL test in recordingKernel would not stop it from reading past the empty copy.
  size_t copy_size = sizeof(Args);
  int calls = 0;
  void* args = nullptr;
  Args copy{};
};
// The callback receives nothing but its argument block, so what it saw has to travel through a
// global. Tests reset it before the command runs, or the call count would carry over.
Seen g_seen;

// Keeps the contents and not just the address, because the event gives up its argument block when
// the command has run.
void CL_CALLBACK recordingKernel(void* args) {
  ++g_seen.calls;
  g_seen.args = args;
  if (args) memcpy(&g_seen.copy, args, g_seen.copy_size);
}

// Calls the executor directly, without a queue. command() repeats the hold-taking of an enqueue,
// and TearDown releases the events before the base class releases buffers and context.
class NativeKernelExec : public NativeKernelBlock {
 protected:
  void TearDown() override {
    for (cl_event ev : events_) {
      EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
    }
    NativeKernelBlock::TearDown();
  }
  // A native-kernel command holding its objects as an enqueued one does.
  cl_event command(rt_native_kernel_fn fn, Args* args, std::vector<cl_mem> mems, std::vector<const void*> locs) {
    cl_int err = 1;
    // The queue argument is NULL: the executor works from the event record alone.
    cl_event ev = rtCreateCmdEvent(ctx_, nullptr, CL_COMMAND_NATIVE_KERNEL, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    events_.push_back(ev);
    _rt_cmd_native_kernel* blk = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(rtNewNativeKernelBlock(fn, args, args ? sizeof(Args) : 0, static_cast<cl_uint>(mems.size()),
                                     mems.data(), locs.data(), &blk, &size),
              CL_SUCCESS);
    // The executor drops one reference and one list entry per object on success and on failure.
    // Without taking both here, it would drop the creation reference that made_ still needs.
    for (cl_mem m : mems) {
      EXPECT_EQ(rtAddEventToList(ev, memOf(m)->events), CL_SUCCESS);
      EXPECT_EQ(rtRetainMemObject(m), CL_SUCCESS);
    }
    _rt_event* rec = rtGetEventRecord(ev);
    // From here the block belongs to the event. The executor takes it away and leaves args NULL,
    // so a test must not free it.
    rec->args = blk;
    rec->args_size = size;
    return ev;
  }

  std::vector<cl_event> events_;
};

TEST_F(NativeKernelExec, FunctionGetsTheCopyOfAnEmptyBlock) {
  g_seen = Seen{};
  g_seen.copy_size = 0;
  cl_event ev = command(recordingKernel, nullptr, {}, {});
  // Has to be read before the run, since the record no longer points to the block afterwards.
  void* copy = static_cast<_rt_cmd_native_kernel*>(rtGetEventRecord(ev)->args)->args_copy;
  EXPECT_EQ(rtCmdExecNativeKernel(ev), CL_SUCCESS);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.args, copy);
  EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);
  EXPECT_NE(rtGetEventRecord(ev)->end_time, 0u);
}

// The function finds the application's pointer for a host-pointer buffer and the host address of
// the device memory for the others; a sub-buffer's address is at its origin in the parent. The
// application's block keeps what it had.
TEST_F(NativeKernelExec, AddressesArePatchedIntoTheCopyOnly) {
  // Static because the buffer uses this memory until TearDown releases it, which is after the test
  // body has returned.
  alignas(16) static uint8_t host[64];
  cl_mem user = buffer(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, sizeof host, host);
  cl_mem plain = buffer();
  cl_mem parent = buffer(CL_MEM_READ_WRITE, 256);
  // Origin 32 and size 64 inside a parent of 256. The origin is a multiple of 16, as the
  // sub-buffer alignment check demands.
  cl_buffer_region region{32, 64};
  cl_int err = 1;
  cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.insert(made_.begin(), sub);  // released before its parent

  // The slots start with recognisable values, so it shows whether the copy was overwritten and the
  // caller's block left alone.
  Args args{0xA1A2A3A4u, reinterpret_cast<cl_mem>(uintptr_t{0x1111}), reinterpret_cast<cl_mem>(uintptr_t{0x2222}),
            0x33333333u};
  const Args before = args;
  // The third address goes over the block's last eight bytes.
  uint8_t* base = reinterpret_cast<uint8_t*>(&args);
  // Offset 32 - 8 = 24 covers tail and its padding. The third address therefore replaces tail in
  // the copy, and of the plain values only head can be compared later.
  const void* locs[3] = {&args.a, &args.b, base + sizeof(Args) - 8};
  g_seen = Seen{};
  cl_event ev = command(recordingKernel, &args, {user, plain, sub}, {locs[0], locs[1], locs[2]});
  // Two references each: the one from creation and the one taken by the command.
  for (cl_mem m : {user, plain, sub}) EXPECT_EQ(refsOf(m), 2u);

  EXPECT_EQ(rtCmdExecNativeKernel(ev), CL_SUCCESS);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.copy.a, reinterpret_cast<cl_mem>(host));
  _cl_device* dev = rtDeviceRecord()->info;
  // dev_mem is looked up after the run because preparing the memory is part of the executor's
  // work.
  EXPECT_EQ(g_seen.copy.b, static_cast<cl_mem>(dev->ops.GetDevMemPtr(memOf(plain)->dev_mem)));
  EXPECT_NE(g_seen.copy.b, nullptr);
  uint64_t third = 0;
  // Copied out bytewise, as the address fills tail and padding together and no member of Args
  // names those eight bytes.
  memcpy(&third, reinterpret_cast<uint8_t*>(&g_seen.copy) + sizeof(Args) - 8, sizeof third);
  // The expected value comes from the parent's memory plus the origin of 32, not from the
  // sub-buffer's own record.
  EXPECT_EQ(third, reinterpret_cast<uintptr_t>(dev->ops.GetDevMemPtr(memOf(parent)->dev_mem)) + 32);
  EXPECT_EQ(g_seen.copy.head, 0xA1A2A3A4u);
  EXPECT_EQ(memcmp(&args, &before, sizeof args), 0);
  EXPECT_EQ(memOf(user)->device, device_);
  EXPECT_EQ(memOf(plain)->device, device_);

  for (cl_mem m : {user, plain, sub}) {
    EXPECT_EQ(refsOf(m), 1u);
    EXPECT_EQ(pendingOf(m), 0u);
  }
  EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);
}

// A command whose memory cannot be prepared has failed for good: it still gives its objects back.
TEST_F(NativeKernelExec, FailedPreparationStillReleasesTheObjects) {
  cl_mem first = buffer();
  cl_mem second = buffer();
  Args args{};
  g_seen = Seen{};
  cl_event ev = command(recordingKernel, &args, {first, second}, {&args.a, &args.b});
  // Armed only after the command is built, directly before the executor runs, so the failure hits
  // the preparation and not the setup.
  ozEngineFailNext("allocMem", 2, "full");
  EXPECT_EQ(rtCmdExecNativeKernel(ev), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  EXPECT_EQ(g_seen.calls, 0);
  for (cl_mem m : {first, second}) {
    EXPECT_EQ(refsOf(m), 1u);
    EXPECT_EQ(pendingOf(m), 0u);
  }
  EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);
}

// An event mutex that cannot be taken means the function never ran: the command reports the
// lock failure, not success, and still gives its objects back.
TEST_F(NativeKernelExec, EventLockFailureFailsTheCommandAndReleasesTheObjects) {
  cl_mem mem = buffer();
  Args args{};
  g_seen = Seen{};
  cl_event ev = command(recordingKernel, &args, {mem}, {&args.a});
  // An error-checking mutex this thread already holds refuses a second lock (EDEADLK).
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t held;
  pthread_mutex_init(&held, &attr);
  ASSERT_EQ(pthread_mutex_lock(&held), 0);
  _rt_event* rec = rtGetEventRecord(ev);
  pthread_mutex_t* own = rec->mutex;
  // The swap comes after command(), which needs the event in its normal state. The executor now
  // meets a mutex that returns an error; a default mutex held by this thread could block for good
  // instead.
  rec->mutex = &held;
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(rtCmdExecNativeKernel(ev), CL_MUTEX_LOCK_FAIL);
  // The event's own mutex must be back before the test ends: held is a local destroyed just below,
  // while the event is released later in TearDown.
  rec->mutex = own;
  pthread_mutex_unlock(&held);
  pthread_mutex_destroy(&held);
  pthread_mutexattr_destroy(&attr);
  EXPECT_TRUE(log.contains("MUTEX_LOCK fail")) << log.dump();
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(refsOf(mem), 1u);
  EXPECT_EQ(pendingOf(mem), 0u);
  EXPECT_EQ(rec->args, nullptr);
}

// Two refusals: no event at all, and an event of the right command type whose record was never
// given an argument block.
TEST_F(NativeKernelExec, RefusesWhatIsNoNativeKernel) {
  EXPECT_EQ(rtCmdExecNativeKernel(nullptr), CL_INVALID_VALUE);
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx_, nullptr, CL_COMMAND_NATIVE_KERNEL, &err);
  events_.push_back(ev);
  EXPECT_EQ(rtCmdExecNativeKernel(ev), CL_INVALID_VALUE);
}

// ---- Through the exported API ------------------------------------------------------------------

// Tasks run in the posting thread, so a command that can run has run when its enqueue returns.
class NativeKernelApi : public NativeKernelBlock {
 protected:
  // Virtual so that a derived fixture can run the same setup with other flags. SetUp runs after
  // construction, so the override is the one called.
  virtual uint32_t runtimeFlags() const { return qtest::kInlinePools; }
  void SetUp() override {
    // Written before the base SetUp, so the value is in place when the runtime, the context and
    // the queue are brought up.
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, runtimeFlags());
    NativeKernelBlock::SetUp();
    q_ = qtest::makeQueue(ctx_);
  }
  // Goes backwards through the setup: events, queue, buffers and context, and the configuration
  // key last so that it does not carry over into later tests.
  void TearDown() override {
    for (cl_event ev : events_) {
      EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    }
    if (q_) {
      EXPECT_EQ(clReleaseCommandQueue(q_), CL_SUCCESS);
    }
    NativeKernelBlock::TearDown();
    ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  }
  // Takes over the caller's reference to the event, to be released in TearDown. NULL is passed
  // through and not listed, so a failed enqueue does not cause a second error there.
  cl_event keep(cl_event ev) {
    if (ev) events_.push_back(ev);
    return ev;
  }
  // Serves as a gate: a command waiting for it stays queued until the test sets its status to
  // complete.
  cl_event user() {
    cl_int err = 1;
    cl_event ev = clCreateUserEvent(ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return keep(ev);
  }

  cl_command_queue q_ = nullptr;
  std::vector<cl_event> events_;
};

TEST_F(NativeKernelApi, WithoutArgumentsTheFunctionRunsOnAnEmptyCopy) {
  g_seen = Seen{};
  g_seen.copy_size = 0;
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueNativeKernel(q_, recordingKernel, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, &ev), CL_SUCCESS);
  keep(ev);
  EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_NE(g_seen.args, nullptr);
  cl_command_type type = 0;
  ASSERT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_NATIVE_KERNEL));
  EXPECT_EQ(qtest::queued(q_), 0u);
}

// What the function writes through the addresses it finds lands in the objects' memory.
void CL_CALLBACK writingKernel(void* args) {
  // Recorded first, so the addresses are in g_seen before anything is written through them.
  recordingKernel(args);
  auto* a = static_cast<Args*>(args);
  // The slot is declared cl_mem but holds a host address by now. Sixteen bytes go through each
  // slot, so both must be patched and their objects at least that large.
  memset(a->a, 0x5A, 16);
  memset(a->b, 0xA5, 16);
}

TEST_F(NativeKernelApi, HoldsItsObjectsUntilItRanAndSeesTheirHostAddresses) {
  alignas(16) static uint8_t host[64];
  memset(host, 0, sizeof host);
  cl_mem user_mem = buffer(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, sizeof host, host);
  cl_mem plain = buffer();
  cl_mem mems[2] = {user_mem, plain};
  Args args{7, nullptr, nullptr, 9};
  const Args before = args;
  const void* locs[2] = {&args.a, &args.b};
  cl_event gate = user();
  cl_event ev = nullptr;
  g_seen = Seen{};
  ASSERT_EQ(clEnqueueNativeKernel(q_, writingKernel, &args, sizeof args, 2, mems, locs, 1, &gate, &ev), CL_SUCCESS);
  keep(ev);
  // Queued behind the gate: the command holds a reference and a pending-list entry on each object.
  EXPECT_EQ(qtest::status(ev), CL_QUEUED);
  for (cl_mem m : mems) {
    EXPECT_EQ(refsOf(m), 2u);
    ASSERT_EQ(pendingOf(m), 1u);
    EXPECT_EQ(memOf(m)->events->head->event, ev);
  }
  // While the command waits, its block can still be read from the event record; after the run that
  // pointer is gone.
  auto* blk = static_cast<_rt_cmd_native_kernel*>(rtGetEventRecord(ev)->args);
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(rtGetEventRecord(ev)->args_size, rtNativeKernelBlockSize(sizeof args, 2));
  EXPECT_EQ(blk->mem_list[0], user_mem);
  EXPECT_EQ(blk->mem_list[1], plain);

  // With inline pools, completing the gate runs the waiting command in this thread.
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.copy.head, 7u);
  EXPECT_EQ(g_seen.copy.tail, 9u);
  EXPECT_EQ(g_seen.copy.a, reinterpret_cast<cl_mem>(host));
  void* plain_host = rtDeviceRecord()->info->ops.GetDevMemPtr(memOf(plain)->dev_mem);
  EXPECT_EQ(g_seen.copy.b, static_cast<cl_mem>(plain_host));
  EXPECT_EQ(memcmp(&args, &before, sizeof args), 0);  // the application's block is untouched
  EXPECT_EQ(host[0], 0x5A);
  EXPECT_EQ(host[15], 0x5A);
  // Byte 16 is the first one after the 16 written, so it must still hold the 0 from the memset.
  EXPECT_EQ(host[16], 0);
  uint8_t back[16] = {};
  // The plain buffer has no application pointer, so its contents are fetched by a blocking read on
  // the same queue.
  ASSERT_EQ(clEnqueueReadBuffer(q_, plain, CL_TRUE, 0, sizeof back, back, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(back[0], 0xA5);
  EXPECT_EQ(back[15], 0xA5);
  for (cl_mem m : mems) {
    EXPECT_EQ(refsOf(m), 1u);
    EXPECT_EQ(pendingOf(m), 0u);
  }
}

// A sub-buffer's address is that of its own bytes, at its origin in the parent.
TEST_F(NativeKernelApi, SubBufferAddressIsAtItsOrigin) {
  cl_mem parent = buffer(CL_MEM_READ_WRITE, 256);
  cl_mem plain = buffer();
  // Origin 64, size 32. The function writes 16 bytes, which must land in the parent at 64 up to
  // 79, so 63 and 80 are the neighbours to look at.
  cl_buffer_region region{64, 32};
  cl_int err = 1;
  cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.insert(made_.begin(), sub);
  cl_mem mems[2] = {sub, plain};
  Args args{};
  const void* locs[2] = {&args.a, &args.b};
  cl_event ev = nullptr;
  g_seen = Seen{};
  ASSERT_EQ(clEnqueueNativeKernel(q_, writingKernel, &args, sizeof args, 2, mems, locs, 0, nullptr, &ev), CL_SUCCESS);
  keep(ev);
  EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
  uint8_t back[256] = {};
  ASSERT_EQ(clEnqueueReadBuffer(q_, parent, CL_TRUE, 0, sizeof back, back, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(back[63], 0);
  EXPECT_EQ(back[64], 0x5A);
  EXPECT_EQ(back[79], 0x5A);
  EXPECT_EQ(back[80], 0);
  EXPECT_EQ(back[0], 0);
}

TEST_F(NativeKernelApi, RefusalsQueueNothingAndTakeNoHold) {
  cl_mem m = buffer();
  Args args{};
  const void* inside = &args.a;
  // Four bytes before the end, at offset 28: the location itself is inside the block, but 28 + 8 =
  // 36 runs past its 32 bytes.
  const void* outside = reinterpret_cast<const uint8_t*>(&args) + sizeof args - 4;
  cl_event gate = user();
  cl_command_queue no_queue = nullptr;
  struct Case {
    const char* what;
    cl_command_queue q;
    rt_native_kernel_fn fn;
    void* args;
    size_t cb;
    cl_uint n;
    const void* loc;
    cl_uint waits;
    const cl_event* list;
    cl_int want;
  } cases[] = {
      {"no queue", no_queue, nopKernel, nullptr, 0, 0, nullptr, 0, nullptr, CL_INVALID_COMMAND_QUEUE},
      {"no function", q_, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, CL_INVALID_VALUE},
      {"block of size 0", q_, nopKernel, &args, 0, 0, nullptr, 0, nullptr, CL_INVALID_VALUE},
      {"location past the block", q_, nopKernel, &args, sizeof args, 1, outside, 0, nullptr, CL_INVALID_VALUE},
      {"list pointer with count 0", q_, nopKernel, &args, sizeof args, 1, inside, 0, &gate,
       CL_INVALID_EVENT_WAIT_LIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const void* loc = c.loc;
    cl_event ev = nullptr;
    // The lists are passed only with a count. Otherwise the cases without objects would be refused
    // for a list without a count, and not for the reason they name.
    EXPECT_EQ(clEnqueueNativeKernel(c.q, c.fn, c.args, c.cb, c.n, c.n ? &m : nullptr, c.n ? &loc : nullptr, c.waits,
                                    c.list, &ev),
              c.want);
    // A refused enqueue leaves the caller's event variable alone, adds no command and has no
    // reference or list entry left on the object, even where the objects themselves were fine.
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(qtest::queued(q_), 0u);
    EXPECT_EQ(refsOf(m), 1u);
    EXPECT_EQ(pendingOf(m), 0u);
  }
}

TEST_F(NativeKernelApi, EnqueueLines) {
  // The mask has to let through both kinds of line looked for below, [RT_API] and [RT_INFO].
  LogCapture log(0x14);
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueNativeKernel(q_, nopKernel, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, &ev), CL_SUCCESS);
  keep(ev);
  // The expected text is built from the live pointers. The last value is the address of the
  // variable ev, while the second line prints the event stored in it.
  EXPECT_TRUE(log.has(android_string_format(
      "[RT_API] clEnqueueNativeKernel(%p, %p, (nil), 0, 0, (nil), (nil), 0, (nil), %p)\n", static_cast<void*>(q_),
      reinterpret_cast<void*>(&nopKernel), static_cast<void*>(&ev))))
      << log.dump();
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO] cmdq=%p, event=%p \n", static_cast<void*>(q_),
                                            static_cast<void*>(ev))))
      << log.dump();
}

// On the worker threads: the function runs on a worker, never in the enqueuing thread.
class NativeKernelThreads : public NativeKernelApi {
 protected:
  // Clears the inline flag the base class sets, so tasks go to the worker threads.
  uint32_t runtimeFlags() const override { return 0; }
};

// Written by the worker and read by the test after waiting for the event, so the wait is what
// orders the two.
pthread_t g_ran_on;
void CL_CALLBACK threadKernel(void* args) {
  g_ran_on = pthread_self();
  memset(static_cast<Args*>(args)->a, 0x77, 8);
}

TEST_F(NativeKernelThreads, RunsOnAWorkerAndGivesItsObjectsBack) {
  cl_mem m = buffer();
  // Repeated because the interleaving of worker and test thread differs from round to round. Gates
  // and events pile up in events_ until TearDown.
  for (int round = 0; round < 20; ++round) {
    Args args{};
    const void* loc = &args.a;
    cl_event gate = user();
    cl_event ev = nullptr;
    // Preset to this thread, so the comparison below also fails if the function did not run at
    // all.
    g_ran_on = pthread_self();
    ASSERT_EQ(clEnqueueNativeKernel(q_, threadKernel, &args, sizeof args, 1, &m, &loc, 1, &gate, &ev), CL_SUCCESS);
    keep(ev);
    ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
    EXPECT_FALSE(pthread_equal(g_ran_on, pthread_self()));
    // The counts are taken only after the queue has drained, because the worker may still be
    // finishing the command when the wait returns.
    qtest::drained(q_);
    EXPECT_EQ(refsOf(m), 1u);
    EXPECT_EQ(pendingOf(m), 0u);
  }
  uint8_t back[8] = {};
  ASSERT_EQ(clEnqueueReadBuffer(q_, m, CL_TRUE, 0, sizeof back, back, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(back[7], 0x77);
}

}  // namespace
