// Platform and device queries through the exported API with log mask 0: an integer device value,
// the device name (size query, then read), and the platform list; beside the runtime query called
// directly, without the frame.
#include <benchmark/benchmark.h>

#include <string.h>

#include <mutex>

#include <CL/cl.h>
#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_device.h"
#include "rt_handle.h"

namespace {
cl_device_id setUp() {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_platform_id p = nullptr;
  cl_device_id d = nullptr;
  clGetPlatformIDs(1, &p, nullptr);
  clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr);
  return d;
}
}  // namespace

static void BM_DeviceInfoU32(benchmark::State& state) {
  const cl_device_id d = setUp();
  cl_uint v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clGetDeviceInfo(d, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof(v), &v, nullptr));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DeviceInfoU32);

static void BM_DeviceInfoU32Direct(benchmark::State& state) {
  const cl_device_id d = setUp();
  cl_uint v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtGetDeviceInfo(d, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof(v), &v, nullptr));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DeviceInfoU32Direct);

// The reference for an integer query: what the frame must do at least, an uncontended recursive
// mutex locked and unlocked around a 4-byte copy.
static void BM_RecursiveMutexCopyReference(benchmark::State& state) {
  std::recursive_mutex m;
  const cl_uint src = 1000;
  cl_uint v = 0;
  for (auto _ : state) {
    m.lock();
    memcpy(&v, &src, sizeof(v));
    m.unlock();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RecursiveMutexCopyReference);

// What the query must do beyond the reference: the log mask read from the configuration library
// (read again on every call, never cached) and the device's handle looked up in the registry.
static void BM_MandatedWorkReference(benchmark::State& state) {
  const cl_device_id d = setUp();
  std::recursive_mutex m;
  const cl_uint src = 1000;
  cl_uint v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfgReadKeyU32(CFG_KEY_LOG_MASK));
    m.lock();
    _hdl_obj_type_ type = HDL_TYPE_NONE;
    benchmark::DoNotOptimize(rtIsHandleValidWithType(rtHandleOf(d), &type, nullptr));
    benchmark::DoNotOptimize(type);
    memcpy(&v, &src, sizeof(v));
    m.unlock();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_MandatedWorkReference);

static void BM_DeviceInfoVendorU64(benchmark::State& state) {
  const cl_device_id d = setUp();
  cl_ulong v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clGetDeviceInfo(d, 0x2310 /* TCM size */, sizeof(v), &v, nullptr));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DeviceInfoVendorU64);

static void BM_DeviceNameSizeThenRead(benchmark::State& state) {
  const cl_device_id d = setUp();
  char name[64];
  for (auto _ : state) {
    size_t size = 0;
    clGetDeviceInfo(d, CL_DEVICE_NAME, 0, nullptr, &size);
    benchmark::DoNotOptimize(clGetDeviceInfo(d, CL_DEVICE_NAME, size, name, nullptr));
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_DeviceNameSizeThenRead);

static void BM_GetPlatformIDs(benchmark::State& state) {
  setUp();
  cl_platform_id p = nullptr;
  cl_uint n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(clGetPlatformIDs(1, &p, &n));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GetPlatformIDs);
