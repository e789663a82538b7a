// Buffer commands through the exported API: reads and writes with their checks, rectangles,
// maps and unmaps, migrations, the data that really moves, and the pattern-capture reports.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "enqueue_test_env.h"
#include "log_capture.h"
#include "ozel_config_control.h"
#include "ozel_engine_control.h"
#include "ozel_pattern_control.h"
#include "rt_build_info.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_exec_buffer.h"
#include "rt_flush.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"
#include "rt_program.h"

namespace {

using enqueue_test::pattern;

// Most tests use blocking calls so that the result can be compared right after the call. Where a
// command is enqueued without blocking, the test waits on its event or calls rtFinish before it
// looks at data or counts that the command changes.
class BufferCommands : public enqueue_test::QueueEnv {};

// ---- Data really moves -------------------------------------------------------------------------

TEST_F(BufferCommands, WriteThenReadReturnsTheBytesForEveryKindOfBuffer) {
  const size_t n = 256;
  // Both host vectors are declared outside the loop because a CL_MEM_USE_HOST_PTR buffer keeps
  // using the application's memory after creation, and host_use is examined once more at the end.
  std::vector<uint8_t> host_use(n, 0), host_copy = pattern(n, 3);
  struct Kind {
    const char* name;
    cl_mem_flags flags;
    void* host;
  } kinds[] = {
      {"plain", 0, nullptr},
      {"copy_host_ptr", CL_MEM_COPY_HOST_PTR, host_copy.data()},
      {"use_host_ptr", CL_MEM_USE_HOST_PTR, host_use.data()},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    cl_mem b = buffer(k.flags, n, k.host);
    if (k.flags & CL_MEM_COPY_HOST_PTR) {
      // The creation data is there before any write.
      std::vector<uint8_t> first(n, 0);
      ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, n, first.data(), 0, nullptr, nullptr), CL_SUCCESS);
      EXPECT_EQ(first, host_copy);
    }
    // out starts as zeros, so a read that reports success without moving data fails the
    // comparison.
    std::vector<uint8_t> in = pattern(n, 11), out(n, 0);
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, n, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, n, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(out, in);
    // A part in the middle.
    std::vector<uint8_t> part(32, 0);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 100, 32, part.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(0, memcmp(part.data(), in.data() + 100, 32));
  }
  // A write to a USE_HOST_PTR buffer lands in the application's memory.
  EXPECT_EQ(host_use, pattern(n, 11));
}

TEST_F(BufferCommands, FirstUseAllocatesHostMappedMemoryAndHostPointerBuffersCallNoEngine) {
  // 100 is deliberately not a multiple of 16, which makes the rounding visible in the recorded
  // size: 112.
  cl_mem b = buffer(0, 100);
  std::vector<uint8_t> host(100, 0);
  cl_mem hp = buffer(CL_MEM_USE_HOST_PTR, 100, host.data());
  std::vector<uint8_t> out(100, 0);
  // Keeps the allocations and drops other engine calls, so the comparison does not depend on what
  // else a read asks of the engine.
  auto allocs = [] {
    std::vector<std::string> texts;
    for (const OzEngineCall& c : ozEngineCalls())
      if (c.op == "allocMem") texts.push_back(c.text());
    return texts;
  };
  // Calls made while the buffers were created are dropped; what is listed next comes from the
  // first read.
  ozEngineClearCalls();
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 100, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // 100 bytes rounded up to 16, engine alignment 128, engine flag 4: host-mapped.
  EXPECT_EQ(allocs(), std::vector<std::string>{"IPatternEngine(OzelEngine)::allocMem(112, 128, 4)"});
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 100, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // Still one entry after the second read: the memory obtained at first use is kept and used
  // again.
  EXPECT_EQ(allocs().size(), 1u);
  ozEngineClearCalls();
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, hp, CL_TRUE, 0, 100, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // The whole call list is tested here, not just the allocations, because a write to host-pointer
  // memory needs nothing from the engine.
  EXPECT_TRUE(ozEngineCalls().empty());
}

TEST_F(BufferCommands, SubBufferDataLandsAtItsOriginInTheParent) {
  const size_t n = 128;
  std::vector<uint8_t> host(n, 0);
  // The same steps run on a plain parent and on one over application memory, since the two reach
  // their bytes in different ways.
  for (cl_mem_flags flags : {cl_mem_flags{0}, cl_mem_flags{CL_MEM_USE_HOST_PTR}}) {
    SCOPED_TRACE(flags);
    cl_mem parent = buffer(flags, n, flags ? host.data() : nullptr);
    std::vector<uint8_t> zeros(n, 0);
    // The parent is cleared first so that bytes next to the sub-buffer have a known value when
    // they are checked.
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, parent, CL_TRUE, 0, n, zeros.data(), 0, nullptr, nullptr), CL_SUCCESS);
    cl_mem s = sub(parent, 32, 48);
    std::vector<uint8_t> in = pattern(48, 5);
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, s, CL_TRUE, 0, 48, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
    // The 0xEE fill differs from the zeros written above, so bytes the read did not deliver cannot
    // pass as cleared ones.
    std::vector<uint8_t> whole(n, 0xEE);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, parent, CL_TRUE, 0, n, whole.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(0, memcmp(whole.data() + 32, in.data(), 48));
    // The sub-buffer covers bytes 32 to 79. Bytes 31 and 80 are its direct neighbours, so a write
    // one byte off at either end shows here.
    EXPECT_EQ(whole[31], 0);
    EXPECT_EQ(whole[80], 0);
    // Reading the sub-buffer at offset 0 reads the parent at the origin.
    std::vector<uint8_t> back(16, 0);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, s, CL_TRUE, 0, 16, back.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(0, memcmp(back.data(), in.data(), 16));
  }
}

