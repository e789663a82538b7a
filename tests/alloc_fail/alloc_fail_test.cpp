// Create, enqueue and finish sequences with one allocation failing: for every k up to the number
// of allocations a sequence makes, its k-th allocation on the calling thread fails. Each call then
// succeeds or reports the failure (-6; -5 where a handle cannot be registered), no exception or
// abort leaves the library, whatever the failed call made is undone (the sanitizer build checks
// for leaks at exit), and the whole sequence runs again afterwards.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "alloc_failure.h"
#include "log_capture.h"
#include "progbin_writer.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_pattern.h"
#include "runtime_env.h"

namespace {

// The objects a sequence makes; what is left is released at the end, after a failure too.
struct Made {
  // Room made before anything is armed, so that keeping an object allocates nothing.
  Made() {
    queues.reserve(8);
    mems.reserve(8);
    events.reserve(8);
    programs.reserve(8);
    kernels.reserve(8);
    mapped.reserve(8);
  }
  cl_context context = nullptr;
  std::vector<cl_command_queue> queues;
  std::vector<cl_mem> mems;
  std::vector<cl_event> events;
  std::vector<cl_program> programs;
  std::vector<cl_kernel> kernels;
  std::vector<void*> mapped;  // with mems[0] and queues[0]

  void release() {
    // A user event a failed sequence never set would hold its waiters back forever.
    for (cl_event e : events) {
      cl_command_type type = 0;
      cl_int status = 0;
      EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
      EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr), CL_SUCCESS);
      if (type == CL_COMMAND_USER && status == CL_SUBMITTED) {
        EXPECT_EQ(clSetUserEventStatus(e, CL_COMPLETE), CL_SUCCESS);
      }
    }
    for (void* p : mapped) EXPECT_EQ(clEnqueueUnmapMemObject(queues[0], mems[0], p, 0, nullptr, nullptr), CL_SUCCESS);
    for (cl_command_queue q : queues) EXPECT_EQ(clFinish(q), CL_SUCCESS);
    for (cl_event e : events) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    for (cl_kernel k : kernels) EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    for (cl_program p : programs) EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
    for (auto m = mems.rbegin(); m != mems.rend(); ++m) EXPECT_EQ(clReleaseMemObject(*m), CL_SUCCESS);
    for (cl_command_queue q : queues) EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
    if (context) {
      EXPECT_EQ(clReleaseContext(context), CL_SUCCESS);
    }
    context = nullptr;
    queues.clear();
    mems.clear();
    events.clear();
    programs.clear();
    kernels.clear();
    mapped.clear();
  }
};

// One step: an exported call (or a few) that records what it made; 0 or the first failure.
using Step = std::function<cl_int(Made&)>;

cl_device_id device() {
  cl_platform_id platform = nullptr;
  cl_device_id d = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_SUCCESS);
  return d;
}

// An object call: the object is kept when the call succeeded; a failure with an object is itself
// a fault.
template <typename T>
cl_int keep(std::vector<T>& into, T obj, cl_int err) {
  if (err == CL_SUCCESS && obj) {
    into.push_back(obj);
    return CL_SUCCESS;
  }
  EXPECT_EQ(obj, nullptr) << "an object with error " << err;
  return err == CL_SUCCESS ? CL_INVALID_VALUE : err;
}

Step makeContext() {
  return [](Made& m) {
    cl_device_id d = device();
    cl_int err = 1;
    m.context = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) {
      EXPECT_EQ(m.context, nullptr);
      m.context = nullptr;
    }
    return err;
  };
}

Step makeQueue(cl_command_queue_properties props = 0) {
  return [props](Made& m) {
    cl_int err = 1;
    cl_command_queue q = clCreateCommandQueue(m.context, device(), props, &err);
    return keep(m.queues, q, err);
  };
}

uint8_t g_host[4096];

// Runs the steps with allocation k failing. Returns the failed call's code (0 when every step
// succeeded) and sets *hit when the armed allocation was reached.
cl_int runArmed(const std::vector<Step>& steps, uint64_t k, bool* hit, size_t* at, Made& made) {
  cl_int code = CL_SUCCESS;
  ozFailAllocation(k);
  try {
    for (*at = 0; *at < steps.size(); ++*at) {
      code = steps[*at](made);
      if (code != CL_SUCCESS) break;
    }
  } catch (...) {
    ozAllocationFailed();
    ADD_FAILURE() << "an exception left the library, k " << k << ", step " << *at;
    throw;
  }
  *hit = ozAllocationFailed();
  return code;
}

