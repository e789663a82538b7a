// The OpenCL C compiler library and the builds over it, the helpers shared with the CI build
// (build result, option trimming, source dumps), built-in kernel queries and the back end's
// error names.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include <string>
#include <vector>

#include <ozel_clc_compiler.h>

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

// ---- OpenCL C compiler library ------------------------------------------------------------------
// The library "libozel_clc_cl_compiler.so" is opened on first use; the qk* functions of
// ozel_clc_compiler.h are the runtime's own wrappers, which call the library's functions through
// cached entry points and return 0 (or nothing) when the library or the function is missing.

// 0 when the compiler context exists or was made; -3 otherwise.
cl_int ozLoadCompiler();
// Frees the compiler context unless a build, compile or link is in progress. Always 0.
cl_int ozUnloadCompiler(uint32_t unused);

// Builds source (or SPIR bytes when given) into result. Returns an OZ_ERR_CODE.
uint32_t ozBuildCL(const char* prefix, const char* source, const char** options, const void* spir,
                   size_t spir_size, oz_build_result* result);
// Compiles source (or SPIR bytes when given) into a serialized compile-output list, handed out
// with the log on success. Returns an OZ_ERR_CODE; *log is set also on failure.
uint32_t ozCompileCL(const char* prefix, const char* source, const char** options,
                     uint32_t header_count, const char** headers, const void* spir,
                     size_t spir_size, void** binary, uint32_t* binary_size, char** log,
                     size_t* log_length);
// Links serialized compile-output lists into result's kernels. Returns an OZ_ERR_CODE.
uint32_t ozLinkCL(uint32_t count, void* const* binaries, const uint32_t* sizes, const char* options,
                  oz_build_result* result);

// The name of an OZ_ERR_CODE; "(Unknown error code)" for any other value.
const char* ozGetErrorString(uint32_t code);

struct OzLazyLib;
// The compiler context (NULL until made) and the library record.
CompContext* ozCompilerContext();
OzLazyLib& ozCompilerLibrary();

// ---- Built-in kernels ---------------------------------------------------------------------------
// The device has none.
uint32_t ozPrepareBuiltInProgram(const char** names, uint32_t count, oz_build_result* result);
uint32_t ozGetBuiltInKernelType(const char* name);
cl_int ozGetSupportedBuiltInKernelString(size_t size, char* text);
cl_int ozGetSupportedBuiltInKernelStringLen(size_t* length);
