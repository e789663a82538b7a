// Ring buffers of the back end and their headed blocks.
#include "oz_ringbuf.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <ozel_pattern.h>

#include "oz_runtime.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

// The allocator's fatal checks report the device-memory layer's source name, which the ring
// buffers share.
#define OZ_RB_CHECK(expr) RT_CHECK_AT(expr, "Unified_Runtime/Devices/QIRO/oz_memory", __LINE__, RT_FATAL_TAG)

constexpr uint32_t kPatternKindRingBuffer = 2;  // "RingBuffer"
constexpr uint32_t kDevMemTypeDefault = 1;

const char* const kRingNames[OZ_RING_COUNT] = {"Const_Pool", "Argument_Tbl", "Local_Memory", "Private_Memory"};

// The clSetRingBufferSizeZRV type that raises the named ring, for the exhaustion line.
const char* _ozRingBufTypeName(const char* name) {
  if (strcmp(name, "Const_Pool") == 0) return "CL_RING_BUFFER_TYPE_CPOOL_ZRV";
  if (strcmp(name, "Argument_Tbl") == 0) return "CL_RING_BUFFER_TYPE_ARGTBL_ZRV";
  if (strcmp(name, "Private_Memory") == 0) return "CL_RING_BUFFER_TYPE_PRIVATE_ZRV";
  return "";
}

// The slot a settable type names, or OZ_RING_COUNT.
uint32_t _ozRingSlotOfSetType(uint32_t type) {
  switch (type) {
    case CL_RING_BUFFER_TYPE_CPOOL_ZRV: return OZ_RING_CONST_POOL;
    case CL_RING_BUFFER_TYPE_ARGTBL_ZRV: return OZ_RING_ARGUMENT_TBL;
    case CL_RING_BUFFER_TYPE_PRIVATE_ZRV: return OZ_RING_PRIVATE_MEMORY;
    default: return OZ_RING_COUNT;
  }
}

uint32_t _ozRoundUp16(uint32_t size) {
  // Sizes above the largest multiple of 16 would wrap.
  if (size > OZ_RING_BUF_MAX_SIZE) size = OZ_RING_BUF_MAX_SIZE;
  return (size + 15u) & ~15u;
}

// start = v rounded up to a multiple of a; false when that does not fit in 64 bits.
bool _ozAlignUp(uint64_t v, uint64_t a, uint64_t* start) {
  if (a <= 1) {
    *start = v;
    return true;
  }
  uint64_t rem = v % a;
  if (rem == 0) {
    *start = v;
    return true;
  }
  uint64_t add = a - rem;
  if (add > UINT64_MAX - v) return false;
  *start = v + add;
  return true;
}

// First pass: the area right after a header at tail, if it fits before head.
bool _ozRingBufFit(const OzRingBuf* rb, uint32_t length, uint64_t alignment, uint64_t* start) {
  uint64_t s;
  if (rb->tail > UINT64_MAX - OZ_RING_BUF_HEADER_SIZE) return false;
  if (!_ozAlignUp(rb->tail + OZ_RING_BUF_HEADER_SIZE, alignment, &s)) return false;
  if (s < rb->head && length <= rb->head - s) {
    *start = s;
    return true;
  }
  return false;
}

// The block at p spans header and size bytes; a header that claims more than the ring holds is
// cut at end, so a walk always ends.
uint64_t _ozBlockSpan(const OzRingBuf* rb, uint64_t p, const OzRingBufBlockHeader& h) {
  uint64_t span = OZ_RING_BUF_HEADER_SIZE + h.size;
  return span > rb->end - p ? rb->end - p : span;
}

void _ozRingBufRecordUsage(_rt_batch_buffer_info& owner, OzRingBuf* rb, uint64_t offset, uint64_t length) {
  for (rt_ring_buffer_usage_info& u : owner.ring_buffer_usage_info) {
    if (u.ring_buffer == rb) {
      u.blocks.emplace_back(offset, length);
      return;
    }
  }
  owner.ring_buffer_usage_info.push_back({rb, rb->base, rb->pa, {{offset, length}}});
}

