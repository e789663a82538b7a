// The device interface: the table of device operations through which the device-independent
// runtime reaches the back end, and the zrvVpu* functions that fill it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "oz_workgroup.h"
#include "rt_build_info.h"
#include "zrv_vpu_kernel.h"

struct _rt_batch;
struct _rt_scheduler_info;
struct _rt_batch_group;

// The 32 device operations, in slot order.
struct _cl_device_ops {
  // Built-in kernels and the compiler (slots 0 to 10).
  bool (*IsSupportedTheBuiltInKernel)(const char* name);
  cl_int (*GetSupportedBuiltInKernelStringLen)(size_t* length);
  cl_int (*GetSupportedBuiltInKernelString)(size_t size, char* text);
  _kernel_build_info** (*CreateBuiltInProgram)(const char** names, uint32_t count, _cl_build_info* build);
  _kernel_build_info** (*Build)(const char* source, void* unused0, void* unused1, const char* options,
                                _cl_build_info* build, uint32_t toolchain);
  _kernel_build_info** (*BuildSPIR)(const void* spir, size_t size, void* unused0, void* unused1,
                                    const char* options, _cl_build_info* build);
  cl_int (*Compile)(const char* source, const char** headers, uint32_t header_count, const char* options,
                    _cl_build_info* build);
  cl_int (*CompileSPIR)(const void* spir, size_t size, const char** headers, uint32_t header_count,
                        const char* options, _cl_build_info* build);
  _kernel_build_info** (*Link)(const void* const* modules, const char* options, uint32_t module_count,
                               _cl_build_info* build, uint32_t toolchain);
  cl_int (*LinkToLibrary)();
  cl_int (*GenerateCode)();
  // Device kernels (slots 11 to 14).
  cl_int (*CreateCLKernel)(uint32_t ctx_id, _kernel_build_info* kernel_info, _cl_build_info* build_info,
                           const void* binary, size_t binary_size, uint32_t kernel_id);
  cl_int (*CreateCIKernel)(uint32_t ctx_id, _kernel_build_info* kernel_info, _cl_build_info* build_info,
                           const void* binary, size_t binary_size, uint32_t kernel_id);
  int32_t (*CiGetTypeSize)(uint64_t rt_type);
  cl_int (*CreateKernelWithBinary)(uint32_t ctx_id, _kernel_build_info* kernel_info, const void* binary,
                                   size_t binary_size, uint32_t kernel_id);
  // Batches (slots 15 to 19).
  cl_int (*GenerateScheduler)(_rt_batch* batch, _rt_scheduler_info* info);
  cl_int (*PrepareExecutionInfo)(_rt_batch* batch, _rt_scheduler_info* info);
  cl_int (*PrepareBatchInfo)(_rt_batch* batch, _rt_scheduler_info* info);
  cl_int (*CheckLocalSizeConstraint)(size_t* local_sizes, uint32_t dims, _kernel_build_info* info);
  cl_int (*ExecBatchGroup)(_rt_batch_group* group);
  // Device memory (slots 20 to 28); descriptors are OzDevMem records held as void*.
  void* (*AllocDevMem)(size_t size, cl_mem_flags flags);
  void* (*AllocMappedDevMem)(size_t size, cl_mem_flags flags);
  void (*FreeDevMem)(uint32_t device, void* mem);
  void* (*MapDmaBuffer)(int fd, uint32_t size);
  void (*UnmapDmaBuffer)(void* mem);
  void* (*CpyMemToDev)(void* dst, const void* src, size_t dst_offset, size_t src_offset, size_t size);
  void* (*CpyMemFromDev)(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size);
  void* (*CpyMemDev2Dev)(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size);
  void* (*GetDevMemPtr)(void* mem);
  // Work-group sizes and the compiler (slots 29 to 31).
  size_t (*GetLocalSize0)(size_t n);
  cl_int (*LoadCompiler)();
  void (*UnloadCompiler)();
};

// The filled table, copied into the device record when the device is initialised.
extern const _cl_device_ops g_zrvVpuDeviceOps;

// ---- Built-in kernels and build operations (zrv_vpu_program.cpp) ------------------------------
bool zrvVpuIsSupportedTheBuiltInKernel(const char* name);
cl_int zrvVpuGetSupportedBuiltInKernelStringLen(size_t* length);
// Writes the supported names into text, at most size bytes with the NUL.
cl_int zrvVpuGetSupportedBuiltInKernelString(size_t size, char* text);
// The kernel records of a built-in program, or NULL.
_kernel_build_info** zrvVpuCreateBuiltInProgram(const char** names, uint32_t count, _cl_build_info* build);
_kernel_build_info** zrvVpuBuild(const char* source, void* unused0, void* unused1, const char* options,
                                 _cl_build_info* build, uint32_t toolchain);
_kernel_build_info** zrvVpuBuildSPIR(const void* spir, size_t size, void* unused0, void* unused1,
                                     const char* options, _cl_build_info* build);
cl_int zrvVpuCompile(const char* source, const char** headers, uint32_t header_count, const char* options,
                     _cl_build_info* build);
cl_int zrvVpuCompileSPIR(const void* spir, size_t size, const char** headers, uint32_t header_count,
                         const char* options, _cl_build_info* build);
_kernel_build_info** zrvVpuLink(const void* const* modules, const char* options, uint32_t module_count,
                                _cl_build_info* build, uint32_t toolchain);
cl_int zrvVpuLinkToLibrary();
cl_int zrvVpuGenerateCode();
cl_int zrvVpuLoadCompiler();
void zrvVpuUnloadCompiler();

// ---- Batches: optimizer schedule (zrv_vpu_gopt.cpp) and back end (zrv_vpu_exec.cpp) -----------
cl_int zrvVpuGenerateScheduler(_rt_batch* batch, _rt_scheduler_info* info);
cl_int zrvVpuPrepareExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info);
cl_int zrvVpuPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info);
cl_int zrvVpuExecBatchGroup(_rt_batch_group* group);

// ---- Device memory (zrv_vpu.cpp): thin conversions to the oz_memory functions ----------------
// size rounded up to 16; bit 20 of flags (TCM) is recorded in the descriptor. NULL when the size
// does not fit 32 bits or the engine refuses.
void* zrvVpuAllocDevMem(size_t size, cl_mem_flags flags);
// The same with a host mapping.
void* zrvVpuAllocMappedDevMem(size_t size, cl_mem_flags flags);
void zrvVpuFreeDevMem(uint32_t device, void* mem);
void* zrvVpuMapDmaBuffer(int fd, uint32_t size);
void zrvVpuUnmapDmaBuffer(void* mem);
// The copies pass offsets and size on as 32-bit values (a value beyond that is refused) and
// return the address written, NULL when a descriptor is missing or the range is refused.
void* zrvVpuCpyMemToDev(void* dst, const void* src, size_t dst_offset, size_t src_offset, size_t size);
void* zrvVpuCpyMemFromDev(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size);
void* zrvVpuCpyMemDev2Dev(void* dst, void* src, size_t dst_offset, size_t src_offset, size_t size);
void* zrvVpuGetDevMemPtr(void* mem);
