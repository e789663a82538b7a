// Re-running a finalized batch with one changed argument (set the argument, enqueue, finish)
// beside what an application does without it: record and finalize the same batch again with the
// new argument, run it, release it. Both run on the device model, n launches of a small kernel
// reading an IO buffer. Also the modify-information walk over n argument-table words and n
// regions beside the plain first-match scan of the same words.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "bench_kernel_env.h"
#include "oz_build_fields.h"
#include "oz_modify_info.h"
#include "rt_batch.h"
#include "rt_batch_arg.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_finalize.h"
#include "rt_ndrange_cmd.h"

namespace {

constexpr size_t kItems = 16;

void addOne(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*, const size_t*,
            const size_t*, const size_t*) {
  if (n != 2) return;
  static_cast<int32_t*>(args[0])[gid[0]] = static_cast<const int32_t*>(args[1])[gid[0]] + 1;
}

struct RerunEnv {
  cl_device_id device = ozBenchDevice();
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem in[2] = {nullptr, nullptr};
  cl_mem out = nullptr;

  RerunEnv() {
    ozCfgSetU32(0, 0);
    ozEngineSetKernelResolver([](const char*) -> OzHostKernelFn { return addOne; });
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    queue = clCreateCommandQueue(context, device, 0, nullptr);
    const uint64_t global_ptr = 0x2000400 | 0x80000;
    ozfix::KernelDesc k;
    k.name = "add_one";
    k.args.push_back({"out", "int*", 8, global_ptr, 0});
    k.args.push_back({"in", "int*", 8, global_ptr, 0});
    k.words = {{OZ_KBI_ARGTBL_HEADER, 4, 48}, {OZ_KBI_ARGTBL_BODY, 4, 64}};
    OzHostKernelLayout layout;
    layout.header_size = 48;
    layout.body_size = 64;
    layout.args = {{global_ptr, 8, 0}, {global_ptr, 8, 0}};
    const std::vector<uint8_t> code = ozHostKernelCode("add_one", &layout);
    k.code = ozfix::Bytes(code.begin(), code.end());
    program = ozBenchProgram(context, device, k);
    kernel = clCreateKernel(program, "add_one", nullptr);
    const cl_mem_flags io = CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV;
    in[0] = clCreateBufferZRV(context, io, kItems * 4, nullptr, nullptr, "in0");
    in[1] = clCreateBufferZRV(context, io, kItems * 4, nullptr, nullptr, "in1");
    out = clCreateBufferZRV(context, io, kItems * 4, nullptr, nullptr, "out");
    clSetKernelArg(kernel, 0, sizeof out, &out);
    clSetKernelArg(kernel, 1, sizeof in[0], &in[0]);
  }
  ~RerunEnv() {
    clFinish(queue);
    for (cl_mem m : {in[0], in[1], out}) clReleaseMemObject(m);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    ozEngineSetKernelResolver(nullptr);
  }
  RerunEnv(const RerunEnv&) = delete;
  RerunEnv& operator=(const RerunEnv&) = delete;

