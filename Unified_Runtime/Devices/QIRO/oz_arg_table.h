// Constant pools and argument tables of a batch's launches in the back end's ring buffers: one
// constant pool per distinct kernel, one argument table (and for OpenCL C kernels one private
// block) per launch and argument set, with every address and value place recorded so that a run
// can patch them and the pattern library can relocate them.
#pragma once

#include <stdint.h>

#include <memory>

#include <CL/cl.h>

#include "rt_build_info.h"

struct _cl_device;
struct _rt_mem;
struct _rt_scheduler_info;
struct _rt_batch_buffer_info;
struct _rt_opted_kernel;
struct _HgcBuildInfo;

// One kernel's constant-pool placement.
struct _CPOOLEXTInfo {
  const char* name;
  uint8_t key[16];
  uint32_t addr;
  uint32_t size;
};

// One launch's blocks for one argument set.
struct _ArgTblInfo {
  uint32_t argtbl_addr;
  uint32_t argtbl_size;
  uint32_t pmem_addr;  // OpenCL C kernels only
  uint32_t pmem_size;
};

// Lanes that private memory is broadcast to, in 2-byte units.
constexpr uint32_t OZ_STACK_LANES = 64;
constexpr uint32_t OZ_STACK_ROW = 2 * OZ_STACK_LANES;
// The header of an OpenCL C argument table.
constexpr uint32_t OZ_ARGTBL_HEADER_TEMPLATE = 48;

// 0, or -509 when the Const_Pool ring cannot hold the pool.
cl_int ozGetKnlCpoolInfo(_HgcBuildInfo* hgc, uint32_t k, _CPOOLEXTInfo* table, uint32_t* addr, uint32_t* size,
                         _rt_batch_buffer_info& buffer_info);
// 0, -510 / -511 for a ring that cannot hold the blocks, -50 for a value or layout that does not
// fit, -52 for an argument that cannot be addressed, -30, -48 for an unknown tool chain, -5 when
// a debug buffer cannot be allocated.
cl_int ozGetArgTblAddrInfo(_cl_device* device, _rt_scheduler_info* sched, _HgcBuildInfo* hgc, _rt_opted_kernel* opted,
                           std::shared_ptr<_ArgTblInfo> info, uint32_t k, uint32_t j, _rt_batch_buffer_info& buffer_info);

// Structure arguments copied to dst + their offsets, inside an area of Z bytes (*size is Z).
cl_int _ozCopyStructToArgTbl(uint8_t* dst, const _kernel_build_info* build, const uint64_t* types,
                             uint8_t* const* values, const _rt_opted_kernel* opted, _rt_batch_buffer_info& buffer_info,
                             uint64_t& size);
// The element size of an argument in the table.
uint32_t _ozGetCoArgSize(uint64_t type, _toolchain_type toolchain);
// The device address commands use for a memory object (a sub-buffer's parent plus its origin, a
// host-pointer buffer's shadow), under its mutex; CL_INVALID_KERNEL_ARGS while its memory is not
// prepared.
cl_int _ozMemObjAddress(_rt_mem* mem, bool is_image, uint32_t* addr, uint32_t* size);
// Each 2-byte unit of src becomes a 128-byte row holding it 64 times; ceil(n / 2) rows from dst.
void ozCopyArgToStack(void* dst, const void* src, uint64_t n);
// Z + (4 with the CI extra block) + G + V: where a CI kernel's local memory starts in its table.
uint32_t ozCiGetLocalMemOffset(const _kernel_build_info* build);
