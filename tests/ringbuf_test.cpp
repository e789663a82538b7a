// Ring buffers: creation and release, block acquisition and reorganisation, release by owner,
// the size and usage calls through the exported API, and the allocator under many threads.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_pattern_control.h>

#include "log_capture.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_handle.h"
#include "runtime_env.h"
#include "zrv_vpu_engine.h"

namespace {

// The cast makes the argument match %llx, because uint64_t is unsigned long on some platforms and
// unsigned long long on others.
std::string hex(uint64_t v) { return android_string_format("0x%llx", static_cast<unsigned long long>(v)); }

// The first %s takes the ring name and the second the type constant to pass to the setter. Both
// are compared verbatim, so the doubled space left by an empty type also counts.
const char* const kNotEnoughFmt =
    "[RT_ERROR][ozRingBufAcquire] Ring Buffer(%s) not enough! Please increase by clSetRingBufferSizeZRV() with %s "
    "(x4 or more until enough)\n";
std::string notEnough(const char* name, const char* type) { return android_string_format(kNotEnoughFmt, name, type); }

// A ring buffer in a slot of the test's own, released at the end.
class RingBuffer : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use pCLGbl and
  // masterEngine without checking them again.
  void SetUp() override {
    ozTestEnsureRuntime();
    ASSERT_NE(pCLGbl, nullptr);
    ASSERT_NE(masterEngine, nullptr);
    // Some tests overwrite the global sizes. The copy lets TearDown put them back, so that no test
    // depends on which one ran before it.
    memcpy(sizes_, pCLGbl->ring_buf_size, sizeof sizes_);
  }
  void TearDown() override {
    // Release sets the slot to null, so a test that has already released its ring is not released
    // twice. The check also avoids the error line that an empty slot logs.
    if (rb_) _ozReleaseOneRingBuffer(&rb_, "test");
    if (pCLGbl) memcpy(pCLGbl->ring_buf_size, sizes_, sizeof sizes_);
  }
  // Making a ring in an occupied slot releases the old one first, so a pointer returned by an
  // earlier call must not be used after the next one.
  OzRingBuf* make(const char* name, uint32_t size) {
    _ozSetOneRingBuffer(&rb_, name, size);
    return rb_;
  }
  // The state the ring is left in with the lock taken, as the allocator sees it.
  void reorganize() {
    // Calling the reorganisation directly lets a test look at the cursors without first forcing an
    // acquisition to fail.
    pthread_mutex_lock(&rb_->lock);
    ozRingBufReorganize(rb_);
    pthread_mutex_unlock(&rb_->lock);
  }
  OzRingBuf* rb_ = nullptr;
  uint32_t sizes_[OZ_RING_COUNT] = {};
};

// Pins the basic layout: a 16-byte header at tail, then the data. The free region is the range
// from tail to head, so a fresh ring has tail at base and head at end.
TEST_F(RingBuffer, FirstBlockSitsAfterItsHeader) {
  OzRingBuf* rb = make("Const_Pool", 4096);
  ASSERT_NE(rb->base, 0u);
  // The block header stores the address of this object, so an owner must stay at the same place in
  // memory for as long as it holds blocks.
  _rt_batch_buffer_info owner;
  LogCapture log(0x1F);
  // The ring base is a multiple of 128, so base + 16 already meets the alignment and no padding is
  // added. Tail then moves to 16 + 100 = 116.
  EXPECT_EQ(ozRingBufAcquire(rb, 100, 16, owner), rb->base + 16);
  EXPECT_EQ(rb->tail, rb->base + 116);
  EXPECT_EQ(rb->head, rb->end);
  EXPECT_EQ(rb->used, 116u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_INFO] Const_Pool cumulative usage = 116 bytes.\n"});

  // The size in the header leaves out the 16 header bytes, while the length in the owner's usage
  // record includes them: 100 here against 116 below.
  OzRingBufBlockHeader h = ozRingBufReadHeader(rb->base);
  EXPECT_EQ(h.space_owner, &owner);
  EXPECT_EQ(h.size, 100u);
  ASSERT_EQ(owner.ring_buffer_usage_info.size(), 1u);
  const rt_ring_buffer_usage_info& u = owner.ring_buffer_usage_info[0];
  EXPECT_EQ(u.ring_buffer, rb);
  EXPECT_EQ(u.base, rb->base);
  EXPECT_EQ(u.pa, rb->pa);
  // Each pair holds the offset of the header from the ring base and the length from the header to
  // the end of the block.
  EXPECT_EQ(u.blocks, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 116}}));
}

// Tail is not rounded after a block, so the next header may start at any byte, such as base + 116.
// Only the data start is aligned, and the padding is charged to the new block.
TEST_F(RingBuffer, BlocksFollowUnroundedEndsWithMisalignedHeaders) {
  OzRingBuf* rb = make("Argument_Tbl", 4096);
  _rt_batch_buffer_info a, b;
  ASSERT_EQ(ozRingBufAcquire(rb, 100, 16, a), rb->base + 16);
  // Header at base + 116; the area is rounded up from base + 132 to the next 128.
  EXPECT_EQ(ozRingBufAcquire(rb, 10, 128, b), rb->base + 256);
  // The data starts at 256 and takes 10 bytes, which puts tail at 266. Used counts the padding too
  // and so equals the tail offset here.
  EXPECT_EQ(rb->tail, rb->base + 266);
  EXPECT_EQ(rb->used, 266u);
  OzRingBufBlockHeader h = ozRingBufReadHeader(rb->base + 116);
  EXPECT_EQ(h.space_owner, &b);
  // This gives 134: 124 bytes of padding from 132 to 256, plus the 10 bytes asked for.
  EXPECT_EQ(h.size, 266u - 116u - 16u);
  // A second block of the same owner goes into its existing usage record.
  EXPECT_EQ(ozRingBufAcquire(rb, 1, 1, b), rb->base + 266 + 16);
  ASSERT_EQ(b.ring_buffer_usage_info.size(), 1u);
  // The first pair runs from 116 to 266, which is 150 bytes. The second is 16 header bytes plus 1
  // data byte, 17 in total.
  EXPECT_EQ(b.ring_buffer_usage_info[0].blocks,
            (std::vector<std::pair<uint64_t, uint64_t>>{{116, 150}, {266, 17}}));
}

