// Device code instances and kernel dumps. Kernel code is not uploaded yet: the upload checks the
// size limit and records the code size, but the record keeps no instance (every instance address
// reads 0).
#include "oz_kernel_inst.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <CL/cl_ext_zrv.h>

#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_file.h"

namespace {

// "%s/ciSrc_knlId_%u.<ext>" in the dump folder, cut at 511 characters.
bool ciDumpPath(const char* func, uint32_t kernel_id, const char* ext, char (&path)[512]) {
  const char* folder = cfgReadKeyStr(CFG_KEY_DUMP_DIR);
  if (snprintf(path, sizeof path, "%s/ciSrc_knlId_%u.%s", folder ? folder : "", kernel_id, ext) <
      0) {
    RT_ERROR_AS(func, "snprintf fail \n");
    return false;
  }
  return true;
}

}  // namespace

cl_int ozCopyKernelToDevice(uint32_t ctx_id, _kernel_build_info* kernel_info, const void* code,
                            uint32_t code_size) {
  (void)ctx_id;
  (void)code;
  if (!kernel_info) return CL_SUCCESS;
  const uint32_t limit = rtCfgU32(CFG_KEY_KERNEL_SIZE_LIMIT_KB) * 1024u;
  if (limit != 0 && limit < code_size) {
    RT_ERROR("[AssignMem] kernel[%s] size(%u) is bigger then kernel size warning limit(%u)!\n",
             kernel_info->ptr<char>(KBI_NAME), code_size, limit);
    return CL_KERNEL_SIZE_OVER_LIMIT_ZRV;
  }
  kernel_info->setPtr(KBI_DEV_CODE_INST, nullptr);
  kernel_info->setU32(KBI_DEV_CODE_SIZE, code_size);
  return CL_SUCCESS;
}

void ozFreeExecResource(uint32_t /*context_id*/, _kernel_build_info* /*info*/) {}

uint32_t ozKnlInstDeviceAddr(const _kernel_build_info* kernel_info) {
  (void)kernel_info;
  return 0;
}

void ozPrintCiShaderCodeAsmWithKnlID(_kernel_build_info* kernel_info, uint32_t kernel_id,
                                     const ciLinkOut* link_out) {
  char path[512];
  if (!ciDumpPath(__func__, kernel_id, "s", path)) return;
  _rt_file* file = rtFOpenInit({path, "w+b", nullptr});
  if (!file) {
    RT_ERROR("fopen failed! \n File Path : %s\n", path);
    return;
  }
  rtFPrintf(file, "Kernel name: %s\n", kernel_info->ptr<char>(KBI_NAME));
  if (link_out)
    rtFPrintf(file, "Instruction buffer size: %d\n",
              static_cast<int>(ciGetLinkOutInstrBuf(link_out).size));
  rtFClose(file);
}

void ozPrintCiShaderCodeStrWithKnlID(_kernel_build_info* kernel_info, uint32_t kernel_id,
                                     const ciLinkOut* link_out) {
  if (fprintf(stdout, "Dump kernel (kid=%u, addr=0x%x) str\n", kernel_id,
              ozKnlInstDeviceAddr(kernel_info)) < 0)
    RT_ERROR("fprintf fail \n");
  if (fflush(stdout) != 0) RT_ERROR("fflush fail \n");
  char path[512];
  if (!ciDumpPath(__func__, kernel_id, "c", path)) return;
  _rt_file* file = rtFOpenInit({path, "wb", nullptr});
  if (!file) {
    RT_ERROR("fopen failed! \n File Path : %s\n", path);
    return;
  }
  if (link_out) {
    uint8_t info[CI_LINK_INFO_SIZE] = {};
    ciGetLinkOutInfo(info, link_out);
    uint32_t count;
    const char* const* lines;
    memcpy(&count, info + 56, sizeof count);
    memcpy(&lines, info + 64, sizeof lines);
    for (uint32_t i = 0; lines && i < count; ++i) rtFPrintf(file, "%s", lines[i] ? lines[i] : "");
  }
  rtFClose(file);
}

void _ozCopyKernelFile(uint32_t old_kernel_id, uint32_t new_kernel_id, const char* folder,
                       const char* prefix, const char* extension) {
  const std::string dir = folder ? folder : "";
  const std::string from = dir + "/" + prefix + std::to_string(old_kernel_id) + extension;
  const std::string to = dir + "/" + prefix + std::to_string(new_kernel_id) + extension;
  RtIfstream in(from.c_str(), RT_OPEN_IN | RT_OPEN_BINARY);
  RtOfstream out(to.c_str(), RT_OPEN_OUT | RT_OPEN_BINARY | RT_OPEN_TRUNC);
  // Text moves only into an output that holds a buffer.
  out << in.rdbuf();
  out.close();
  in.close();
}
