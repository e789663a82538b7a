// Device code instances of kernel build records, and the kernel dumps.
#pragma once

#include <stdint.h>

#include <string>

#include <CL/cl.h>
#include <ozel_ci_compiler.h>

#include "oz_memory.h"

struct _kernel_build_info;

// Bytes of the salted MD5 digest that identifies kernel code in the registry.
constexpr uint32_t KNL_DIGEST_SIZE = 16;

// Uploads the code into a new instance held by the record (the old one is released first).
// 0; -505 over the size limit; -5 when no instance could be made (the record then holds none);
// -30 for a NULL record or missing code.
cl_int ozCopyKernelToDevice(uint32_t context_id, _kernel_build_info* info, const void* code, uint32_t size);
// Releases the record's instance and clears the record's instance field.
void ozFreeExecResource(uint32_t context_id, _kernel_build_info* info);
// Device address of the record's code instance; 0 when it holds none.
uint32_t ozKnlInstDeviceAddr(const _kernel_build_info* info);

// One new instance: a kernel-code block (size rounded up to 32) holding the code; TCM falls back
// to ordinary memory once. NULL when no block could be had or the copy failed.
OzDevMem* _ozDeviceKnlInstCreate(DEV_MEM_TYPE mem_type, const void* code, uint32_t size);
// An instance shared through the registry when de-duplication is configured.
OzDevMem* _ozDeviceDuplicateKnlInstCreate(DEV_MEM_TYPE mem_type, const void* code, uint32_t size);
// Releases one use of an instance, the way it was made (shared or private).
void _ozDeviceDuplicateKnlInstFree(uint32_t context_id, OzDevMem* inst);
// The salted MD5 digest that identifies kernel code (the salt, its NUL, then the code); false
// when it cannot be computed.
bool ozKnlDigest(const void* code, uint64_t size, uint8_t (&out)[KNL_DIGEST_SIZE]);
// 32 upper-case hexadecimal characters, byte 0 first.
std::string ozKnlDigestText(const uint8_t* digest);
// The same text into a buffer (no allocation).
void ozKnlDigestHex(const uint8_t* digest, char (&out)[2 * KNL_DIGEST_SIZE + 1]);

// Dumps of a linked CI kernel; link_out may be NULL.
void ozPrintCiShaderCodeAsmWithKnlID(_kernel_build_info* info, uint32_t kernel_id, const ciLinkOut* link_out);
void ozPrintCiShaderCodeStrWithKnlID(_kernel_build_info* info, uint32_t kernel_id, const ciLinkOut* link_out);

// Copies a dump file made under an earlier kernel id to the name of a new kernel id.
void _ozCopyKernelFile(uint32_t old_kernel_id, uint32_t new_kernel_id, const char* folder,
                       const char* prefix, const char* extension);