TEST_F(BufferCommands, NonBlockingCommandsCompleteInOrderAndHandBackEvents) {
  const size_t n = 64;
  cl_mem b = buffer(0, n);
  std::vector<uint8_t> in = pattern(n, 9), out(n, 0);
  cl_event w = nullptr, r = nullptr;
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_FALSE, 0, n, in.data(), 0, nullptr, &w), CL_SUCCESS);
  keep(w);
  // The read names the write's event in its wait list, so the order is asked for explicitly. Both
  // host vectors must live until the read has completed.
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_FALSE, 0, n, out.data(), 1, &w, &r), CL_SUCCESS);
  keep(r);
  // Waiting for the read is enough: it could not start before the write it depends on was
  // finished, as the status of w confirms below.
  EXPECT_EQ(waitFor(r), CL_COMPLETE);
  EXPECT_EQ(out, in);
  EXPECT_EQ(status(w), CL_COMPLETE);
  cl_uint type = 0;
  ASSERT_EQ(clGetEventInfo(r, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_uint>(CL_COMMAND_READ_BUFFER));
  // The command's references are gone once it ran.
  EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 1u);
}

TEST_F(BufferCommands, AnyNonZeroBlockingValueBlocks) {
  // The value 2 is used because a comparison with CL_TRUE, which is 1, would treat it as
  // non-blocking, and out could then be compared before the read has run.
  cl_mem b = buffer(0, 16);
  std::vector<uint8_t> in = pattern(16, 1), out(16, 0);
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, 2, 0, 16, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, 2, 0, 16, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(out, in);
}

// ---- Checks ------------------------------------------------------------------------------------

TEST_F(BufferCommands, ReadAndWriteBoundsNeverWrap) {
  const size_t n = 64;
  cl_mem b = buffer(0, n);
  // One byte larger than the buffer, so the host side also has room for the n + 1 case.
  std::vector<uint8_t> host(n + 1, 0);
  // A check that adds offset and size would be fooled by the last two cases: 1 + SIZE_MAX wraps to
  // 0 and SIZE_MAX + 2 wraps to 1, both below 64. Offset 65 with size 0 shows that the offset is
  // bounded on its own.
  struct Case {
    size_t offset, size;
    cl_int expected;
  } cases[] = {
      {0, n, CL_SUCCESS},        {1, n - 1, CL_SUCCESS},          {0, n + 1, CL_INVALID_VALUE},
      {1, n, CL_INVALID_VALUE},  {n + 1, 0, CL_INVALID_VALUE},    {1, SIZE_MAX, CL_INVALID_VALUE},
      {SIZE_MAX, 2, CL_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, c.offset, c.size, host.data(), 0, nullptr, nullptr), c.expected);
    EXPECT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, c.offset, c.size, host.data(), 0, nullptr, nullptr),
              c.expected);
  }
}

TEST_F(BufferCommands, ChecksComeInTheirOrder) {
  // Neither this buffer nor the foreign one allows host access, so a call that passes the other
  // checks still meets the access check last.
  cl_mem b = buffer(CL_MEM_HOST_NO_ACCESS, 64);
  cl_context other = makeContext();
  cl_mem foreign = buffer(CL_MEM_HOST_NO_ACCESS, 64, nullptr, other);
  uint8_t host[64];
  // The calls below carry several mistakes at once and remove them one by one. The code returned
  // shows which check comes first: queue, memory object, pointer and range, context, then host
  // access.
  auto rd = [&](cl_command_queue q, cl_mem m, void* p, size_t size) {
    return clEnqueueReadBuffer(q, m, CL_TRUE, 0, size, p, 0, nullptr, nullptr);
  };
  EXPECT_EQ(rd(nullptr, nullptr, nullptr, 65), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rd(queue_, nullptr, nullptr, 65), CL_INVALID_MEM_OBJECT);
  // The queue's handle is valid but of another kind, so being registered is not enough to count as
  // a memory object.
  EXPECT_EQ(rd(queue_, reinterpret_cast<cl_mem>(queue_), host, 1), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(rd(queue_, b, nullptr, 65), CL_INVALID_VALUE);
  // Size 65 is out of range and the context is wrong as well; the range wins. With size 64 in the
  // next call the context error appears, ahead of the access error.
  EXPECT_EQ(rd(queue_, foreign, host, 65), CL_INVALID_VALUE);
  EXPECT_EQ(rd(queue_, foreign, host, 64), CL_INVALID_CONTEXT);
  EXPECT_EQ(rd(queue_, b, host, 64), CL_INVALID_OPERATION);
  // A null event in the list is the one mistake here: the buffer is a new one that the host may
  // access.
  cl_event bad = nullptr;
  EXPECT_EQ(clEnqueueWriteBuffer(queue_, buffer(0, 64), CL_TRUE, 0, 64, host, 1, &bad, nullptr),
            CL_INVALID_EVENT_WAIT_LIST);
}

TEST_F(BufferCommands, HostAccessFlagsAndOnChipMemoryRefuseTheirDirection) {
  uint8_t host[64] = {};
  struct Case {
    cl_mem_flags flags;
    cl_int read, write;
  } cases[] = {
      {CL_MEM_HOST_WRITE_ONLY, CL_INVALID_OPERATION, CL_SUCCESS},
      {CL_MEM_HOST_READ_ONLY, CL_SUCCESS, CL_INVALID_OPERATION},
      {CL_MEM_HOST_NO_ACCESS, CL_INVALID_OPERATION, CL_INVALID_OPERATION},
      {CL_MEM_ALLOC_ON_IKU_TCM_ZRV, CL_INVALID_OPERATION, CL_INVALID_OPERATION},
  };
  // A map follows the same rules as a transfer: CL_MAP_READ is expected to give the code of a
  // read, CL_MAP_WRITE that of a write.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    cl_mem b = buffer(c.flags, 64);
    EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 64, host, 0, nullptr, nullptr), c.read);
    EXPECT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, 64, host, 0, nullptr, nullptr), c.write);
    cl_int err = 1;
    void* p = clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_READ, 0, 64, 0, nullptr, nullptr, &err);
    EXPECT_EQ(err, c.read);
    // A pointer comes back just for the permitted direction, and it is unmapped so that no mapping
    // stays outstanding on the buffer.
    if (p) {
      EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, p, 0, nullptr, nullptr), CL_SUCCESS);
    }
    p = clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_WRITE, 0, 64, 0, nullptr, nullptr, &err);
    EXPECT_EQ(err, c.write);
    EXPECT_EQ(p == nullptr, c.write != CL_SUCCESS);
    if (p) {
      EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, p, 0, nullptr, nullptr), CL_SUCCESS);
    }
  }
}

