// Profiling texts. So far only opening and closing, and writers that compose nothing: the header
// lines, the GRAPH line and the kernel-argument document come with the text writers.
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

OZ_ERR_CODE ozDumpBatchInfoToProgramInfoFile(const _HgcBuildInfo*, const char*) { return OZ_OK; }
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileStart(uint16_t) { return OZ_OK; }
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileStart(const char*, uint32_t, const char*, uint32_t) { return OZ_OK; }
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileStart(uint64_t, const char*, const char*, uint32_t, uint32_t) {
  return OZ_OK;
}
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileEnd() { return OZ_OK; }
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileEnd() { return OZ_OK; }
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileEnd() { return OZ_OK; }
OZ_ERR_CODE ozDumpKernelInfoToProgramInfoFile(const _kernel_build_info*, uint32_t, uint32_t, uint16_t, const char*) {
  return OZ_OK;
}
OZ_ERR_CODE ozDumpCommandInfoToProgramInfoFile(uint16_t, uint32_t, const char*) { return OZ_OK; }