// A request that can never fit still triggers one reorganisation. The test checks that this leaves
// the live block and the cursors as they were and that the error line names the constant for the
// ring.
TEST_F(RingBuffer, TooLargeFailsAfterOneReorganisationNamingTheType) {
  // The type column is the text expected in the error line for that ring name. Local_Memory
  // expects an empty one.
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"Const_Pool", "CL_RING_BUFFER_TYPE_CPOOL_ZRV"},
      {"Argument_Tbl", "CL_RING_BUFFER_TYPE_ARGTBL_ZRV"},
      {"Private_Memory", "CL_RING_BUFFER_TYPE_PRIVATE_ZRV"},
      {"Local_Memory", ""},
  };
  for (const auto& c : cases) {
    OzRingBuf* rb = make(c.name, 4096);
    _rt_batch_buffer_info owner;
    // Takes 16 + 64 = 80 bytes, the value that tail and used must still show after the failure
    // below.
    ASSERT_NE(ozRingBufAcquire(rb, 64, 16, owner), 0u);
    LogCapture log(0x1F);
    // 4096 bytes plus the 16-byte header exceed the whole ring, so no amount of freed space could
    // satisfy the request.
    EXPECT_EQ(ozRingBufAcquire(rb, 4096, 16, owner), 0u);
    // The usage line is logged on failure as well, after the error. It reports the count as the
    // reorganisation left it, 80 bytes.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{notEnough(c.name, c.type),
                                                    android_string_format("[RT_INFO] %s cumulative usage = %u bytes.\n",
                                                                          c.name, rb->used)}))
        << c.name;
    // The reorganisation made the rest after the first block the region: used covers the block.
    EXPECT_EQ(rb->tail, rb->base + 80);
    EXPECT_EQ(rb->head, rb->end);
    EXPECT_EQ(rb->used, 80u);
    // A failed acquisition must add nothing to the owner, or a later release would walk to a block
    // that was never made.
    EXPECT_EQ(owner.ring_buffer_usage_info[0].blocks.size(), 1u);
    // The owner goes first because releasing it reads block headers, and those live in the memory
    // that the next call frees.
    ozRingBufRelease(owner);
    _ozReleaseOneRingBuffer(&rb_, c.name);
  }
}

// Release only marks blocks as free. The test shows that the next reorganisation joins them and
// brings the ring back to its initial cursors.
TEST_F(RingBuffer, FullRecoveryOnceEveryOwnerReleased) {
  OzRingBuf* rb = make("Private_Memory", 4096);
  // The vector is sized once and never grows, since the headers point at its elements. Handing
  // blocks out in turn interleaves the seven owners, so the freed runs have to be joined across
  // owners.
  std::vector<_rt_batch_buffer_info> owners(7);
  size_t n = 0;
  while (ozRingBufAcquire(rb, 200, 64, owners[n % owners.size()]) != 0) ++n;
  // Data starts at 64, 320, 576 and so on, one block per 256 bytes. The fifteenth ends at 3848,
  // and the next would end at 4104, past the ring, so n is 15.
  EXPECT_GT(n, 10u);
  for (auto& o : owners) ozRingBufRelease(o);
  for (auto& o : owners) EXPECT_TRUE(o.ring_buffer_usage_info.empty());
  uint32_t used_before = rb->used;
  EXPECT_GT(used_before, 0u);  // release leaves the count to the next reorganisation
  reorganize();
  EXPECT_EQ(rb->tail, rb->base);
  EXPECT_EQ(rb->head, rb->end);
  EXPECT_EQ(rb->used, 0u);
  // The joined space is described by a single header at base with no owner. Its size is the ring
  // less that header.
  OzRingBufBlockHeader h = ozRingBufReadHeader(rb->base);
  EXPECT_EQ(h.space_owner, nullptr);
  EXPECT_EQ(h.size, 4096u - 16u);
  // The whole ring can be handed out again in one block.
  _rt_batch_buffer_info big;
  // 4080 + 16 is exactly 4096, the largest request this ring can serve. Tail may therefore reach
  // end, and the bound must not be off by one.
  EXPECT_EQ(ozRingBufAcquire(rb, 4096 - 16, 16, big), rb->base + 16);
  EXPECT_EQ(rb->tail, rb->end);
  EXPECT_EQ(rb->used, 4096u);
}

// Blocks of owners a..e, 16 + len bytes each, laid out from base with alignment 1.
struct Layout {
  std::vector<_rt_batch_buffer_info> owners;
  std::vector<uint64_t> starts;  // header addresses
};
Layout lay(OzRingBuf* rb, const std::vector<uint32_t>& lens) {
  Layout l;
  // The owners get their final places before the first acquisition, because growing the vector
  // later would move them away from the addresses stored in the headers.
  l.owners.resize(lens.size());
  for (size_t i = 0; i < lens.size(); ++i) {
    // With alignment 1 there is no padding, so tail before the call is the address of the next
    // header and the data follows 16 bytes later.
    l.starts.push_back(rb->tail);
    uint64_t p = ozRingBufAcquire(rb, lens[i], 1, l.owners[i]);
    EXPECT_EQ(p, l.starts.back() + 16);
  }
  // Returning the struct moves or elides the vector, which keeps its heap storage, so the owner
  // addresses in the headers stay valid for the caller.
  return l;
}