TEST_F(BufferCommands, SubBufferWithTheBypassFlagPassesTheOriginCheck) {
  cl_mem parent = buffer(0, 64);
  // The flag is given for the sub-buffer alone; the parent is created without it.
  cl_mem s = sub(parent, 8, 8, CL_MEM_BYPASS_ALIGN_CHECK_ZRV);
  uint8_t host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The bypass flag of the sub-buffer lets it through.
  EXPECT_EQ(clEnqueueWriteBuffer(queue_, s, CL_TRUE, 0, 8, host, 0, nullptr, nullptr), CL_SUCCESS);
}

// ---- Blocking failures ------------------------------------------------------------------------

// A blocking read behind a user event that another thread completes (status 0) or fails (-5).
// That thread makes an exported call first, which gets in only while the blocked call has given
// the API mutex back.
TEST_F(BufferCommands, BlockingReadBehindAUserEventEndsWithItsStatus) {
  cl_mem b = buffer(0, 16);
  // The buffer gets known bytes beforehand, so the test can tell whether the read ran even when
  // its call returns an error.
  std::vector<uint8_t> in = pattern(16, 8);
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, 16, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
  struct Case {
    cl_int user_status, expected;
  } cases[] = {{CL_COMPLETE, CL_SUCCESS}, {-5, CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST}};
  for (const Case& c : cases) {
    cl_event user = userEvent();
    // The record is needed to see the event's notify list, which the exported API does not show.
    _rt_event* rec = rtGetEventRecord(user);
    // Completing the event too early would test something else: a status of -5 set before the
    // enqueue is refused at once, as at the end of this test. The thread therefore waits until the
    // read has linked itself to the event.
    std::thread completer([&] {
      while (true) {
        cl_uint refs = 0;
        // The exported call needs the API mutex.
        EXPECT_EQ(clGetEventInfo(user, CL_EVENT_REFERENCE_COUNT, sizeof(refs), &refs, nullptr), CL_SUCCESS);
        // The event's own lock guards the notify list, which the main thread changes while it
        // enqueues the read.
        RT_EVENT_LOCK(rec);
        bool linked = rec->notify_list->head != nullptr;
        RT_EVENT_UNLOCK(rec);
        if (linked) break;
        std::this_thread::yield();
      }
      setUser(user, c.user_status);
    });
    std::vector<uint8_t> out(16, 0);
    cl_event e = nullptr;
    // The call returns the wait-list error while its event carries the user event's own -5. The
    // event is handed back in both cases, so it can be kept and examined.
    EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 16, out.data(), 1, &user, &e), c.expected);
    // Joined before the next round because the thread uses this round's variables by reference.
    completer.join();
    keep(e);
    EXPECT_EQ(status(e), c.user_status);
    // The failed read still ran, as a command behind a failed event does.
    EXPECT_EQ(out, in);
  }
  // A failed event in the list is refused at once.
  cl_event failed = userEvent();
  // Nothing blocks in this part: the event has already failed when the read is enqueued, so no
  // second thread is needed.
  setUser(failed, -5);
  std::vector<uint8_t> out(16, 0);
  EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 16, out.data(), 1, &failed, nullptr),
            CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
}

TEST_F(BufferCommands, BlockingCommandThatFailsReportsItsOwnError) {
  cl_mem b = buffer(0, 16);
  uint8_t host[16] = {};
  // The first use cannot get device memory.
  ozEngineFailNext("allocMem", 2, "full");
  cl_event e = nullptr;
  // The call returns the command's own code, the same one its event ends with, and not the
  // wait-list error of the test above.
  EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 16, host, 0, nullptr, &e), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  keep(e);
  EXPECT_EQ(status(e), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  // The failed command dropped its references; the next use gets its memory.
  EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 1u);
  // The failure is not remembered by the buffer: the second read asks for device memory again and
  // succeeds.
  EXPECT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 16, host, 0, nullptr, nullptr), CL_SUCCESS);
}

