// Device memory through the master engine, and the device address of a memory object.
#include "oz_memory.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <CL/cl_ext_zrv.h>

#include "oz_hw_event.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

// True when [offset, offset + size) lies inside a block of the given size.
inline bool _ozRangeFits(uint32_t offset, uint32_t size, uint32_t total) {
  // Subtracting instead of adding keeps the test free of wrap-around: offset 0xFFFFFFF0 plus size
  // 0x20 would wrap to 0x10 and seem to fit. In a block of 4096, offset 4000 with 96 bytes fits
  // and with 97 does not.
  return offset <= total && size <= total - offset;
}

inline uint8_t* _ozHostOf(const OzDevMem* mem) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(mem->va));
}

// The largest request whose size still rounds up to a multiple of 16 within u32.
constexpr uint32_t kLargestRequest = 0xFFFFFFF0u;

// The engine memory object's first two fields: host address, then device address.
void _ozTakeEngineMem(OzDevMem* mem, ikusys_mem* em) {
  mem->va = em->va;
  mem->pa = em->iova;
  mem->engine_mem = em;
}

// Runs one engine call under the hardware-resource lock. A lock that cannot be taken is logged
// by rtHwResLock and the call goes on; only a lock that was taken is released. The engine library
// is C++: an allocation failure it throws is a failed call (an empty result), and the lock is
// still released.
template <typename Fn>
auto _ozUnderHwResLock(Fn fn) -> decltype(fn()) {
  bool locked = rtHwResLock() == 0;
  // Value-initialised, so a call that threw yields NULL or 0, which the callers treat as failure.
  // This also means fn must return something; the release calls return a dummy 0 for that reason.
  decltype(fn()) result{};
  try {
    result = fn();
  } catch (const std::bad_alloc&) {
    RT_ERROR_AS("_ozUnderHwResLock", "engine call failed for want of host memory\n");
  }
  if (locked) rtHwResUnlock();
  return result;
}

}  // namespace

OzDevMem* ozDevMemAlloc(DRV_MEMORY_TYPE type, uint32_t size, DEV_MEM_TYPE mem_type, DEV_MEM_FLAG flag) {
  if (size > kLargestRequest) {
    RT_ERROR("device memory request of %u bytes is too large\n", size);
    return nullptr;
  }
  // The host-side record is separate from the engine's object. It is released with free(), both on
  // failure here and in ozDevMemFree.
  auto* mem = static_cast<OzDevMem*>(rtMemAlloc(sizeof(OzDevMem)));
  if (!mem) return nullptr;
  ikusys_mem* em = _ozUnderHwResLock([&]() -> ikusys_mem* {
    mem->size = size;
    mem->align = OZ_DEVMEM_ALIGNMENT;
    mem->flags = mem_type != DEV_MEM_TYPE_NORMAL ? OZ_DEVMEM_FLAGS_TCM : 0;
    mem->mem_type = type;
    uint32_t engine_flags = 0;
    // An unknown flag is only logged, and the allocation goes on with engine flags 0.
    switch (flag) {
      case DEV_MEM_FLAG_NORMAL: engine_flags = 0; break;
      case DEV_MEM_FLAG_KERNEL_CODE: engine_flags = 8; break;
      case DEV_MEM_FLAG_HOST_MAPPED: engine_flags = 4; break;
      default: RT_ERROR_AS("ozDevMemAlloc", "error mem_flag!!!\n"); break;
    }
    ikusys_mem* got = masterEngine ? masterEngine->allocMem(size, OZ_DEVMEM_ALIGNMENT, engine_flags) : nullptr;
    if (!got) {
      RT_ERROR_AS("ozDevMemAlloc", "masterEngine fail to allocate memory.\n");
      ozEngineFailReport("ozDevMemAlloc");
      return nullptr;
    }
    _ozTakeEngineMem(mem, got);
    // Must follow _ozTakeEngineMem, because the fill writes through the host address set there.
    if (rtCfgU32(CFG_KEY_FILL_NEW_DEVICE_MEMORY) != 0) memset(_ozHostOf(mem), OZ_DEVMEM_NEW_FILL, size);
    return got;
  });
  if (!em) {
    free(mem);
    return nullptr;
  }
  return mem;
}