// Checks which free run becomes the new region when several exist. Eight blocks of 84 + 16 = 100
// bytes and one of 208 + 16 = 224 make up the 1024.
TEST_F(RingBuffer, ReorganisationPicksTheFirstLongestFreeRun) {
  struct Case {
    std::vector<uint32_t> lens;
    std::vector<size_t> released;
    size_t run_first, run_blocks;  // expected winner, in blocks of the layout
  };
  // The ring is filled exactly (1024 bytes) so the region left at the end does not compete.
  const Case cases[] = {
      {{84, 84, 84, 84, 84, 84, 84, 84, 208}, {1, 3}, 1, 1},  // tie: the first
      {{84, 84, 84, 84, 84, 84, 84, 84, 208}, {1, 3, 4}, 3, 2},  // adjacent blocks join
      {{84, 84, 84, 84, 84, 84, 84, 84, 208}, {0, 2, 3, 4, 6}, 2, 3},
      {{84, 84, 84, 84, 84, 84, 84, 84, 208}, {7, 8}, 7, 2},  // a run that reaches the end
  };
  for (const Case& c : cases) {
    OzRingBuf* rb = make("Const_Pool", 1024);
    Layout l = lay(rb, c.lens);
    // The expected winners hold only if no free tail is left. If the block lengths or the header
    // size change, this stops the case early.
    ASSERT_EQ(rb->tail, rb->end);
    for (size_t i : c.released) ozRingBufRelease(l.owners[i]);
    reorganize();
    uint64_t start = l.starts[c.run_first];
    // When the run includes the last block there is no following header, so it stops at the ring
    // end. In the fourth case 7 + 2 equals the nine blocks, giving the range 700 to 1024.
    uint64_t stop = c.run_first + c.run_blocks < l.starts.size() ? l.starts[c.run_first + c.run_blocks] : rb->end;
    EXPECT_EQ(rb->tail, start);
    EXPECT_EQ(rb->head, stop);
    // Space freed outside the winning run still counts as used. In the second case the run is 300
    // to 500, so used is 824 although block 1 is free as well.
    EXPECT_EQ(rb->used, 1024u - (stop - start));
    // The run is one free block now.
    OzRingBufBlockHeader h = ozRingBufReadHeader(start);
    EXPECT_EQ(h.space_owner, nullptr);
    // Joined blocks lose their inner headers, so two blocks of 100 bytes give one free block of
    // 200 - 16 = 184.
    EXPECT_EQ(h.size, stop - start - 16);
    // Owners released above have empty usage records, so going over them again does nothing. The
    // rest must let go before the ring memory is freed.
    for (auto& o : l.owners) ozRingBufRelease(o);
    _ozReleaseOneRingBuffer(&rb_, "Const_Pool");
  }
}

// A remainder shorter than a 16-byte header cannot be described as a free block, so the
// reorganisation has to give it to its neighbour.
TEST_F(RingBuffer, GapTooSmallForAHeaderJoinsTheBlockBeforeIt) {
  OzRingBuf* rb = make("Const_Pool", 256);
  _rt_batch_buffer_info a, b;
  // The block ends at 16 + 230 = 246, which leaves 10 bytes up to 256.
  ASSERT_EQ(ozRingBufAcquire(rb, 230, 16, a), rb->base + 16);
  ASSERT_EQ(rb->head - rb->tail, 10u);
  LogCapture log(0x1F);
  // Even one byte needs 17 with its header. The failing call reorganises, and block a grows from
  // 230 to 240 bytes of data, ending exactly at the ring end.
  EXPECT_EQ(ozRingBufAcquire(rb, 1, 1, b), 0u);
  EXPECT_TRUE(log.has(notEnough("Const_Pool", "CL_RING_BUFFER_TYPE_CPOOL_ZRV"))) << log.dump();
  EXPECT_EQ(ozRingBufReadHeader(rb->base).size, 240u);
  EXPECT_EQ(ozRingBufReadHeader(rb->base).space_owner, &a);
  // A second failure must not add the same gap again: the block would overrun the ring.
  EXPECT_EQ(ozRingBufAcquire(rb, 1, 1, b), 0u);
  EXPECT_EQ(ozRingBufReadHeader(rb->base).size, 240u);
  // With the gap absorbed, the free region is empty and both cursors meet.
  EXPECT_EQ(rb->tail, rb->head);
  // Its owner still releases it by the recorded length.
  ozRingBufRelease(a);
  // This call finds no free region, reorganises, and gets the whole ring back, including the 10
  // absorbed bytes. Head at end confirms that they were recovered.
  EXPECT_EQ(ozRingBufAcquire(rb, 1, 1, b), rb->base + 16);
  EXPECT_EQ(rb->head, rb->end);
}

// Tail must never pass head. When it does, the acquisition reports the bad state and fails without
// trying to reorganise, as the three expected lines show.
TEST_F(RingBuffer, BrokenCursorStateFailsEveryAcquisition) {
  OzRingBuf* rb = make("Argument_Tbl", 1024);
  _rt_batch_buffer_info a;
  rb->tail = rb->head + 1;
  LogCapture log(0x1F);
  EXPECT_EQ(ozRingBufAcquire(rb, 16, 16, a), 0u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][ozRingBufAcquire] Argument_Tbl Ring buffer error status!\n",
                             notEnough("Argument_Tbl", "CL_RING_BUFFER_TYPE_ARGTBL_ZRV"),
                             "[RT_INFO] Argument_Tbl cumulative usage = 0 bytes.\n"}));
  EXPECT_TRUE(a.ring_buffer_usage_info.empty());
  // Puts the cursor back so that TearDown releases a consistent ring.
  rb->tail = rb->base;
}

TEST_F(RingBuffer, AlignmentsAreHonoured) {
  OzRingBuf* rb = make("Private_Memory", 1 << 16);
  _rt_batch_buffer_info o;
  // The values 0 and 1 both mean no constraint. The 3-byte length leaves tail unaligned after each
  // block, so the larger values really need padding.
  for (uint64_t align : {1ull, 2ull, 8ull, 128ull, 4096ull, 0ull}) {
    uint64_t p = ozRingBufAcquire(rb, 3, align, o);
    ASSERT_NE(p, 0u) << align;
    // Skips 0 as well as 1, because p % 0 is undefined.
    if (align > 1) {
      EXPECT_EQ(p % align, 0u) << align;
    }
  }
  // An alignment no address can meet fails instead of wrapping.
  EXPECT_EQ(ozRingBufAcquire(rb, 3, 1ull << 63, o), 0u);
  ozRingBufRelease(o);
}

// A null ring is turned away before any logging, so not even the usage line that other failures
// print appears.
TEST_F(RingBuffer, NoRingBufferGivesZeroQuietly) {
  _rt_batch_buffer_info o;
  LogCapture log(0x1F);
  EXPECT_EQ(ozRingBufAcquire(nullptr, 16, 16, o), 0u);
  EXPECT_TRUE(log.texts().empty());
}