// ---- Rectangles --------------------------------------------------------------------------------

TEST_F(BufferCommands, RectangleRoundTripPlacesEveryRow) {
  // A 4 x 3 x 2 box at (2, 1, 1) of a buffer with row pitch 8 and slice pitch 32.
  const size_t n = 96;
  cl_mem b = buffer(0, n);
  std::vector<uint8_t> zeros(n, 0);
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, n, zeros.data(), 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<uint8_t> host = pattern(4 * 3 * 2, 1);
  size_t bo[3] = {2, 1, 1}, ho[3] = {0, 0, 0}, region[3] = {4, 3, 2};
  // Host pitches of 0 mean tightly packed rows: 4 bytes per row and 4 x 3 = 12 per slice, the
  // steps used in the expected data below.
  ASSERT_EQ(clEnqueueWriteBufferRect(queue_, b, CL_TRUE, bo, ho, region, 8, 32, 0, 0, host.data(), 0, nullptr,
                                     nullptr),
            CL_SUCCESS);
  std::vector<uint8_t> whole(n, 0);
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, n, whole.data(), 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<uint8_t> expected(n, 0);
  // The first host byte goes to 2 + 1 x 8 + 1 x 32 = 42. The untouched bytes stay zero in the
  // expected data, so comparing the whole buffer also finds stray writes.
  for (size_t z = 0; z < 2; ++z)
    for (size_t y = 0; y < 3; ++y)
      for (size_t x = 0; x < 4; ++x) expected[(2 + x) + (1 + y) * 8 + (1 + z) * 32] = host[x + y * 4 + z * 12];
  EXPECT_EQ(whole, expected);
  // Read back into a host box with pitches of its own.
  std::vector<uint8_t> back(2 * 40, 0);
  // With host pitches 10 and 40 the last byte read lands at (1 + 3) + (1 + 2) x 10 + 40 = 74,
  // inside the 80 bytes of back.
  size_t hb[3] = {1, 1, 0};
  ASSERT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, bo, hb, region, 8, 32, 10, 40, back.data(), 0, nullptr,
                                    nullptr),
            CL_SUCCESS);
  for (size_t z = 0; z < 2; ++z)
    for (size_t y = 0; y < 3; ++y)
      for (size_t x = 0; x < 4; ++x)
        EXPECT_EQ(back[1 + x + (1 + y) * 10 + z * 40], host[x + y * 4 + z * 12]) << x << y << z;
}

TEST_F(BufferCommands, RectangleChecks) {
  cl_mem b = buffer(0, 256);
  cl_mem denied = buffer(CL_MEM_HOST_NO_ACCESS, 256);
  std::vector<uint8_t> host(4096, 0);
  size_t zero[3] = {0, 0, 0};
  size_t r[3] = {16, 4, 2};
  // A region with no rows. It is paired with the buffer that denies host access to show which of
  // the two mistakes each direction reports.
  size_t flat[3] = {16, 0, 2};
  // The buffer's origin and pitches vary while the host side stays at origin 0 with packed
  // pitches, so a refusal comes from the buffer's side or from the arguments shared by both.
  auto rd = [&](cl_mem m, const size_t* bo, const size_t* region, size_t brow, size_t bslice, void* p) {
    return clEnqueueReadBufferRect(queue_, m, CL_TRUE, bo, zero, region, brow, bslice, 0, 0, p, 0, nullptr, nullptr);
  };
  auto wr = [&](cl_mem m, const size_t* region) {
    return clEnqueueWriteBufferRect(queue_, m, CL_TRUE, zero, zero, region, 0, 0, 0, 0, host.data(), 0, nullptr,
                                    nullptr);
  };
  // Read tests the host access first, write the region first.
  EXPECT_EQ(rd(denied, zero, flat, 0, 0, host.data()), CL_INVALID_OPERATION);
  EXPECT_EQ(wr(denied, flat), CL_INVALID_VALUE);
  EXPECT_EQ(rd(b, zero, flat, 0, 0, host.data()), CL_INVALID_VALUE);
  EXPECT_EQ(rd(b, zero, r, 0, 0, nullptr), CL_INVALID_VALUE);
  // A row pitch of 15 is shorter than the 16-byte row, so rows would overlap.
  EXPECT_EQ(rd(b, zero, r, 15, 0, host.data()), CL_INVALID_VALUE);
  // Slice pitch: below row x r1 but a multiple, below and not a multiple, larger not a multiple.
  EXPECT_EQ(rd(b, zero, r, 16, 32, host.data()), CL_SUCCESS);
  // The slice limit is 16 x 4 = 64. 32 is below it but two whole rows, so it passes; 40 is below
  // it and no multiple of 16, so it is refused; 70 is above the limit and needs no multiple.
  EXPECT_EQ(rd(b, zero, r, 16, 40, host.data()), CL_INVALID_VALUE);
  EXPECT_EQ(rd(b, zero, r, 16, 70, host.data()), CL_SUCCESS);
  // The last byte: 16 x 4 x 2 at pitches 32 and 128 ends at 16 + 3 x 32 + 128 = 240.
  size_t at16[3] = {16, 0, 0}, at17[3] = {17, 0, 0};
  // Starting at x = 16 the box ends at 16 + 240 = 256, exactly the buffer's size. One byte further
  // gives 257 and is refused.
  EXPECT_EQ(rd(b, at16, r, 32, 128, host.data()), CL_SUCCESS);
  EXPECT_EQ(rd(b, at17, r, 32, 128, host.data()), CL_INVALID_VALUE);
}

