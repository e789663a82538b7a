// The back end's file operations: the memory-backed file layer behind OZ_ERR_CODE, for the
// profiling texts.
#pragma once

#include <stdarg.h>

#include "oz_err_code.h"

// One folder by mkdir(2) with mode 0755. OZ_FILE_OPEN_ERROR for a NULL path and for any failure,
// also when the path already exists.
OZ_ERR_CODE ozFolderCreate(const char* path);
// A memory-backed file without a caller buffer, stored through file (NULL when none could be
// opened): its text goes nowhere. OZ_FILE_OPEN_ERROR when none was opened.
OZ_ERR_CODE ozFileOpen(void** file, const char* name, const char* mode);
// OZ_FILE_CLOSE_ERROR when the file layer refuses; the file is gone either way.
OZ_ERR_CODE ozFileClose(void* file);
// OZ_FILE_PRINTF_ERROR when the file layer refuses.
OZ_ERR_CODE ozFilePrintf(void* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
OZ_ERR_CODE ozFileVPrintf(void* file, const char* format, va_list args);
