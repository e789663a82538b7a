// Compiler bindings shared by the OpenCL C and CI builds: the build result, option trimming and
// source dumps.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include <string>
#include <vector>

#include "oz_err_code.h"
#include "rt_build_info.h"

// Result of one build or link.
struct oz_build_result {
  cl_int status;  // 0 success, CL_BUILD_ERROR
  char* log;
  uint32_t kernel_count;
  _oz_kernel** kernels;
  void* program_binary;  // the serialized compile-output list
  uint32_t program_binary_size;
};

// Strips leading and trailing blanks and one pair of enclosing double quotes, in place.
char* trimSpaceAndQuote(char* text);

// Cuts a build's option text into arguments: a new argument starts at a non-blank character
// after a blank when that character is '-' or the argument before it started with '-'.
std::vector<std::string> ozSplitBuildOptions(const char* text);

// Dumps source text to "<dump folder>/clsrc<n>.<ext>", n counting per extension.
void ozPrintShaderSrc(const char* text, const char* ext);

// The name of a back-end result code; "(Unknown error code)" for a code without one.
const char* ozGetErrorString(uint32_t code);
// Releases the compiler context when no build is in progress; always 0.
cl_int ozUnloadCompiler(uint32_t unused);
