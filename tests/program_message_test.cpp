// Build, compile, link and code-generation messages of the software worker, posted the way a
// poster would (nothing in the exported interface posts them), with the OpenCL C compiler
// stand-in producing the build results.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include <ozel_config_control.h>

#include "log_capture.h"
#include "oz_compiler.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_exec.h"
#include "rt_program_msg.h"
#include "rt_os.h"
#include "rt_program.h"
#include "rt_worker.h"
#include "threadpool.h"

namespace {

const char* kSource =
    "__kernel void scale(__global float* out, float k) { out[0] = k; }\n"
    "int helper(int x) { return x; }\n"
    "kernel void copy(global uchar* d, const global uchar* s) { d[0] = s[0]; }\n";
const char* kOther = "__kernel void add(__global int* a, int b) { a[0] += b; }\n";
const char* kBroken = "__kernel void (__global int* a) {}\n";

constexpr uint32_t kThreadless = 1u << 8;  // key 0x25: every pool runs its tasks inline

// Counts the calls of a program's notification function and lets the test wait for one.
struct Notified {
  std::mutex m;
  std::condition_variable cv;
  std::vector<cl_program> programs;
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return programs.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return programs.size();
  }
};

void CL_CALLBACK onNotify(cl_program program, void* user_data) {
  auto* n = static_cast<Notified*>(user_data);
  std::lock_guard<std::mutex> lock(n->m);
  n->programs.push_back(program);
  n->cv.notify_all();
}

void CL_CALLBACK neverCalled(cl_program, void*) { ADD_FAILURE() << "only the first function is called"; }

enum class Via { kSoftwarePool, kCallerThread, kThreadless };

class ProgramMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
    cl_int err = 1;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    drainSoftwarePool();
    for (cl_program p : programs_) {
      EXPECT_EQ(rtGetProgramRecord(p)->operations, 0u) << "every started operation ends";
      EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
    }
    EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    ozUnloadCompiler(0);
    ozCfgReset();
  }

  // A code-generation message ends its operation after the build it counted for has gone on; the
  // software pool runs its tasks in order, so once a task posted now has run, those have too.
  static void drainSoftwarePool() {
    if (!g_rtWorkerPools.running) return;
    Notified ran;
    auto* task = static_cast<_Task*>(malloc(sizeof(_Task)));
    Task_Constructor(
        task,
        [](void* arg) -> void* {
          onNotify(nullptr, arg);
          return nullptr;
        },
        &ran);
    ASSERT_EQ(ThreadPool_AddTask(&g_rtWorkerPools.software_pool, task), 0);
    ran.waitFor(1);
  }

  cl_program program(const char* source, Notified* notified = nullptr) {
    cl_int err = 1;
    cl_program p = clCreateProgramWithSource(ctx_, 1, &source, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    programs_.push_back(p);
    if (notified) {
      EXPECT_EQ(rtProgramAddNotify(p, onNotify, notified), CL_SUCCESS);
    }
    return p;
  }
  static _rt_program* rec(cl_program p) { return rtGetProgramRecord(p); }
  static _cl_build_info* info(cl_program p) { return rec(p)->build_info[0]; }

  // The inputs a compile or link message works on; the program frees the array.
  static void setInputs(cl_program p, std::vector<cl_program> inputs) {
    auto* array = static_cast<cl_program*>(malloc(sizeof(cl_program) * inputs.size()));
    memcpy(array, inputs.data(), sizeof(cl_program) * inputs.size());
    rec(p)->input_programs = array;
    rec(p)->num_input_programs = static_cast<uint32_t>(inputs.size());
  }
  static void setOptions(cl_program p, const char* options) {
    free(info(p)->options);
    info(p)->options = strdup(options);
  }

  // Counts the poster's operation, then hands the message over; waits for the notification
  // when the message ran elsewhere.
  void post(uint32_t cmd, cl_program p, Notified* notified, Via via = Via::kSoftwarePool) {
    const size_t before = notified ? notified->count() : 0;
    ASSERT_EQ(rtRetainProgramOperation(p), CL_SUCCESS);
    const _rt_msg msg = {MSG_SW_EXEC, cmd, 0, p, 0};
    if (via == Via::kThreadless) ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, kThreadless);
    if (via == Via::kCallerThread) {
      last_ret_ = rtSwExecMsgHandler(msg);
    } else {
      auto* heap = static_cast<_rt_msg*>(rtMemAlloc(sizeof(_rt_msg)));
      *heap = msg;
      auto* task = static_cast<_Task*>(malloc(sizeof(_Task)));
      Task_Constructor(task, rtSwThreadFunc, heap);
      ASSERT_EQ(ThreadPool_AddTask(&g_rtWorkerPools.software_pool, task), 0);
    }
    if (notified) notified->waitFor(before + 1);
    ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  }

  static std::vector<std::string> kernelNames(cl_program p) {
    std::vector<std::string> names;
    _cl_build_info* bi = info(p);
    for (uint32_t k = 0; k < bi->kernel_count; ++k) names.push_back(bi->kernels[k]->name());
    return names;
  }
  static void expectAllGenerated(cl_program p) {
    _cl_build_info* bi = info(p);
    EXPECT_EQ(bi->gen_count, bi->kernel_count);
    for (uint32_t k = 0; k < bi->kernel_count; ++k) EXPECT_EQ(bi->kernels[k]->genStatus(), 0) << k;
  }

  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  std::vector<cl_program> programs_;
  cl_int last_ret_ = 1;
};

