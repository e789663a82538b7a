// Ring buffers: four device memory blocks, made with the first context and released with the
// last, from which constant pools, argument tables, local and private memory are handed out as
// headed blocks. An owner record (_rt_batch_buffer_info) frees all its blocks at once; an
// exhausted ring is reorganised once, moving the allocation cursor to its longest free run.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "oz_memory.h"
#include "rt_batch_info.h"

constexpr uint32_t OZ_RING_BUF_NAME_LEN = 256;
constexpr uint32_t OZ_RING_BUF_ALIGN = 128;
constexpr uint32_t OZ_RING_BUF_MAX_SIZE = 0xFFFFFFF0u;

struct OzRingBuf {
  OzDevMem dev_mem;
  char name[OZ_RING_BUF_NAME_LEN];
  uint64_t base;  // host address of the first block
  uint32_t pa;    // device address of base
  uint64_t end;   // base + size
  uint32_t size;
  uint32_t used;  // bytes counted as used
  uint64_t head;  // end of the free region handed out from
  uint64_t tail;  // allocation cursor: blocks are taken here
  // Acquisition, release and reorganisation run on the application's thread and on workers.
  pthread_mutex_t lock;
};

// The 16 bytes before every block. Block ends are not rounded, so a header may sit at any
// address: it is only read and written through ozRingBufReadHeader / ozRingBufWriteHeader.
struct OzRingBufBlockHeader {
  const _rt_batch_buffer_info* space_owner;  // NULL: free
  uint32_t size;                             // bytes after the header up to the block's end
  uint32_t reserved;
};
static_assert(sizeof(OzRingBufBlockHeader) == 16, "ring-buffer block header is 16 bytes");
constexpr uint64_t OZ_RING_BUF_HEADER_SIZE = sizeof(OzRingBufBlockHeader);

OzRingBufBlockHeader ozRingBufReadHeader(uint64_t at);
void ozRingBufWriteHeader(uint64_t at, const OzRingBufBlockHeader& header);

void ozSetRingBuffers();
void ozReleaseRingBuffers();
void _ozSetOneRingBuffer(OzRingBuf** slot, const char* name, uint32_t size);
void _ozReleaseOneRingBuffer(OzRingBuf** slot, const char* name);

// Host address of length bytes at the given alignment (a power of two), recorded in owner;
// 0 when the ring cannot supply it after one reorganisation.
uint64_t ozRingBufAcquire(OzRingBuf* rb, uint32_t length, uint64_t alignment, _rt_batch_buffer_info& owner);
void ozRingBufRelease(_rt_batch_buffer_info& buffer_info);
// Coalesces free blocks and moves the cursor to the longest free run. The caller holds rb->lock.
void ozRingBufReorganize(OzRingBuf* rb);

cl_int ozSetRingBufferSize(uint32_t type, uint32_t size);
cl_int ozGetRingBufferInfo(uint32_t param, uint32_t& value);
