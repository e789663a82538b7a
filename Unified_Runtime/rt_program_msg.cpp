// Program messages of the software pool: build, compile, link, code generation and the program
// notify. Nothing in the exported interface posts them. Their poster counts one program operation
// for the message; the program notify ends it. Every code-generation message counts one more of
// its own.
#include "rt_program_msg.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "rt_build_info.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_exec.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "rt_os.h"
#include "rt_program.h"
#include "rt_worker.h"
#include "threadpool.h"

namespace {

const _cl_device_ops* _rtProgramDeviceOps(cl_device_id device) {
  _rt_device* d = rtGetDevice(device);
  return d && d->info ? &d->info->ops : nullptr;
}

uint32_t _rtProgramWord(const _rt_program* p) { return static_cast<uint32_t>(rtHandleOf(p->context)); }

// What a build or compile reads for device index d: the program's source text, else the
// per-device SPIR input the compiler-input flag gives the program.
struct _rt_program_input {
  const char* source;
  const void* spir;
  size_t spir_size;
};

bool _rtProgramInputOf(const _rt_program* p, uint32_t d, _rt_program_input* in) {
  *in = {};
  if (p->source) {
    in->source = p->source;
    return true;
  }
  if (p->has_compiler_input && p->inputs && p->input_sizes && p->inputs[d] && p->input_sizes[d]) {
    in->spir = p->inputs[d];
    in->spir_size = p->input_sizes[d];
    return true;
  }
  return false;
}

// Kernel objects point into the build records' kernel records, so those may not be replaced.
bool _rtProgramHasKernelObjects(_rt_program* p) {
  if (RT_MUTEX_LOCK(p->mutex) != 0) return true;
  bool any = p->kernels && p->kernels->head;
  RT_MUTEX_UNLOCK(p->mutex);
  return any;
}

void _rtSetPending(_cl_build_info* bi, cl_int status) {
  RT_MUTEX_LOCK(&bi->mutex);
  bi->recorded_status = status;
  RT_MUTEX_UNLOCK(&bi->mutex);
}

// Frees the kernel records a former build left, before a new build or link fills the record.
void _rtDropKernels(uint32_t word, _cl_build_info* bi) {
  RT_MUTEX_LOCK(&bi->mutex);
  _kernel_build_info** old = bi->kernels;
  const uint32_t count = bi->kernel_count;
  bi->kernels = nullptr;
  bi->kernel_count = 0;
  bi->gen_count = 0;
  RT_MUTEX_UNLOCK(&bi->mutex);
  rtFreeKernelInfos(word, old, count);
}

// Takes the kernel records a build or link returned, posts one code-generation message per kernel
// and waits until each posted one is counted. A kernel whose message could not be posted stays
// marked and fails the record, so the wait never counts on a message that does not exist. No
// records (the build or link failed) fail the record at once. True when the record built.
bool _rtGenerateAndWait(const char* name, cl_program program, _cl_build_info* bi,
                        _kernel_build_info** kernels) {
  if (!kernels) {
    bi->kernel_count = 0;
    _rtSetPending(bi, CL_BUILD_ERROR);
    return false;
  }
  RT_MUTEX_LOCK(&bi->mutex);
  bi->kernels = kernels;
  bi->gen_count = 0;
  const uint32_t count = bi->kernel_count;
  for (uint32_t k = 0; k < count; ++k)
    if (kernels[k]) kernels[k]->setGenStatus(KBI_GEN_PENDING);
  RT_MUTEX_UNLOCK(&bi->mutex);

  uint32_t posted = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (!kernels[k] || !kernels[k]->name()) continue;
    cl_int err = rtGenerateCode(program, reinterpret_cast<uintptr_t>(kernels[k]->name()));
    if (err == CL_SUCCESS)
      ++posted;
    else
      RT_ERROR_AS(name, "rtGenerateCode return %s\n", rtGetErrorString(err));
  }

