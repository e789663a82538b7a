// Vendor copies end to end: n rotations of a 64 x 64 image of 4-byte pixels enqueued through
// clEnqueueCopyBufferRotateZRV (each finalized as the queue's implicit batch and run by the
// device model) and one clFinish, beside the same n rotations by a plain host loop, and beside n
// 16 KiB writes through the queue with one clFinish (the queue's cost without finalization).
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>

#include "bench_kernel_env.h"
#include "rt_config.h"

namespace {

// Compares three ways of handling n images of 16,384 bytes (64 * 64 * 4): device rotations through
// the queue, host-loop rotations, and plain queue writes. Both queue benchmarks build an Env, give
// up if it is not ok, then enqueue n commands and wait once with clFinish in each timed iteration.
// Items are counted per image, so the rates compare directly.
constexpr size_t kSide = 64, kPixel = 4, kBytes = kSide * kSide * kPixel;

// Construction stops at the first failure, leaving ok false and the later handles null. The
// destructor still runs then, which is why it tests each handle before releasing it.
struct Env {
  cl_device_id device = nullptr;
  cl_context ctx = nullptr;
  cl_command_queue queue = nullptr;
  cl_mem src = nullptr, dst = nullptr;
  bool ok = false;

  Env() {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    device = ozBenchDevice();
    cl_int err = 1;
    ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return;
    queue = clCreateCommandQueue(ctx, device, 0, &err);
    if (err != CL_SUCCESS) return;
    src = clCreateBuffer(ctx, 0, kBytes, nullptr, &err);
    if (err != CL_SUCCESS) return;
    dst = clCreateBuffer(ctx, 0, kBytes, nullptr, &err);
    ok = err == CL_SUCCESS;
  }
  ~Env() {
    if (src) clReleaseMemObject(src);
    if (dst) clReleaseMemObject(dst);
    if (queue) clReleaseCommandQueue(queue);
    if (ctx) clReleaseContext(ctx);
  }
};

void BM_VendorRotateFinish(benchmark::State& state) {
  Env env;
  if (!env.ok) return state.SkipWithError("no queue");
  // Widths and row pitch are in bytes, so a row is 64 * 4 = 256 while the height stays 64 rows.
  // The image is square, so a quarter turn keeps its shape and both sides can share these arrays.
  // The descriptors point at them, so they must outlive the enqueue calls.
  size_t origin[4] = {0, 0, 0, 0}, region[4] = {kSide * kPixel, kSide, 1, 1}, pitch[3] = {kSide * kPixel, 0, 0};
  cl_copy_buffer_rotate_desc_zrv d{};
  d.cmd_desc_type = CL_COPY_CMD_DESC_ROTATE_ZRV;
  d.dma_type = CL_DMA_EDMA;
  d.mode = ROTATE_90_CLOCKWISE;
  d.pixel_size = kPixel;
  d.num_dim = 2;
  d.src_buf = cl_buf_info{env.src, origin, region, pitch};
  d.dst_buf = cl_buf_info{env.dst, origin, region, pitch};
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) clEnqueueCopyBufferRotateZRV(env.queue, &d, 0, nullptr, nullptr);
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Wall time is used because the calling thread's CPU time would leave out time spent blocked in
// clFinish.
BENCHMARK(BM_VendorRotateFinish)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RotateLoopReference(benchmark::State& state) {
  std::vector<uint8_t> src(kBytes, 0x5A), dst(kBytes);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      // Pixel (x, y) moves to column 63 - y of row x, a clockwise quarter turn. For example, (0,
      // 0) lands at index 63, the top right corner, and (1, 0) at 1 * 64 + 63 = 127, just below
      // it.
      for (size_t y = 0; y < kSide; ++y)
        for (size_t x = 0; x < kSide; ++x)
          memcpy(&dst[(x * kSide + kSide - 1 - y) * kPixel], &src[(y * kSide + x) * kPixel], kPixel);
      benchmark::DoNotOptimize(dst.data());
      // Makes the writes count as observed, so the compiler cannot drop repeated rotations that
      // give the same result.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RotateLoopReference)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteFinishReference(benchmark::State& state) {
  Env env;
  if (!env.ok) return state.SkipWithError("no queue");
  std::vector<uint8_t> bytes(kBytes, 0x5A);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // The write is non-blocking, so bytes must stay alive and unchanged until clFinish returns.
    for (int64_t i = 0; i < n; ++i) clEnqueueWriteBuffer(env.queue, env.dst, CL_FALSE, 0, kBytes, bytes.data(), 0, nullptr, nullptr);
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteFinishReference)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
