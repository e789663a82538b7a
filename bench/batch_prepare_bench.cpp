// Finalization's device operations on a batch of n kernel launches, each waiting for the one
// before: the optimizer adapter (GenerateScheduler: describing the batch, the schedule, the
// optimized list), the execution information (PrepareExecutionInfo) and the batch preparation
// (PrepareBatchInfo: argument tables, private blocks, buffer lists), each timed alone and
// repeated on the same recorded batch. References in the same run: the optimizer driven directly
// with the same shape, n records with two heap names, a hash map of n names looked up n times, and
// n argument tables written by plain stores.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ozel_config_control.h>

#include "bench_kernel_env.h"
#include "gopt.h"
#include "gopt_bench_device.h"
#include "oz_build_fields.h"
#include "oz_hal.h"
#include "oz_ringbuf.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_ndrange_cmd.h"
#include "rt_opted_cmd.h"
#include "zrv_vpu.h"

namespace {

constexpr uint32_t kHeader = 48, kBody = 64, kPrivatePerLane = 4;

struct Env {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem in = nullptr, out = nullptr;
  std::map<int64_t, cl_batch_zrv> batches;

  Env() {
    ozCfgSetU32(0, 0);
    device = ozBenchDevice();
    // Room for the tables of 10,000 launches.
    clSetRingBufferSizeZRV(device, CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 16u << 20);
    clSetRingBufferSizeZRV(device, CL_RING_BUFFER_TYPE_PRIVATE_ZRV, 16u << 20);
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    ozfix::KernelDesc k;
    k.name = "saxpy";
    k.code = ozfix::Bytes(256, 0x42);
    k.cpool = ozfix::Bytes(64, 0x11);
    k.args.push_back({"dst", "float*", 8, 0x2000400 | 0x80000, 0});
    k.args.push_back({"src", "float*", 8, 0x2000400 | 0x80000, 0});
    k.args.push_back({"n", "int", 4, 0x800 | 0x80000, 0});
    k.words = {{OZ_KBI_ARGTBL_HEADER, 4, kHeader}, {OZ_KBI_ARGTBL_BODY, 4, kBody},
               {OZ_KBI_PRIVATE_PER_LANE, 4, kPrivatePerLane}};
    program = ozBenchProgram(context, device, k);
    kernel = clCreateKernel(program, "saxpy", nullptr);
    in = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    out = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    clSetKernelArg(kernel, 0, sizeof out, &out);
    clSetKernelArg(kernel, 1, sizeof in, &in);
    const int n = 1024;
    clSetKernelArg(kernel, 2, sizeof n, &n);
  }
  ~Env() {
    for (auto& b : batches) rtReleaseBatch(b.second);
    clReleaseMemObject(in);
    clReleaseMemObject(out);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseContext(context);
  }

  const _cl_device_ops& ops() const { return rtGetDevice(device)->info->ops; }