  RT_MUTEX_LOCK(&bi->mutex);
  while (bi->gen_count < posted) RT_COND_WAIT(&bi->cond, &bi->mutex);
  bool failed = false;
  for (uint32_t k = 0; k < count; ++k)
    if (!kernels[k] || kernels[k]->genStatus() != 0) failed = true;
  if (failed) RT_ERROR_AS(name, "fatal error!!!\n");
  bi->recorded_status = failed ? CL_BUILD_ERROR : CL_BUILD_SUCCESS;
  if (!failed) bi->build_step = 3;
  RT_MUTEX_UNLOCK(&bi->mutex);
  return !failed;
}

// A kernel of the record with this name whose code generation has not been counted yet.
_kernel_build_info* _rtPendingKernel(_cl_build_info* bi, const char* kernel_name) {
  _kernel_build_info* rec = rtGetKernelFromBuildInfo(bi, kernel_name);
  if (!rec || rec->genStatus() == 0) {
    // Another kernel of the same name may still wait for its message.
    rec = nullptr;
    for (uint32_t k = 0; k < bi->kernel_count && bi->kernels; ++k) {
      _kernel_build_info* r = bi->kernels[k];
      if (r && r->name() && r->genStatus() != 0 && strcmp(r->name(), kernel_name) == 0) return r;
    }
  }
  return rec;
}

// The program's state after a build or link that gave at least one device its kernels.
void _rtMarkBuilt(_rt_program* p) {
  if (RT_MUTEX_LOCK(p->mutex) != 0) return;
  if (p->state < RT_PROGRAM_STATE_BUILT) p->state = RT_PROGRAM_STATE_BUILT;
  RT_MUTEX_UNLOCK(p->mutex);
}

// The hand-over every build, compile and link ends with, whatever happened on the devices.
cl_int _rtPassToProgramDone(_rt_msg msg, cl_int result) {
  msg.msg_type = MSG_SW_DONE;
  cl_int done = rtSwDoneMsgHandler(msg);
  return result != CL_SUCCESS ? result : done;
}

// The build record of `device` in an input program of the same context.
_cl_build_info* _rtInputRecord(_rt_program* in, cl_device_id device) {
  for (uint32_t i = 0; i < in->num_devices; ++i)
    if (in->devices && in->devices[i] == device) return in->build_info ? in->build_info[i] : nullptr;
  return nullptr;
}

// Replaces the record's binaries by the gathered modules (the record owns them from here on).
void _rtTakeModules(_cl_build_info* bi, void** modules, uint32_t* sizes, uint32_t count) {
  if (bi->binaries)
    for (uint32_t i = 0; i < bi->binary_count; ++i) free(bi->binaries[i]);
  free(bi->binaries);
  free(bi->binary_sizes);
  bi->binaries = modules;
  bi->binary_sizes = sizes;
  bi->binary_count = count;
}

}  // namespace

cl_int rtGenerateCode(cl_program program, uint64_t kernel_name) {
  cl_int err = rtRetainProgramOperation(program);
  if (err != CL_SUCCESS) RT_ERROR("rtRetainProgramOperation return %s\n", rtGetErrorString(err));
  auto* msg = static_cast<_rt_msg*>(rtMemAlloc(sizeof(_rt_msg)));
  if (!msg) {
    if (err == CL_SUCCESS) rtRemoveProgramOperation(program);
    return CL_OUT_OF_HOST_MEMORY;
  }
  *msg = {MSG_SW_EXEC, RT_MSG_CMD_GEN_CODE, 0, program, kernel_name};
  // The software pool has one thread: when that thread is the caller (a build posted to it), a
  // queued message would wait behind the build that waits for it. Without pools nothing would
  // ever run it. Both run it here.
  if (!g_rtWorkerPools.running || rtIsSoftwareWorkerThread()) {
    rtSwThreadFunc(msg);
    return CL_SUCCESS;
  }
  auto* task = static_cast<_Task*>(malloc(sizeof(_Task)));
  if (task) {
    Task_Constructor(task, rtSwThreadFunc, msg);
    if (ThreadPool_AddTask(&g_rtWorkerPools.software_pool, task) == 0) return CL_SUCCESS;
  }
  free(msg);
  // The message never runs, so neither does the end of its operation.
  if (err == CL_SUCCESS) rtRemoveProgramOperation(program);
  return CL_OUT_OF_HOST_MEMORY;
}