// The host record is freed even when the engine refuses, so the pointer is dead after this call
// whatever happened.
void ozDevMemFree(uint32_t /*unused*/, OzDevMem* mem) {
  if (!mem) return;
  _ozUnderHwResLock([&]() {
    if (!masterEngine || !masterEngine->freeMem(static_cast<ikusys_mem*>(mem->engine_mem))) {
      RT_ERROR_AS("ozDevMemFree", "masterEngine fail to free memory.\n");
      ozEngineFailReport("ozDevMemFree");
    }
    return 0;
  });
  free(mem);
}

// Wraps a buffer that already exists behind a file descriptor. Such a record must be released with
// ozUnmapDmaBuffer, since the engine pairs importMem with unimportMem, not with freeMem.
OzDevMem* ozMapDmaBuffer(int fd, uint32_t size) {
  auto* mem = static_cast<OzDevMem*>(rtMemAlloc(sizeof(OzDevMem)));
  if (!mem) return nullptr;
  ikusys_mem* em = _ozUnderHwResLock([&]() -> ikusys_mem* {
    mem->size = size;
    mem->align = 0;
    mem->flags = OZ_DEVMEM_FLAGS_IMPORTED;
    mem->mem_type = DRV_MEMORY_TYPE_DEFAULT;
    ikusys_mem* got = masterEngine ? masterEngine->importMem(fd, size) : nullptr;
    if (!got) {
      RT_ERROR_AS("ozMapDmaBuffer", "masterEngine fail to import buffer.\n");
      ozEngineFailReport("ozMapDmaBuffer");
      return nullptr;
    }
    _ozTakeEngineMem(mem, got);
    return got;
  });
  if (!em) {
    free(mem);
    return nullptr;
  }
  return mem;
}

void ozUnmapDmaBuffer(OzDevMem* mem) {
  if (!mem) return;
  _ozUnderHwResLock([&]() {
    if (!masterEngine || !masterEngine->unimportMem(static_cast<ikusys_mem*>(mem->engine_mem))) {
      RT_ERROR_AS("ozUnmapDmaBuffer", "masterEngine fail to Unimport buffer.\n");
      ozEngineFailReport("ozUnmapDmaBuffer");
    }
    return 0;
  });
  free(mem);
}

// align must be a power of two. For size 100 and align 16 the mask is 15, and 115 with its low
// four bits cleared is 112. Size 0xFFFFFFF0 still fits, while 0xFFFFFFF1 is refused and *out is
// left alone.
bool ozDevMemRoundSize(uint64_t size, uint32_t align, uint32_t* out) {
  const uint64_t mask = uint64_t{align} - 1;
  if (size > UINT32_MAX - mask) return false;
  *out = static_cast<uint32_t>((size + mask) & ~mask);
  return true;
}

// Returns the host address of the first byte written, and NULL means failure. Only the device side
// is checked for range; the caller must make sure that src holds src_offset + size bytes.
void* ozDevMemSys2Dev(OzDevMem* dst, const void* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size) {
  if (!dst) return nullptr;
  if (!_ozRangeFits(dst_offset, size, dst->size)) {
    RT_ERROR("copy of %u bytes at offset %u exceeds device memory of %u bytes\n", size, dst_offset, dst->size);
    return nullptr;
  }
  if (!src && size) {
    RT_ERROR("source is NULL\n");
    return nullptr;
  }
  uint8_t* to = _ozHostOf(dst) + dst_offset;
  // A copy of 0 bytes may come with a NULL source, so memcpy is skipped.
  if (size) memcpy(to, static_cast<const uint8_t*>(src) + src_offset, size);
  return to;
}

// Returns dst itself, without the offset added, unlike the two copies that write to the device.
// The caller answers for the room behind dst, since only the device block has a known size.
void* ozDevMemDev2Sys(void* dst, OzDevMem* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size) {
  if (!src) return nullptr;
  if (!_ozRangeFits(src_offset, size, src->size)) {
    RT_ERROR("copy of %u bytes at offset %u exceeds device memory of %u bytes\n", size, src_offset, src->size);
    return nullptr;
  }
  if (!dst && size) {
    RT_ERROR("destination is NULL\n");
    return nullptr;
  }
  if (size) memcpy(static_cast<uint8_t*>(dst) + dst_offset, _ozHostOf(src) + src_offset, size);
  return dst;
}