TEST_F(BufferCommands, RectangleOriginsAndPitchesThatWrapAreRefused) {
  cl_mem b = buffer(0, 256);
  std::vector<uint8_t> host(64, 0);
  size_t zero[3] = {0, 0, 0};
  size_t r[3] = {16, 2, 2};
  // With a 64-bit size_t, SIZE_MAX / 8 rows of 16 bytes wrap to 16 below zero. Adding the box's
  // own extent of 16 + 16 + 64 would give an end of 80, which looks valid in a 256-byte buffer.
  size_t huge_y[3] = {0, SIZE_MAX / 8, 0};
  // SIZE_MAX - 4 is 5 below zero after wrapping, so a plain sum would end at 91 and also seem to
  // fit.
  size_t huge_x[3] = {SIZE_MAX - 4, 0, 0};
  EXPECT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, huge_y, zero, r, 16, 64, 0, 0, host.data(), 0, nullptr,
                                    nullptr),
            CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, huge_x, zero, r, 16, 64, 0, 0, host.data(), 0, nullptr,
                                    nullptr),
            CL_INVALID_VALUE);
  // The host side has no size to check against, but may not wrap either.
  EXPECT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, zero, huge_y, r, 16, 64, 0, 0, host.data(), 0, nullptr,
                                    nullptr),
            CL_INVALID_VALUE);
  // Slice pitch 0 becomes two rows, 2 x (SIZE_MAX / 2) = SIZE_MAX - 1. That still fits, but adding
  // the second row and the row's width goes past SIZE_MAX.
  EXPECT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, zero, zero, r, SIZE_MAX / 2, 0, 0, 0, host.data(), 0,
                                    nullptr, nullptr),
            CL_INVALID_VALUE);
}

// ---- Maps and unmaps ---------------------------------------------------------------------------

TEST_F(BufferCommands, MapsCountAndHoldTheirReferenceUntilUnmapped) {
  const size_t n = 64;
  cl_mem b = buffer(0, n);
  std::vector<uint8_t> in = pattern(n, 4);
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, n, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
  cl_int err = 1;
  uint8_t* p1 = static_cast<uint8_t*>(clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_READ, 0, n, 0, nullptr, nullptr, &err));
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(0, memcmp(p1, in.data(), n));
  // The second mapping lies inside the first while that one is outstanding; both point into the
  // same memory, hence p1 + 16.
  uint8_t* p2 = static_cast<uint8_t*>(clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_WRITE, 16, 8, 0, nullptr, nullptr, &err));
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(p2, p1 + 16);
  EXPECT_EQ(memInfoU32(b, CL_MEM_MAP_COUNT), 2u);
  // One reference from creation and one for each of the two outstanding mappings.
  EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 3u);
  // Writing through the mapping changes the buffer.
  p2[0] = 0xAB;
  ASSERT_EQ(clEnqueueUnmapMemObject(queue_, b, p2, 0, nullptr, nullptr), CL_SUCCESS);
  // The unmap is only enqueued. Its map count and reference are looked at after the queue has
  // finished, otherwise the old numbers could still be seen.
  ASSERT_EQ(rtFinish(queue_), CL_SUCCESS);
  EXPECT_EQ(memInfoU32(b, CL_MEM_MAP_COUNT), 1u);
  EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 2u);
  uint8_t v = 0;
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 16, 1, &v, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(v, 0xAB);
  // The same pointer twice: only one mapping was handed out at it.
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, p2, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // The refused second unmap of p2 took nothing away, so p1's mapping is still counted and can be
  // given back normally.
  ASSERT_EQ(clEnqueueUnmapMemObject(queue_, b, p1, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(rtFinish(queue_), CL_SUCCESS);
  EXPECT_EQ(memInfoU32(b, CL_MEM_MAP_COUNT), 0u);
  EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 1u);
}

TEST_F(BufferCommands, UnmapRefusesAPointerThatIsNotAnOutstandingMapping) {
  const size_t n = 64;
  std::vector<uint8_t> host(n, 0);
  // With application memory the mapped address is known in advance, which lets the test offer that
  // very address before any map has been made.
  cl_mem b = buffer(CL_MEM_USE_HOST_PTR, n, host.data());
  cl_mem other = buffer(0, n);
  // Only the address matters; the array is never read.
  uint8_t stranger[4];
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, stranger, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // Inside the object's range but never mapped.
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, host.data(), 0, nullptr, nullptr), CL_INVALID_VALUE);
  cl_int err = 1;
  void* p = clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_READ, 0, n, 0, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(p, host.data());
  // A mapping of another object.
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, other, p, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // A map at the very end: its address is one past the data and is accepted.
  void* end = clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_READ, n, 0, 0, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(end, host.data() + n);
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, end, 0, nullptr, nullptr), CL_SUCCESS);
  // The failed unmap through the other buffer did not use up this mapping: it is still found on
  // the object it was made on.
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, b, p, 0, nullptr, nullptr), CL_SUCCESS);
}