cl_int rtSwExecBuildCmd(_rt_msg msg) {
  auto program = static_cast<cl_program>(msg.obj);
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return RT_FAIL(CL_INVALID_PROGRAM, "Invalid program: %p\n", msg.obj);
  if (_rtProgramHasKernelObjects(p))
    return _rtPassToProgramDone(msg, RT_FAIL(CL_INVALID_OPERATION, "program %p has kernels\n", msg.obj));
  bool built = false;
  for (uint32_t d = 0; d < p->num_devices && p->build_info; ++d) {
    _cl_build_info* bi = p->build_info[d];
    _rt_program_input in;
    if (!bi || !_rtProgramInputOf(p, d, &in)) continue;  // nothing to build: the record stays
    const _cl_device_ops* ops = _rtProgramDeviceOps(p->devices[d]);
    if (!ops || (in.source ? !ops->Build : !ops->BuildSPIR)) {
      RT_ERROR("device %u has no build operation\n", d);
      _rtSetPending(bi, CL_BUILD_ERROR);
      continue;
    }
    _rtDropKernels(_rtProgramWord(p), bi);
    bi->device = p->devices[d];
    _kernel_build_info** kernels =
        in.source ? ops->Build(in.source, nullptr, nullptr, bi->options, bi, p->toolchain)
                  : ops->BuildSPIR(in.spir, in.spir_size, nullptr, nullptr, bi->options, bi);
    built |= _rtGenerateAndWait(__func__, program, bi, kernels);
  }
  if (built) _rtMarkBuilt(p);
  return _rtPassToProgramDone(msg, CL_SUCCESS);
}

cl_int rtSwExecCompileCmd(_rt_msg msg) {
  auto program = static_cast<cl_program>(msg.obj);
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return RT_FAIL(CL_INVALID_PROGRAM, "Invalid program: %p\n", msg.obj);
  // The input programs are the headers: their source texts.
  const uint32_t header_count = p->input_programs ? p->num_input_programs : 0;
  auto** headers = static_cast<const char**>(rtMemAlloc(sizeof(char*) * (header_count ? header_count : 1)));
  if (!headers) return _rtPassToProgramDone(msg, CL_OUT_OF_HOST_MEMORY);
  uint32_t used = 0;
  for (uint32_t i = 0; i < header_count; ++i) {
    _rt_program* h = rtGetProgramRecord(p->input_programs[i]);
    if (h && h->source) headers[used++] = h->source;
  }
  for (uint32_t d = 0; d < p->num_devices && p->build_info; ++d) {
    _cl_build_info* bi = p->build_info[d];
    if (!bi) continue;
    _rt_program_input in;
    if (!_rtProgramInputOf(p, d, &in)) {
      RT_ERROR("not yet");
      _rtSetPending(bi, CL_BUILD_SUCCESS);
      continue;
    }
    const _cl_device_ops* ops = _rtProgramDeviceOps(p->devices[d]);
    if (!ops || (in.source ? !ops->Compile : !ops->CompileSPIR)) {
      RT_ERROR("device %u has no compile operation\n", d);
      _rtSetPending(bi, CL_BUILD_ERROR);
      continue;
    }
    bi->device = p->devices[d];
    cl_int ret = in.source ? ops->Compile(in.source, headers, used, bi->options, bi)
                           : ops->CompileSPIR(in.spir, in.spir_size, headers, used, bi->options, bi);
    bi->compile_result = static_cast<uint32_t>(ret);
    if (in.source) {
      // The compile keeps a copy of the source it compiled.
      char* copy = static_cast<char*>(rtMemAlloc(strlen(in.source) + 1));
      auto** list = static_cast<char**>(rtMemAlloc(sizeof(char*)));
      if (copy && list) {
        strcpy(copy, in.source);
        for (uint32_t s = 0; s < bi->source_count && bi->sources; ++s) free(bi->sources[s]);
        free(bi->sources);
        list[0] = copy;
        bi->sources = list;
        bi->source_count = 1;
      } else {
        free(copy);
        free(list);
      }
    }
    if (bi->recorded_status == CL_BUILD_SUCCESS) bi->build_step = 1;
  }
  free(headers);
  return _rtPassToProgramDone(msg, CL_SUCCESS);
}

