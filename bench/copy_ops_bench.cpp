// Copy operations: the executor filling one copy's descriptor beside a plain memcpy of a
// descriptor; the host copy of a rectangle beside memcpy of its rows; the host fill of 16 MiB
// (what clEnqueueFillBuffer's EDMA fills of other than 4-byte patterns become) beside memset; and
// 1920x1080 colour conversions, format conversions, merges, splits, rotations and pads run by the
// device model beside a plain reference loop of the same work.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <ozel_engine_control.h>

#include "device_tables.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"

namespace {

// A context, one batch and the descriptors of the commands recorded into it.
struct Env {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_batch_zrv batch = nullptr;
  // Holds each buffer that buffer() creates, so the destructor can release them and benchmarks
  // never release one themselves.
  std::vector<cl_mem> mems;

  // Builds from the outside in: the device is looked up in the platform, the context is created
  // for that device, and the batch is created in that context.
  Env() {
    clGetPlatformIDs(1, &platform, nullptr);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    batch = rtCreateBatch(context, device, "copy_ops_bench", nullptr, nullptr);
  }
  // Undoes the setup in reverse: the batch goes first because its recorded commands name the
  // buffers, then the buffers, and the context last because both were created in it.
  ~Env() {
    rtReleaseBatch(batch);
    for (cl_mem m : mems) clReleaseMemObject(m);
    clReleaseContext(context);
  }
  // The returned handle stays owned by Env. With the default arguments this is a plain read-write
  // buffer; a host pointer is passed together with CL_MEM_USE_HOST_PTR.
  cl_mem buffer(size_t n, cl_mem_flags flags = CL_MEM_READ_WRITE, void* host = nullptr) {
    mems.push_back(clCreateBuffer(context, flags, n, host, nullptr));
    return mems.back();
  }
  _cl_device* info() { return rtGetDevice(device)->info; }
  // Follows the batch's command list to its newest entry, so at least one command must have been
  // recorded before this is called.
  _rt_event* last() { return rtGetEventRecord(rtGetBatch(batch)->cmd_list->last->event); }
  // The cast holds only while the newest command is one that prepare() recorded, since its
  // arguments are then a copy record.
  _rt_cmd_copy_buffer_universal* rec() { return static_cast<_rt_cmd_copy_buffer_universal*>(last()->args); }
  // Records a command and prepares it as finalization does; its engine.
  uint32_t prepare(uint32_t type, const void* desc) {
    // 99 is the failure marker for each step. Callers compare the result with the engine they
    // expect, so a failed step and an unexpected engine are both caught by one test.
    if (rtBatchCopyBufferAdvance(batch, type, desc, 0, nullptr, nullptr, nullptr) != CL_SUCCESS) return 99;
    // The record owns its descriptors, as after the back end's allocation at finalization.
    ozAllocDmaDesc(rec(), last());
    // Starting at the marker means that an executor which succeeds without choosing an engine also
    // reads as a failure.
    uint32_t engine = 99;
    bool sync = false;
    // The executor is looked up by command type, so the same path serves rectangles, fills, colour
    // conversions, merges, pads and the rest.
    if (rtCopyFamilyEntry(type)->exec(device, info(), last(), engine, sync) != CL_SUCCESS) return 99;
    return engine;
  }
  // Resolves the buffer handle to its device memory and returns that memory's host-visible
  // address. The model benchmarks write their input and check their output through it, with no
  // copy command involved.
  uint8_t* hostOf(cl_mem m) {
    void* ref = nullptr;
    rtGetBufferPtr(device, info(), HDL_TYPE_MEM_OBJ, m, &ref);
    return reinterpret_cast<uint8_t*>(ozDevMemGetVa(static_cast<OzDevMem*>(ref)));
  }
};

// ---- Descriptor filling --------------------------------------------------------------------------
void BM_FillRectCopyDescriptor(benchmark::State& state) {
  Env env;
  const cl_uint dma = static_cast<cl_uint>(state.range(0));
  cl_mem a = env.buffer(1 << 16), b = env.buffer(1 << 16);
  // With a source row pitch of 128 and 16 rows per slice, a slice is 2048 bytes, so the source
  // starts at 4 + 2 * 128 + 1 * 2048 = 2308. Its last byte lies below 2308 + 3 * 2048 + 15 * 128 +
  // 64 = 10436, well inside the 65536-byte buffer.
  const size_t so[3] = {4, 2, 1}, dso[3] = {0, 0, 0}, region[3] = {64, 16, 4};
  const cl_copy_buffer_4D_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, dma, a, b, so, dso, region, 128, 0, 0, 0, 0, 0};
  // Recording and the descriptor allocation happen once here, outside the timed loop.
  if (env.prepare(CL_COMMAND_COPY_BUFFER_RECT, &d) == 99) state.SkipWithError("prepare");
  uint32_t engine = 0;
  bool sync = false;
  for (auto _ : state) {
    // Runs the executor again on the same event, so each iteration refills the same descriptors
    // and the batch does not grow.
    if (rtCmdExecCopyBuffer4D(env.device, env.info(), env.last(), engine, sync) != CL_SUCCESS)
      state.SkipWithError("exec");
    benchmark::DoNotOptimize(env.rec()->edma_desc_info);
  }
}
BENCHMARK(BM_FillRectCopyDescriptor)->Arg(CL_DMA_EDMA)->Arg(CL_DMA_GLSU);