// Size 0 still gives a ring object, zeroed and registered with the engine, so the slot is not
// null. Callers learn that it has no space only when an acquisition fails.
TEST_F(RingBuffer, EmptyRingIsRegisteredAndFailsEveryAcquisition) {
  size_t calls_before = ozEngineCalls().size();
  LogCapture log(0x1F);
  OzRingBuf* rb = make("Const_Pool", 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_WARNING] Not Create RingBuffer Const_Pool, size = 0\n"});
  const char zeros[sizeof(OzRingBuf)] = {};
  // Compares only the fields before the lock, because the byte content of a mutex is up to the
  // platform.
  EXPECT_EQ(memcmp(rb, zeros, offsetof(OzRingBuf, lock)), 0);
  std::vector<OzEngineCall> calls = ozEngineCalls();
  // Exactly one new engine call means that the registration took place and no memory was
  // allocated.
  ASSERT_EQ(calls.size(), calls_before + 1);
  EXPECT_EQ(calls.back().text(), "PatternManager::setPatternBufferInfo({0x0, , 0, 2})");

  _rt_batch_buffer_info o;
  log.clear();
  EXPECT_EQ(ozRingBufAcquire(rb, 16, 16, o), 0u);
  // The ring carries no name, so the ring name and the type are both empty in these lines.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][ozRingBufReorganize]  Ring buffer Reorganize error status!\n",
                             notEnough("", ""), "[RT_INFO]  cumulative usage = 0 bytes.\n"}));

  // Release gives nothing to the engine.
  ozEngineClearCalls();
  log.clear();
  _ozReleaseOneRingBuffer(&rb_, "Const_Pool");
  EXPECT_EQ(rb_, nullptr);
  EXPECT_TRUE(ozEngineCalls().empty());
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_INFO] ozRingBufDestory:Ringbuffer()'s size is (0). Used(0)!\n"});
}

TEST_F(RingBuffer, FailedAllocationLeavesAnEmptyRing) {
  // Makes the next engine allocation fail with this code and text, which must both turn up in the
  // log.
  ozEngineFailNext("allocMem", 2, "no device memory left");
  LogCapture log(0x1F);
  OzRingBuf* rb = make("Argument_Tbl", 1000);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][_ozRingBufCreate] masterEngine fail to allocate memory for ring buffer\n",
                             "[RT_ERROR][_ozRingBufCreate] [DRV] Err 2: no device memory left\n"}));
  // The request is kept although it failed: 1000 is rounded up to the next multiple of 16, 1008.
  // The address and the memory object stay zero.
  EXPECT_EQ(rb->dev_mem.size, 1008u);
  EXPECT_EQ(rb->dev_mem.align, 128u);
  EXPECT_EQ(rb->dev_mem.mem_type, 1u);
  EXPECT_EQ(rb->dev_mem.flags, 0u);
  EXPECT_EQ(rb->dev_mem.va, 0u);
  EXPECT_EQ(rb->dev_mem.engine_mem, nullptr);
  EXPECT_EQ(rb->name[0], '\0');
  // The OR is zero only if each field is zero, so one check covers the seven of them.
  EXPECT_EQ(rb->base | rb->pa | rb->end | rb->size | rb->used | rb->head | rb->tail, 0u);
  // A failed ring is registered too, with a null address but the size that was requested.
  EXPECT_EQ(ozEngineCalls().back().text(), "PatternManager::setPatternBufferInfo({0x0, , 1008, 2})");
  _rt_batch_buffer_info o;
  log.clear();
  EXPECT_EQ(ozRingBufAcquire(rb, 16, 16, o), 0u);
  EXPECT_TRUE(log.has("[RT_ERROR][ozRingBufReorganize]  Ring buffer Reorganize error status!\n")) << log.dump();
  ozEngineClearCalls();
  _ozReleaseOneRingBuffer(&rb_, "Argument_Tbl");
  EXPECT_TRUE(ozEngineCalls().empty());
}

// Follows a ring from allocation through registration to release, checking the engine calls, the
// log lines and the fields against each other.
TEST_F(RingBuffer, CreationAllocatesRegistersAndLogs) {
  ozEngineClearCalls();
  LogCapture log(0x1F);
  OzRingBuf* rb = make("Private_Memory", 1000);
  std::vector<OzEngineCall> calls = ozEngineCalls();
  // Only the first and last calls are pinned: memory first, because the registration at the end
  // needs its address.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "memAlloc");
  EXPECT_EQ(calls[0].args, "1008, 128");
  EXPECT_EQ(calls.back().text(), "PatternManager::setPatternBufferInfo({" + hex(rb->base) + ", Private_Memory, 1008, 2})");
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "[RT_INFO] ozRingBufCreate:Ringbuffer(Private_Memory)'s size is (1000). Used(0)!\n"});
  EXPECT_STREQ(rb->name, "Private_Memory");
  // The ring keeps the size it was asked for, while the memory behind it is rounded up. The
  // allocator therefore stops at base + 1000 and never uses the last 8 bytes.
  EXPECT_EQ(rb->size, 1000u);
  EXPECT_EQ(rb->end, rb->base + 1000);
  EXPECT_EQ(rb->head, rb->end);
  EXPECT_EQ(rb->tail, rb->base);
  EXPECT_EQ(rb->dev_mem.size, 1008u);
  EXPECT_EQ(rb->dev_mem.align, 128u);
  EXPECT_EQ(rb->dev_mem.mem_type, 1u);
  EXPECT_EQ(rb->dev_mem.va, rb->base);
  EXPECT_EQ(rb->dev_mem.pa, rb->pa);
  EXPECT_NE(rb->pa, 0u);
  EXPECT_NE(rb->dev_mem.engine_mem, nullptr);
  EXPECT_EQ(rb->base % 128, 0u);

  // Taken before the release, since the ring object must not be read afterwards.
  void* mem = rb->dev_mem.engine_mem;
  ozEngineClearCalls();
  log.clear();
  _ozReleaseOneRingBuffer(&rb_, "Private_Memory");
  calls = ozEngineCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "freeMem");
  EXPECT_EQ(calls[0].args, android_string_format("%p", mem));
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "[RT_INFO] ozRingBufDestory:Ringbuffer(Private_Memory)'s size is (1000). Used(0)!\n"});
}

