// How an argument's type word says it is written into an argument table: element kind, vector
// width and the two unit rules (bits as the runtime numbers them).
#pragma once

#include <stdint.h>

enum oz_arg_encoding_bits : uint64_t {
  OZ_ARG_UNSIGNED = 1ull << 0,  // zero-extend a narrow element
  OZ_ARG_CHAR = 1ull << 3,
  OZ_ARG_SHORT = 1ull << 4,
  OZ_ARG_LONG = 1ull << 6,      // a 64-bit element
  OZ_ARG_VEC2 = 1ull << 20,
  OZ_ARG_VEC3 = 1ull << 21,
  OZ_ARG_VEC4 = 1ull << 22,
  OZ_ARG_VEC8 = 1ull << 23,
  OZ_ARG_VEC16 = 1ull << 24,
  OZ_ARG_PACKED = 1ull << 32,   // two narrow elements share one unit
  OZ_ARG_SPLIT = 1ull << 33,    // a 64-bit element as two 4-byte halves
  OZ_ARG_PARAM_MAP = 1ull << 36,
};

// The vector width of the type word (1 for a scalar).
inline uint32_t ozArgVectorWidth(uint64_t t) {
  static const uint32_t widths[] = {2, 3, 4, 8, 16};
  for (uint32_t b = 0; b < 5; ++b)
    if (t & (OZ_ARG_VEC2 << b)) return widths[b];
  return 1;
}
