/*
 * Creates device kernels from build records, and what happens depends on whether the record
 * already holds code. A record with code is left as it is, apart from the dumps that the
 * configuration asks for. A record without code first receives its kernel id and then has its
 * toolchain checked. From there the OpenCL C path ends with an error, while the other path passes
 * the binary to the CI back end and copies the resulting log into the program's build record.
 */
#include "zrv_vpu_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oz_ci.h"
#include "oz_kernel_inst.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_os.h"

namespace {


// One dump copy: its standard-output line, then the file copy.
void copyDump(const char* func, _kernel_build_info* k, uint32_t kernel_id, const char* what,
              const char* prefix, const char* ext) {
  // A failed print or flush is only logged, and the file copy below still runs.
  if (fprintf(stdout, "Dump kernel (kid=%u, addr=0x%x) %s\n", kernel_id, ozKnlInstDeviceAddr(k),
              what) < 0)
    RT_ERROR_AS(func, "fprintf fail \n");
  if (fflush(stdout) != 0) RT_ERROR_AS(func, "fflush fail \n");
  // Passes two ids: the one stored in the record, which creation leaves alone when code is
  // present, and the one given for this kernel.
  _ozCopyKernelFile(k->u32(KBI_KERNEL_ID), kernel_id, cfgReadKeyStr(CFG_KEY_DUMP_DIR),
                    prefix, ext);
}

}  // namespace

cl_int zrvVpuCopyKernel(_kernel_build_info* kernel_info, uint32_t kernel_id) {
  // The toolchain selects both the file prefix and the source extension, .c or .cl; the three dump
  // switches are independent of each other.
  const bool ci = kernel_info->u32(KBI_TOOLCHAIN) == RT_TOOLCHAIN_CODELINE;
  const char* prefix = ci ? "ciSrc_knlId_" : "clSrc_knlId_";
  if (rtCfgU32(CFG_KEY_DUMP_KERNEL_ASM))
    copyDump(__func__, kernel_info, kernel_id, "asm", prefix, ".s");
  if (rtCfgU32(CFG_KEY_DUMP_KERNEL_ELF))
    copyDump(__func__, kernel_info, kernel_id, "elf", prefix, ".elf");
  if (rtCfgU32(CFG_KEY_DUMP_KERNEL_SOURCE))
    copyDump(__func__, kernel_info, kernel_id, "str", prefix, ci ? ".c" : ".cl");
  return CL_SUCCESS;
}

cl_int zrvVpuCreateCLKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                            _cl_build_info* build_info, const void* binary, size_t binary_size,
                            uint32_t kernel_id) {
  (void)ctx_id;
  (void)build_info;
  (void)binary;
  (void)binary_size;
  // Returns before the id is stored, so the record keeps its earlier KBI_KERNEL_ID.
  if (kernel_info->u64(KBI_CODE_SIZE) != 0) return zrvVpuCopyKernel(kernel_info, kernel_id);
  kernel_info->setU32(KBI_KERNEL_ID, kernel_id);
  const uint32_t toolchain = kernel_info->u32(KBI_TOOLCHAIN);
  if (toolchain != RT_TOOLCHAIN_OPENCL_C)
    return RT_FAIL(CL_INVALID_PROGRAM, "toolchain type %u is invalid.", toolchain);
  // OpenCL C kernels arrive with their code; nothing is compiled at kernel creation.
  return CL_COMPILER_NOT_AVAILABLE;
}

cl_int zrvVpuCreateCIKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                            _cl_build_info* build_info, const void* binary, size_t binary_size,
                            uint32_t kernel_id) {
  // Uses the fixed ciSrc_knlId_ prefix, because the toolchain is not looked at until the code
  // turns out to be absent.
  if (kernel_info->u64(KBI_CODE_SIZE) != 0) {
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_ASM))
      copyDump(__func__, kernel_info, kernel_id, "asm", "ciSrc_knlId_", ".s");
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_SOURCE))
      copyDump(__func__, kernel_info, kernel_id, "str", "ciSrc_knlId_", ".c");
    return CL_SUCCESS;
  }
  kernel_info->setU32(KBI_KERNEL_ID, kernel_id);
  const uint32_t toolchain = kernel_info->u32(KBI_TOOLCHAIN);
  if (toolchain != RT_TOOLCHAIN_CODELINE)
    return RT_FAIL(CL_INVALID_PROGRAM, "toolchain type %u is invalid.\n", toolchain);

  cl_int ret =
      ozCICreateKernelWithELF(ctx_id, kernel_info, build_info, binary, binary_size, kernel_id);
  // The back end's out-of-memory code is not a cl_int: the application gets the OpenCL one.
  if (ret > 0) ret = CL_OUT_OF_HOST_MEMORY;

  // The log is copied whatever ret says, so a failed creation can still show its messages.
  if (!build_info) return ret;
  const char* log = kernel_info->ptr<char>(KBI_LOG);
  // A missing log counts as empty: one byte is allocated, holding just the NUL.
  const size_t len = log ? strlen(log) : 0;
  char* copy = static_cast<char*>(rtMemAlloc(len + 1));
  // This failure replaces ret, even a success, and leaves the previous log in place.
  if (!copy) return RT_FAIL(CL_OUT_OF_HOST_MEMORY, "Out of memory.");
  if (len) memcpy(copy, log, len);
  copy[len] = '\0';
  // The old log is released only once its replacement is complete, so repeated creations do not
  // pile up logs.
  free(build_info->log);
  build_info->log = copy;
  // The length leaves out the terminating NUL.
  build_info->log_length = len;
  return ret;
}

int32_t zrvVpuCiGetTypeSize(uint64_t rt_type) { return ozCiGetTySize(rt_type); }

cl_int zrvVpuCreateKernelWithBinary(uint32_t ctx_id, _kernel_build_info* kernel_info,
                                    const void* binary, size_t binary_size, uint32_t kernel_id) {
  return ozCICreateKernelWithBinary(ctx_id, kernel_info, binary, binary_size, kernel_id);
}