TEST_F(RingBuffer, NewMemoryIsFilledWhenConfigured) {
  ozCfgSetU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY, 1);
  OzRingBuf* rb = make("Const_Pool", 500);
  // The engine used by these tests gives out device addresses that the host can read directly.
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rb->base));
  // 500 rounds up to 512, and the fill covers the rounded size. Finding the pattern from the first
  // byte also shows that creation writes no block header.
  EXPECT_TRUE(std::all_of(bytes, bytes + 512, [](uint8_t b) { return b == 0xCD; }));
  // The setting is global and would otherwise affect rings made by later tests. The check above is
  // non-fatal, so this line is reached even if it fails.
  ozCfgClear(CFG_KEY_FILL_NEW_DEVICE_MEMORY);
}

TEST_F(RingBuffer, RecreatingAnOccupiedSlotReleasesTheOldRing) {
  make("Const_Pool", 4096);
  // Counted with the first ring alive. The same count after the second make proves that the old
  // memory was freed and not leaked.
  size_t live = ozEngineLiveMems();
  LogCapture log(0x1F);
  OzRingBuf* rb = make("Const_Pool", 2048);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][_ozSetOneRingBuffer] Const_Pool is not NULL!\n",
                             "[RT_INFO] ozRingBufDestory:Ringbuffer(Const_Pool)'s size is (4096). Used(0)!\n",
                             "[RT_INFO] ozRingBufCreate:Ringbuffer(Const_Pool)'s size is (2048). Used(0)!\n"}));
  EXPECT_EQ(rb->size, 2048u);
  EXPECT_EQ(ozEngineLiveMems(), live);
}

TEST_F(RingBuffer, ReleasingAnEmptySlotLogs) {
  OzRingBuf* none = nullptr;
  LogCapture log(0x1F);
  _ozReleaseOneRingBuffer(&none, "Local_Memory");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][_ozReleaseOneRingBuffer] Local_Memory is NULL!\n"});
}

TEST_F(RingBuffer, ReleaseOfABlockHeldByAnotherOwnerIsFatal) {
  OzRingBuf* rb = make("Const_Pool", 4096);
  _rt_batch_buffer_info a, b;
  ASSERT_NE(ozRingBufAcquire(rb, 64, 16, a), 0u);
  // Copying the records makes b claim a block whose header still names a, which is the mismatch
  // that release checks for.
  b.ring_buffer_usage_info = a.ring_buffer_usage_info;
  // The statement runs in a child process, so the abort and any changes to the ring stay there and
  // a can still release its block afterwards.
  EXPECT_DEATH(ozRingBufRelease(b), "Check failed: bd_next->space_owner == &buffer_info ");
  ozRingBufRelease(a);
}

TEST_F(RingBuffer, SetAndReleaseTheFourRings) {
  // A different size for each slot makes a mix-up between rings visible in the logs and
  // registrations.
  for (uint32_t i = 0; i < OZ_RING_COUNT; ++i) pCLGbl->ring_buf_size[i] = 1024 * (i + 1);
  // Replaces the 3072 set by the loop, to cover an empty ring among the real ones.
  pCLGbl->ring_buf_size[OZ_RING_LOCAL_MEMORY] = 0;
  ozEngineClearCalls();
  size_t live = ozEngineLiveMems();
  LogCapture log(0x1F);
  ozSetRingBuffers();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO] ozRingBufCreate:Ringbuffer(Const_Pool)'s size is (1024). Used(0)!\n",
                             "[RT_INFO] ozRingBufCreate:Ringbuffer(Argument_Tbl)'s size is (2048). Used(0)!\n",
                             "[RT_WARNING] Not Create RingBuffer Local_Memory, size = 0\n",
                             "[RT_INFO] ozRingBufCreate:Ringbuffer(Private_Memory)'s size is (4096). Used(0)!\n"}));
  std::vector<std::string> registered;
  // The engine log also holds allocations, so only the registrations are picked out, in the order
  // in which they were made.
  for (const OzEngineCall& c : ozEngineCalls())
    if (c.op == "setPatternBufferInfo") registered.push_back(c.args);
  EXPECT_EQ(registered, (std::vector<std::string>{
                            "{" + hex(pCLGbl->ring_buf[0]->base) + ", Const_Pool, 1024, 2}",
                            "{" + hex(pCLGbl->ring_buf[1]->base) + ", Argument_Tbl, 2048, 2}",
                            "{0x0, , 0, 2}",
                            "{" + hex(pCLGbl->ring_buf[3]->base) + ", Private_Memory, 4096, 2}"}));
  // Three and not four, because the ring of size 0 allocates nothing.
  EXPECT_EQ(ozEngineLiveMems(), live + 3);
  log.clear();
  ozReleaseRingBuffers();
  for (OzRingBuf* slot : pCLGbl->ring_buf) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(ozEngineLiveMems(), live);
  EXPECT_EQ(log.count("[RT_INFO] ozRingBufDestory:Ringbuffer()'s size is (0). Used(0)!\n"), 1u);
  log.clear();
  // Releasing again is harmless: each slot is null by now and only logs an error.
  ozReleaseRingBuffers();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][_ozReleaseOneRingBuffer] Const_Pool is NULL!\n",
                             "[RT_ERROR][_ozReleaseOneRingBuffer] Argument_Tbl is NULL!\n",
                             "[RT_ERROR][_ozReleaseOneRingBuffer] Local_Memory is NULL!\n",
                             "[RT_ERROR][_ozReleaseOneRingBuffer] Private_Memory is NULL!\n"}));
}