  cl_batch_zrv record(int64_t n) const {
    static int batches = 0;
    const std::string name = "rerun_" + std::to_string(batches++);
    cl_batch_zrv b = rtCreateBatch(context, device, name.c_str(), nullptr, nullptr);
    const size_t global = kItems, local = kItems;
    for (int64_t i = 0; i < n; ++i) {
      const std::string suffix = "k" + std::to_string(i);
      rtBatchNDRangeKernel(b, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr, suffix.c_str());
    }
    rtFinalizeBatch(b);
    return b;
  }
  bool ran(benchmark::State& state, cl_int rc) const {
    if (rc != CL_SUCCESS || !ozEngineDeviceErrors().empty()) {
      state.SkipWithError(ozEngineDeviceErrors().empty() ? "run failed" : ozEngineDeviceErrors()[0].c_str());
      return false;
    }
    return true;
  }
};

// The engine stand-in records every call it gets (for tests) until the record is cleared: a few
// kilobytes per run, which over a benchmark's hundreds of thousands of runs grew the process by
// gigabytes and slowed the later runs. Cleared at every run, as an application never sees it.
cl_int runOnce(cl_command_queue q, cl_batch_zrv b) {
  ozEngineClearCalls();
  cl_int rc = rtEnqueueBatch(q, b, 0, nullptr, nullptr);
  return rc == CL_SUCCESS ? clFinish(q) : rc;
}

// The batch recorded once; each iteration sets the input to the other buffer and runs it.
void BM_RerunWithOneChangedArgument(benchmark::State& state) {
  RerunEnv env;
  const int64_t n = state.range(0);
  cl_batch_zrv b = env.record(n);
  uint32_t id = 0;
  for (const auto& e : rtGetBatch(b)->args)
    if (e.second.name == "in0") id = e.first;
  int which = 0;
  for (auto _ : state) {
    which ^= 1;
    rtSetBatchArg(b, id, sizeof(cl_mem), &env.in[which]);
    if (!env.ran(state, runOnce(env.queue, b))) break;
  }
  state.SetItemsProcessed(state.iterations() * n);
  rtReleaseBatch(b);
}

// Reference: the recorded batch run again with nothing changed (what the patch adds to).
void BM_RunUnchanged(benchmark::State& state) {
  RerunEnv env;
  const int64_t n = state.range(0);
  cl_batch_zrv b = env.record(n);
  for (auto _ : state)
    if (!env.ran(state, runOnce(env.queue, b))) break;
  state.SetItemsProcessed(state.iterations() * n);
  rtReleaseBatch(b);
}

// Reference: the same batch recorded and finalized again with the new input, run and released.
void BM_RerecordWithTheNewArgument(benchmark::State& state) {
  RerunEnv env;
  const int64_t n = state.range(0);
  int which = 0;
  for (auto _ : state) {
    which ^= 1;
    clSetKernelArg(env.kernel, 1, sizeof(cl_mem), &env.in[which]);
    cl_batch_zrv b = env.record(n);
    const bool ok = env.ran(state, runOnce(env.queue, b));
    rtReleaseBatch(b);
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_RerunWithOneChangedArgument)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunUnchanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RerecordWithTheNewArgument)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// n argument-table words, each holding an address inside one of n disjoint argument regions.
struct ModifyWords {
  std::vector<uint32_t> block;
  _rt_batch batch{};
  explicit ModifyWords(int64_t n) : block(static_cast<size_t>(n)) {
    _rt_batch_buffer_info& bi = batch.buffer_info;
    const uint64_t base = reinterpret_cast<uintptr_t>(block.data());
    bi.ring_buffer_usage_info.push_back({nullptr, base, 0, {{0, block.size() * 4}}});
    bi.buf_dup_info.arg_tbl_rb_ptr = base;
    for (int64_t i = 0; i < n; ++i) {
      rt_batch_modify_info& r = bi.arg_modify_info_list[static_cast<uint32_t>(i)];
      r.begin = 0x40000000 + 0x1000 * static_cast<uint64_t>(i);
      r.end = r.begin + 0x800;
      // The word points into region (i * 7) mod n.
      block[static_cast<size_t>(i)] = static_cast<uint32_t>(0x40000000 + 0x1000 * ((i * 7) % n) + 0x10);
      bi.buf_dup_info.replace_list.push_back(static_cast<uint32_t>(4 * i));
    }
  }
  void clearPlaces() {
    for (auto& e : batch.buffer_info.arg_modify_info_list) e.second.places.clear();
  }
};

// The walk, with its sorted region lists.
void BM_ModifyInfoWalk(benchmark::State& state) {
  ModifyWords w(state.range(0));
  for (auto _ : state) {
    w.clearPlaces();
    ozUpdateBatchModifyInfo(&w.batch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Reference: the same words offered one by one to the first-match scan of the lists.
void BM_ModifyInfoScan(benchmark::State& state) {
  ModifyWords w(state.range(0));
  for (auto _ : state) {
    w.clearPlaces();
    for (uint32_t& word : w.block) ozUpdateModifyInfo("", &word, 4, w.batch.buffer_info);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ModifyInfoWalk)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ModifyInfoScan)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