void _ozRegisterRingBuffer(const OzRingBuf* rb) {
  if (!g_patternManager) return;
  PatternBufferInfo info{};
  info.address = rb->base;
  info.name = rb->name;
  info.size = rb->dev_mem.size;
  info.kind = kPatternKindRingBuffer;
  g_patternManager->setPatternBufferInfo({info});
}

void _ozFreeRingBufRecord(OzRingBuf* rb) {
  RT_MUTEX_DESTROY(&rb->lock);
  delete rb;
}

}  // namespace

OzRingBufBlockHeader ozRingBufReadHeader(uint64_t at) {
  OzRingBufBlockHeader h;
  memcpy(&h, reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), sizeof h);
  return h;
}

void ozRingBufWriteHeader(uint64_t at, const OzRingBufBlockHeader& header) {
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), &header, sizeof header);
}

void _ozSetOneRingBuffer(OzRingBuf** slot, const char* name, uint32_t size) {
  if (*slot) {
    RT_ERROR("%s is not NULL!\n", name);
    // Nothing can hold blocks in it any more (no context is alive), so it goes, not leaks.
    _ozReleaseOneRingBuffer(slot, name);
  }
  auto* rb = new OzRingBuf();
  RT_MUTEX_INIT(&rb->lock);
  *slot = rb;

  if (size == 0) {
    RT_WARN("Not Create RingBuffer %s, size = 0\n", name);
  } else {
    uint32_t rounded = _ozRoundUp16(size);
    if (size > rounded) size = rounded;  // a size near 4 GiB was lowered by the rounding
    rb->dev_mem.size = rounded;
    rb->dev_mem.align = OZ_RING_BUF_ALIGN;
    rb->dev_mem.mem_type = kDevMemTypeDefault;
    rtHwResLock();
    ikusys_mem* mem = nullptr;
    try {
      if (masterEngine) mem = masterEngine->memAlloc(rounded, OZ_RING_BUF_ALIGN);
    } catch (const std::bad_alloc&) {
      // the ring stays empty, as when the engine refuses
    }
    if (mem) {
      rb->dev_mem.va = mem->va;
      rb->dev_mem.pa = mem->iova;
      rb->dev_mem.engine_mem = mem;
      rb->base = mem->va;
      rb->pa = mem->iova;
      rb->end = rb->head = rb->base + size;
      rb->tail = rb->base;
      rb->size = size;
      rb->used = 0;
      snprintf(rb->name, sizeof rb->name, "%s", name);
      if (rtCfgU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY) != 0)
        memset(reinterpret_cast<void*>(static_cast<uintptr_t>(rb->base)), OZ_DEVMEM_NEW_FILL, rounded);
      rtHwResUnlock();
      RT_INFO("ozRingBufCreate:Ringbuffer(%s)'s size is (%u). Used(%u)!\n", name, rb->size, rb->used);
    } else {
      RT_ERROR_AS("_ozRingBufCreate", "masterEngine fail to allocate memory for ring buffer\n");
      ozEngineFailReport("_ozRingBufCreate");
      rtHwResUnlock();
    }
  }
  _ozRegisterRingBuffer(rb);
}

void _ozReleaseOneRingBuffer(OzRingBuf** slot, const char* name) {
  OzRingBuf* rb = *slot;
  if (!rb) {
    RT_ERROR("%s is NULL!\n", name);
    return;
  }
  RT_INFO("ozRingBufDestory:Ringbuffer(%s)'s size is (%u). Used(%u)!\n", rb->name, rb->size, rb->used);
  // An empty ring (size 0, or its allocation failed) has no engine memory to give back.
  if (rb->dev_mem.engine_mem && masterEngine) {
    rtHwResLock();
    masterEngine->freeMem(static_cast<ikusys_mem*>(rb->dev_mem.engine_mem));
    rtHwResUnlock();
  }
  _ozFreeRingBufRecord(rb);
  *slot = nullptr;
}

void ozSetRingBuffers() {
  if (!pCLGbl) {
    RT_ERROR("pCLGbl is NULL!\n");
    return;
  }
  for (uint32_t i = 0; i < OZ_RING_COUNT; ++i)
    _ozSetOneRingBuffer(&pCLGbl->ring_buf[i], kRingNames[i], pCLGbl->ring_buf_size[i]);
}