// Random acquisitions and releases against a model of the live blocks: every block lies inside
// the ring with its header, overlaps no other, is aligned as asked and keeps its bytes.
TEST_F(RingBuffer, RandomisedAgainstAModel) {
  OzRingBuf* rb = make("Argument_Tbl", 1 << 15);
  constexpr size_t kOwners = 12;
  std::vector<_rt_batch_buffer_info> owners(kOwners);
  struct Block {
    // The bytes from header to stop belong to the block, and start is where its data begins.
    // Padding may lie between the header and start.
    uint64_t header, start, stop;
    uint8_t fill;
  };
  std::vector<std::vector<Block>> live(kOwners);
  // The seed is fixed and the standard defines the output of mt19937, so a failing step number can
  // be reproduced.
  std::mt19937 rng(20261227);
  auto checkBytes = [&](const Block& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b.start));
    for (uint64_t i = 0; i < b.stop - b.start; ++i)
      if (p[i] != b.fill) return false;
    return true;
  };
  size_t acquired = 0, failed = 0;
  for (int step = 0; step < 20000; ++step) {
    size_t who = rng() % kOwners;
    if (rng() % 3 == 0) {
      // The bytes are checked just before the release, which catches a later block or a
      // reorganisation that wrote into a live one.
      for (const Block& b : live[who]) ASSERT_TRUE(checkBytes(b)) << "step " << step;
      ozRingBufRelease(owners[who]);
      live[who].clear();
      continue;
    }
    // Lengths run from 0 to 699, so blocks that hold only a header are covered too.
    uint32_t len = rng() % 700;
    uint64_t align = 1ull << (rng() % 9);
    uint64_t p = ozRingBufAcquire(rb, len, align, owners[who]);
    if (p == 0) {
      ++failed;
      continue;
    }
    ++acquired;
    ASSERT_EQ(owners[who].ring_buffer_usage_info.size(), 1u);
    const rt_ring_buffer_usage_info& u = owners[who].ring_buffer_usage_info[0];
    // The newest pair is the last in the record, and its offset and length give the header and the
    // end. The fill is forced odd, so it never equals zeroed memory.
    Block nb{u.base + u.blocks.back().first, p, u.base + u.blocks.back().first + u.blocks.back().second,
             static_cast<uint8_t>(rng() | 1)};
    ASSERT_EQ(p % align, 0u);
    ASSERT_GE(nb.header, rb->base);
    ASSERT_LE(nb.header + 16, nb.start);
    ASSERT_EQ(nb.stop, p + len);
    ASSERT_LE(nb.stop, rb->end);
    // Two half-open ranges are apart when one stops at or before the start of the other. Headers
    // are included, so a new header may not land in old data either.
    for (const auto& blocks : live)
      for (const Block& b : blocks)
        ASSERT_TRUE(nb.stop <= b.header || nb.header >= b.stop)
            << "step " << step << ": new block overlaps a live one";
    // Written only after the overlap check, so a bad block is reported as an overlap before it can
    // damage another block's bytes.
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(p)), nb.fill, len);
    live[who].push_back(nb);
    ASSERT_LE(rb->used, rb->size);
    ASSERT_LE(rb->tail, rb->head);
  }
  // The bounds guard the test itself: a ring that never filled up, or that failed nearly always,
  // would prove little.
  EXPECT_GT(acquired, 5000u);
  EXPECT_GT(failed, 0u);  // the ring was driven into exhaustion and reorganised
  for (size_t who = 0; who < kOwners; ++who) {
    for (const Block& b : live[who]) EXPECT_TRUE(checkBytes(b));
    ozRingBufRelease(owners[who]);
  }
  reorganize();
  EXPECT_EQ(rb->tail, rb->base);
  EXPECT_EQ(rb->head, rb->end);
  EXPECT_EQ(rb->used, 0u);
}

// Owners on several threads at once: no block may be handed out twice or lose its bytes.
TEST_F(RingBuffer, ConcurrentAcquireAndRelease) {
  OzRingBuf* rb = make("Private_Memory", 1 << 16);
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  // Each thread writes only its own element, and the main thread reads them after the joins, so
  // the counters need no lock.
  std::vector<int> corrupt(kThreads, 0), taken(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      // The owners live on the thread's stack, and the headers in the shared ring point at them.
      _rt_batch_buffer_info owners[2];
      std::vector<std::pair<uint8_t*, uint32_t>> blocks[2];
      for (int r = 0; r < kRounds; ++r) {
        int o = r % 2;
        uint32_t len = 16 + rng() % 400;
        uint64_t p = ozRingBufAcquire(rb, len, 128, owners[o]);
        if (p) {
          ++taken[t];
          auto* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p));
          // The value tells thread and owner apart: thread 2 with owner 1 writes 34. The highest
          // is 5 * 16 + 2 = 82, which fits in a byte.
          memset(bytes, t * 16 + o + 1, len);
          blocks[o].emplace_back(bytes, len);
        }
        if (rng() % 4 == 0) {
          int which = rng() % 2;
          for (auto& b : blocks[which])
            for (uint32_t i = 0; i < b.second; ++i)
              if (b.first[i] != t * 16 + which + 1) ++corrupt[t];
          ozRingBufRelease(owners[which]);
          blocks[which].clear();
        }
      }
      // Must happen before the owners go out of scope, or headers in the ring would point at dead
      // stack memory.
      for (int o = 0; o < 2; ++o) ozRingBufRelease(owners[o]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(corrupt[t], 0) << "thread " << t;
    // Every thread has to get at least one block, otherwise its corruption count of 0 would mean
    // nothing.
    EXPECT_GT(taken[t], 0) << "thread " << t;
  }
  reorganize();
  EXPECT_EQ(rb->tail, rb->base);
  EXPECT_EQ(rb->head, rb->end);
  EXPECT_EQ(rb->used, 0u);
}

// ---- Through the exported API --------------------------------------------------------------

// A registered device-typed object: the record and its API cell are one.
struct TestDevice {
  uint64_t handle;
};

// Works on the global rings and sizes through the exported calls, with an object registered as a
// device standing in for the device argument.
class RingBufferApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ASSERT_NE(pCLGbl, nullptr);
    memcpy(sizes_, pCLGbl->ring_buf_size, sizeof sizes_);
    dev_.handle = rtAllocateHandle(&dev_, HDL_TYPE_DEVICE);
    ASSERT_NE(dev_.handle, RT_INVALID_HANDLE);
  }
  void TearDown() override {
    // Only reached with rings alive if a test made them and did not release them. The check avoids
    // the error lines logged for empty slots.
    if (pCLGbl && pCLGbl->ring_buf[0]) ozReleaseRingBuffers();
    if (pCLGbl) memcpy(pCLGbl->ring_buf_size, sizes_, sizeof sizes_);
    rtReleaseHandle(dev_.handle);
  }
  cl_device_id dev() { return reinterpret_cast<cl_device_id>(&dev_); }
  cl_uint query(cl_uint param) {
    // The preset makes an answer that was never written show up as a wrong value.
    cl_uint v = 0xDEADBEEF;
    size_t got = 0;
    EXPECT_EQ(clGetRingBufferInfoZRV(dev(), param, sizeof v, &v, &got), CL_SUCCESS);
    EXPECT_EQ(got, sizeof v);
    return v;
  }
  TestDevice dev_{};
  uint32_t sizes_[OZ_RING_COUNT] = {};
};