  // A recorded chain of n launches, scheduled once with the execution information built and the
  // argument memory prepared, kept for the runs.
  _rt_batch* chain(int64_t n) {
    auto it = batches.find(n);
    if (it != batches.end()) return rtGetBatch(it->second);
    const std::string name = "chain" + std::to_string(n);
    cl_batch_zrv b = rtCreateBatch(context, device, name.c_str(), nullptr, nullptr);
    cl_event prev = nullptr;
    const size_t global = 256, local = 64;
    for (int64_t i = 0; i < n; ++i) {
      cl_event ev = nullptr;
      rtBatchNDRangeKernel(b, kernel, 1, nullptr, &global, &local, prev ? 1 : 0, prev ? &prev : nullptr, &ev, nullptr);
      if (prev) rtReleaseBatchEvent(prev);
      prev = ev;
    }
    if (prev) rtReleaseBatchEvent(prev);
    batches[n] = b;
    _rt_batch* r = rtGetBatch(b);
    ops().GenerateScheduler(r, &r->scheduler);
    ops().PrepareExecutionInfo(r, &r->scheduler);
    for (_rt_batch_opted_cmd_node* node = r->scheduler.opted_cmd_list->first; node; node = node->next) {
      if (!node->batch_cmd_node) continue;
      uint32_t engine = 0;
      bool sync = false;
      rtCmdEventKernel(device, rtGetDevice(device)->info,
                       rtGetEventRecord(static_cast<_rt_batch_cmd_node*>(node->batch_cmd_node)->event), engine, sync);
    }
    return r;
  }
};

Env& env() {
  static Env e;
  return e;
}

void perCommand(benchmark::State& state) {
  state.counters["per_cmd"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_GenerateScheduler(benchmark::State& state) {
  _rt_batch* b = env().chain(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    rtDestroyOptedCmdsList(&b->scheduler.opted_cmd_list);
    state.ResumeTiming();
    if (env().ops().GenerateScheduler(b, &b->scheduler) != CL_SUCCESS) state.SkipWithError("schedule");
  }
  perCommand(state);
}

// The same chain described to the optimizer directly: the adapter's own cost is the difference.
void BM_OptimizerAlone(benchmark::State& state) {
  gopt::GOPT opt{gopt::Config{}};
  const int64_t n = state.range(0);
  auto ev = [](int64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); };
  cl_kernel k = reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x900000));
  const uint8_t key[16] = {7};
  const uint64_t gws = 256, lws = 64;
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) names.push_back("saxpy:auto_suffix_name_" + std::to_string(i));
  for (auto _ : state) {
    gopt::OZEL2Info info = goptBenchDevice(1);
    info.l1Size = 0x40000;  // the configuration's default, which the adapter runs with
    opt.setupInfo(info);
    opt.addSystemBuffer(0, gopt::BUFFER_L1, "SYSTEM_ASYNC_GLSU_DESC_TEMPLATE", 512, false, false, 0);
    opt.addBuffer(gopt::BUFFER_DRAM, "in", 4096, 16, true, true, 12);
    opt.addBuffer(gopt::BUFFER_DRAM, "out", 4096, 16, true, true, 22);
    for (int64_t i = 0; i < n; ++i) {
      cl_event prev = i ? ev(i - 1) : nullptr;
      opt.addKernel(k, "saxpy", 0x40000000, key);
      opt.setKernelMemSize(k, 64, 0, 0, false, kHeader + kBody, true, kPrivatePerLane, true, 0, 256);
      for (uint64_t t : {0x2080400ull, 0x2080400ull, 0x80800ull}) opt.setKernelArgType(k, t);
      opt.setKernelArg(k, "dst", gopt::MEM_GLOBAL, 4096, "out");
      opt.setKernelArg(k, "src", gopt::MEM_GLOBAL, 4096, "in");
      opt.addNdr(ev(i), names[i], k, 1, nullptr, &gws, &lws,
                 gopt::CmdInfo::make(static_cast<uint32_t>(i), 0, true, false, false), prev ? 1 : 0,
                 prev ? &prev : nullptr);
    }
    gopt::Option option;
    if (opt.prepareGraph(option, gopt::SystemCmdInfo()) != gopt::GOPT_SUCCESS) state.SkipWithError("schedule");
    benchmark::DoNotOptimize(opt.getGraphCmds().size());
    opt.clearGraphProgram();
  }
  perCommand(state);
}

// Plain reference of the list: n shared records with two heap names.
void BM_RecordsReference(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<std::shared_ptr<std::pair<char*, char*>>> v;
    v.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      auto deleter = [](std::pair<char*, char*>* p) {
        free(p->first);
        free(p->second);
        delete p;
      };
      v.emplace_back(new std::pair<char*, char*>(strdup("saxpy:auto_suffix_name_1234"), strdup("saxpy")), deleter);
    }
    benchmark::DoNotOptimize(v.data());
  }
  perCommand(state);
}