cl_int rtSwExecLinkCmd(_rt_msg msg) {
  auto program = static_cast<cl_program>(msg.obj);
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return RT_FAIL(CL_INVALID_PROGRAM, "Invalid program: %p\n", msg.obj);
  if (_rtProgramHasKernelObjects(p))
    return _rtPassToProgramDone(msg, RT_FAIL(CL_INVALID_OPERATION, "program %p has kernels\n", msg.obj));
  const uint32_t n = p->input_programs ? p->num_input_programs : 0;
  // Every module of every input: a compiled object holds one, a library all it was made of.
  uint32_t slots = 1;
  for (uint32_t i = 0; i < n; ++i) {
    _rt_program* in = rtGetProgramRecord(p->input_programs[i]);
    for (uint32_t d = 0; in && in->build_info && d < in->num_devices; ++d)
      if (in->build_info[d]) slots += in->build_info[d]->binary_count;
  }
  bool built = false;
  cl_int result = CL_SUCCESS;
  for (uint32_t d = 0; d < p->num_devices && p->build_info; ++d) {
    cl_device_id device = p->devices ? p->devices[d] : nullptr;
    if (!rtIsValidDeviceID(device)) {
      RT_ERROR("device id handle NULL\n");
      continue;
    }
    _cl_build_info* bi = p->build_info[d];
    if (!bi) continue;
    auto** src_str_list = static_cast<void**>(rtMemAlloc(sizeof(void*) * slots));
    if (!src_str_list) {
      RT_ERROR("src_str_list alloc fail\n");
      _rtSetPending(bi, CL_BUILD_ERROR);
      result = CL_OUT_OF_HOST_MEMORY;
      continue;
    }
    auto** options_list = static_cast<const char**>(rtMemAlloc(sizeof(char*) * slots));
    if (!options_list) {
      RT_ERROR("options_list alloc fail\n");
      free(src_str_list);
      _rtSetPending(bi, CL_BUILD_ERROR);
      result = CL_OUT_OF_HOST_MEMORY;
      continue;
    }
    auto* sizes = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * slots));
    uint32_t count = 0;
    bool short_of_memory = !sizes;
    for (uint32_t i = 0; i < n && !short_of_memory; ++i) {
      _rt_program* in = rtGetProgramRecord(p->input_programs[i]);
      _cl_build_info* ib = in ? _rtInputRecord(in, device) : nullptr;
      if (!ib || !ib->binaries || !ib->binary_sizes) continue;
      for (uint32_t b = 0; b < ib->binary_count && count + 1 < slots; ++b) {
        if (!ib->binaries[b] || !ib->binary_sizes[b]) continue;
        void* module = rtMemAlloc(ib->binary_sizes[b]);
        if (!module) {
          short_of_memory = true;
          break;
        }
        memcpy(module, ib->binaries[b], ib->binary_sizes[b]);
        src_str_list[count] = module;
        sizes[count] = ib->binary_sizes[b];
        options_list[count] = ib->options;
        ++count;
      }
    }
    free(options_list);
    if (short_of_memory) {
      RT_ERROR("CompiledModule alloc fail\n");
      for (uint32_t i = 0; i < count; ++i) free(src_str_list[i]);
      free(src_str_list);
      free(sizes);
      _rtSetPending(bi, CL_BUILD_ERROR);
      result = CL_OUT_OF_HOST_MEMORY;
      continue;
    }
    // The modules become the record's binaries, which is what the link reads; the list beside
    // them only points at them.
    auto** modules = static_cast<void**>(rtMemAlloc(sizeof(void*) * slots));
    if (!modules) {
      RT_ERROR("CompiledModule alloc fail\n");
      for (uint32_t i = 0; i < count; ++i) free(src_str_list[i]);
      free(src_str_list);
      free(sizes);
      _rtSetPending(bi, CL_BUILD_ERROR);
      result = CL_OUT_OF_HOST_MEMORY;
      continue;
    }
    memcpy(modules, src_str_list, sizeof(void*) * count);
    _rtTakeModules(bi, modules, sizes, count);
    free(bi->source_list);
    bi->source_list = src_str_list;
    bi->device = device;

    if (bi->options && strstr(bi->options, "-create-library")) {
      bi->build_step = 2;
      _rtSetPending(bi, CL_BUILD_SUCCESS);
      continue;
    }
    const _cl_device_ops* ops = _rtProgramDeviceOps(device);
    if (!ops || !ops->Link) {
      RT_ERROR("device %u has no link operation\n", d);
      _rtSetPending(bi, CL_BUILD_ERROR);
      continue;
    }
    _rtDropKernels(_rtProgramWord(p), bi);
    _kernel_build_info** kernels =
        ops->Link(const_cast<const void* const*>(src_str_list), bi->options, count, bi, p->toolchain);
    built |= _rtGenerateAndWait(__func__, program, bi, kernels);
  }
  if (built) _rtMarkBuilt(p);
  return _rtPassToProgramDone(msg, result);
}

