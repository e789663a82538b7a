// The kernel debug-information list, kept by the debug-information library
// "libozel_clc_ozel_debuginfo.so", which is opened on first use.
#pragma once

#include <stdint.h>

#include <ozel_debuginfo.h>

#include "oz_err_code.h"
#include "rt_build_info.h"

// Entry id of a kernel's compile unit: bits 48-63 the low 16 bits of the 32-bit key, bits 32-47
// the 16-bit key, bits 0-31 the value 1.
struct OZELDbgID {
  uint64_t value;
  OZELDbgID(uint16_t key16, uint32_t key32)
      : value((uint64_t(key32 & 0xFFFFu) << 48) | (uint64_t(key16) << 32) | 1u) {}
};

// A new list; NULL when the library or the function is missing.
OZELDbgList* ozAllocDbgList();
void ozFreeDbgList(OZELDbgList* list);
// Adds the kernel's ELF image with the device addresses of its code and read-only data.
// OZ_OK, or OZ_ERROR when the library does not take the compile unit.
uint32_t ozAddKernelInfoToDbgList(OZELDbgList* list, uint16_t key16, uint32_t key32,
                                  _kernel_build_info* kernel_info, uint32_t code_address,
                                  uint32_t rodata_address);
// Writing the list out is not done: 0.
uint32_t ozWriteOutDbgList(OZELDbgList* list, const char* file_name);
// ozelDbgSetSectionAddr of ozel_debuginfo.h is the runtime's own wrapper of the library's
// function (nothing happens without the library).

struct OzLazyLib;
// The library record.
OzLazyLib& ozDbgLibrary();
