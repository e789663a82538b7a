// Built-in kernels and the build, compile and link operations of the device.
//
// Placeholders until the compiler bindings land: no built-in kernel is supported, the supported
// list is empty, and every build, compile or link fails with a build error, so a caller sees the
// failure it would see with no compiler present.
#include "zrv_vpu.h"

namespace {
void markBuildError(_cl_build_info* build) {
  if (build) build->recorded_status = CL_BUILD_ERROR;
}
}  // namespace

bool zrvVpuIsSupportedTheBuiltInKernel(const char* name) {
  (void)name;
  return false;
}

cl_int zrvVpuGetSupportedBuiltInKernelStringLen(size_t* length) {
  if (length) *length = 0;
  return CL_SUCCESS;
}

cl_int zrvVpuGetSupportedBuiltInKernelString(size_t size, char* text) {
  if (text && size > 0) text[0] = '\0';
  return CL_SUCCESS;
}

_kernel_build_info** zrvVpuCreateBuiltInProgram(const char** names, uint32_t count, _cl_build_info* build) {
  (void)names;
  (void)count;
  markBuildError(build);
  return nullptr;
}

_kernel_build_info** zrvVpuBuild(const char* source, void* unused0, void* unused1, const char* options,
                                 _cl_build_info* build, uint32_t toolchain) {
  (void)source;
  (void)unused0;
  (void)unused1;
  (void)options;
  (void)toolchain;
  markBuildError(build);
  return nullptr;
}

_kernel_build_info** zrvVpuBuildSPIR(const void* spir, size_t size, void* unused0, void* unused1,
                                     const char* options, _cl_build_info* build) {
  (void)spir;
  (void)size;
  (void)unused0;
  (void)unused1;
  (void)options;
  markBuildError(build);
  return nullptr;
}

cl_int zrvVpuCompile(const char* source, const char** headers, uint32_t header_count, const char* options,
                     _cl_build_info* build) {
  (void)source;
  (void)headers;
  (void)header_count;
  (void)options;
  markBuildError(build);
  return CL_SUCCESS;
}

cl_int zrvVpuCompileSPIR(const void* spir, size_t size, const char** headers, uint32_t header_count,
                         const char* options, _cl_build_info* build) {
  (void)spir;
  (void)size;
  (void)headers;
  (void)header_count;
  (void)options;
  markBuildError(build);
  return CL_SUCCESS;
}

_kernel_build_info** zrvVpuLink(const void* const* modules, const char* options, uint32_t module_count,
                                _cl_build_info* build, uint32_t toolchain) {
  (void)modules;
  (void)options;
  (void)module_count;
  (void)toolchain;
  markBuildError(build);
  return nullptr;
}

cl_int zrvVpuLinkToLibrary() { return CL_SUCCESS; }

cl_int zrvVpuGenerateCode() { return CL_SUCCESS; }

cl_int zrvVpuLoadCompiler() { return CL_SUCCESS; }

void zrvVpuUnloadCompiler() {}
