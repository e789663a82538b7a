// Device operations of programs. Only the worker's build, compile and link messages reach the
// build operations; the built-in kernel queries are reached from the API.
#include "zrv_vpu.h"
#include "zrv_vpu_program.h"

#include <cstdlib>
#include <cstring>

#include "oz_ci.h"
#include "oz_compiler.h"
#include "rt_debug.h"
#include "rt_os.h"

namespace {

// Turns source text, SPIR bytes or built-in kernel names into kernel records by way of the oz
// compiler. A build, a link or a built-in request allocates a zeroed result, lets the compiler
// fill it, moves the log and status to the build record, and has translate turn the compiler's
// kernels into records that go to the caller. Whatever moves out is nulled in the result, so the
// closing freeResult frees only the rest. A compile uses no result: it stores its output as the
// first binary of the build record, where a link looks for its inputs.
oz_build_result* newResult(const char* func, const char* what) {
  auto* r = static_cast<oz_build_result*>(calloc(1, sizeof(oz_build_result)));
  if (!r) RT_ERROR_AS(func, "Out of memory, %s fail(%s)!\n", what,
                      ozGetErrorString(OZ_COMPILER_OUT_OF_MEMORY));
  return r;
}

// Frees what the result still owns, and the result.
void freeResult(oz_build_result* r) {
  if (!r) return;
  // After translate the pair is NULL and 0, so this call matters on the paths that end before
  // translation, such as a failed build.
  ozFreeKernels(r->kernels, r->kernel_count);
  free(r->log);
  free(r->program_binary);
  free(r);
}

// The build record takes the result's log (its length is the text's) and recorded status.
void takeLogAndStatus(_cl_build_info* info, oz_build_result* r) {
  // The record owns its log, so the text of an earlier build has to go before the pointer is
  // replaced.
  free(info->log);
  info->log = r->log;
  info->log_length = r->log ? strlen(r->log) : 0;
  // Without this the caller's freeResult would free the log the record now points to.
  r->log = nullptr;
  info->recorded_status = r->status;
}

// The result's kernels as kernel records (the compiler records are used up); the first record
// holds the serialized program binary. NULL after a logged failure (the link's line has a blank
// after "ret:").
_kernel_build_info** translate(const char* func, bool spaced, oz_build_result* r) {
  const uint32_t count = r->kernel_count;
  // At least one slot is requested because calloc of zero elements may return NULL, which would be
  // taken for out of memory. A program without kernels therefore still returns a non-NULL array.
  auto** array = static_cast<_kernel_build_info**>(calloc(count ? count : 1, sizeof(void*)));
  if (!array) {
    RT_ERROR_AS(func, "Out of memory Translate build result fail(%s)!\n",
                ozGetErrorString(OZ_COMPILER_OUT_OF_MEMORY));
    return nullptr;
  }
  const OZ_ERR_CODE ret = _ozTranslateKernelInfo(count, r->kernels, array);
  // The compiler records are used up whether or not the translation succeeded, so the result must
  // forget them before any return, or freeResult would free them a second time.
  r->kernels = nullptr;
  r->kernel_count = 0;
  if (ret != OZ_OK) {
    if (spaced)
      RT_ERROR_AS(func, "_ozTranslateKernelInfo fail ret: %s\n", ozGetErrorString(ret));
    else
      RT_ERROR_AS(func, "_ozTranslateKernelInfo fail ret:%s\n", ozGetErrorString(ret));
    // The array started zeroed, so entries the translation did not reach are NULL.
    rtFreeKernelInfos(0, array, count);
    return nullptr;
  }
  // Without a first record the binary stays with the result and is freed along with it.
  if (count && array[0]) {
    array[0]->setPtr(KBI_PROGRAM_BINARY, r->program_binary);
    array[0]->setU32(KBI_PROGRAM_BINARY_SIZE, r->program_binary_size);
    r->program_binary = nullptr;
  }
  return array;
}

// Exactly one of source and spir is expected to be set, and spir decides the prefix. The log and
// status reach the build record on failure too, while the kernel count is then 0.
_kernel_build_info** buildProgram(const char* source, const void* spir, size_t spir_size,
                                  const char* options, _cl_build_info* info, uint32_t toolchain) {
  const char* func = "zrvVpuBuildProgram";
  if (!info) return nullptr;
  oz_build_result* r = newResult(func, "build");
  if (!r) return nullptr;
  // The prefix follows the form of the input, the same pairing that zrvVpuCompile and
  // zrvVpuCompileSPIR hand to compile.
  const char* prefix = spir ? "" : "+";
  uint32_t ret;
  if (toolchain == RT_TOOLCHAIN_CODELINE) {
    ret = ozBuildCI(prefix, source, &options, spir, spir_size, r);
  } else if (toolchain == RT_TOOLCHAIN_OPENCL_C) {
    ret = ozBuildCL(prefix, source, &options, spir, spir_size, r);
  } else {
    ret = OZ_ERROR;
    r->status = CL_BUILD_ERROR;  // an unknown tool chain builds nothing
  }
  // The result starts zeroed and 0 is CL_BUILD_SUCCESS, so a failing return code must be turned
  // into a status here, or the check below could let it through.
  if (ret != OZ_OK) r->status = CL_BUILD_ERROR;
  takeLogAndStatus(info, r);
  if (r->status != CL_BUILD_SUCCESS) {
    RT_ERROR_AS(func, "Build Failed! \n");
    info->kernel_count = 0;
    freeResult(r);
    return nullptr;
  }
  // Read before translate, which resets the result's count to 0.
  info->kernel_count = r->kernel_count;
  _kernel_build_info** kernels = translate(func, false, r);
  if (!kernels) info->kernel_count = 0;
  freeResult(r);
  return kernels;
}

// Stores a compile's serialized output as the record's first binary; false when out of memory.
bool storeFirstBinary(_cl_build_info* info, void* bytes, uint32_t size) {
  // Both new arrays are allocated before anything old is freed, so running out of memory leaves
  // the record as it was and the bytes with the caller.
  if (!info->binaries || !info->binary_sizes || info->binary_count == 0) {
    auto** binaries = static_cast<void**>(calloc(1, sizeof(void*)));
    auto* sizes = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
    if (!binaries || !sizes) {
      free(binaries);
      free(sizes);
      return false;
    }
    if (info->binaries)
      for (uint32_t i = 0; i < info->binary_count; ++i) free(info->binaries[i]);
    free(info->binaries);
    free(info->binary_sizes);
    info->binaries = binaries;
    info->binary_sizes = sizes;
    info->binary_count = 1;
  }
  // In a fresh array this slot is NULL and the free does nothing; in a reused one it holds the
  // previous output.
  free(info->binaries[0]);
  info->binaries[0] = bytes;
  info->binary_sizes[0] = size;
  return true;
}

// The return value is CL_SUCCESS even when the compiler fails; callers learn the outcome from
// recorded_status and the log.
cl_int compile(const char* prefix, const char* source, const void* spir, size_t spir_size,
               const char** headers, uint32_t header_count, const char* options,
               _cl_build_info* info) {
  if (!info) return CL_SUCCESS;
  void* bytes = nullptr;
  uint32_t size = 0;
  char* log = nullptr;
  size_t logLength = 0;
  uint32_t ret = ozCompileCL(prefix, source, &options, header_count, headers, spir, spir_size,
                             &bytes, &size, &log, &logLength);
  free(info->log);
  info->log = log;
  info->log_length = log ? logLength : 0;
  // The output is stored only after a successful compile. If storing fails, the record has not
  // taken the bytes, so they are freed here and the compile counts as failed.
  if (ret == OZ_OK && !storeFirstBinary(info, bytes, size)) {
    free(bytes);
    ret = OZ_COMPILER_OUT_OF_MEMORY;
  }
  info->recorded_status = ret == OZ_OK ? CL_BUILD_SUCCESS : CL_BUILD_ERROR;
  return CL_SUCCESS;
}

}  // namespace

