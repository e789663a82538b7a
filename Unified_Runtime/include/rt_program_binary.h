// The program binary container (full and thin forms), the ASM binary, and their checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_build_info.h"
#include "rt_global.h"

// Container header, 36 bytes, little-endian.
enum rt_bin_header : uint32_t {
  RT_BIN_MAGIC = 0,         // "QKOJ" object, "QKLB" library, "QKEE" executable
  RT_BIN_TOTAL_SIZE = 4,    // u64
  RT_BIN_CHECKSUM = 12,     // u32, written as 0 and never checked
  RT_BIN_DEVICE = 16,       // u32, low half of the writer's device identifier
  RT_BIN_STATUS = 20,       // i32, the build status after clBuildProgram
  RT_BIN_OPTION_LEN = 24,   // u32, without NUL
  RT_BIN_BINARY_COUNT = 28, // u32
  RT_BIN_KERNEL_COUNT = 32, // u32
  RT_BIN_HEADER_SIZE = 36,
};
// ASM binary: "ASM\0", u32 size, then the compiled object.
constexpr uint32_t RT_ASM_HEADER_SIZE = 8;

// 0 for a container magic ("QK" then "EE", "OJ" or "LB"), -1 for NULL bytes, -2 otherwise.
int rt_verify_bin(size_t length, const void* bytes);
// 0 for an ASM binary, -1 when shorter than 8 bytes or NULL, -2 for another magic.
int rt_verify_asm_bin(size_t length, const void* bytes);

// The total size of the record's container in the given form; 0 when it cannot be packed.
uint64_t rt_sw_get_pack_bin_size(const _cl_build_info* info, bool thin);
// Writes the record's container into *dst. The destination holds the record's packed size (the
// size the last sizes query answered): a form that needs more is refused with CL_INVALID_VALUE
// and nothing is written. -1 for a NULL destination.
int rt_sw_pack_bin(_cl_build_info* info, unsigned char** dst, bool thin);

// How the reader puts a kernel's code on the device.
using RtKernelUploadFn = cl_int (*)(uint32_t context_id, _kernel_build_info* info, const void* code,
                                    uint32_t code_size);

// Reads a container of `length` bytes into an empty build record and uploads every kernel's
// code. 0; -1 embedded binary below 8 bytes; the upload's code (-5, -6) for a failed upload; -6
// an allocation; -2 unknown magic;
// -508 kernel record version; -42 a header, count, size or offset that does not fit the length.
// On failure the record is left empty.
int rt_sw_unpack_bin(uint32_t device, _cl_build_info* info, const void* bytes, size_t length,
                     RtKernelUploadFn upload = rtSetupDeviceKernelInst);
// Reads an ASM binary: 0; -6 an allocation; -42 not an ASM binary or a size beyond the length.
int rt_sw_unpack_asm_bin(_cl_build_info* info, const void* bytes, size_t length);

// Classifies one application binary by itself and reads it with the matching reader.
// *binary_status (when given) receives 0 for a container or ASM binary, CL_INVALID_BINARY
// otherwise; the result is the reader's.
int rtUnpackProgramBinary(uint32_t device, _cl_build_info* info, const void* bytes, size_t length,
                          cl_int* binary_status, RtKernelUploadFn upload = rtSetupDeviceKernelInst);