void BM_PrepareExecutionInfo(benchmark::State& state) {
  _rt_batch* b = env().chain(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    b->scheduler.build_info.reset();
    state.ResumeTiming();
    if (env().ops().PrepareExecutionInfo(b, &b->scheduler) != CL_SUCCESS) state.SkipWithError("exec info");
  }
  perCommand(state);
}

// Plain reference of the linking: n names into a hash map, each looked up once.
void BM_NameMapReference(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; ++i) names.push_back("saxpy:auto_suffix_name_" + std::to_string(i));
  for (auto _ : state) {
    std::unordered_map<std::string, int64_t> m;
    for (int64_t i = 0; i < n; ++i) m.emplace(names[i], i);
    int64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += m.find(names[i])->second;
    benchmark::DoNotOptimize(sum);
  }
  perCommand(state);
}

void BM_PrepareBatchInfo(benchmark::State& state) {
  _rt_batch* b = env().chain(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ozRingBufRelease(b->buffer_info);
    b->buffer_info = _rt_batch_buffer_info();
    b->scheduler.schedule_info.clear();
    state.ResumeTiming();
    if (env().ops().PrepareBatchInfo(b, &b->scheduler) != CL_SUCCESS) state.SkipWithError("batch info");
  }
  perCommand(state);
}

// The device command table alone, on a prepared batch: one kernel command information per launch.
void BM_DeviceTable(benchmark::State& state) {
  _rt_batch* b = env().chain(state.range(0));
  ozRingBufRelease(b->buffer_info);
  b->buffer_info = _rt_batch_buffer_info();
  if (env().ops().PrepareBatchInfo(b, &b->scheduler) != CL_SUCCESS) state.SkipWithError("batch info");
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<_Ozel_BatchInfo>();
    b->scheduler.schedule_info.clear();
    state.ResumeTiming();
    if (ozSetOzelBatchInfo(b, &b->scheduler, table.get()) != CL_SUCCESS) state.SkipWithError("table");
    state.PauseTiming();
    ozDropBatchInfo(table.get());
    table.reset();
    state.ResumeTiming();
  }
  perCommand(state);
}

// Plain reference of the table: n zeroed 464-byte records with a name array each, in three arrays.
void BM_DeviceTableReference(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<void*> infos(n), names(n);
    std::vector<uint16_t> types(n, 0x11F0);
    for (int64_t i = 0; i < n; ++i) {
      infos[i] = calloc(1, 464);
      names[i] = malloc(sizeof(char*));
    }
    benchmark::DoNotOptimize(infos.data());
    for (int64_t i = 0; i < n; ++i) {
      free(infos[i]);
      free(names[i]);
    }
  }
  perCommand(state);
}

// Plain reference of the tables: n tables and private blocks of the same sizes written by stores.
void BM_TableReference(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<uint8_t> tables(n * (kHeader + kBody)), priv(n * kPrivatePerLane * 64);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      uint8_t* t = tables.data() + i * (kHeader + kBody);
      memset(t, 0, kHeader + kBody);
      const uint32_t words[4] = {3, 5, static_cast<uint32_t>(i), 0};
      memcpy(t, words, sizeof words);
      memcpy(t + kHeader, &i, 8);
      memset(priv.data() + i * kPrivatePerLane * 64, 0, kPrivatePerLane * 64);
    }
    benchmark::DoNotOptimize(tables.data());
  }
  perCommand(state);
}

#define OZ_SIZES RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_GenerateScheduler)->OZ_SIZES;
BENCHMARK(BM_OptimizerAlone)->OZ_SIZES;
BENCHMARK(BM_RecordsReference)->OZ_SIZES;
BENCHMARK(BM_PrepareExecutionInfo)->OZ_SIZES;
BENCHMARK(BM_NameMapReference)->OZ_SIZES;
BENCHMARK(BM_PrepareBatchInfo)->OZ_SIZES;
BENCHMARK(BM_TableReference)->OZ_SIZES;
BENCHMARK(BM_DeviceTable)->OZ_SIZES;
BENCHMARK(BM_DeviceTableReference)->OZ_SIZES;

}  // namespace
