// CI kernels: the CI compiler context, linking a CI kernel at kernel creation, CI kernels from
// linked binaries, the CI type-size query, the CI build and the bindings to the ELF library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <ozel_ci_compiler.h>
#include <ozel_elf.h>

#include "rt_build_info.h"

struct oz_build_result;

// The process-wide CI compiler context (NULL until the first CI link or build).
ciCompContext* ozCiCompContext();

cl_int ozLoadCiCompiler();
// cl_int, or OZ_COMPILER_OUT_OF_MEMORY (0x10305) when the merged compile-output list cannot be
// made.
cl_int ozCICreateKernelWithELF(uint32_t ctx_id, _kernel_build_info* kernel_info,
                               _cl_build_info* build_info, const void* binary, size_t binary_size,
                               uint32_t kernel_id);
cl_int _ozLinkForCiKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                          ciCompileOutList* col, uint32_t kernel_id);
cl_int ozCICreateKernelWithBinary(uint32_t ctx_id, _kernel_build_info* kernel_info,
                                  const void* binary, size_t binary_size, uint32_t kernel_id);
int32_t ozCiGetTySize(uint64_t rt_type);

// Builds CI source for the device's build operation. Returns an OZ_ERR_CODE.
uint32_t ozBuildCI(const char* prefix, const char* source, const char** options,
                   const void* spir, size_t spir_size, oz_build_result* result);

// ELF library bindings: the library "libozel_clc_ozel_elf.so" is opened on first use and kept.
// These are the runtime's own definitions of the library's names; they call the library's
// functions through cached entry points.
OZELELF* ozelELFLoad(const void* data, size_t size);
OZELELFBin ozelELFSave(OZELELF* elf);
void ozelELFFreeBin(OZELELFBin bin);
void ozelELFFree(OZELELF* elf);
// Resolves one entry point into *entry unless it is cached already.
void cl_elf_load_func(const char* symbol, void** entry);
