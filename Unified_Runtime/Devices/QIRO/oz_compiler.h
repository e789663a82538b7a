// The OpenCL C compiler library and the back end's error names.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "oz_err_code.h"

// The name of a back-end result code; "(Unknown error code)" for a code without one.
const char* ozGetErrorString(uint32_t code);
// Releases the compiler context when no build is in progress; always 0.
cl_int ozUnloadCompiler(uint32_t unused);
