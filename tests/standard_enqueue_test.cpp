// Kernel launches, copies and fills through the standard enqueue functions, run end to end on
// the device model: each command goes through the queue's implicit batch, its own batch group and
// the engine run; the bytes are read back as the application reads them, and the events report
// the standard command types.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "host_vadd.h"
#include "log_capture.h"
#include "rt_command_queue.h"
#include "run_env.h"

namespace {

// Per work-item: the global and local sizes it saw and its global id, at out[4 * gid].
OZ_HOST_KERNEL void ozstd_shape(void* const* args, const uint32_t*, uint32_t n, const size_t* gid,
                                const size_t* gsize, const size_t*, const size_t* lsize, const size_t*) {
  if (n != 1) return;
  uint32_t* out = static_cast<uint32_t*>(args[0]) + 4 * gid[0];
  out[0] = static_cast<uint32_t>(gsize[0]);
  out[1] = static_cast<uint32_t>(lsize[0]);
  out[2] = static_cast<uint32_t>(gsize[1] * gsize[2]);
  out[3] = static_cast<uint32_t>(gid[0]);
}

class StandardEnqueue : public RunEnv {
 protected:
  cl_uint commandType(cl_event ev) {
    cl_command_type t = 0;
    EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_TYPE, sizeof t, &t, nullptr), CL_SUCCESS);
    return t;
  }
  // Waits for the event, checks it completed with the given command type, and releases it.
  void expectDone(cl_event ev, cl_command_type type) {
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    EXPECT_EQ(status(ev), CL_COMPLETE);
    EXPECT_EQ(commandType(ev), type);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  }
  cl_mem hostBuffer(std::vector<uint8_t>& host) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, host.size(), host.data(), &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return objs_.keep(m);
  }
};