void BM_MemcpyDescriptor(benchmark::State& state) {
  // 298 bytes is also the size of the EDMA descriptor records built in device_model_bench.cpp.
  uint8_t src[298], dst[298];
  memset(src, 1, sizeof src);
  for (auto _ : state) {
    memcpy(dst, src, sizeof dst);
    benchmark::DoNotOptimize(dst);
    // Makes the compiler assume that memory is read here, so it cannot drop the repeated identical
    // copies.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyDescriptor);

// ---- Host copy and host fill ---------------------------------------------------------------------
// A rectangle of rows x 1 KiB from a host-pointer buffer into device memory, row pitch 2 KiB.
void BM_HostRectCopy(benchmark::State& state) {
  Env env;
  // The buffers are sized by the 2048-byte pitch although only 1024 bytes of each row are copied;
  // 16 rows take 32768 bytes.
  const size_t rows = static_cast<size_t>(state.range(0)), n = rows * 2048;
  std::vector<uint8_t> app(n, 0x5A);
  cl_mem src = env.buffer(n, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, app.data()), dst = env.buffer(n);
  const size_t zero[3] = {0, 0, 0}, region[3] = {1024, rows, 1};
  const cl_copy_buffer_4D_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, CL_DMA_EDMA, src, dst, zero, zero, region,
                                     2048, 0, 2048, 0, 0, 0};
  // Engine 0 is required here; another engine or the marker 99 ends the benchmark with an error.
  if (env.prepare(CL_COMMAND_COPY_BUFFER_RECT, &d) != 0) state.SkipWithError("prepare");
  for (auto _ : state)
    if (rtCmdHostCopyBuffer(env.device, env.info(), env.last()) != CL_SUCCESS) state.SkipWithError("copy");
  // Counts the 1024 bytes copied per row and not the pitch, so 16 rows give 16384 bytes per
  // iteration. BM_MemcpyRows counts the same way, which keeps the two rates comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * int64_t(rows));
}
BENCHMARK(BM_HostRectCopy)->Arg(16)->Arg(1024)->Arg(10000);

void BM_MemcpyRows(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0)), n = rows * 2048;
  std::vector<uint8_t> src(n, 0x5A), dst(n, 0);
  for (auto _ : state) {
    // One memcpy per row, because a single one over the whole range would also move the 1024-byte
    // gaps and double the work.
    for (size_t y = 0; y < rows; ++y) memcpy(dst.data() + y * 2048, src.data() + y * 2048, 1024);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * int64_t(rows));
}
BENCHMARK(BM_MemcpyRows)->Arg(16)->Arg(1024)->Arg(10000);

// A multiple of both pattern sizes, as an OpenCL fill requires: the 128-byte pattern fits exactly
// 131072 times.
constexpr size_t kFillBytes = 16 << 20;