using V = std::vector<std::string>;

// On the software pool the build runs on that pool's only thread, so its code generation must
// not queue behind it; from another thread it waits for the pool; threadless everything is inline.
TEST_F(ProgramMessages, SourceBuildEndsWithItsKernelsAndPendingStatusZero) {
  for (Via via : {Via::kSoftwarePool, Via::kCallerThread, Via::kThreadless}) {
    SCOPED_TRACE(static_cast<int>(via));
    Notified notified;
    cl_program p = program(kSource, &notified);
    LogCapture log(0x1F);
    post(RT_MSG_CMD_BUILD, p, &notified, via);
    if (via == Via::kCallerThread) {
      EXPECT_EQ(last_ret_, CL_SUCCESS) << log.dump();
    }
    _cl_build_info* bi = info(p);
    EXPECT_EQ(kernelNames(p), (V{"scale", "copy"})) << log.dump();
    expectAllGenerated(p);
    EXPECT_EQ(bi->recorded_status, CL_BUILD_SUCCESS);
    EXPECT_EQ(bi->build_status, CL_BUILD_SUCCESS);
    EXPECT_EQ(bi->build_step, 3u);
    EXPECT_EQ(rec(p)->state, RT_PROGRAM_STATE_BUILT);
    ASSERT_NE(bi->log, nullptr);
    EXPECT_NE(strstr(bi->log, "Built success"), nullptr) << bi->log;
    EXPECT_EQ(notified.count(), 1u);
    EXPECT_EQ(notified.programs[0], p);
    const std::string addr = android_string_format("%p", static_cast<void*>(p));
    EXPECT_EQ(log.count("[RT_THREAD] =>SW_DONE, event= " + addr + " [Build/Compile]\n"), 1u) << log.dump();
    EXPECT_EQ(log.count("[RT_THREAD] =>CB_EXEC, event=" + addr + " \n"), 1u) << log.dump();
    EXPECT_FALSE(log.contains("fatal error")) << log.dump();
  }
}

TEST_F(ProgramMessages, RebuildReplacesTheKernelsOfTheFormerBuild) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  post(RT_MSG_CMD_BUILD, p, &notified);
  post(RT_MSG_CMD_BUILD, p, &notified);
  EXPECT_EQ(kernelNames(p), (V{"scale", "copy"}));
  expectAllGenerated(p);
  EXPECT_EQ(notified.count(), 2u);
}

// Kernel objects point into the records a rebuild or link would replace: both are refused, and
// the poster is still notified.
TEST_F(ProgramMessages, ProgramWithKernelObjectsKeepsItsRecords) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  post(RT_MSG_CMD_BUILD, p, &notified);
  _kernel_build_info** before = info(p)->kernels;
  _rt_program_kernel_node node = {};
  rec(p)->kernels->head = rec(p)->kernels->tail = &node;
  LogCapture log(0x1F);
  for (uint32_t cmd : {RT_MSG_CMD_BUILD, RT_MSG_CMD_LINK}) {
    post(cmd, p, &notified, Via::kCallerThread);
    EXPECT_EQ(last_ret_, CL_INVALID_OPERATION) << cmd;
  }
  rec(p)->kernels->head = rec(p)->kernels->tail = nullptr;
  const std::string addr = android_string_format("%p", static_cast<void*>(p));
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwExecBuildCmd] program " + addr + " has kernels\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwExecLinkCmd] program " + addr + " has kernels\n")) << log.dump();
  EXPECT_EQ(info(p)->kernels, before);
  EXPECT_EQ(info(p)->build_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(notified.count(), 3u);
}