// Walks k from 1 until the steps run whole without reaching the armed allocation.
void walk(const std::vector<Step>& steps) {
  LogCapture quiet(0);
  uint64_t k = 1;
  for (;; ++k) {
    Made made;
    bool hit = false;
    size_t at = 0;
    cl_int code = runArmed(steps, k, &hit, &at, made);
    made.release();
    if (!hit) {
      EXPECT_EQ(code, CL_SUCCESS) << "k " << k << ", step " << at;
      break;
    }
    if (code != CL_SUCCESS) {
      EXPECT_TRUE(code == CL_OUT_OF_HOST_MEMORY || code == CL_OUT_OF_RESOURCES)
          << "k " << k << ", step " << at << ": " << code;
    }
    // The runtime is whole: the same steps succeed.
    Made again;
    for (size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(steps[i](again), CL_SUCCESS) << "after k " << k << ", step " << i;
    again.release();
  }
  EXPECT_GT(k, 1u) << "the steps allocate nothing";
}

// A context lives through each test, made before anything is armed: the worker pools and ring
// buffers of the first context are running, so the sequences' contexts do not start them (a failed
// growth of a pool's thread array is a fatal check, not a failure to report).
class AllocFail : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    cl_device_id d = device();
    cl_int err = 1;
    base_ = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(clReleaseContext(base_), CL_SUCCESS); }
  cl_context base_ = nullptr;
};

}  // namespace

TEST_F(AllocFail, ContextsAndQueues) {
  walk({makeContext(), makeQueue(), makeQueue(CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE)});
}