// 16 MiB with a 1- or 128-byte pattern on the EDMA: the host writes it.
void BM_HostFill16MiB(benchmark::State& state) {
  Env env;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> pattern(n);
  // Bytes count up from 1, so the 128-byte pattern is 1 to 128 with no repeats, and the 1-byte
  // pattern is the single value 1.
  for (size_t i = 0; i < n; ++i) pattern[i] = static_cast<uint8_t>(i + 1);
  cl_mem buf = env.buffer(kFillBytes);
  const cl_copy_buffer_fill_desc_zrv d{CL_COPY_CMD_DESC_FILL_ZRV, CL_DMA_EDMA, buf, 0, kFillBytes, pattern.data(), n};
  if (env.prepare(CL_COMMAND_FILL_BUFFER, &d) != 0) state.SkipWithError("prepare");
  for (auto _ : state)
    if (rtCmdHostFillBuffer(env.device, env.info(), env.last()) != CL_SUCCESS) state.SkipWithError("fill");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFillBytes));
}
BENCHMARK(BM_HostFill16MiB)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_Memset16MiB(benchmark::State& state) {
  std::vector<uint8_t> dst(kFillBytes, 0);
  uint8_t v = 0;
  for (auto _ : state) {
    // The value changes on each pass and wraps from 255 to 0, so successive passes store different
    // bytes.
    memset(dst.data(), ++v, kFillBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFillBytes));
}
BENCHMARK(BM_Memset16MiB)->Unit(benchmark::kMillisecond);

// ---- Colour conversion on the device model ------------------------------------------------------
constexpr size_t kW = 1920, kH = 1080;

