// The back end's file operations over the memory-backed file layer.
#include "oz_file.h"

#include <sys/stat.h>

#include "rt_file.h"

OZ_ERR_CODE ozFolderCreate(const char* path) {
  if (!path) return OZ_FILE_OPEN_ERROR;
  // mkdir(2) itself: the path never passes through a shell.
  return mkdir(path, 0755) == 0 ? OZ_OK : OZ_FILE_OPEN_ERROR;
}

OZ_ERR_CODE ozFileOpen(void** file, const char* name, const char* mode) {
  // Without a place for the handle the file could never be closed.
  if (!file) return OZ_FILE_OPEN_ERROR;
  *file = rtFOpenInit({name, mode, nullptr});
  return *file ? OZ_OK : OZ_FILE_OPEN_ERROR;
}

OZ_ERR_CODE ozFileClose(void* file) {
  return rtFClose(static_cast<_rt_file*>(file)) == 0 ? OZ_OK : OZ_FILE_CLOSE_ERROR;
}

OZ_ERR_CODE ozFileVPrintf(void* file, const char* format, va_list args) {
  return rtVFPrintf(static_cast<_rt_file*>(file), format, args) < 0 ? OZ_FILE_PRINTF_ERROR : OZ_OK;
}

OZ_ERR_CODE ozFilePrintf(void* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  OZ_ERR_CODE rc = ozFileVPrintf(file, format, args);
  va_end(args);
  return rc;
}