TEST_F(ProgramMessages, FailingCompileGivesBuildErrorAndStillNotifies) {
  Notified notified;
  cl_program p = program(kBroken, &notified);
  LogCapture log(0x1F);
  post(RT_MSG_CMD_BUILD, p, &notified);
  _cl_build_info* bi = info(p);
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  EXPECT_EQ(bi->build_status, CL_BUILD_ERROR);
  EXPECT_EQ(bi->kernel_count, 0u);
  EXPECT_EQ(rec(p)->state, RT_PROGRAM_STATE_CREATED);
  EXPECT_TRUE(log.has("[RT_ERROR][zrvVpuBuildProgram] Build Failed! \n")) << log.dump();
  EXPECT_FALSE(log.contains("Wrong pending status")) << log.dump();
  EXPECT_EQ(notified.count(), 1u);
}

// A code-generation message that cannot be posted would never be counted: the build does not
// wait for it, fails instead, and takes back the operation the message would have ended.
TEST_F(ProgramMessages, CodeGenerationThatCannotBePostedFailsTheBuild) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  _ThreadPool* pool = &g_rtWorkerPools.software_pool;
  LogCapture log(0x1F);
  // Held, so the pool's worker cannot act on the stop flag while the pool refuses tasks.
  ASSERT_EQ(pthread_mutex_lock(&pool->mutex), 0);
  __atomic_store_n(&pool->stop, 1u, __ATOMIC_RELEASE);
  post(RT_MSG_CMD_BUILD, p, &notified, Via::kCallerThread);
  __atomic_store_n(&pool->stop, 0u, __ATOMIC_RELEASE);
  ASSERT_EQ(pthread_mutex_unlock(&pool->mutex), 0);
  EXPECT_EQ(last_ret_, CL_SUCCESS);
  _cl_build_info* bi = info(p);
  EXPECT_EQ(bi->kernel_count, 2u);
  EXPECT_EQ(bi->gen_count, 0u);
  EXPECT_EQ(bi->build_status, CL_BUILD_ERROR);
  EXPECT_EQ(log.count("[RT_ERROR][rtSwExecBuildCmd] rtGenerateCode return CL_OUT_OF_HOST_MEMORY\n"), 2u)
      << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwExecBuildCmd] fatal error!!!\n")) << log.dump();
  EXPECT_EQ(rec(p)->operations, 0u);
  EXPECT_EQ(notified.count(), 1u);
}

// Without worker pools nothing would run a queued message; it runs in the posting thread.
TEST_F(ProgramMessages, WithoutWorkerPoolsCodeGenerationRunsInPlace) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  DestoryAllThreads();
  post(RT_MSG_CMD_BUILD, p, &notified, Via::kCallerThread);
  EXPECT_EQ(last_ret_, CL_SUCCESS);
  EXPECT_EQ(kernelNames(p), (V{"scale", "copy"}));
  expectAllGenerated(p);
  EXPECT_EQ(info(p)->build_status, CL_BUILD_SUCCESS);
}

TEST_F(ProgramMessages, CodeGenerationCountsEachPendingKernelOnce) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  post(RT_MSG_CMD_BUILD, p, &notified);
  _cl_build_info* bi = info(p);
  // As a build leaves the record just before it posts.
  bi->gen_count = 0;
  for (uint32_t k = 0; k < bi->kernel_count; ++k) bi->kernels[k]->setGenStatus(KBI_GEN_PENDING);
  const char* names[] = {"copy", "copy", "nothing"};
  for (const char* name : names) {
    ASSERT_EQ(rtRetainProgramOperation(p), CL_SUCCESS);
    EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, RT_MSG_CMD_GEN_CODE, 0, p, reinterpret_cast<uintptr_t>(name)}),
              CL_SUCCESS);
  }
  EXPECT_EQ(bi->gen_count, 1u);
  EXPECT_EQ(bi->kernels[0]->genStatus(), KBI_GEN_PENDING);
  EXPECT_EQ(bi->kernels[1]->genStatus(), 0);
  bi->kernels[0]->setGenStatus(0);
  bi->gen_count = bi->kernel_count;
  drainSoftwarePool();
  EXPECT_EQ(rec(p)->operations, 0u);
}