// Sizes are rounded up to a multiple of 16. Near the top of the 32-bit range this would wrap to 0,
// so 0xFFFFFFF1 and 0xFFFFFFFF are held at 0xFFFFFFF0 instead.
TEST_F(RingBufferApi, SizesAreRoundedAndAnswered) {
  struct {
    cl_uint type, size, query, expected;
    const char* name;
  } cases[] = {
      {CL_RING_BUFFER_TYPE_CPOOL_ZRV, 1000, CL_RING_BUFFER_CPOOL_SIZE_ZRV, 1008, "Const_Pool"},
      {CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 4096, CL_RING_BUFFER_ARGTBL_SIZE_ZRV, 4096, "Argument_Tbl"},
      {CL_RING_BUFFER_TYPE_PRIVATE_ZRV, 1, CL_RING_BUFFER_PRIVATE_SIZE_ZRV, 16, "Private_Memory"},
      {CL_RING_BUFFER_TYPE_PRIVATE_ZRV, 0, CL_RING_BUFFER_PRIVATE_SIZE_ZRV, 0, "Private_Memory"},
      {CL_RING_BUFFER_TYPE_CPOOL_ZRV, 0xFFFFFFFF, CL_RING_BUFFER_CPOOL_SIZE_ZRV, 0xFFFFFFF0, "Const_Pool"},
      {CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 0xFFFFFFF1, CL_RING_BUFFER_ARGTBL_SIZE_ZRV, 0xFFFFFFF0, "Argument_Tbl"},
  };
  for (const auto& c : cases) {
    LogCapture log(0x1F);
    EXPECT_EQ(clSetRingBufferSizeZRV(dev(), c.type, c.size), CL_SUCCESS);
    EXPECT_TRUE(log.has(android_string_format("[RT_INFO] set Ring Buffer(%s) size = %u bytes.\n", c.name, c.expected)))
        << log.dump();
    log.clear();
    EXPECT_EQ(query(c.query), c.expected);
    EXPECT_TRUE(log.has(android_string_format("[RT_INFO] Ring Buffer(%s) size = %u bytes.\n", c.name, c.expected)))
        << log.dump();
  }
  // The Local_Memory ring keeps its configured size.
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_LOCAL_MEMORY], rtCfgU32(CFG_KEY_LOCAL_RING_SIZE_KB) * 1024);
}

TEST_F(RingBufferApi, NewSizeTakesEffectWhenTheRingsAreMade) {
  ASSERT_EQ(clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_CPOOL_ZRV, 1000), CL_SUCCESS);
  ozSetRingBuffers();
  ASSERT_NE(pCLGbl->ring_buf[OZ_RING_CONST_POOL], nullptr);
  // The setter has already rounded 1000 to 1008. A ring made directly with 1000, as in
  // CreationAllocatesRegistersAndLogs, keeps the unrounded size.
  EXPECT_EQ(pCLGbl->ring_buf[OZ_RING_CONST_POOL]->size, 1008u);
}

// The stored size must match the rings that exist, so the setter refuses while they are alive and
// leaves the old value in place.
TEST_F(RingBufferApi, SizeCannotChangeWhileTheRingsExist) {
  ozSetRingBuffers();
  uint32_t before = pCLGbl->ring_buf_size[OZ_RING_ARGUMENT_TBL];
  LogCapture log(0x1F);
  EXPECT_EQ(clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 1000), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][ozSetRingBufferSize] set Ring Buffer(Argument_Tbl) size need after destroy all "
                      "context, still had context alive!\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clSetRingBufferSizeZRV] Error code : CL_INVALID_VALUE(-30)\n")) << log.dump();
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_ARGUMENT_TBL], before);
  // After the last release the size can be set again.
  ozReleaseRingBuffers();
  EXPECT_EQ(clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 1000), CL_SUCCESS);
}

TEST_F(RingBufferApi, OtherTypesCannotBeSet) {
  // 0x2283 comes right after the private type, 0x2282. No rings exist here, yet the line logged is
  // the one for live rings, only with an empty name.
  for (cl_uint type : {0x2283u, 0x2284u, 0x227Fu, 0u}) {
    LogCapture log(0x1F);
    EXPECT_EQ(clSetRingBufferSizeZRV(dev(), type, 4096), CL_INVALID_VALUE) << type;
    EXPECT_TRUE(log.has("[RT_ERROR][ozSetRingBufferSize] set Ring Buffer() size need after destroy all context, "
                        "still had context alive!\n"))
        << log.dump();
  }
}

TEST_F(RingBufferApi, UsageIsZeroWithoutRingsAndCountsBlocksWithThem) {
  for (cl_uint param : {CL_RING_BUFFER_CPOOL_USED_ZRV, CL_RING_BUFFER_ARGTBL_USED_ZRV, CL_RING_BUFFER_PRIVATE_USED_ZRV})
    EXPECT_EQ(query(param), 0u) << param;
  ozSetRingBuffers();
  // One owner may hold blocks in several rings, with one usage record for each ring.
  _rt_batch_buffer_info o;
  ASSERT_NE(ozRingBufAcquire(pCLGbl->ring_buf[OZ_RING_CONST_POOL], 100, 16, o), 0u);
  ASSERT_NE(ozRingBufAcquire(pCLGbl->ring_buf[OZ_RING_PRIVATE_MEMORY], 200, 128, o), 0u);
  LogCapture log(0x1F);
  EXPECT_EQ(query(CL_RING_BUFFER_CPOOL_USED_ZRV), 116u);
  EXPECT_EQ(query(CL_RING_BUFFER_ARGTBL_USED_ZRV), 0u);
  // The data starts at 128, the first aligned address after the 16-byte header, so the 200 bytes
  // end at 328. The padding counts as used.
  EXPECT_EQ(query(CL_RING_BUFFER_PRIVATE_USED_ZRV), 328u);
  EXPECT_TRUE(log.has("[RT_INFO] Ring Buffer(Const_Pool) used size = 116 bytes.\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Ring Buffer(Argument_Tbl) used size = 0 bytes.\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Ring Buffer(Private_Memory) used size = 328 bytes.\n")) << log.dump();
  // One call gives back the blocks in both rings, and it has to come before TearDown frees them.
  ozRingBufRelease(o);
}

