// Allocation failures on demand, for the test executable whose allocations are wrapped at link
// time: after ozFailAllocation(k) the k-th allocation that this thread makes from the
// executable's code, the runtime's among it (malloc, calloc, realloc, aligned allocations,
// operator new), fails, once; the others go through. The libraries beside it are not counted.
#pragma once

#include <stdint.h>

// Arms the failure of this thread's k-th allocation from now (k >= 1) and restarts the count.
void ozFailAllocation(uint64_t k);
// Disarms; true when the armed allocation was reached (and failed).
bool ozAllocationFailed();
// Allocations this thread made since it armed.
uint64_t ozAllocationCount();