TEST_F(ProgramMessages, CompileStoresTheModuleAndNeitherInputIsNotYet) {
  Notified notified;
  cl_program header = program("#define N 4\n");
  cl_program p = program(kSource, &notified);
  setInputs(p, {header});
  post(RT_MSG_CMD_COMPILE, p, &notified);
  _cl_build_info* bi = info(p);
  EXPECT_EQ(bi->recorded_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(bi->build_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(bi->build_step, 1u);
  ASSERT_EQ(bi->binary_count, 1u);
  EXPECT_NE(bi->binaries[0], nullptr);
  EXPECT_GT(bi->binary_sizes[0], 0u);
  EXPECT_EQ(bi->kernel_count, 0u);
  ASSERT_EQ(bi->source_count, 1u);
  EXPECT_STREQ(bi->sources[0], kSource);
  EXPECT_NE(strstr(bi->log, "Compiled success"), nullptr) << bi->log;

  Notified bad;
  cl_program broken = program(kBroken, &bad);
  post(RT_MSG_CMD_COMPILE, broken, &bad);
  EXPECT_EQ(info(broken)->build_status, CL_BUILD_ERROR);

  // No source and no SPIR input: nothing to compile, which counts as done.
  Notified none;
  cl_program empty = program(kSource, &none);
  free(rec(empty)->source);
  rec(empty)->source = nullptr;
  LogCapture log(0x1F);
  post(RT_MSG_CMD_COMPILE, empty, &none);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwExecCompileCmd] not yet")) << log.dump();
  EXPECT_EQ(info(empty)->build_status, CL_BUILD_SUCCESS);
}

TEST_F(ProgramMessages, LinkMakesKernelsOfEveryModuleOrOnlyALibrary) {
  Notified n;
  cl_program a = program(kSource, &n);
  cl_program b = program(kOther, &n);
  post(RT_MSG_CMD_COMPILE, a, &n);
  post(RT_MSG_CMD_COMPILE, b, &n);

  Notified linked;
  cl_program exe = program("", &linked);
  setInputs(exe, {a, b});
  post(RT_MSG_CMD_LINK, exe, &linked);
  EXPECT_EQ(kernelNames(exe), (V{"scale", "copy", "add"}));
  expectAllGenerated(exe);
  EXPECT_EQ(info(exe)->build_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(info(exe)->build_step, 3u);
  EXPECT_EQ(linked.count(), 1u);

  Notified lib_notified;
  cl_program lib = program("", &lib_notified);
  setInputs(lib, {a, b});
  setOptions(lib, "-cl-opt -create-library");
  post(RT_MSG_CMD_LINK, lib, &lib_notified);
  EXPECT_EQ(info(lib)->build_step, 2u);
  EXPECT_EQ(info(lib)->build_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(info(lib)->kernel_count, 0u);
  EXPECT_EQ(info(lib)->binary_count, 2u);
  EXPECT_EQ(lib_notified.count(), 1u);

  // A library carries all its modules into a later link.
  Notified from_lib;
  cl_program exe2 = program("", &from_lib);
  setInputs(exe2, {lib});
  post(RT_MSG_CMD_LINK, exe2, &from_lib);
  EXPECT_EQ(kernelNames(exe2), (V{"scale", "copy", "add"}));
  EXPECT_EQ(info(exe2)->build_status, CL_BUILD_SUCCESS);
}

TEST_F(ProgramMessages, NotifyCallsTheFirstFunctionOnceAndAdoptsThePendingStatus) {
  Notified notified;
  cl_program p = program(kSource, &notified);
  ASSERT_EQ(rtProgramAddNotify(p, neverCalled, nullptr), CL_SUCCESS);
  EXPECT_EQ(rtProgramAddNotify(p, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(rtProgramAddNotify(nullptr, onNotify, nullptr), CL_INVALID_PROGRAM);
  // Nothing pending yet: the record still holds its creation status.
  ASSERT_EQ(rtRetainProgramOperation(p), CL_SUCCESS);
  LogCapture log(0x1F);
  EXPECT_EQ(rtCbExecMsgHandler({MSG_CB_EXEC, RT_MSG_CMD_BUILD, 0, p, 0}), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwCbBuildNotify] Wrong pending status: -1\n")) << log.dump();
  EXPECT_EQ(info(p)->build_status, CL_BUILD_NONE);
  EXPECT_EQ(notified.count(), 1u);
  EXPECT_EQ(rec(p)->operations, 0u);

  uint64_t not_a_program = 0;  // a cell whose handle is not registered
  EXPECT_EQ(rtSwCbBuildNotify({MSG_CB_EXEC, RT_MSG_CMD_BUILD, 0, &not_a_program, 0}), CL_INVALID_PROGRAM);
  EXPECT_TRUE(log.contains("[RT_ERROR][rtSwCbBuildNotify] Invalid program: ")) << log.dump();
  for (uint32_t cmd : {RT_MSG_CMD_BUILD, RT_MSG_CMD_COMPILE, RT_MSG_CMD_LINK, RT_MSG_CMD_GEN_CODE})
    EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, cmd, 0, &not_a_program, 0}), CL_INVALID_PROGRAM) << cmd;
}

}  // namespace
