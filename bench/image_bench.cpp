// Images: creating and releasing a 1920x1080 YUV image with copied host data through the API,
// the row copy of host data into the device layout, and packing a fill colour. A plain malloc,
// memcpy and free of the same bytes is the reference.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_image.h"

namespace {

// Takes the first device of the first platform and returns null if any of the three calls fails.
// On success the caller owns the context and must release it.
cl_context makeContext() {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return nullptr;
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return nullptr;
  cl_int err = 0;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  return err == CL_SUCCESS ? ctx : nullptr;
}

// A full-size luma plane plus half as many bytes of interleaved chroma: 1920 * 1080 = 2,073,600,
// times 3 / 2 gives 3,110,400 bytes.
constexpr size_t kW = 1920, kH = 1080, kYuvBytes = kW * kH * 3 / 2;

}  // namespace

static void BM_CreateReleaseYuvImageCopy(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_context ctx = makeContext();
  if (!ctx) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<uint8_t> host(kYuvBytes, 7);
  cl_image_format f = {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_INT8};
  cl_image_desc d;
  // The zeroed row pitch tells clCreateImage that the host rows are tightly packed, and the mip
  // level and sample counts have to be 0 as well.
  memset(&d, 0, sizeof(d));
  d.image_type = CL_MEM_OBJECT_IMAGE2D;
  d.image_width = kW;
  d.image_height = kH;
  cl_int err = 0;
  for (auto _ : state) {
    // CL_MEM_COPY_HOST_PTR copies the host bytes during this call, so the copy is part of the
    // timed work and one host vector serves every iteration.
    cl_mem m = clCreateImage(ctx, CL_MEM_COPY_HOST_PTR, &f, &d, host.data(), &err);
    benchmark::DoNotOptimize(m);
    clReleaseMemObject(m);
  }
  if (err != CL_SUCCESS) state.SkipWithError("creation failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kYuvBytes);
  clReleaseContext(ctx);
}
BENCHMARK(BM_CreateReleaseYuvImageCopy);

static void BM_MallocCopyFreeYuvBytes(benchmark::State& state) {
  std::vector<uint8_t> host(kYuvBytes, 7);
  for (auto _ : state) {
    void* p = malloc(kYuvBytes);
    memcpy(p, host.data(), kYuvBytes);
    // Lets the block's address escape, so the compiler cannot drop the allocation and the copy as
    // unused.
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kYuvBytes);
}
BENCHMARK(BM_MallocCopyFreeYuvBytes);

// 1000 x 1000 RGBA8 rows of 4000 bytes into rows of 4000 (already a multiple of 16) and of
// 4001-byte rows into 4016-byte rows.
static void BM_MemcpyTexture(benchmark::State& state) {
  const size_t w = 1000, h = 1000, elem = 4, pad = static_cast<size_t>(state.range(0));
  _cl_img_info info;
  // Fields that are not set below reach the copy as zero.
  memset(&info, 0, sizeof(info));
  info.width = w;
  info.height = h;
  info.host_row_pitch = w * elem + pad;
  // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 4001 becomes 4016,
  // while 4000 goes to 4015 and back to 4000.
  info.dev_row_pitch = (info.host_row_pitch + 15) & ~size_t{15};
  // Both buffers are sized by their own pitch, not by the pixel bytes: with a pad of 1 that is
  // 4,001,000 bytes of source and 4,016,000 of destination.
  std::vector<uint8_t> src(info.host_row_pitch * h, 1), dst(info.dev_row_pitch * h);
  for (auto _ : state) {
    rtMemcpy_Texture(dst.data(), src.data(), elem, &info, CL_MEM_OBJECT_IMAGE2D);
    benchmark::ClobberMemory();
  }
  // Counts pixel bytes without padding, 4,000,000 per iteration for either pad, the same amount
  // the memcpy reference moves.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * elem);
}
BENCHMARK(BM_MemcpyTexture)->Arg(0)->Arg(1);

static void BM_MemcpyReference(benchmark::State& state) {
  std::vector<uint8_t> src(4000 * 1000, 1), dst(4000 * 1000);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_MemcpyReference);

static void BM_PackFillColour(benchmark::State& state) {
  const cl_image_format f = {CL_BGRA, static_cast<cl_channel_type>(state.range(0))};
  const float colour[4] = {1.0f, 0.5f, 0.25f, 0.0f};
  // Room for four 32-bit channels; the formats run here need 4 bytes (8-bit channels) and 8 bytes
  // (half floats).
  uint8_t out[16];
  for (auto _ : state) {
    rtPackImageFillColour(colour, &f, out, rtGetImageElementSize(&f));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PackFillColour)->Arg(CL_UNORM_INT8)->Arg(CL_HALF_FLOAT);
