// The maker's utility library: the 32-bit checksum the runtime uses as a batch's name hash.
#pragma once

#include <stdint.h>

#define OZEL_UTILITY_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Writes the checksum of length bytes at data to out[0..3], least significant byte first.
OZEL_UTILITY_EXPORT void clc_bin_compute_checksum(const uint8_t* data, uint64_t length, uint8_t* out);

#ifdef __cplusplus
}
#endif
