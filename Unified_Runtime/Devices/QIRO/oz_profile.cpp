// Profiling texts. So far only opening and closing: the header lines and the kernel-argument
// text come with the writers.
#include "oz_profile.h"

#include "oz_runtime.h"
#include "rt_file.h"

OZ_ERR_CODE ozOpenProgramInfoFile() { return OZ_OK; }

OZ_ERR_CODE ozCloseProgramInfoFile() {
  if (!pCLGbl || !pCLGbl->prog_info_file) return OZ_OK;
  // The file record is gone after rtFClose whatever it answers, so the handle goes too.
  int rc = rtFClose(pCLGbl->prog_info_file);
  pCLGbl->prog_info_file = nullptr;
  return rc == 0 ? OZ_OK : OZ_FILE_CLOSE_ERROR;
}