void* ozDevMemDev2Dev(OzDevMem* dst, OzDevMem* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size) {
  if (!dst || !src) return nullptr;
  // Both ends are device blocks of known size, so both ranges are checked before anything moves.
  if (!_ozRangeFits(dst_offset, size, dst->size) || !_ozRangeFits(src_offset, size, src->size)) {
    RT_ERROR("copy of %u bytes from offset %u of %u bytes to offset %u of %u bytes is out of range\n", size,
             src_offset, src->size, dst_offset, dst->size);
    return nullptr;
  }
  uint8_t* to = _ozHostOf(dst) + dst_offset;
  // The two blocks may be one: memmove keeps an overlapping copy intact.
  if (size) memmove(to, _ozHostOf(src) + src_offset, size);
  return to;
}

// These accessors accept NULL and give 0, so a caller can pass on the result of a failed
// allocation.
uint64_t ozDevMemGetVa(const OzDevMem* mem) { return mem ? mem->va : 0; }
uint32_t ozDevMemGetPa(const OzDevMem* mem) { return mem ? mem->pa : 0; }
uint32_t ozDevMemGetSize(const OzDevMem* mem) { return mem ? mem->size : 0; }

// Gives the object a device block that mirrors its host memory. The block is made once and then
// reused, but the host bytes are copied into it again on each successful call, so the device sees
// the current contents.
cl_int _ozAllocShadowMem(_rt_mem* mem, bool) {
  if (!(mem->shadow_present && mem->shadow_dev_mem)) {
    uint32_t rounded = 0;
    OzDevMem* shadow = nullptr;
    if (ozDevMemRoundSize(mem->size, 16, &rounded))
      shadow = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, rounded, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
    // Records the object's own size, not the rounded size of the block.
    mem->shadow_size = static_cast<uint32_t>(mem->size);
    if (!shadow) return CL_OUT_OF_RESOURCES;
    mem->shadow_dev_mem = shadow;
    mem->shadow_present = 1;
  }
  // The size fitted the shadow when it was made, so it fits u32 here.
  if (!ozDevMemSys2Dev(mem->shadow_dev_mem, mem->host_ptr, static_cast<uint32_t>(mem->origin), 0,
                       static_cast<uint32_t>(mem->size))) {
    RT_ERROR("ozDevMemSys2Dev return ptr fail \n");
    return CL_OUT_OF_RESOURCES;
  }
  return 0;
}

// Finds the address by kind of object: host-pointer objects use a freshly filled shadow, TCM
// objects a fixed base plus offset, and others their own device block. addr and size are written
// only on success, but done is set on failures too, so it does not signal success.
cl_int ozGetMemObjInfos(_rt_mem* mem, bool, uint32_t* addr, uint32_t* size, bool* done) {
  mem->last_use_stamp = ozGetStamp();
  uint32_t rounded = 0;
  if (!ozDevMemRoundSize(mem->size, 16, &rounded)) {
    if (done) *done = true;
    return RT_FAIL(CL_OUT_OF_RESOURCES, "memory object of %lu bytes is too large for the device\n",
                   static_cast<unsigned long>(mem->size));
  }
  uint32_t pa = 0;
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    if (mem->parent) {
      auto* parent = static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(mem->parent)));
      // The whole parent is mirrored, not just this part. A parent handle that no longer resolves
      // ends in CL_INVALID_MEM_OBJECT.
      cl_int rc = parent ? _ozAllocShadowMem(parent, false) : CL_INVALID_MEM_OBJECT;
      if (rc != 0) {
        if (done) *done = true;
        return rc;
      }
      // The sub-object points at the parent's block and gets no copy of its own, so the block must
      // not be freed through it.
      mem->shadow_dev_mem = parent->shadow_dev_mem;
      mem->shadow_size = static_cast<uint32_t>(mem->size);
      mem->shadow_present = 1;
    } else {
      cl_int rc = _ozAllocShadowMem(mem, false);
      if (rc != 0) {
        if (done) *done = true;
        return rc;
      }
    }
    pa = ozDevMemGetPa(mem->shadow_dev_mem);
  } else if (!(mem->flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV)) {
    pa = ozDevMemGetPa(static_cast<OzDevMem*>(mem->dev_mem));
  } else {
    // For TCM objects dev_mem is not a pointer to a record but an offset into TCM: a value of
    // 0x100 gives the base plus 0x100.
    pa = RT_TCM_DEVICE_BASE + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem->dev_mem));
  }
  // Applies to all three kinds, so the address chosen above must be the parent's start. With the
  // parent at 0x1000 and an origin of 256, the result is 0x1100.
  if (mem->parent) pa += static_cast<uint32_t>(mem->origin);
  *addr = pa;
  *size = rounded;
  if (done) *done = true;
  return 0;
}
