// The device-operation table and the device-memory operations, thin conversions to the back
// end's device memory.
#include "zrv_vpu.h"

#include <CL/cl_ext_zrv.h>

#include "oz_memory.h"
#include "rt_debug.h"

// The initialiser is positional, so the entries must keep the order of the members of
// _cl_device_ops. Neighbours with the same signature, such as the two allocators in slots 20 and
// 21, could be swapped without a compile error, and callers would then silently reach the wrong
// operation.
const _cl_device_ops g_zrvVpuDeviceOps = {
    zrvVpuIsSupportedTheBuiltInKernel,         // 0
    zrvVpuGetSupportedBuiltInKernelStringLen,  // 1
    zrvVpuGetSupportedBuiltInKernelString,     // 2
    zrvVpuCreateBuiltInProgram,                // 3
    zrvVpuBuild,                               // 4
    zrvVpuBuildSPIR,                           // 5
    zrvVpuCompile,                             // 6
    zrvVpuCompileSPIR,                         // 7
    zrvVpuLink,                                // 8
    zrvVpuLinkToLibrary,                       // 9
    zrvVpuGenerateCode,                        // 10
    zrvVpuCreateCLKernel,                      // 11
    zrvVpuCreateCIKernel,                      // 12
    zrvVpuCiGetTypeSize,                       // 13
    zrvVpuCreateKernelWithBinary,              // 14
    zrvVpuGenerateScheduler,                   // 15
    zrvVpuPrepareExecutionInfo,                // 16
    zrvVpuPrepareBatchInfo,                    // 17
    zrvVpuCheckLocalSizeConstraint,            // 18
    zrvVpuExecBatchGroup,                      // 19
    zrvVpuAllocDevMem,                         // 20
    zrvVpuAllocMappedDevMem,                   // 21
    zrvVpuFreeDevMem,                          // 22
    zrvVpuMapDmaBuffer,                        // 23
    zrvVpuUnmapDmaBuffer,                      // 24
    zrvVpuCpyMemToDev,                         // 25
    zrvVpuCpyMemFromDev,                       // 26
    zrvVpuCpyMemDev2Dev,                       // 27
    zrvVpuGetDevMemPtr,                        // 28
    zrvVpuGetLocalSize0,                       // 29
    zrvVpuLoadCompiler,                        // 30
    zrvVpuUnloadCompiler,                      // 31
};
// Catches a member added to or removed from the struct, since a table entry left out at the end
// would otherwise just become a null pointer. It does not check the order of the entries.
static_assert(sizeof(_cl_device_ops) == 32 * sizeof(void*), "32 device operations");

namespace {

// Allocation sizes are rounded up to a multiple of this, so a request for 100 bytes takes 112.
constexpr uint32_t kDevMemGranule = 16;

// Device memory sizes are 32-bit: a size_t request that does not fit after rounding is refused
// rather than cut down to a small allocation.
void* allocDevMem(const char* func, size_t size, cl_mem_flags flags, DEV_MEM_FLAG mem_flag) {
  uint32_t rounded = 0;
  if (!ozDevMemRoundSize(size, kDevMemGranule, &rounded)) {
    // The name comes from the caller, so the log line shows the device operation that was called
    // and not this helper.
    RT_ERROR_AS(func, "size %zu does not fit device memory\n", size);
    return nullptr;
  }
  // The memory type depends on the flags alone and is independent of mem_flag, so a host-mapped
  // allocation can also ask for TCM.
  const DEV_MEM_TYPE type = (flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) ? DEV_MEM_TYPE_TCM : DEV_MEM_TYPE_NORMAL;
  return ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, rounded, type, mem_flag);
}

// The copies are 32-bit: an offset or size beyond that lies outside any device memory.
bool fitsCopy(const char* func, size_t dst_offset, size_t src_offset, size_t size) {
  // UINT32_MAX itself still passes. A value of 2^32 is refused, because the callers' casts would
  // turn it into 0 and the copy would quietly work on the wrong range.
  if (dst_offset <= UINT32_MAX && src_offset <= UINT32_MAX && size <= UINT32_MAX) return true;
  RT_ERROR_AS(func, "copy range (%zu, %zu, %zu) does not fit device memory\n", dst_offset, src_offset, size);
  return false;
}

}  // namespace

void* zrvVpuAllocDevMem(size_t size, cl_mem_flags flags) {
  // __func__ is taken here, in the public operation, because inside the helper it would name the
  // helper.
  return allocDevMem(__func__, size, flags, DEV_MEM_FLAG_NORMAL);
}

void* zrvVpuAllocMappedDevMem(size_t size, cl_mem_flags flags) {
  // Differs from zrvVpuAllocDevMem only in the host-mapped flag; rounding, refusal and the choice
  // of memory type are shared.
  return allocDevMem(__func__, size, flags, DEV_MEM_FLAG_HOST_MAPPED);
}

// The cast is unchecked: mem has to be a descriptor from one of the allocators, not the address
// that zrvVpuGetDevMemPtr returns.
void zrvVpuFreeDevMem(uint32_t device, void* mem) { ozDevMemFree(device, static_cast<OzDevMem*>(mem)); }

void* zrvVpuMapDmaBuffer(int fd, uint32_t size) { return ozMapDmaBuffer(fd, size); }

void zrvVpuUnmapDmaBuffer(void* mem) { ozUnmapDmaBuffer(static_cast<OzDevMem*>(mem)); }

// Only dst is a descriptor here; src is plain host memory and is passed on as it is.
void* zrvVpuCpyMemToDev(void* dst, const void* src, size_t dst_offset, size_t src_offset, size_t size) {
  // The range test has to come before the narrowing casts below, and a refusal returns before
  // anything is copied.
  if (!fitsCopy(__func__, dst_offset, src_offset, size)) return nullptr;
  return ozDevMemSys2Dev(static_cast<OzDevMem*>(dst), src, static_cast<uint32_t>(dst_offset),
                         static_cast<uint32_t>(src_offset), static_cast<uint32_t>(size));
}

// The mirror of zrvVpuCpyMemToDev: dst is host memory and src is the descriptor. Both are void*,
// so the compiler does not notice swapped arguments.
void* zrvVpuCpyMemFromDev(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size) {
  if (!fitsCopy(__func__, dst_offset, src_offset, size)) return nullptr;
  return ozDevMemDev2Sys(dst, static_cast<OzDevMem*>(src), static_cast<uint32_t>(dst_offset),
                         static_cast<uint32_t>(src_offset), static_cast<uint32_t>(size));
}

// Both sides are descriptors, and each offset counts from the start of its own memory.
void* zrvVpuCpyMemDev2Dev(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size) {
  if (!fitsCopy(__func__, dst_offset, src_offset, size)) return nullptr;
  return ozDevMemDev2Dev(static_cast<OzDevMem*>(dst), static_cast<OzDevMem*>(src),
                         static_cast<uint32_t>(dst_offset), static_cast<uint32_t>(src_offset),
                         static_cast<uint32_t>(size));
}

// The address comes back as a number and is turned into a pointer through uintptr_t. The result is
// no descriptor, so the copy and free operations cannot take it.
void* zrvVpuGetDevMemPtr(void* mem) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(ozDevMemGetVa(static_cast<const OzDevMem*>(mem))));
}
