// Device code instances of kernel build records, and the kernel dumps.
#pragma once

#include <stdint.h>

#include <CL/cl.h>
#include <ozel_ci_compiler.h>

struct _kernel_build_info;

cl_int ozCopyKernelToDevice(uint32_t context_id, _kernel_build_info* info, const void* code, uint32_t size);
void ozFreeExecResource(uint32_t context_id, _kernel_build_info* info);
// Device address of the record's code instance; 0 when it holds none.
uint32_t ozKnlInstDeviceAddr(const _kernel_build_info* info);

// Dumps of a linked CI kernel; link_out may be NULL.
void ozPrintCiShaderCodeAsmWithKnlID(_kernel_build_info* info, uint32_t kernel_id, const ciLinkOut* link_out);
void ozPrintCiShaderCodeStrWithKnlID(_kernel_build_info* info, uint32_t kernel_id, const ciLinkOut* link_out);

// Copies a dump file made under an earlier kernel id to the name of a new kernel id.
void _ozCopyKernelFile(uint32_t old_kernel_id, uint32_t new_kernel_id, const char* folder, const char* prefix,
                       const char* extension);
