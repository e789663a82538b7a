// Context creation and release while another context keeps the pools running, and the
// memory-object name check among 10,000 live names beside a plain walk over the same names.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "bench_kernel_env.h"

#include "rt_config.h"
#include "rt_context.h"

namespace {

std::vector<std::string> names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("auto_buf_name_" + std::to_string(i));
  return out;
}
}  // namespace

static void BM_CreateReleaseSecondContext(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_device_id d = ozBenchDevice();
  cl_context first = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(c);
    clReleaseContext(c);
  }
  clReleaseContext(first);
}
BENCHMARK(BM_CreateReleaseSecondContext);

static void BM_MemObjNameCheck10k(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_device_id d = ozBenchDevice();
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  std::vector<std::string> live = names(10000);
  for (size_t i = 0; i < live.size(); ++i)
    rtContextAddMemobj(c, reinterpret_cast<cl_mem>(i + 1), live[i].c_str());
  _rt_context* rec = rtGetContextObj(c);
  for (auto _ : state) benchmark::DoNotOptimize(rtCheckMemObjNameInContext(rec, "auto_buf_name_10000"));
  clReleaseContext(c);
}
BENCHMARK(BM_MemObjNameCheck10k);

// Reference: a walk comparing length and bytes against every live name.
static void BM_ReferenceListWalk10k(benchmark::State& state) {
  std::vector<std::string> live = names(10000);
  const char* wanted = "auto_buf_name_10000";
  size_t len = strlen(wanted);
  for (auto _ : state) {
    bool used = false;
    for (const std::string& n : live)
      if (n.size() == len && memcmp(n.data(), wanted, len) == 0) {
        used = true;
        break;
      }
    benchmark::DoNotOptimize(used);
  }
}
BENCHMARK(BM_ReferenceListWalk10k);