void ozReleaseRingBuffers() {
  if (!pCLGbl) {
    RT_ERROR("pCLGbl is NULL!\n");
    return;
  }
  for (uint32_t i = 0; i < OZ_RING_COUNT; ++i) _ozReleaseOneRingBuffer(&pCLGbl->ring_buf[i], kRingNames[i]);
}

void ozRingBufReorganize(OzRingBuf* rb) {
  const uint64_t hs = OZ_RING_BUF_HEADER_SIZE;
  if (rb->tail + hs <= rb->head) {
    // The unused rest of the current region becomes a free block.
    ozRingBufWriteHeader(rb->tail, {nullptr, static_cast<uint32_t>(rb->head - rb->tail - hs), 0});
  } else if (rb->base >= rb->tail) {
    RT_ERROR_AS("ozRingBufReorganize", "%s Ring buffer Reorganize error status!\n", rb->name);
    return;
  } else {
    // Too small for a header: the gap joins the block before it.
    uint64_t last = rb->base;
    for (uint64_t p = rb->base; p < rb->tail && p + hs <= rb->end;) {
      last = p;
      p += _ozBlockSpan(rb, p, ozRingBufReadHeader(p));
    }
    OzRingBufBlockHeader h = ozRingBufReadHeader(last);
    h.size += static_cast<uint32_t>(rb->head - rb->tail);
    ozRingBufWriteHeader(last, h);
    // The gap is that block's now; left as the region, a later pass would add it a second time
    // and the block would overrun its neighbour.
    rb->tail = rb->head;
  }

  // Coalesce every run of free blocks; the first longest run becomes the new region.
  uint64_t best_start = 0, best_len = 0;
  uint64_t run_start = 0, run_len = 0;
  uint32_t run_blocks = 0;
  auto closeRun = [&]() {
    if (run_blocks == 0) return;
    if (run_blocks > 1) ozRingBufWriteHeader(run_start, {nullptr, static_cast<uint32_t>(run_len - hs), 0});
    if (run_len > best_len) {
      best_start = run_start;
      best_len = run_len;
    }
    run_blocks = 0;
  };
  for (uint64_t p = rb->base; p + hs <= rb->end;) {
    OzRingBufBlockHeader h = ozRingBufReadHeader(p);
    uint64_t span = _ozBlockSpan(rb, p, h);
    if (h.space_owner == nullptr) {
      if (run_blocks == 0) {
        run_start = p;
        run_len = 0;
      }
      run_len += span;
      ++run_blocks;
    } else {
      closeRun();
    }
    p += span;
  }
  closeRun();
  if (best_len > 0) {
    rb->tail = best_start;
    rb->head = best_start + best_len;
    rb->used = static_cast<uint32_t>(rb->size - best_len);
  }
}

uint64_t ozRingBufAcquire(OzRingBuf* rb, uint32_t length, uint64_t alignment, _rt_batch_buffer_info& owner) {
  if (!rb) return 0;
  RT_MUTEX_LOCK(&rb->lock);
  uint64_t start = 0;
  bool fits = false;
  if (rb->head < rb->tail) {
    RT_ERROR("%s Ring buffer error status!\n", rb->name);
  } else {
    fits = _ozRingBufFit(rb, length, alignment, &start);
    if (!fits) {
      ozRingBufReorganize(rb);
      if (rb->head < rb->tail)
        RT_ERROR("%s Ring buffer error status!\n", rb->name);
      else
        fits = _ozRingBufFit(rb, length, alignment, &start);
    }
  }

  uint64_t offset = 0, taken = 0;
  if (fits) {
    uint64_t block_end = start + length;
    ozRingBufWriteHeader(rb->tail,
                         {&owner, static_cast<uint32_t>(block_end - rb->tail - OZ_RING_BUF_HEADER_SIZE), 0});
    offset = rb->tail - rb->base;
    taken = block_end - rb->tail;
    rb->tail = block_end;
    OZ_RB_CHECK(rb->tail <= rb->head);
    rb->used += static_cast<uint32_t>(taken);
  } else {
    RT_ERROR(
        "Ring Buffer(%s) not enough! Please increase by clSetRingBufferSizeZRV() with %s (x4 or more until "
        "enough)\n",
        rb->name, _ozRingBufTypeName(rb->name));
    start = 0;
  }
  RT_INFO("%s cumulative usage = %u bytes.\n", rb->name, rb->used);
  if (fits) _ozRingBufRecordUsage(owner, rb, offset, taken);
  RT_MUTEX_UNLOCK(&rb->lock);
  return start;
}

