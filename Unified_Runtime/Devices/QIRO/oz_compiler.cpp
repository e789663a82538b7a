// The OpenCL C compiler library. So far only the error names and the unload: no compiler context
// is ever made, so there is nothing to release.
#include "oz_compiler.h"

const char* ozGetErrorString(uint32_t code) {
  switch (code) {
    case OZ_OK: return "OZ_OK";
    case OZ_ERROR: return "OZ_ERROR";
    case OZ_FILE_OPEN_ERROR: return "OZ_FILE_OPEN_ERROR";
    case OZ_FILE_CLOSE_ERROR: return "OZ_FILE_CLOSE_ERROR";
    case OZ_FILE_READ_ERROR: return "OZ_FILE_READ_ERROR";
    case OZ_FILE_WRITE_ERROR: return "OZ_FILE_WRITE_ERROR";
    case OZ_FILE_PRINTF_ERROR: return "OZ_FILE_PRINTF_ERROR";
    case OZ_FILE_END: return "OZ_FILE_END";
    case OZ_DEVMEM_RESERVE_ERROR: return "OZ_DEVMEM_RESERVE_ERROR";
    case OZ_DEVMEM_NOT_ENOUGH: return "OZ_DEVMEM_NOT_ENOUGH";
    case OZ_COMPILER_BUILD_ERROR: return "OZ_COMPILER_BUILD_ERROR";
    case OZ_COMPILER_LOAD_ERROR: return "OZ_COMPILER_LOAD_ERROR";
    case OZ_COMPILER_UNLOAD_ERROR: return "OZ_COMPILER_UNLOAD_ERROR";
    case OZ_COMPILER_INVALID_OPTIONS: return "OZ_COMPILER_INVALID_OPTIONS";
    case OZ_COMPILER_INVALID_PARAM: return "OZ_COMPILER_INVALID_PARAM";
    case OZ_COMPILER_OUT_OF_MEMORY: return "OZ_COMPILER_OUT_OF_MEMORY";
    case OZ_UNDEF: return "OZ_UNDEF";
    default: return "(Unknown error code)";
  }
}

cl_int ozUnloadCompiler(uint32_t /*unused*/) { return 0; }
