// The words of a kernel build record that the optimizer adapter and the back end read, by their
// use: the argument-table layout (header H, body B, structure area Z, gap G, value area V, CI
// extra size X), private memory per lane, the debug-buffer flags and the CI extra block. The
// compilers deliver them in these record fields (a container carries every one except the CI
// extra block, which only exists in memory).
#pragma once

#include <stdint.h>

#include <string>

#include "rt_build_info.h"

enum oz_kbi_field : uint32_t {
  OZ_KBI_ARGTBL_HEADER = KBI_ARGTBL_SIZE0,  // u32 H
  OZ_KBI_ARGTBL_BODY = KBI_ARGTBL_SIZE1,    // u32 B
  OZ_KBI_ARGTBL_STRUCT = KBI_CO_BYTES_168,  // u32 Z
  OZ_KBI_ARGTBL_GAP = KBI_CO_BYTES_168 + 4,  // u32 G
  OZ_KBI_ARGTBL_VALUE = KBI_ARG_AREA_SIZE,  // u32 V (CI)
  OZ_KBI_ARGTBL_CI_EXTRA = KBI_CO_BYTES_168 + 8,    // u32 X (CI)
  OZ_KBI_ARGTBL_PRELOAD_OFFSET = KBI_CO_BYTES_168 + 12,  // u32, added to the argument-buffer preload address
  OZ_KBI_PRINT_BUFFER_FLAG = KBI_CO_BYTES_168 + 16,  // u8
  OZ_KBI_DEBUG_DESC_FLAG = KBI_CO_BYTES_168 + 17,    // u8
  OZ_KBI_ASYNC_GLSU_DESC_COUNT = KBI_CI_WORD_358,   // u32, 0 for OpenCL C kernels
  OZ_KBI_PRIVATE_PER_LANE = KBI_PRIVATE_MEM_SIZE,   // u32 L
  OZ_KBI_CI_LOCAL_SIZE = KBI_LOCAL_DATA_SIZE,       // u32
  OZ_KBI_CI_EXTRA_BLOCK = KBI_OWNED_490,            // pointer
  OZ_KBI_CI_EXTRA_BLOCK_SIZE = KBI_RESERVED_498,    // u64
};

struct ozArgTableLayout {
  uint32_t header;     // H
  uint32_t body;       // B
  uint32_t structs;    // Z
  uint32_t gap;        // G
  uint32_t values;     // V
  uint32_t ci_extra;   // X
  uint32_t private_per_lane;  // L
};

inline ozArgTableLayout ozArgTableLayoutOf(const _kernel_build_info* k) {
  return {k->u32(OZ_KBI_ARGTBL_HEADER), k->u32(OZ_KBI_ARGTBL_BODY),   k->u32(OZ_KBI_ARGTBL_STRUCT),
          k->u32(OZ_KBI_ARGTBL_GAP),    k->u32(OZ_KBI_ARGTBL_VALUE),  k->u32(OZ_KBI_ARGTBL_CI_EXTRA),
          k->u32(OZ_KBI_PRIVATE_PER_LANE)};
}
inline bool ozKbiPrintBuffer(const _kernel_build_info* k) { return k->raw[OZ_KBI_PRINT_BUFFER_FLAG] != 0; }
inline bool ozKbiDebugDesc(const _kernel_build_info* k) { return k->raw[OZ_KBI_DEBUG_DESC_FLAG] != 0; }
inline const void* ozKbiCiExtraBlock(const _kernel_build_info* k) { return k->ptr(OZ_KBI_CI_EXTRA_BLOCK); }
inline uint64_t ozKbiCiExtraBlockSize(const _kernel_build_info* k) { return k->u64(OZ_KBI_CI_EXTRA_BLOCK_SIZE); }
// Argument i's name (names in a container are stored without their NUL, so the length decides).
inline std::string ozKbiArgName(const _kernel_build_info* k, uint32_t i) {
  char** names = k->argNames();
  const uint64_t* lens = k->argNameLens();
  if (!names || !names[i]) return std::string();
  return lens ? std::string(names[i], lens[i]) : std::string(names[i]);
}
// Structure offsets of the arguments (0 for other arguments).
inline const uint32_t* ozKbiStructOffsets(const _kernel_build_info* k) { return k->argValues(); }
inline uint64_t ozKbiLocalSize(const _kernel_build_info* k) { return k->u64(KBI_LOCAL_MEM_SIZE); }
inline uint64_t ozKbiStackSize(const _kernel_build_info* k) { return k->u64(KBI_STACK_SIZE); }
inline uint64_t ozKbiCpoolSize2(const _kernel_build_info* k) { return k->u64(KBI_CPOOL_SIZE2); }
inline uint8_t* ozKbiKey(_kernel_build_info* k) { return k->raw + KBI_CPOOL_DIGEST; }
inline const uint8_t* ozKbiKey(const _kernel_build_info* k) { return k->raw + KBI_CPOOL_DIGEST; }
