// The maker's utility library, opened on first use: the checksum that names a batch's hash.
#pragma once

#include <stdint.h>

// The library's function of the same name: the 32-bit checksum of the bytes into out4, least
// significant byte first. Without the library or the function nothing is written.
void clc_bin_compute_checksum(const uint8_t* data, uint64_t length, uint8_t* out4);