// Takes 64-bit input so that intermediate sums outside the byte range are still intact when they
// are limited to 0..255.
int32_t clamp255(int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
// Rounds toward minus infinity, where plain C++ division rounds toward zero. For -1 it gives -((1
// + 255) / 256) = -1 instead of 0, and for -257 it gives -2. The byte comparison with the model
// depends on this for negative chroma terms.
int64_t floor256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

// The model's arithmetic written as one plain loop per conversion.
void refNv12ToRgba(const uint8_t* y, const uint8_t* uv, uint8_t* out, uint8_t alpha) {
  for (size_t r = 0; r < kH; ++r) {
    const uint8_t* yr = y + r * kW;
    // Two luma rows share one chroma row. A chroma row holds 960 U/V pairs, which is again kW
    // bytes, so rows 0 and 1 both read chroma row 0.
    const uint8_t* c = uv + (r / 2) * kW;
    uint8_t* o = out + r * kW * 4;
    for (size_t x = 0; x < kW; ++x) {
      // Clearing the low bit of x finds U and setting it finds V, so pixels 4 and 5 both use bytes
      // 4 and 5. Subtracting 128 centres the chroma on zero.
      const int64_t Y = yr[x], u = c[x & ~size_t{1}] - 128, v = c[x | 1] - 128;
      // The factors are in 1/256 units and the 128 rounds to nearest. With Y = 100 and a V byte of
      // 228, v is 100, 359 * 100 + 128 = 36028 floors to 140, and red becomes 240.
      o[4 * x] = static_cast<uint8_t>(clamp255(Y + floor256(359 * v + 128)));
      // The sum is rounded first and then subtracted. Moving the minus sign inside floor256 would
      // round exact halves the other way and change some bytes.
      o[4 * x + 1] = static_cast<uint8_t>(clamp255(Y - floor256(88 * u + 183 * v + 128)));
      o[4 * x + 2] = static_cast<uint8_t>(clamp255(Y + floor256(454 * u + 128)));
      o[4 * x + 3] = alpha;
    }
  }
}

void refRgbToNv12(const uint8_t* rgb, uint8_t* y, uint8_t* uv) {
  // Walks 2x2 pixel blocks, writing four luma bytes and one U/V pair for each. Width and height
  // must be even, as 1920 and 1080 are, or the inner loops would run past the image.
  for (size_t r = 0; r < kH; r += 2)
    for (size_t x = 0; x < kW; x += 2) {
      int64_t su = 0, sv = 0;
      for (size_t dy = 0; dy < 2; ++dy)
        for (size_t dx = 0; dx < 2; ++dx) {
          const uint8_t* p = rgb + ((r + dy) * kW + x + dx) * 3;
          const int64_t R = p[0], G = p[1], B = p[2];
          // The weights add up to 256, so white stays at 255: (256 * 255 + 128) / 256 floors to
          // 255.
          y[(r + dy) * kW + x + dx] = static_cast<uint8_t>(clamp255(floor256(77 * R + 150 * G + 29 * B + 128)));
          // The weights add up to zero, so a grey pixel gives exactly 128. Pure blue reaches 128 +
          // 128 = 256 and is clamped to 255 before it enters the sum, so the clamp applies per
          // pixel and not to the average.
          su += clamp255(floor256(-43 * R - 85 * G + 128 * B + 128) + 128);
          sv += clamp255(floor256(128 * R - 107 * G - 21 * B + 128) + 128);
        }
      // Adding 2 rounds the average of four to nearest: samples 128, 128, 128 and 130 sum to 514,
      // and 516 / 4 gives 129. Since x is even, it is also the byte offset of the pair in the
      // chroma row.
      uv[(r / 2) * kW + x] = static_cast<uint8_t>((su + 2) / 4);
      uv[(r / 2) * kW + x + 1] = static_cast<uint8_t>((sv + 2) / 4);
    }
}

// Runs the last prepared EDMA descriptor on the model as an EDMA task, once per iteration.
void modelLoop(benchmark::State& state, Env& env) {
  Ozel_EdmaEngine edma;
  devtab::Arena arena;
  devtab::Rec& array = arena.make(16);
  // Stores the address of the descriptor that prepare() had the executor fill, so a successful
  // prepare() must come before this call.
  array.u64(0, reinterpret_cast<uintptr_t>(env.rec()->edma_desc_info));
  devtab::Rec& task = arena.make(13);
  // The task names one descriptor and points to the array record, which in turn points to the
  // descriptor itself.
  task.u32(0, 1).u64(4, array.addr());
  // The sub-command is built once and reused, so the loop times only submission, execution and the
  // wait.
  devtab::SubCmdMems s = devtab::makeSubCmd(edma, task.data());
  for (auto _ : state) {
    devtab::runSubs(edma, {devtab::Sub{1, IKUSYS_DEVICE_EDMA, &s, {}}});
    // Without this wait an iteration would end at submission, and the output could still be
    // changing when the caller compares it.
    ozEngineWaitDeviceIdle();
    // The engine records its calls, so the record is emptied on each pass to keep it from growing
    // with the iteration count.
    ozEngineClearCalls();
  }
  // Device errors are looked at once after the loop, and the first one becomes the benchmark's
  // error message.
  if (!ozEngineDeviceErrors().empty()) state.SkipWithError(ozEngineDeviceErrors().front().c_str());
  devtab::freeSubCmd(edma, s);
}

// Records a colour conversion, fills its descriptor and runs it on the EDMA model.
void modelColor(benchmark::State& state, bool to_rgba) {
  Env env;
  // The RGB buffer has room for 4 bytes per pixel in both directions, though the RGB source fills
  // only 3. NV12 needs one and a half bytes per pixel, 3110400 in total.
  cl_mem rgb = env.buffer(kW * kH * 4), nv = env.buffer(kW * kH * 3 / 2);
  // The chroma plane starts at row 1080 of the same buffer, byte 1920 * 1080 = 2073600, which is
  // where the reference loops look for it too.
  size_t o0[4] = {0, 0, 0, 0}, o1[4] = {0, kH, 0, 0};
  // Region widths are in bytes, so a row is 7680 for RGBA and 5760 for RGB. The chroma region
  // keeps the full width but has only 540 rows.
  size_t r_y[4] = {kW, kH, 1, 1}, r_uv[4] = {kW, kH / 2, 1, 1}, r_rgb[4] = {kW * (to_rgba ? 4 : 3), kH, 1, 1};
  size_t p[3] = {0, 0, 0};
  cl_buf_info y{nv, o0, r_y, p}, uv{nv, o1, r_uv, p}, im{rgb, o0, r_rgb, p};
  cl_copy_buffer_color_cvt_desc_zrv d{};
  d.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ZRV;
  d.dma_type = CL_DMA_EDMA;
  d.num_dim = 2;
  d.alpha_value = 0xFF;
  if (to_rgba) {
    d.src_color_fmt = CL_COLORFMT_YUV420, d.dst_color_fmt = CL_COLORFMT_RGBA;
    d.src_pixel_fmt = CL_PIXELFMT_SEMI_YUV420_NV12, d.dst_pixel_fmt = CL_PIXELFMT_ITLV_RGBA;
    d.src_buf[0] = y, d.src_buf[1] = uv, d.dst_buf[0] = im;
  } else {
    d.src_color_fmt = CL_COLORFMT_RGB, d.dst_color_fmt = CL_COLORFMT_YUV420;
    d.src_pixel_fmt = CL_PIXELFMT_ITLV_RGB, d.dst_pixel_fmt = CL_PIXELFMT_SEMI_YUV420_NV12;
    d.src_buf[0] = im, d.dst_buf[0] = y, d.dst_buf[1] = uv;
  }
  // These conversions are expected on engine 2, unlike the rectangle copy and the fill above,
  // which expect 0.
  if (env.prepare(CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, &d) != 2) state.SkipWithError("prepare");
  uint8_t* in = to_rgba ? env.hostOf(nv) : env.hostOf(rgb);
  // i * 7 alone repeats every 256 bytes. The added i / 4096 shifts the pattern by one after each
  // 4096 bytes, so data fetched from a wrong block is likely to show up in the comparison.
  for (size_t i = 0; i < (to_rgba ? kW * kH * 3 / 2 : kW * kH * 3); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  modelLoop(state, env);
  // The model's bytes are the reference loop's.
  std::vector<uint8_t> want(to_rgba ? kW * kH * 4 : kW * kH * 3 / 2);
  if (to_rgba)
    refNv12ToRgba(in, in + kW * kH, want.data(), 0xFF);
  else
    refRgbToNv12(in, want.data(), want.data() + kW * kH);
  // Checked after the timed loop, so it costs no measured time, yet a wrong result is reported as
  // an error.
  if (memcmp(want.data(), to_rgba ? env.hostOf(rgb) : env.hostOf(nv), want.size()) != 0)
    state.SkipWithError("the model's bytes differ from the reference loop's");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kW * kH));
}