_kernel_build_info** zrvVpuBuildProgram(const void* input, size_t size, const char* options,
                                        _cl_build_info* build_info, uint32_t toolchain) {
  if (size == 0)
    return buildProgram(static_cast<const char*>(input), nullptr, 0, options, build_info, toolchain);
  return buildProgram(nullptr, input, size, options, build_info, toolchain);
}

bool zrvVpuIsSupportedTheBuiltInKernel(const char* name) {
  RT_ERROR("Not support built in type for kernel function name(%s)!\n", name ? name : "(null)");
  return false;
}

cl_int zrvVpuGetSupportedBuiltInKernelStringLen(size_t* length) {
  return ozGetSupportedBuiltInKernelStringLen(length);
}

cl_int zrvVpuGetSupportedBuiltInKernelString(size_t size, char* text) {
  return ozGetSupportedBuiltInKernelString(size, text);
}

// Unlike in buildProgram, the build record may be NULL here; the kernels are then returned without
// a count, log or status.
_kernel_build_info** zrvVpuCreateBuiltInProgram(const char** names, uint32_t count,
                                                _cl_build_info* build_info) {
  const char* func = "zrvVpuCreateBuiltInProgram";
  oz_build_result* r = newResult(func, "create oz_build_result");
  if (!r) return nullptr;
  const uint32_t ret = ozPrepareBuiltInProgram(names, count, r);
  // Set before takeLogAndStatus, so that the record receives the error and not the status the
  // result held.
  if (ret != OZ_OK) r->status = CL_BUILD_ERROR;
  if (build_info) {
    build_info->kernel_count = ret == OZ_OK ? r->kernel_count : 0;
    takeLogAndStatus(build_info, r);
  }
  if (ret != OZ_OK) {
    RT_ERROR_AS(func, "ozPrepareBuiltInProgram return Failed(%s)! \n", ozGetErrorString(ret));
    freeResult(r);
    return nullptr;
  }
  _kernel_build_info** kernels = translate(func, false, r);
  if (!kernels && build_info) build_info->kernel_count = 0;
  freeResult(r);
  return kernels;
}

