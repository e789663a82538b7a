// Failures of the runtime's own host allocations (rtMemAlloc), for a test executable linked with
// -Wl,--wrap=_Z10rtMemAllocm and rt_alloc_failure.cpp: after ozFailRtAlloc(k) the k-th call from
// then on fails; the count restarts at every arming.
#pragma once

#include <stdint.h>

// Arms the failure of the k-th rtMemAlloc call from now (k >= 1; 0 only counts).
void ozFailRtAlloc(uint64_t k);
// Disarms; the count goes on.
void ozDisarmRtAlloc();
// rtMemAlloc calls since the last arming.
uint64_t ozRtAllocCount();