void BM_ModelNv12ToRgba1080p(benchmark::State& state) { modelColor(state, true); }
// Wall time is used because the loop waits for the device model, and waiting need not appear as
// CPU time of the calling thread.
BENCHMARK(BM_ModelNv12ToRgba1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ModelRgbToNv12_1080p(benchmark::State& state) { modelColor(state, false); }
BENCHMARK(BM_ModelRgbToNv12_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefNv12ToRgba1080p(benchmark::State& state) {
  std::vector<uint8_t> in(kW * kH * 3 / 2), out(kW * kH * 4);
  // The same input bytes as in modelColor, so both benchmarks convert identical data.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  for (auto _ : state) {
    refNv12ToRgba(in.data(), in.data() + kW * kH, out.data(), 0xFF);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kW * kH));
}
BENCHMARK(BM_RefNv12ToRgba1080p)->Unit(benchmark::kMillisecond);

void BM_RefRgbToNv12_1080p(benchmark::State& state) {
  std::vector<uint8_t> in(kW * kH * 3), out(kW * kH * 3 / 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  for (auto _ : state) {
    refRgbToNv12(in.data(), out.data(), out.data() + kW * kH);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kW * kH));
}
BENCHMARK(BM_RefRgbToNv12_1080p)->Unit(benchmark::kMillisecond);

// ---- Format conversion, merge and split on the device model ------------------------------------
// Each 1920-pixel-wide image of state.range(0) rows, run by the model beside a plain loop of the
// same work; bytes processed count what the operation writes.

// Three 1-byte planes into interleaved RGB.
void refMerge3(const uint8_t* const* planes, uint8_t* out, size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t *a = planes[0] + r * kW, *b = planes[1] + r * kW, *c = planes[2] + r * kW;
    uint8_t* o = out + r * kW * 3;
    for (size_t x = 0; x < kW; ++x) {
      o[3 * x] = a[x];
      o[3 * x + 1] = b[x];
      o[3 * x + 2] = c[x];
    }
  }
}

