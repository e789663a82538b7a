// Test control surface of the utility library stand-in. The library is opened with dlopen, so
// tests reach these through dlsym.
#pragma once

#include <stdint.h>

#include "ozel_utility.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls of clc_bin_compute_checksum since load.
OZEL_UTILITY_EXPORT uint32_t ozUtilityChecksumCalls(void);

#ifdef __cplusplus
}
#endif
