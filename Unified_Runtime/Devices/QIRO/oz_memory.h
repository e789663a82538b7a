// Device memory: descriptors of engine memory and dma-buf imports, copies through the host
// mapping, and the device address of a memory object for a device command.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_mem;

// Recorded in the descriptor only; every caller passes 1.
enum DRV_MEMORY_TYPE : uint32_t {
  DRV_MEMORY_TYPE_DEFAULT = 1,
};

// Recorded in the descriptor's flags only.
enum DEV_MEM_TYPE : uint32_t {
  DEV_MEM_TYPE_NORMAL = 0,
  DEV_MEM_TYPE_TCM = 1,
};

// Chooses the engine allocation flags.
enum DEV_MEM_FLAG : uint32_t {
  DEV_MEM_FLAG_NORMAL = 0,
  DEV_MEM_FLAG_KERNEL_CODE = 1,
  DEV_MEM_FLAG_HOST_MAPPED = 2,
};

constexpr uint32_t OZ_DEVMEM_ALIGNMENT = 128;
constexpr uint32_t OZ_DEVMEM_FLAGS_TCM = 2;
constexpr uint32_t OZ_DEVMEM_FLAGS_IMPORTED = 0xFFFFFFFFu;
constexpr uint8_t OZ_DEVMEM_NEW_FILL = 0xCD;
constexpr uint32_t RT_TCM_DEVICE_BASE = 0x2000000;
// The device L1 (LOM ranges) and the ITCM.
constexpr uint32_t RT_L1_DEVICE_BASE = 0x19640000;
constexpr uint32_t RT_ITCM_DEVICE_BASE = 0x19600000;

struct OzDevMem {
  uint32_t flags;     // 2 for TCM memory, 0 otherwise; 0xFFFFFFFF for a dma-buf import
  uint32_t mem_type;  // DRV_MEMORY_TYPE
  uint32_t size;      // bytes as requested
  uint32_t align;     // 128; 0 for an import
  uint64_t va;        // host address of the mapping
  uint32_t pa;        // 32-bit device address
  void* engine_mem;   // the engine library's memory object
};

OzDevMem* ozDevMemAlloc(DRV_MEMORY_TYPE type, uint32_t size, DEV_MEM_TYPE mem_type, DEV_MEM_FLAG flag);
void ozDevMemFree(uint32_t unused, OzDevMem* mem);
OzDevMem* ozMapDmaBuffer(int fd, uint32_t size);
void ozUnmapDmaBuffer(OzDevMem* mem);

// The copies return the address written (Dev2Sys: the destination given), or 0 when a
// descriptor is missing or the range does not lie inside the device memory.
void* ozDevMemSys2Dev(OzDevMem* dst, const void* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size);
void* ozDevMemDev2Sys(void* dst, OzDevMem* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size);
void* ozDevMemDev2Dev(OzDevMem* dst, OzDevMem* src, uint32_t dst_offset, uint32_t src_offset, uint32_t size);

uint64_t ozDevMemGetVa(const OzDevMem* mem);
uint32_t ozDevMemGetPa(const OzDevMem* mem);
uint32_t ozDevMemGetSize(const OzDevMem* mem);

// Rounds a byte count up to a multiple of align (a power of two). False when the result does
// not fit the u32 size of device memory; callers refuse such requests instead of wrapping.
bool ozDevMemRoundSize(uint64_t size, uint32_t align, uint32_t* out);

cl_int ozGetMemObjInfos(_rt_mem* mem, bool is_image, uint32_t* addr, uint32_t* size, bool* done);
cl_int _ozAllocShadowMem(_rt_mem* mem, bool is_image);