cl_int rtSwExecGenCodeCmd(_rt_msg msg) {
  auto program = static_cast<cl_program>(msg.obj);
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return RT_FAIL(CL_INVALID_PROGRAM, "Invalid program: %p\n", msg.obj);
  const char* kernel_name = reinterpret_cast<const char*>(static_cast<uintptr_t>(msg.extra));
  if (kernel_name) {
    // Copied first: once counted, the build may go on and replace the record it points into.
    std::string name(kernel_name);
    for (uint32_t d = 0; d < p->num_devices && p->build_info; ++d) {
      _cl_build_info* bi = p->build_info[d];
      if (!bi || RT_MUTEX_LOCK(&bi->mutex) != 0) continue;
      if (_kernel_build_info* rec = _rtPendingKernel(bi, name.c_str())) {
        rec->setGenStatus(0);
        ++bi->gen_count;
        if (bi->gen_count >= bi->kernel_count) RT_COND_BROADCAST(&bi->cond);
      }
      RT_MUTEX_UNLOCK(&bi->mutex);
    }
  }
  if (rtRemoveProgramOperation(program) != CL_SUCCESS) RT_ERROR("rtRemoveProgramOperation return fail \n");
  msg.msg_type = MSG_SW_DONE;
  return rtSwDoneMsgHandler(msg);
}

cl_int rtSwCbBuildNotify(_rt_msg msg) {
  RT_THREAD("=>CB_EXEC, event=%p \n", msg.obj);
  auto program = static_cast<cl_program>(msg.obj);
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return RT_FAIL(CL_INVALID_PROGRAM, "Invalid program: %p\n", msg.obj);
  for (uint32_t d = 0; d < p->num_devices && p->build_info; ++d) {
    _cl_build_info* bi = p->build_info[d];
    if (!bi || RT_MUTEX_LOCK(&bi->mutex) != 0) continue;
    if (bi->recorded_status != CL_BUILD_ERROR && bi->recorded_status != CL_BUILD_SUCCESS)
      RT_ERROR("Wrong pending status: %d\n", bi->recorded_status);
    bi->build_status = bi->recorded_status;
    RT_COND_BROADCAST(&bi->cond);
    RT_MUTEX_UNLOCK(&bi->mutex);
  }
  RtProgramNotify fn = nullptr;
  void* user_data = nullptr;
  if (RT_MUTEX_LOCK(p->mutex) == 0) {
    if (p->notify) {
      fn = p->notify->pfn_notify;
      user_data = p->notify->user_data;
    }
    RT_MUTEX_UNLOCK(p->mutex);
  }
  // Called without the program mutex, so the function may use its program.
  if (fn) fn(program, user_data);
  cl_int err = rtRemoveProgramOperation(program);
  if (err != CL_SUCCESS) RT_ERROR("rtRemoveProgramOperation return fail (%s) \n", rtGetErrorString(err));
  return CL_SUCCESS;
}