TEST_F(BufferCommands, MapOfASubBufferAddsItsOriginAndBoundsAreChecked) {
  cl_mem parent = buffer(0, 128);
  cl_mem s = sub(parent, 64, 32);
  cl_int err = 1;
  uint8_t* whole = static_cast<uint8_t*>(clEnqueueMapBuffer(queue_, parent, CL_TRUE, CL_MAP_READ, 0, 128, 0, nullptr, nullptr, &err));
  ASSERT_EQ(err, CL_SUCCESS);
  uint8_t* part = static_cast<uint8_t*>(clEnqueueMapBuffer(queue_, s, CL_TRUE, CL_MAP_READ, 4, 8, 0, nullptr, nullptr, &err));
  ASSERT_EQ(err, CL_SUCCESS);
  // Origin 64 of the sub-buffer plus map offset 4 gives 68 from the parent's start.
  EXPECT_EQ(part, whole + 68);
  // 4 + 29 = 33 exceeds the sub-buffer's 32 bytes. The range would still lie inside the parent, so
  // the bound is the sub-buffer's own size.
  EXPECT_EQ(clEnqueueMapBuffer(queue_, s, CL_TRUE, CL_MAP_READ, 4, 29, 0, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  // Each pointer is given back through the object it was mapped on, the sub-buffer or the parent.
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, s, part, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, parent, whole, 0, nullptr, nullptr), CL_SUCCESS);
}

// ---- Migration ---------------------------------------------------------------------------------