_kernel_build_info** zrvVpuBuild(const char* source, void* unused1, void* unused2,
                                 const char* options, _cl_build_info* build_info,
                                 uint32_t toolchain) {
  (void)unused1;
  (void)unused2;
  return buildProgram(source, nullptr, 0, options, build_info, toolchain);
}

_kernel_build_info** zrvVpuBuildSPIR(const void* spir, size_t size, void* unused1, void* unused2,
                                     const char* options, _cl_build_info* build_info) {
  (void)unused1;
  (void)unused2;
  if (!spir) {
    // Never read SPIR bytes that are not there as source text.
    if (build_info) build_info->recorded_status = CL_BUILD_ERROR;
    RT_ERROR("Build Failed! \n");
    return nullptr;
  }
  // SPIR has no choice of tool chain and goes through ozBuildCL.
  return buildProgram(nullptr, spir, size, options, build_info, RT_TOOLCHAIN_OPENCL_C);
}

cl_int zrvVpuCompile(const char* source, const char** headers, uint32_t header_count,
                     const char* options, _cl_build_info* build_info) {
  return compile("+", source, nullptr, 0, headers, header_count, options, build_info);
}

cl_int zrvVpuCompileSPIR(const void* spir, size_t size, const char** headers,
                         uint32_t header_count, const char* options, _cl_build_info* build_info) {
  // As in compile, the failure is reported through the recorded status and not through the return
  // value.
  if (!spir) {
    if (build_info) build_info->recorded_status = CL_BUILD_ERROR;
    return CL_SUCCESS;
  }
  return compile("", nullptr, spir, size, headers, header_count, options, build_info);
}

// The inputs are the compile-output lists held as the build record's binaries.
_kernel_build_info** zrvVpuLink(const void* const* modules, const char* options,
                                uint32_t module_count, _cl_build_info* build_info,
                                uint32_t toolchain) {
  (void)modules;
  (void)module_count;
  (void)toolchain;
  const char* func = "zrvVpuLink";
  if (!build_info) return nullptr;
  oz_build_result* r = newResult(func, "create oz_build_result");
  if (!r) return nullptr;
  // The number of inputs is the record's binary_count; module_count plays no part.
  const uint32_t ret = ozLinkCL(build_info->binary_count, build_info->binaries,
                                build_info->binary_sizes, options, r);
  if (ret != OZ_OK) {
    RT_ERROR_AS(func, "ozLinkCL fail ret: %s\n", ozGetErrorString(ret));
    freeResult(r);
    return nullptr;
  }
  build_info->kernel_count = r->kernel_count;
  takeLogAndStatus(build_info, r);
  _kernel_build_info** kernels = translate(func, true, r);
  if (!kernels) build_info->kernel_count = 0;
  freeResult(r);
  return kernels;
}

// Does nothing and reports success, as do the two operations below.
cl_int zrvVpuLinkToLibrary() { return CL_SUCCESS; }

cl_int zrvVpuGenerateCode() { return CL_SUCCESS; }

cl_int zrvVpuLoadCompiler() { return CL_SUCCESS; }

void zrvVpuUnloadCompiler() {
  if (ozUnloadCompiler(0) != CL_SUCCESS) RT_ERROR("Fail to unload compiler!\n");
}