// The launch shape each entry point gives the device: the work-items that ran and the sizes they
// saw; items past the range leave their slots untouched.
TEST_F(StandardEnqueue, LaunchShapesOfEveryKernelEntryPoint) {
  cl_kernel k = hostKernel("ozstd_shape", {argOf("out", "int*", 8, kTwGlobalPtr)});
  cl_mem out = buffer(300 * 16);
  set(k, 0, out);
  const size_t groups[1] = {4};
  const size_t g128[1] = {128}, l32[1] = {32};
  struct Case {
    const char* name;
    uint32_t global, local;
    std::function<cl_int(cl_event*)> run;
  };
  const Case cases[] = {
      {"clEnqueueTask", 1, 1, [&](cl_event* e) { return clEnqueueTask(q, k, 0, nullptr, e); }},
      // work_dim is only logged: one dimension of 64-item groups.
      {"ciEnqueueNDRangeKernelZRV", 256, 64,
       [&](cl_event* e) { return ciEnqueueNDRangeKernelZRV(q, k, 3, groups, 0, nullptr, e); }},
      {"clEnqueueNDRangeKernelWithSuffixZRV", 128, 32,
       [&](cl_event* e) {
         return clEnqueueNDRangeKernelWithSuffixZRV(q, k, 1, nullptr, g128, l32, 0, nullptr, e, "sfx");
       }},
      {"clEnqueueNDRangeKernel", 128, 32,
       [&](cl_event* e) { return clEnqueueNDRangeKernel(q, k, 1, nullptr, g128, l32, 0, nullptr, e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(out, std::vector<uint8_t>(300 * 16, 0xEE));
    cl_event ev = nullptr;
    ASSERT_EQ(c.run(&ev), CL_SUCCESS);
    expectDone(ev, CL_COMMAND_NDRANGE_KERNEL);
    const std::vector<uint8_t> got = read(out, 300 * 16);
    for (uint32_t i = 0; i < 300; ++i) {
      uint32_t w[4];
      memcpy(w, got.data() + 16 * i, sizeof w);
      if (i < c.global) {
        const uint32_t want[4] = {c.global, c.local, 1, i};
        ASSERT_EQ(memcmp(w, want, sizeof w), 0) << "item " << i << ": " << w[0] << " " << w[1] << " " << w[2];
      } else {
        ASSERT_EQ(w[0], 0xEEEEEEEEu) << "item " << i;
      }
    }
  }
}

TEST_F(StandardEnqueue, CopiesMoveTheirBytesAndReportTheirTypes) {
  const std::vector<uint8_t> in = bytes(512, 3);
  cl_mem src = buffer(512), dst = buffer(512);
  write(src, in);
  write(dst, std::vector<uint8_t>(512, 0xEE));
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueCopyBuffer(q, src, dst, 16, 40, 100, 0, nullptr, &ev), CL_SUCCESS);
  expectDone(ev, CL_COMMAND_COPY_BUFFER);
  std::vector<uint8_t> want(512, 0xEE);
  memcpy(want.data() + 40, in.data() + 16, 100);
  EXPECT_EQ(read(dst, 512), want);

  // A box of 8 x 3 x 2 between two pitch layouts.
  write(dst, std::vector<uint8_t>(512, 0xEE));
  const size_t so[3] = {2, 1, 1}, dor[3] = {0, 2, 1}, region[3] = {8, 3, 2};
  const size_t srp = 16, ssp = 64, drp = 12, dsp = 60;
  ASSERT_EQ(clEnqueueCopyBufferRect(q, src, dst, so, dor, region, srp, ssp, drp, dsp, 0, nullptr, &ev), CL_SUCCESS);
  expectDone(ev, CL_COMMAND_COPY_BUFFER_RECT);
  want.assign(512, 0xEE);
  for (size_t z = 0; z < region[2]; ++z)
    for (size_t y = 0; y < region[1]; ++y)
      for (size_t x = 0; x < region[0]; ++x)
        want[(dor[2] + z) * dsp + (dor[1] + y) * drp + dor[0] + x] = in[(so[2] + z) * ssp + (so[1] + y) * srp + so[0] + x];
  EXPECT_EQ(read(dst, 512), want);

  // Without an event nothing is listed, and the queue's next commands go on.
  ASSERT_EQ(clEnqueueCopyBuffer(q, src, dst, 0, 0, 512, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, 512), in);
}

// Every pattern size OpenCL allows, whether the engine takes it or the host writes it.
TEST_F(StandardEnqueue, FillsOfEveryPatternSize) {
  cl_mem buf = buffer(1024);
  uint8_t pattern[128];
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t ps : {1, 2, 4, 8, 16, 32, 64, 128}) {
    SCOPED_TRACE(ps);
    write(buf, std::vector<uint8_t>(1024, 0xEE));
    const size_t offset = 2 * ps, size = 5 * ps;
    cl_event ev = nullptr;
    ASSERT_EQ(clEnqueueFillBuffer(q, buf, pattern, ps, offset, size, 0, nullptr, &ev), CL_SUCCESS);
    expectDone(ev, CL_COMMAND_FILL_BUFFER);
    std::vector<uint8_t> want(1024, 0xEE);
    for (size_t i = 0; i < size; ++i) want[offset + i] = pattern[i % ps];
    EXPECT_EQ(read(buf, 1024), want);
  }
}

// Copies and fills done on the host keep their place in the queue: a host copy reads what the
// kernel before it wrote, and the kernel after a host fill reads the filled bytes.
TEST_F(StandardEnqueue, HostDoneCommandsKeepQueueOrderWithDeviceWork) {
  constexpr size_t kN = 128;
  cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4);
  std::vector<uint8_t> h1(kN * 4, 0), h2(kN * 4, 0);
  cl_mem m1 = hostBuffer(h1), m2 = hostBuffer(h2);
  cl_kernel k = vadd(a, b, c);
  write(a, ints(kN, 7, 1));
  write(b, ints(kN, 1000, 3));
  const size_t global = kN;
  const uint8_t zero[2] = {0, 0};
  ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueCopyBuffer(q, c, m1, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
  // A 2-byte pattern is written by the host.
  ASSERT_EQ(clEnqueueFillBuffer(q, a, zero, 2, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  cl_event last = nullptr;
  ASSERT_EQ(clEnqueueCopyBuffer(q, c, m2, 0, 0, kN * 4, 0, nullptr, &last), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  expectDone(last, CL_COMMAND_COPY_BUFFER);
  EXPECT_EQ(h1, ints(kN, 1007, 4));
  EXPECT_EQ(h2, ints(kN, 1000, 3));
}

// A copy between two host-pointer buffers runs on the host, and not before the user event it
// waits for is complete.
TEST_F(StandardEnqueue, AHostCopyWaitsForItsUserEvent) {
  std::vector<uint8_t> from = bytes(256, 9), to(256, 0);
  cl_mem src = hostBuffer(from), dst = hostBuffer(to);
  cl_int err = 1;
  cl_event gate = clCreateUserEvent(ctx, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueCopyBuffer(q, src, dst, 0, 0, 256, 1, &gate, &ev), CL_SUCCESS);
  ASSERT_EQ(clFlush(q), CL_SUCCESS);
  EXPECT_EQ(to, std::vector<uint8_t>(256, 0));
  EXPECT_NE(status(ev), CL_COMPLETE);
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  expectDone(ev, CL_COMMAND_COPY_BUFFER);
  EXPECT_EQ(to, from);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

// An enqueue the batch-group step refuses hands back no event and lists none; the queue goes on.
TEST_F(StandardEnqueue, ARefusedEnqueueListsNoEvent) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 5));
  cl_event ev = nullptr;
  LogCapture log;
  EXPECT_EQ(clEnqueueCopyBuffer(q, src, dst, 0, 0, 64, 1, nullptr, &ev), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_EQ(ev, nullptr);
  EXPECT_TRUE(log.contains("[RT_ERROR][rtEnqueueImplicitBatch] rtEnqueueBatch returned error:")) << log.dump();
  EXPECT_EQ(rtGetBatch(rtGetCmdQ(q)->implicit_batch)->num_node, 0u);
  ASSERT_EQ(clEnqueueCopyBuffer(q, src, dst, 0, 0, 64, 0, nullptr, &ev), CL_SUCCESS);
  expectDone(ev, CL_COMMAND_COPY_BUFFER);
  EXPECT_EQ(read(dst, 64), bytes(64, 5));
}

}  // namespace