void ozRingBufRelease(_rt_batch_buffer_info& buffer_info) {
  for (rt_ring_buffer_usage_info& u : buffer_info.ring_buffer_usage_info) {
    OzRingBuf* rb = u.ring_buffer;
    if (!rb) continue;
    RT_MUTEX_LOCK(&rb->lock);
    for (const auto& block : u.blocks) {
      uint64_t p = u.base + block.first;
      const uint64_t stop = p + block.second;
      while (p < stop && p + OZ_RING_BUF_HEADER_SIZE <= rb->end) {
        OzRingBufBlockHeader h = ozRingBufReadHeader(p);
        const OzRingBufBlockHeader* bd_next = &h;
        OZ_RB_CHECK(bd_next->space_owner == &buffer_info);
        h.space_owner = nullptr;
        ozRingBufWriteHeader(p, h);
        p += _ozBlockSpan(rb, p, h);
      }
    }
    RT_MUTEX_UNLOCK(&rb->lock);
  }
  // The used count stays: the next reorganisation recomputes it.
  buffer_info.ring_buffer_usage_info.clear();
}

cl_int ozSetRingBufferSize(uint32_t type, uint32_t size) {
  uint32_t slot = _ozRingSlotOfSetType(type);
  const char* name = slot < OZ_RING_COUNT ? kRingNames[slot] : "";
  if (!pCLGbl) return RT_FAIL(CL_INVALID_VALUE, "pCLGbl is NULL!\n");
  if (slot < OZ_RING_COUNT && !pCLGbl->ring_buf[slot]) {
    pCLGbl->ring_buf_size[slot] = _ozRoundUp16(size);
    RT_INFO("set Ring Buffer(%s) size = %u bytes.\n", name, pCLGbl->ring_buf_size[slot]);
    return CL_SUCCESS;
  }
  return RT_FAIL(CL_INVALID_VALUE,
                 "set Ring Buffer(%s) size need after destroy all context, still had context alive!\n", name);
}

cl_int ozGetRingBufferInfo(uint32_t param, uint32_t& value) {
  value = 0;
  if (!pCLGbl) return RT_FAIL(CL_INVALID_VALUE, "pCLGbl is NULL!\n");
  uint32_t slot;
  bool used;
  const char* what;
  switch (param) {
    case CL_RING_BUFFER_CPOOL_SIZE_ZRV: slot = OZ_RING_CONST_POOL, used = false, what = "(Const_Pool)"; break;
    case CL_RING_BUFFER_ARGTBL_SIZE_ZRV: slot = OZ_RING_ARGUMENT_TBL, used = false, what = "(Argument_Tbl)"; break;
    case CL_RING_BUFFER_PRIVATE_SIZE_ZRV: slot = OZ_RING_PRIVATE_MEMORY, used = false, what = "(Private_Memory)"; break;
    case CL_RING_BUFFER_CPOOL_USED_ZRV: slot = OZ_RING_CONST_POOL, used = true, what = "(Const_Pool) used"; break;
    case CL_RING_BUFFER_ARGTBL_USED_ZRV: slot = OZ_RING_ARGUMENT_TBL, used = true, what = "(Argument_Tbl) used"; break;
    case CL_RING_BUFFER_PRIVATE_USED_ZRV:
      slot = OZ_RING_PRIVATE_MEMORY, used = true, what = "(Private_Memory) used";
      break;
    default: return CL_INVALID_VALUE;
  }
  if (!used) {
    value = pCLGbl->ring_buf_size[slot];
  } else if (OzRingBuf* rb = pCLGbl->ring_buf[slot]) {
    RT_MUTEX_LOCK(&rb->lock);
    value = rb->used;
    RT_MUTEX_UNLOCK(&rb->lock);
  }
  RT_INFO("Ring Buffer%s size = %u bytes.\n", what, value);
  return CL_SUCCESS;
}
