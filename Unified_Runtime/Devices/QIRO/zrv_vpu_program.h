// Device operations of programs: builds, compiles and links over the compilers, built-in
// kernels, and compiler loading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_build_info.h"

cl_bool zrvVpuIsSupportedTheBuiltInKernel(const char* name);
cl_int zrvVpuGetSupportedBuiltInKernelStringLen(size_t* length);
cl_int zrvVpuGetSupportedBuiltInKernelString(size_t size, char* text);
_kernel_build_info** zrvVpuCreateBuiltInProgram(const char** names, uint32_t count,
                                                _cl_build_info* build_info);
_kernel_build_info** zrvVpuBuild(const char* source, void* unused1, void* unused2,
                                 const char* options, _cl_build_info* build_info,
                                 uint32_t toolchain);
_kernel_build_info** zrvVpuBuildSPIR(const void* spir, size_t size, void* unused1, void* unused2,
                                     const char* options, _cl_build_info* build_info);
cl_int zrvVpuCompile(const char* source, const char** headers, uint32_t header_count,
                     const char* options, _cl_build_info* build_info);
cl_int zrvVpuCompileSPIR(const void* spir, size_t size, const char** headers,
                         uint32_t header_count, const char* options, _cl_build_info* build_info);
// Links the compile-output lists held as the build record's binaries.
_kernel_build_info** zrvVpuLink(const void* modules, const char* options, _cl_build_info* build_info);
cl_int zrvVpuLinkToLibrary();
cl_int zrvVpuGenerateCode();
cl_int zrvVpuLoadCompiler();
void zrvVpuUnloadCompiler();

// Builds source text (size 0) or SPIR bytes (size > 0) with the tool chain's compiler; the build
// record takes the kernel count, log and recorded status. The kernel records, or NULL when the
// build fails.
_kernel_build_info** zrvVpuBuildProgram(const void* input, size_t size, const char* options,
                                        _cl_build_info* build_info, uint32_t toolchain);