TEST_F(RingBufferApi, InfoBufferAndParameterChecks) {
  cl_uint v = 7;
  size_t got = 99;
  uint8_t small[2] = {0xAA, 0xAA};
  // Two bytes cannot hold the 4-byte answer. The call must fail without touching the buffer or the
  // returned size.
  EXPECT_EQ(clGetRingBufferInfoZRV(dev(), CL_RING_BUFFER_CPOOL_SIZE_ZRV, 2, small, &got), CL_INVALID_VALUE);
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(got, 99u);
  // Size only.
  EXPECT_EQ(clGetRingBufferInfoZRV(dev(), CL_RING_BUFFER_CPOOL_SIZE_ZRV, 0, nullptr, &got), CL_SUCCESS);
  EXPECT_EQ(got, 4u);
  // A larger buffer gets 4 bytes.
  uint8_t large[8];
  memset(large, 0xAA, sizeof large);
  ASSERT_EQ(clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_CPOOL_ZRV, 64), CL_SUCCESS);
  EXPECT_EQ(clGetRingBufferInfoZRV(dev(), CL_RING_BUFFER_CPOOL_SIZE_ZRV, sizeof large, large, nullptr), CL_SUCCESS);
  cl_uint answered;
  memcpy(&answered, large, 4);
  EXPECT_EQ(answered, 64u);
  // Bytes beyond the answer keep their old value, so a caller's larger buffer is not cleared.
  EXPECT_EQ(large[4], 0xAA);
  // Unknown parameters, including the set types and the gap in the codes.
  for (cl_uint param : {0x2280u, 0x2283u, 0x228Au, 0u}) {
    LogCapture log(0x1F);
    EXPECT_EQ(clGetRingBufferInfoZRV(dev(), param, sizeof v, &v, &got), CL_INVALID_VALUE) << param;
    EXPECT_TRUE(log.has("[RT_ERROR][clGetRingBufferInfoZRV] Error code : CL_INVALID_VALUE(-30)\n")) << log.dump();
  }
}

TEST_F(RingBufferApi, OnlyTheDeviceIsAccepted) {
  struct Other {
    uint64_t handle;
  } context{}, unregistered{};
  // A registered handle of the wrong type, so the call has to check the type as well as the
  // registration.
  context.handle = rtAllocateHandle(&context, HDL_TYPE_CONTEXT);
  // The field gets a non-zero value, but the object is never registered, so it has to be refused
  // for that reason.
  unregistered.handle = reinterpret_cast<uintptr_t>(&unregistered);
  uint32_t before = pCLGbl->ring_buf_size[OZ_RING_CONST_POOL];
  cl_device_id bad[] = {nullptr, reinterpret_cast<cl_device_id>(&context),
                        reinterpret_cast<cl_device_id>(&unregistered)};
  for (cl_device_id d : bad) {
    cl_uint v = 0;
    EXPECT_EQ(clSetRingBufferSizeZRV(d, CL_RING_BUFFER_TYPE_CPOOL_ZRV, 4096), CL_INVALID_DEVICE);
    EXPECT_EQ(clGetRingBufferInfoZRV(d, CL_RING_BUFFER_CPOOL_SIZE_ZRV, sizeof v, &v, nullptr), CL_INVALID_DEVICE);
  }
  EXPECT_EQ(pCLGbl->ring_buf_size[OZ_RING_CONST_POOL], before);
  rtReleaseHandle(context.handle);
}

TEST_F(RingBufferApi, WithoutTheBackEndRecordTheCallsRefuse) {
  // Kept in a local and put back before the test ends, because TearDown skips its clean-up when
  // the pointer is null. The checks in between are non-fatal, so the restoring line is always
  // reached.
  _cl_global* g = pCLGbl;
  pCLGbl = nullptr;
  LogCapture log(0x1F);
  cl_uint v = 5;
  EXPECT_EQ(clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_CPOOL_ZRV, 64), CL_INVALID_VALUE);
  EXPECT_EQ(clGetRingBufferInfoZRV(dev(), CL_RING_BUFFER_CPOOL_SIZE_ZRV, sizeof v, &v, nullptr), CL_INVALID_VALUE);
  // A refused query must leave the caller's value alone.
  EXPECT_EQ(v, 5u);
  ozSetRingBuffers();
  ozReleaseRingBuffers();
  pCLGbl = g;
  EXPECT_EQ(log.count("[RT_ERROR][ozSetRingBufferSize] pCLGbl is NULL!\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("[RT_ERROR][ozGetRingBufferInfo] pCLGbl is NULL!\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("[RT_ERROR][ozSetRingBuffers] pCLGbl is NULL!\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("[RT_ERROR][ozReleaseRingBuffers] pCLGbl is NULL!\n"), 1u) << log.dump();
}

// Pins the trace format: the set call prints its type in hex, while the query prints its parameter
// in decimal, 8841 being 0x2289. Only the addresses of v and got matter, not their values.
TEST_F(RingBufferApi, EntryLines) {
  LogCapture log(0x1F);
  cl_uint v;
  size_t got;
  clSetRingBufferSizeZRV(dev(), CL_RING_BUFFER_TYPE_PRIVATE_ZRV, 2048);
  clGetRingBufferInfoZRV(dev(), CL_RING_BUFFER_PRIVATE_USED_ZRV, sizeof v, &v, &got);
  std::string d = android_string_format("%p", static_cast<void*>(dev()));
  EXPECT_TRUE(log.has("[RT_API] clSetRingBufferSizeZRV(" + d + ", 0x2282, 2048)\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clGetRingBufferInfoZRV(" + d + ", 8841, 4, " +
                      android_string_format("%p, %p", static_cast<void*>(&v), static_cast<void*>(&got)) + ")\n"))
      << log.dump();
}

}  // namespace