// The inverse of refMerge3: byte 3 * x + k of a packed row goes to position x of plane k.
void refSplit3(const uint8_t* in, uint8_t* const* planes, size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* p = in + r * kW * 3;
    for (size_t x = 0; x < kW; ++x) {
      planes[0][r * kW + x] = p[3 * x];
      planes[1][r * kW + x] = p[3 * x + 1];
      planes[2][r * kW + x] = p[3 * x + 2];
    }
  }
}

// 10-bit samples of a little-endian bit stream into u16, row by row.
void refUnpack10(const uint8_t* in, uint8_t* out, size_t rows) {
  // 1920 samples of 10 bits fill exactly 2400 bytes, so each row starts on a byte boundary and can
  // be unpacked on its own.
  const size_t row_in = kW * 10 / 8;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* p = in + r * row_in;
    uint8_t* o = out + r * kW * 2;
    for (size_t i = 0; i < kW; ++i) {
      const size_t bit = i * 10;
      // The shift is at most 6, so a sample always fits in two bytes. Sample 1 starts at bit 10,
      // which is byte 1 with a shift of 2. The last sample, 1919, reads bytes 2398 and 2399 and
      // stays inside the row.
      const uint32_t v = (uint32_t(p[bit / 8]) | uint32_t(p[bit / 8 + 1]) << 8) >> (bit % 8) & 0x3FF;
      o[2 * i] = static_cast<uint8_t>(v);
      o[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

enum ChannelOp { kMerge3 = 0, kSplit3 = 1, kUnpack10 = 2 };

// The source and destination byte counts of an operation over rows rows.
size_t channelInBytes(int op, size_t rows) { return op == kUnpack10 ? kW * 10 / 8 * rows : kW * 3 * rows; }
size_t channelOutBytes(int op, size_t rows) { return op == kUnpack10 ? kW * 2 * rows : kW * 3 * rows; }

void BM_ModelChannelOp(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const size_t rows = static_cast<size_t>(state.range(1));
  Env env;
  // Both buffers have room for 3 bytes per pixel, the largest need of the three operations;
  // unpacking reads 2400 and writes 3840 of the 5760 bytes per row. Merge reads planes and writes
  // packed, the other two go the opposite way.
  cl_mem planes = env.buffer(kW * rows * 3), packed = env.buffer(kW * rows * 3);
  // The three planes are stacked in one buffer, so plane k starts at row k * rows.
  size_t o[3][4] = {{0, 0, 0, 0}, {0, rows, 0, 0}, {0, 2 * rows, 0, 0}}, z[4] = {0, 0, 0, 0};
  size_t r_plane[4] = {kW, rows, 1, 1}, r_rgb[4] = {kW * 3, rows, 1, 1}, r_u10[4] = {kW * 10 / 8, rows, 1, 1},
         r_u16[4] = {kW * 2, rows, 1, 1}, p[3] = {0, 0, 0};
  uint32_t engine = 99;
  const uint8_t* in = nullptr;
  if (op == kMerge3) {
    cl_copy_buffer_merge_desc_zrv d{CL_COPY_CMD_DESC_MERGE_ZRV, CL_DMA_EDMA, MERGE_3_CHANNELS, 1, 2, {}, {}};
    for (int k = 0; k < 3; ++k) d.src_buf[k] = cl_buf_info{planes, o[k], r_plane, p};
    d.dst_buf = cl_buf_info{packed, z, r_rgb, p};
    engine = env.prepare(CL_COMMAND_COPY_BUFFER_MERGE_ZRV, &d);
    in = env.hostOf(planes);
  } else if (op == kSplit3) {
    cl_copy_buffer_split_desc_zrv d{CL_COPY_CMD_DESC_SPLIT_ZRV, CL_DMA_EDMA, SPLIT_3_CHANNELS, 3, 2, 7, {}, {}};
    d.src_buf = cl_buf_info{packed, z, r_rgb, p};
    for (int k = 0; k < 3; ++k) d.dst_buf[k] = cl_buf_info{planes, o[k], r_plane, p};
    engine = env.prepare(CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, &d);
    in = env.hostOf(packed);
  } else {
    cl_copy_buffer_fmtcvt_desc_zrv d{CL_COPY_CMD_DESC_FMTCVT_ZRV, CL_DMA_EDMA, FMTCVT_U10_TO_U16, 0, 2, {}, {}};
    d.src_buf = cl_buf_info{packed, z, r_u10, p};
    d.dst_buf = cl_buf_info{planes, z, r_u16, p};
    engine = env.prepare(CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &d);
    in = env.hostOf(packed);
  }
  if (engine != OZ_IKU_KRX_EDMA) state.SkipWithError("prepare");
  uint8_t* w = const_cast<uint8_t*>(in);
  // Written after the command was prepared but before it runs, and only over the bytes that the
  // operation reads.
  for (size_t i = 0; i < channelInBytes(op, rows); ++i) w[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  modelLoop(state, env);
  // The model's bytes are the reference loop's.
  std::vector<uint8_t> want(channelOutBytes(op, rows));
  const uint8_t* src_planes[3] = {in, in + kW * rows, in + 2 * kW * rows};
  uint8_t* dst_planes[3] = {want.data(), want.data() + kW * rows, want.data() + 2 * kW * rows};
  if (op == kMerge3) refMerge3(src_planes, want.data(), rows);
  if (op == kSplit3) refSplit3(in, dst_planes, rows);
  if (op == kUnpack10) refUnpack10(in, want.data(), rows);
  // Merge is the only one of the three that writes to packed, so the buffer to check depends on
  // the operation.
  if (memcmp(want.data(), env.hostOf(op == kMerge3 ? packed : planes), want.size()) != 0)
    state.SkipWithError("the model's bytes differ from the reference loop's");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(channelOutBytes(op, rows)));
}
BENCHMARK(BM_ModelChannelOp)
    ->ArgsProduct({{kMerge3, kSplit3, kUnpack10}, {540, 1080}})
    ->ArgNames({"op", "rows"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RefChannelOp(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const size_t rows = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> in(kW * rows * 3 + 8), out(kW * rows * 3);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const uint8_t* src_planes[3] = {in.data(), in.data() + kW * rows, in.data() + 2 * kW * rows};
  uint8_t* dst_planes[3] = {out.data(), out.data() + kW * rows, out.data() + 2 * kW * rows};
  for (auto _ : state) {
    if (op == kMerge3) refMerge3(src_planes, out.data(), rows);
    if (op == kSplit3) refSplit3(in.data(), dst_planes, rows);
    if (op == kUnpack10) refUnpack10(in.data(), out.data(), rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(channelOutBytes(op, rows)));
}
BENCHMARK(BM_RefChannelOp)
    ->ArgsProduct({{kMerge3, kSplit3, kUnpack10}, {540, 1080}})
    ->ArgNames({"op", "rows"})
    ->Unit(benchmark::kMillisecond);

// ---- Rotation and pad on the device model --------------------------------------------------------
// 1920-pixel-wide images of 4-byte pixels and state.range(1) rows: a rotation by 90 degrees
// clockwise, and a pad of 16 pixels on every side, replicating the edges.
constexpr size_t kPadPx = 16;

void refRotate90(const uint8_t* in, uint8_t* out, size_t rows) {
  // The output is rows pixels wide and kW high: input row y becomes column rows - 1 - y, and input
  // column x becomes row x. With 540 rows, the top left pixel lands in column 539 of row 0.
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < kW; ++x) memcpy(out + (x * rows + rows - 1 - y) * 4, in + (y * kW + x) * 4, 4);
}

void refPadReplicate(const uint8_t* in, uint8_t* out, size_t rows) {
  const size_t ow = kW + 2 * kPadPx, oh = rows + 2 * kPadPx;
  for (size_t y = 0; y < oh; ++y) {
    // Picks the nearest source row. With 540 rows, output rows 0 to 15 use row 0, rows 16 to 555
    // use y - 16, and rows 556 to 571 use row 539.
    const size_t sy = y < kPadPx ? 0 : y >= kPadPx + rows ? rows - 1 : y - kPadPx;
    const uint8_t* s = in + sy * kW * 4;
    uint8_t* o = out + y * ow * 4;
    for (size_t x = 0; x < kPadPx; ++x) memcpy(o + 4 * x, s, 4);
    memcpy(o + kPadPx * 4, s, kW * 4);
    // Repeats the last pixel of the source row. Corners need no code of their own, because sy has
    // already chosen the edge row.
    for (size_t x = 0; x < kPadPx; ++x) memcpy(o + (kPadPx + kW + x) * 4, s + (kW - 1) * 4, 4);
  }
}

enum GeometryOp { kRotate90 = 0, kPad16 = 1 };
size_t geometryOutBytes(int op, size_t rows) {
  // Rotation swaps the sides but keeps the size, while the pad adds 32 to each side: 540 rows
  // become 1952 * 572 * 4 = 4466176 bytes.
  return op == kRotate90 ? kW * rows * 4 : (kW + 2 * kPadPx) * (rows + 2 * kPadPx) * 4;
}

void BM_ModelGeometryOp(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const size_t rows = static_cast<size_t>(state.range(1));
  Env env;
  cl_mem src = env.buffer(kW * rows * 4), dst = env.buffer(geometryOutBytes(op, rows));
  size_t z[4] = {0, 0, 0, 0}, p[3] = {0, 0, 0};
  // The rotated region has its sides exchanged: rows pixels of 4 bytes across and kW rows down.
  size_t r_src[4] = {kW * 4, rows, 1, 1}, r_rot[4] = {rows * 4, kW, 1, 1},
         r_pad[4] = {(kW + 2 * kPadPx) * 4, rows + 2 * kPadPx, 1, 1};
  uint32_t engine = 99;
  if (op == kRotate90) {
    cl_copy_buffer_rotate_desc_zrv d{CL_COPY_CMD_DESC_ROTATE_ZRV, CL_DMA_EDMA, ROTATE_90_CLOCKWISE, 4, 2, {}, {}};
    d.src_buf = cl_buf_info{src, z, r_src, p};
    d.dst_buf = cl_buf_info{dst, z, r_rot, p};
    // Rotation and pad are expected on different engines, so each branch reduces its own check to
    // 0 or 99 and one test after them serves both.
    engine = env.prepare(CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, &d) == OZ_IKU_KRX_EDMA ? 0 : 99;
  } else {
    cl_copy_buffer_pad_desc_zrv d{CL_COPY_CMD_DESC_PAD_ZRV, CL_DMA_EDMA, CL_BORDER_REPLICATE, 0, 4, 2,
                                  kPadPx, kPadPx, kPadPx * 4, kPadPx * 4, {}, {}};
    d.src_buf = cl_buf_info{src, z, r_src, p};
    d.dst_buf = cl_buf_info{dst, z, r_pad, p};
    // The pad is expected on the OZEL engine here, but modelLoop still submits its descriptor as
    // an EDMA task.
    engine = env.prepare(CL_COMMAND_COPY_BUFFER_PAD_ZRV, &d) == OZ_IKU_KRX_OZEL ? 0 : 99;
  }
  if (engine != 0) state.SkipWithError("prepare");
  uint8_t* in = env.hostOf(src);
  for (size_t i = 0; i < kW * rows * 4; ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  modelLoop(state, env);
  std::vector<uint8_t> want(geometryOutBytes(op, rows));
  op == kRotate90 ? refRotate90(in, want.data(), rows) : refPadReplicate(in, want.data(), rows);
  if (memcmp(want.data(), env.hostOf(dst), want.size()) != 0)
    state.SkipWithError("the model's bytes differ from the reference loop's");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(geometryOutBytes(op, rows)));
}
BENCHMARK(BM_ModelGeometryOp)
    ->ArgsProduct({{kRotate90, kPad16}, {540, 1080}})
    ->ArgNames({"op", "rows"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RefGeometryOp(benchmark::State& state) {
  const int op = static_cast<int>(state.range(0));
  const size_t rows = static_cast<size_t>(state.range(1));
  // Input and output are allocated before the loop, so the timing covers only the reference work.
  std::vector<uint8_t> in(kW * rows * 4), out(geometryOutBytes(op, rows));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  for (auto _ : state) {
    op == kRotate90 ? refRotate90(in.data(), out.data(), rows) : refPadReplicate(in.data(), out.data(), rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(geometryOutBytes(op, rows)));
}
BENCHMARK(BM_RefGeometryOp)
    ->ArgsProduct({{kRotate90, kPad16}, {540, 1080}})
    ->ArgNames({"op", "rows"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