TEST_F(AllocFail, BuffersAndSubBuffers) {
  walk({makeContext(),
        [](Made& m) {
          cl_int err = 1;
          auto obj = clCreateBuffer(m.context, CL_MEM_COPY_HOST_PTR, 256, g_host, &err);
          return keep(m.mems, obj, err);
        },
        [](Made& m) {
          cl_int err = 1;
          auto obj = clCreateBufferZRV(m.context, CL_MEM_READ_WRITE, 128, nullptr, &err, "named");
          return keep(m.mems, obj, err);
        },
        [](Made& m) {
          cl_int err = 1;
          cl_buffer_region r = {128, 64};
          auto obj = clCreateSubBuffer(m.mems[0], CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
          return keep(m.mems, obj, err);
        }});
}

TEST_F(AllocFail, EnqueueAndFinish) {
  walk({makeContext(), makeQueue(), makeQueue(CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE),
        [](Made& m) {
          cl_int err = 1;
          auto obj = clCreateBuffer(m.context, CL_MEM_READ_WRITE, 1024, nullptr, &err);
          return keep(m.mems, obj, err);
        },
        [](Made& m) {
          cl_int err = 1;
          auto obj = clCreateUserEvent(m.context, &err);
          return keep(m.events, obj, err);
        },
        [](Made& m) {
          // Behind the user event, so that the finish below has something to wait for.
          cl_event ev = nullptr;
          cl_int err = clEnqueueWriteBuffer(m.queues[1], m.mems[0], CL_FALSE, 0, 64, g_host, 1, &m.events[0], &ev);
          return keep(m.events, ev, err);
        },
        [](Made& m) { return clEnqueueWriteBuffer(m.queues[0], m.mems[0], CL_TRUE, 64, 64, g_host, 0, nullptr, nullptr); },
        [](Made& m) { return clEnqueueReadBuffer(m.queues[0], m.mems[0], CL_TRUE, 0, 64, g_host, 0, nullptr, nullptr); },
        [](Made& m) {
          cl_int err = 1;
          void* p = clEnqueueMapBuffer(m.queues[0], m.mems[0], CL_TRUE, CL_MAP_READ, 0, 64, 0, nullptr, nullptr, &err);
          return keep(m.mapped, p, err);
        },
        [](Made& m) {
          cl_int err = clEnqueueUnmapMemObject(m.queues[0], m.mems[0], m.mapped[0], 0, nullptr, nullptr);
          if (err == CL_SUCCESS) m.mapped.clear();
          return err;
        },
        [](Made& m) { return clEnqueueMarkerWithWaitList(m.queues[1], 0, nullptr, nullptr); },
        [](Made& m) { return clEnqueueBarrierWithWaitList(m.queues[1], 0, nullptr, nullptr); },
        [](Made& m) {
          cl_event ev = nullptr;
          cl_int err = clEnqueueMarkerWithWaitList(m.queues[0], 0, nullptr, &ev);
          return keep(m.events, ev, err);
        },
        [](Made& m) { return clSetUserEventStatus(m.events[0], CL_COMPLETE); },
        [](Made& m) { return clFinish(m.queues[1]); },
        [](Made& m) { return clWaitForEvents(static_cast<cl_uint>(m.events.size()), m.events.data()); }});
}

TEST_F(AllocFail, UserEventsAndCallbacks) {
  static int calls = 0;
  walk({makeContext(),
        [](Made& m) {
          cl_int err = 1;
          auto obj = clCreateUserEvent(m.context, &err);
          return keep(m.events, obj, err);
        },
        [](Made& m) {
          return clSetEventCallback(m.events[0], CL_COMPLETE, [](cl_event, cl_int, void*) { ++calls; }, nullptr);
        },
        [](Made& m) { return clSetUserEventStatus(m.events[0], CL_COMPLETE); },
        [](Made& m) { return clWaitForEvents(1, m.events.data()); }});
  EXPECT_GT(calls, 0);
}

TEST_F(AllocFail, ProgramsAndKernels) {
  ozfix::ProgramDesc d;
  d.options = "-O2";
  d.binaries.push_back(ozfix::Bytes(8, 0x11));
  for (const char* name : {"first", "second"}) {
    ozfix::KernelDesc k;
    k.name = name;
    k.code.assign(32, 0x6b);
    ozfix::ArgDesc a;
    a.name = "n";
    a.type_name = "int";
    a.size = 4;
    a.type_word = 0x800 | 0x80000;
    k.args.push_back(a);
    d.kernels.push_back(k);
  }
  static ozfix::Bytes bin;
  bin = ozfix::writeProgramBinary(d);
  walk({makeContext(),
        [](Made& m) {
          cl_device_id dev = device();
          const unsigned char* b = bin.data();
          size_t len = bin.size();
          cl_int err = 1;
          auto obj = clCreateProgramWithBinary(m.context, 1, &dev, &len, &b, nullptr, &err);
          return keep(m.programs, obj, err);
        },
        [](Made& m) { return clBuildProgram(m.programs[0], 0, nullptr, nullptr, nullptr, nullptr); },
        [](Made& m) {
          cl_kernel ks[2] = {};
          cl_int err = clCreateKernelsInProgram(m.programs[0], 2, ks, nullptr);
          if (err != CL_SUCCESS) {
            EXPECT_EQ(ks[0], nullptr);
            EXPECT_EQ(ks[1], nullptr);
            return err;
          }
          m.kernels.assign(ks, ks + 2);
          return err;
        },
        [](Made& m) {
          cl_int n = 7;
          return clSetKernelArg(m.kernels[0], 0, sizeof(n), &n);
        },
        [](Made& m) {
          size_t size = 0;
          return clGetProgramInfo(m.programs[0], CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr);
        }});
}

// A batch, a batch group, and a pattern made from a batch's pattern binary, each released.
TEST_F(AllocFail, PatternFromBinary) {
  cl_device_id d = device();
  cl_mem src = clCreateBuffer(base_, CL_MEM_READ_WRITE, 64, nullptr, nullptr);
  cl_mem dst = clCreateBuffer(base_, CL_MEM_READ_WRITE, 64, nullptr, nullptr);
  cl_batch_zrv b = rtCreateBatch(base_, d, "recorded", nullptr, nullptr);
  const cl_copy_buffer_desc_zrv desc{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 64};
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &desc, 0, nullptr, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  size_t size = 0;
  ASSERT_EQ(rtGetBatchInfo(b, CL_BATCH_PATTERN_BINARY_ZRV, 0, nullptr, &size), CL_SUCCESS);
  static std::vector<char> bin;
  bin.assign(size, 0);
  ASSERT_EQ(rtGetBatchInfo(b, CL_BATCH_PATTERN_BINARY_ZRV, size, bin.data(), nullptr), CL_SUCCESS);
  walk({makeContext(),
        [](Made& m) {
          cl_int err = 1;
          cl_batch_zrv nb = rtCreateBatch(m.context, device(), "batch", nullptr, &err);
          if (!nb) return err;
          return rtReleaseBatch(nb);
        },
        [](Made& m) {
          cl_int err = 1;
          cl_batch_group_zrv g = rtCreateBatchGroup(m.context, "group", nullptr, &err);
          if (!g) return err;
          return rtReleaseBatchGroup(g);
        },
        [](Made& m) {
          int err = 1;
          cl_batch_zrv p = rtCreatePattern(m.context, bin.size(), bin.data(), "pattern", &err);
          if (!p) return static_cast<cl_int>(err);
          EXPECT_EQ(err, CL_SUCCESS);
          EXPECT_EQ(rtReleasePatternImplicitBatchGroup(p), CL_SUCCESS);
          return rtReleasePattern(p);
        }});
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(src), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(dst), CL_SUCCESS);
}