TEST_F(BufferCommands, MigrationChecksAndOwnContextObjectsStayAsTheyAre) {
  cl_mem a = buffer(0, 64), b = buffer(0, 64);
  cl_mem list[2] = {a, b};
  EXPECT_EQ(clEnqueueMigrateMemObjects(nullptr, 2, list, 0, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 0, list, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 2, nullptr, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // Flag value 4 is refused, while 3 is accepted further down.
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 2, list, 4, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // The valid buffer comes first, so the list is refused after a good entry has already been seen.
  cl_mem with_bad[2] = {a, nullptr};
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 2, with_bad, 0, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
  cl_mem foreign = buffer(0, 64, nullptr, makeContext());
  cl_mem mixed[2] = {a, foreign};
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 2, mixed, 0, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
  // a was the first entry in each of the refused lists and kept its single reference: a refused
  // migration holds nothing.
  EXPECT_EQ(memInfoU32(a, CL_MEM_REFERENCE_COUNT), 1u);

  std::vector<uint8_t> in = pattern(64, 2), out(64, 0);
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, a, CL_TRUE, 0, 64, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
  for (cl_mem_migration_flags flags : {cl_mem_migration_flags{0}, cl_mem_migration_flags{CL_MIGRATE_MEM_OBJECT_HOST},
                                       cl_mem_migration_flags{3}}) {
    cl_event e = nullptr;
    ASSERT_EQ(clEnqueueMigrateMemObjects(queue_, 2, list, flags, 0, nullptr, &e), CL_SUCCESS);
    keep(e);
    // Each migration is waited for, so by the final read they have run and dropped their
    // references.
    EXPECT_EQ(waitFor(e), CL_COMPLETE);
  }
  ASSERT_EQ(clEnqueueReadBuffer(queue_, a, CL_TRUE, 0, 64, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // The bytes survive the three migrations, whichever of the tested flags was given.
  EXPECT_EQ(out, in);
  EXPECT_EQ(memInfoU32(a, CL_MEM_REFERENCE_COUNT), 1u);
  // TCM objects are not refused for migration.
  cl_mem tcm = buffer(CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 64);
  EXPECT_EQ(clEnqueueMigrateMemObjects(queue_, 1, &tcm, 0, 0, nullptr, nullptr), CL_SUCCESS);
}

// ---- Pattern capture ---------------------------------------------------------------------------

TEST_F(BufferCommands, PatternCaptureReportsReadsAsGoldenAndWritesAsDirty) {
  cl_mem b = buffer(0, 64);
  std::vector<uint8_t> host(64, 1);
  size_t zero[3] = {0, 0, 0}, r[3] = {8, 2, 1};
  // Nothing is reported without the keys.
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, 64, host.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_TRUE(ozPatternDirtyBuffers().empty());

  // Either key alone turns the reports on, so each round sets one and clears the other.
  struct Keys {
    uint32_t capture, alt;
  } keys[] = {{1, 0}, {0, 1}};
  // The recorded lists are not cleared between rounds, so these are running totals and not counts
  // per round.
  size_t golden = 0, dirty = 0;
  for (const Keys& k : keys) {
    ozCfgSetU32(0x05, k.capture);
    ozCfgSetU32(0x18, k.alt);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 64, host.data(), 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_TRUE, 0, 64, host.data(), 0, nullptr, nullptr), CL_SUCCESS);
    // Rectangles report nothing.
    ASSERT_EQ(clEnqueueReadBufferRect(queue_, b, CL_TRUE, zero, zero, r, 0, 0, 0, 0, host.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    golden += 1;
    dirty += 1;
    // The sizes are asserted, not just expected, because front() is called on both lists after the
    // loop.
    ASSERT_EQ(ozPatternGoldenBuffers().size(), golden);
    ASSERT_EQ(ozPatternDirtyBuffers().size(), dirty);
  }
  uint32_t address = ozPatternGoldenBuffers().front();
  EXPECT_NE(address, 0u);
  // The read and the write report the same address for the same buffer.
  EXPECT_EQ(ozPatternDirtyBuffers().front(), address);
  // A map reports golden as well.
  cl_int err = 1;
  void* p = clEnqueueMapBuffer(queue_, b, CL_TRUE, CL_MAP_READ, 0, 64, 0, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(ozPatternGoldenBuffers().size(), golden + 1);
  ASSERT_EQ(clEnqueueUnmapMemObject(queue_, b, p, 0, nullptr, nullptr), CL_SUCCESS);
  // A sub-buffer reports its parent's address plus its origin.
  cl_mem s = sub(b, 32, 16);
  ASSERT_EQ(clEnqueueReadBuffer(queue_, s, CL_TRUE, 0, 16, host.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // The offset within the read is 0, so the 32 comes from the sub-buffer's origin alone.
  EXPECT_EQ(ozPatternGoldenBuffers().back(), address + 32);
  // The keys are put back so that capture does not stay on for whatever runs next in this process.
  ozCfgReset();
}

// ---- Log lines ---------------------------------------------------------------------------------

TEST_F(BufferCommands, CommandLinesNameQueueEventAndBuffer) {
  cl_mem b = buffer(0, 16);
  uint8_t host[16] = {};
  LogCapture log(0x10);
  cl_event e = nullptr;
  ASSERT_EQ(clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, 16, host, 0, nullptr, &e), CL_SUCCESS);
  keep(e);
  char line[160];
  // The line is compared as exact text, uneven spacing included: the read line has a blank after
  // "event=" and the write line has none. A change to either format has to be made here too.
  snprintf(line, sizeof(line), "[RT_INFO] CL_COMMAND_READ_BUFFER: cmdq= %p, event= %p, buffer= %p \n", (void*)queue_,
           (void*)e, (void*)b);
  EXPECT_TRUE(log.has(line)) << log.dump();
  // The waiting line belongs to the blocking read; the write below is non-blocking and just its
  // command line is looked for.
  EXPECT_TRUE(log.has("[RT_INFO] main thread is waiting ReadBuffer finished. \n")) << log.dump();
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, b, CL_FALSE, 0, 16, host, 0, nullptr, &e), CL_SUCCESS);
  keep(e);
  snprintf(line, sizeof(line), "[RT_INFO] CL_COMMAND_WRITE_BUFFER : cmdq= %p, event=%p, buffer=%p \n", (void*)queue_,
           (void*)e, (void*)b);
  EXPECT_TRUE(log.has(line)) << log.dump();
}

// ---- The kernel-argument walk and its callbacks ------------------------------------------------

// A registered kernel made from a binary and a build record with the given argument type words.
class ArgWalk : public enqueue_test::QueueEnv {
 protected:
  // A cl_kernel points to a cell that holds a registered handle. The fixture builds this by hand,
  // so the walk can be tested without creating a program.
  void SetUp() override {
    enqueue_test::QueueEnv::SetUp();
    kernel_.program_kind = RT_PROGRAM_KIND_BINARY;
    kernel_.toolchain = RT_TOOLCHAIN_CODELINE;
    kernel_.hdl = rtAllocateHandle(&kernel_, HDL_TYPE_KERNEL);
    cell_.handle = kernel_.hdl;
  }
  // The handle is given back while kernel_ still exists, because the registration points at that
  // member.
  void TearDown() override {
    rtReleaseHandle(kernel_.hdl);
    enqueue_test::QueueEnv::TearDown();
  }
  // The command returned points into the caller's vectors and into build_, so the vectors must
  // outlive it. A second call replaces the type words for the earlier command as well. values
  // needs at least as many entries as types.
  _rt_cmd_ndrange_kernel command(std::vector<uint64_t>& types, std::vector<uint8_t*>& values) {
    build_.setPtr(KBI_ARG_TYPES, types.data());
    _rt_cmd_ndrange_kernel cmd = {};
    cmd.kernel = reinterpret_cast<cl_kernel>(&cell_);
    cmd.arg_count = static_cast<uint32_t>(types.size());
    cmd.arg_values = values.data();
    cmd.build_info = &build_;
    return cmd;
  }
  struct Cell {
    uint64_t handle;
  } cell_ = {};
  _rt_kernel kernel_ = {};
  _kernel_build_info build_ = {};
};

struct Seen {
  std::vector<std::pair<int, void*>> calls;
};
// A plain function pointer cannot carry state: the slot number is therefore fixed by the template
// argument and the results go through the context pointer.
template <int Kind>
cl_int record(void* v, void* ctx) {
  static_cast<Seen*>(ctx)->calls.push_back({Kind, v});
  return CL_SUCCESS;
}

TEST_F(ArgWalk, TypeWordsChooseTheCallback) {
  cl_mem b = buffer(0, 16);
  // The argument's value pointer is valid here, but the cl_mem stored behind it is null.
  cl_mem none = nullptr;
  int scalar = 3;
  // The words mix bits on purpose, so the order of the tests shows: the accelerator and map words
  // also carry the pointer bit 0x400 and would match the memory rule if it came first.
  std::vector<uint64_t> types = {
      0x400,                    // pointer: memory callback
      0x400 | (1ull << 26),     // local pointer: skipped
      1ull << 13,               // image: memory callback
      0x400,                    // pointer with a NULL value: skipped
      0xC00,                    // not a plain pointer: skipped
      (1ull << 35) | 0x400,     // accelerator first
      (1ull << 36) | 0x400,     // parameter map before the pointer rule
      0x3,                      // scalar
  };
  std::vector<uint8_t*> values = {
      reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b),    reinterpret_cast<uint8_t*>(&b),
      reinterpret_cast<uint8_t*>(&none), reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b),
      reinterpret_cast<uint8_t*>(&b),    reinterpret_cast<uint8_t*>(&scalar),
  };
  _rt_cmd_ndrange_kernel cmd = command(types, values);
  Seen seen;
  rt_ndr_arg_callback all[3] = {record<0>, record<1>, record<2>};
  ASSERT_EQ(rtTraverseCmdNDRArgWithCallback(&cmd, all, &seen), CL_SUCCESS);
  // Arguments 0 and 2 reach the memory callback, 5 the accelerator's and 6 the map's. The
  // comparison also fixes that arguments are visited in order.
  std::vector<std::pair<int, void*>> expected = {
      {0, values[0]}, {0, values[2]}, {1, values[5]}, {2, values[6]}};
  EXPECT_EQ(seen.calls, expected);
  // Without the accelerator and map callbacks, those arguments fall to the pointer rule.
  seen.calls.clear();
  rt_ndr_arg_callback mem_only[3] = {record<0>, nullptr, nullptr};
  ASSERT_EQ(rtTraverseCmdNDRArgWithCallback(&cmd, mem_only, &seen), CL_SUCCESS);
  // Arguments 0 and 2 as before, plus 5 and 6, which now match through their 0x400 bit.
  EXPECT_EQ(seen.calls.size(), 4u);

  EXPECT_EQ(rtTraverseCmdNDRArgWithCallback(nullptr, all, &seen), CL_INVALID_VALUE);
  EXPECT_EQ(rtTraverseCmdNDRArgWithCallback(&cmd, nullptr, &seen), CL_INVALID_VALUE);
  // The type words live in the build record, so a command without one cannot be walked and is
  // reported as a kernel error.
  cmd.build_info = nullptr;
  EXPECT_EQ(rtTraverseCmdNDRArgWithCallback(&cmd, all, &seen), CL_INVALID_KERNEL);
}

TEST_F(ArgWalk, AFailingCallbackStopsTheWalk) {
  cl_mem b = buffer(0, 16);
  std::vector<uint64_t> types = {0x400, 0x400};
  std::vector<uint8_t*> values = {reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b)};
  _rt_cmd_ndrange_kernel cmd = command(types, values);
  int calls = 0;
  rt_ndr_arg_callback fail[3] = {[](void*, void* c) -> cl_int { ++*static_cast<int*>(c); return -5; }, nullptr,
                                 nullptr};
  // The callback's code comes back unchanged, and the second pointer argument is not visited.
  EXPECT_EQ(rtTraverseCmdNDRArgWithCallback(&cmd, fail, &calls), -5);
  EXPECT_EQ(calls, 1);
}

TEST_F(ArgWalk, SetupPreparesDeviceMemoryAndReleaseDropsTheArgumentsReference) {
  cl_mem b = buffer(0, 64);
  cl_mem tcm = buffer(CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 64);
  std::vector<uint8_t> host(64, 0);
  cl_mem hp = buffer(CL_MEM_USE_HOST_PTR, 64, host.data());
  cl_event u = userEvent();
  // The callbacks get their device and the command's event through this record; a user event takes
  // the command's place here.
  SetupPtrInfo info = {device_, rtGetDevice(device_)->info, rtGetEventRecord(u)};
  ASSERT_EQ(_rtProcArgSetupMemPtr(&b, &info), CL_SUCCESS);
  EXPECT_EQ(rtMemRecord(b)->dev_state, static_cast<uint32_t>(RT_MEM_DEV_READY));
  EXPECT_NE(rtMemRecord(b)->dev_mem, nullptr);
  EXPECT_EQ(rtMemRecord(b)->device, device_);
  // A host-pointer argument makes its command complete synchronously.
  ASSERT_EQ(_rtProcArgSetupMemPtr(&hp, &info), CL_SUCCESS);
  // The flag is set on the event inside the info record, which is how an argument's callback
  // influences the whole command.
  EXPECT_EQ(info.event->sync_flag, 1);
  EXPECT_EQ(_rtProcArgSetupMemPtr(nullptr, &info), CL_INVALID_VALUE);
  // An argument cell that holds a null map counts as nothing to set up, whereas a null pointer to
  // the cell itself is an error for the memory callback above.
  cl_mem no_map = nullptr;
  EXPECT_EQ(_rtProcArgSetupMap(&no_map, &info), CL_SUCCESS);

  // The release callback drops a reference of DRAM and TCM objects alike.
  for (cl_mem m : {b, tcm}) {
    // Recreates by hand what a running command holds on an argument: one reference and an entry in
    // the event list. The callback must undo both, which returns the count to 1 and empties the
    // list.
    ASSERT_EQ(clRetainMemObject(m), CL_SUCCESS);
    ASSERT_EQ(rtAddEventToList(u, rtMemRecord(m)->events), CL_SUCCESS);
    EXPECT_EQ(_rtProcPtrArgObjRelease(&m, u), CL_SUCCESS);
    EXPECT_EQ(memInfoU32(m, CL_MEM_REFERENCE_COUNT), 1u);
    EXPECT_EQ(rtMemRecord(m)->events->head, nullptr);
  }
  EXPECT_EQ(_rtProcPtrArgObjRelease(nullptr, u), CL_INVALID_VALUE);
  cl_mem gone = reinterpret_cast<cl_mem>(&host);  // a cell whose handle is not registered
  EXPECT_EQ(_rtProcPtrArgObjRelease(&gone, u), CL_SUCCESS);
  // The results are 0 without an event and 1 with one, so this return value is not an OpenCL
  // status code.
  EXPECT_EQ(rtUpdateShadowMemObj(b, nullptr), 0);
  EXPECT_EQ(rtUpdateShadowMemObj(b, u), 1);
}

}  // namespace
