// Program objects.
//
// Only binaries make a usable program: reading a binary uploads its kernels on the spot, and a
// build merely adopts the status recorded while reading. Source text is kept but never compiled,
// and no built-in kernel exists.
#include "rt_program.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_kernel.h"
#include "rt_os.h"
#include "rt_program_binary.h"
#include "rt_list.h"

namespace {

// The device word handed to the reader and to the device code functions: the low half of the
// context's handle.
uint32_t _rtContextWord(cl_context context) { return static_cast<uint32_t>(rtHandleOf(context)); }

// The device's operation table. There is one device, so a value outside the context still
// reaches the same table.
const _cl_device_ops* _rtDeviceOps(cl_device_id device) {
  _rt_device* d = rtGetDevice(device);
  if (!d) d = rtDeviceRecord();
  // Null if no device record or no information is there yet, so the callers test the table before
  // its entries.
  return (d && d->info) ? &d->info->ops : nullptr;
}

// A missing table or a missing entry counts as unsupported, and creation then refuses the name.
bool _rtIsSupportedBuiltInKernel(cl_device_id device, const char* name) {
  const _cl_device_ops* ops = _rtDeviceOps(device);
  return ops && ops->IsSupportedTheBuiltInKernel && ops->IsSupportedTheBuiltInKernel(name);
}

_kernel_build_info** _rtCreateBuiltInProgram(cl_device_id device, const char** names, uint32_t count,
                                             _cl_build_info* info) {
  const _cl_device_ops* ops = _rtDeviceOps(device);
  return (ops && ops->CreateBuiltInProgram) ? ops->CreateBuiltInProgram(names, count, info) : nullptr;
}

// A kernel made from a CI binary belongs to no program.
bool _rtIsKernelFromBinary(cl_kernel kernel) {
  // The cast does not check the type, so the kernel must have been validated before;
  // rtProgramRemoveKernel() does that.
  const auto* k = static_cast<const _rt_kernel*>(rtGetObjFromHandle(rtHandleOf(kernel)));
  return k && k->program_kind == RT_PROGRAM_KIND_BINARY && k->toolchain == RT_TOOLCHAIN_CODELINE;
}

_rt_context* _rtContextRecord(cl_context context) {
  return rtValidContext(context) ? rtGetContextObj(context) : nullptr;
}

// Everything a creator acquires before the program is complete; discard() gives it all back.
struct ProgramParts {
  // Borrowed until finish() takes a reference; discard() therefore has none to give back.
  cl_context context = nullptr;
  uint32_t word = 0;
  uint32_t num_devices = 0;
  // The context's own array, not a copy. The finished program points to it as well, which is one
  // reason it must keep its context alive.
  cl_device_id* devices = nullptr;
  _rt_program* rec = nullptr;
  // The object whose address the application gets as its cl_program; it carries the handle that
  // leads to rec.
  _cl_program* cell = nullptr;
  _cl_build_info** infos = nullptr;
  _rt_program_kernel_list* kernels = nullptr;
  pthread_mutex_t* mutex = nullptr;
  // Set only by the source creator. finish() hands it to the record and discard() frees it.
  char* source = nullptr;
  // Also tells discard() whether the mutex and the condition exist: they are made only after a
  // handle was obtained.
  uint64_t hdl = RT_INVALID_HANDLE;

  ProgramParts(cl_context c, _rt_context* ctx)
      : context(c), word(_rtContextWord(c)), num_devices(ctx->num_devices), devices(ctx->devices) {}

  // On failure the fields keep what was already acquired, and the caller has to call discard().
  // The blocks come zeroed, so the record slots, the kernel list and the notify list start out
  // empty.
  cl_int allocate() {
    rec = static_cast<_rt_program*>(rtMemAlloc(sizeof(_rt_program)));
    cell = static_cast<_cl_program*>(rtMemAlloc(sizeof(_cl_program)));
    // With no devices one slot is still allocated, so that null can only mean lack of memory.
    infos = static_cast<_cl_build_info**>(rtMemAlloc(sizeof(_cl_build_info*) * (num_devices ? num_devices : 1)));
    kernels = static_cast<_rt_program_kernel_list*>(rtMemAlloc(sizeof(_rt_program_kernel_list)));
    mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    if (!rec || !cell || !infos || !kernels || !mutex) return CL_OUT_OF_HOST_MEMORY;
    // The handle is the last step that can fail, which keeps the later cleanup to one test of hdl.
    hdl = rtAllocateHandle(rec, HDL_TYPE_PROGRAM);
    if (hdl == RT_INVALID_HANDLE) return CL_OUT_OF_RESOURCES;
    RT_MUTEX_INIT(mutex);
    RT_COND_INIT(&rec->cond);
    return CL_SUCCESS;
  }

  // One empty build record per context device; a source program's records carry one input slot.
  cl_int createRecords(bool with_input_slot) {
    for (uint32_t i = 0; i < num_devices; ++i) {
      _cl_build_info* info = rtCreateBuildInfo();
      if (!info) return CL_OUT_OF_HOST_MEMORY;
      // Stored before its arrays are allocated, so discard() also finds a half-filled record.
      infos[i] = info;
      if (with_input_slot) {
        info->binaries = static_cast<void**>(rtMemAlloc(sizeof(void*)));
        info->binary_sizes = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t)));
        if (!info->binaries || !info->binary_sizes) return CL_OUT_OF_HOST_MEMORY;
        // Counted only when both arrays exist, so a count of 1 promises a slot in each of them.
        info->binary_count = 1;
      }
    }
    return CL_SUCCESS;
  }

  // To be called at most once, as the fields keep their old values. finish() calls it itself on
  // failure, so its callers must not do so again.
  void discard() {
    if (infos) {
      // Slots that createRecords() did not reach are still null and are passed on as well.
      for (uint32_t i = 0; i < num_devices; ++i) rtFreeBuildInfo(word, infos[i]);
      free(infos);
    }
    if (hdl != RT_INVALID_HANDLE) {
      rtReleaseHandle(hdl);
      // The condition lies inside rec, so it has to be destroyed before rec is freed.
      RT_COND_DESTROY(&rec->cond);
      RT_MUTEX_DESTROY(mutex);
    }
    free(kernels);
    free(mutex);
    free(source);
    free(rec);
    free(cell);
  }

  // `creator` names the creating function in the log. A program its context cannot list (no room
  // for the node) is taken apart again: its release could never unlink it.
  cl_program finish(const char* creator, uint32_t kind, _toolchain_type toolchain, uint8_t from_source,
                    cl_int* errcode_ret) {
    rec->hdl = hdl;
    // This one reference belongs to the application.
    rec->ref_count = 1;
    rec->context = context;
    rec->num_devices = num_devices;
    // Points into the context, so _rtFreeProgram() does not free it.
    rec->devices = devices;
    rec->kind = kind;
    rec->toolchain = toolchain;
    rec->state = RT_PROGRAM_STATE_CREATED;
    rec->from_source = from_source;
    rec->has_compiler_input = 0;
    rec->source = source;
    // From here the records belong to the program, in the order of the context's devices and not
    // of the creator's list.
    rec->build_info = infos;
    rec->inputs = nullptr;
    rec->input_sizes = nullptr;
    rec->kernels = kernels;
    rec->num_input_programs = 0;
    rec->input_programs = nullptr;
    rec->mutex = mutex;
    rec->operations = 0;
    cell->hdl = hdl;
    auto* program = reinterpret_cast<cl_program>(cell);
    // Listed only once the record is complete.
    cl_int ret = rtContextAddProgram(context, program);
    if (ret != CL_SUCCESS) {
      RT_ERROR_AS(creator, "rtContextAddProgram failed, ret = %s\n", rtGetErrorString(ret));
      discard();
      if (errcode_ret) *errcode_ret = ret;
      return nullptr;
    }
    // Taken after the last step that can fail; _rtFreeProgram() gives it back at its very end.
    rtRetainContext(context);
    if (errcode_ret) *errcode_ret = CL_SUCCESS;
    return program;
  }
};

// A heap array of n elements for counts the application gives: its allocation failure is a
// code, not an exception.
template <typename T>
class RtArray {
 public:
  RtArray() = default;
  // A copy would share the block, and both destructors would free it.
  RtArray(const RtArray&) = delete;
  RtArray& operator=(const RtArray&) = delete;
  ~RtArray() { free(p_); }
  bool allocate(size_t n) {
    // Keeps the byte count from wrapping: with 8-byte elements a count above SIZE_MAX / 8 is
    // refused instead of giving a short block.
    if (n > SIZE_MAX / sizeof(T)) return false;
    // Elements start as zero bytes and no constructor runs, so T must be a plain type. A count of
    // 0 still gets one element. Call it once per array, since a second call would lose the first
    // block.
    p_ = static_cast<T*>(rtMemAlloc(sizeof(T) * (n ? n : 1)));
    return p_ != nullptr;
  }
  T& operator[](size_t i) { return p_[i]; }
  T* data() { return p_; }

 private:
  T* p_ = nullptr;
};

// T has to be named at the call, as _cl_program is, because no argument lets the compiler deduce
// it.
template <typename T>
T* _rtFail(cl_int* errcode_ret, cl_int code) {
  if (errcode_ret) *errcode_ret = code;
  return nullptr;
}

// Maps each listed device to its index in the context. -33 for a device outside the context.
cl_int _rtMapDevices(cl_context context, cl_uint num_devices, const cl_device_id* device_list,
                     RtArray<uint32_t>* indices) {
  // With context devices A and B, the list {B} gives indices[0] = 1. The entries may be used only
  // after CL_SUCCESS.
  if (!indices->allocate(num_devices)) return CL_OUT_OF_HOST_MEMORY;
  for (cl_uint i = 0; i < num_devices; ++i) {
    if (!rtCheckDeviceInContext(context, &device_list[i], &(*indices)[i]))
      return RT_FAIL(CL_INVALID_DEVICE, "device %p is not in the context\n", (const void*)device_list[i]);
  }
  return CL_SUCCESS;
}

// Checks every device of the program against its context.
cl_int _rtCheckProgramDevices(const _rt_program* p) {
  for (uint32_t i = 0; i < p->num_devices; ++i) {
    // Only membership matters here; the index is dropped.
    uint32_t index = 0;
    if (!rtIsValidDeviceID(p->devices[i]) || !rtCheckDeviceInContext(p->context, &p->devices[i], &index))
      return CL_INVALID_DEVICE;
  }
  return CL_SUCCESS;
}

// Expects a reference count of 0, no operation in progress and the mutex unlocked. A failing step
// does not stop the rest: its code is merged into result bit by bit, so a nonzero result tells
// that something failed.
cl_int _rtFreeProgram(cl_program program, _rt_program* p) {
  cl_int result = CL_SUCCESS;
  // Read now because the context is still needed after p is freed.
  cl_context context = p->context;
  const uint32_t word = _rtContextWord(context);
  free(p->source);
  // The input arrays belong to the program only while this flag is set.
  if (p->has_compiler_input) {
    free(p->inputs);
    free(p->input_sizes);
  }
  if (p->build_info) {
    for (uint32_t i = 0; i < p->num_devices; ++i) rtFreeBuildInfo(word, p->build_info[i]);
    free(p->build_info);
  }
  // Kernels hold program references, so the list is empty here unless counts went wrong. Each
  // node is unlinked before its kernel is released, so that release cannot find it again.
  if (p->kernels) {
    while (_rt_program_kernel_node* node = p->kernels->head) {
      p->kernels->head = node->next;
      cl_kernel kernel = node->kernel;
      free(node);
      cl_int ret = rtReleaseKernel(kernel);
      if (ret != CL_SUCCESS) {
        RT_ERROR("rtReleaseKernel(kernel_node->kernel) fail ret:%s\n", rtGetErrorString(ret));
        result |= ret;
      }
    }
    free(p->kernels);
  }
  free(p->input_programs);
  while (_rt_program_notify* n = p->notify) {
    p->notify = n->next;
    free(n);
  }

  // The context must forget the program before its memory goes, or its list would hold a dangling
  // entry.
  cl_int ret = rtContextRemoveProgram(context, program);
  if (ret != CL_SUCCESS) {
    RT_ERROR("rtContextRemoveProgram failed!!!\n");
    result |= ret;
  }
  // Released before p is freed, so the handle cannot lead to freed memory.
  ret = rtReleaseHandle(p->hdl);
  if (ret != CL_SUCCESS) {
    RT_ERROR("rtReleaseHandle(program->hdl) fail ret:%s\n", rtGetErrorString(ret));
    result |= ret;
  }
  RT_MUTEX_DESTROY(p->mutex);
  free(p->mutex);
  RT_COND_DESTROY(&p->cond);
  free(p);
  free(program);
  // Comes last, because this may be the context's final reference and the steps above still use
  // the context.
  ret = rtReleaseContext(context);
  if (ret != CL_SUCCESS) {
    RT_ERROR("rtReleaseContext(context) fail ret:%s\n", rtGetErrorString(ret));
    result |= ret;
  }
  return result;
}

// The release that brought the count to 0, with the program mutex held: waits for the operations
// in progress, then frees the program.
cl_int _rtLastRelease(cl_program program, _rt_program* p) {
  while (p->operations > 0) RT_COND_WAIT(&p->cond, p->mutex);
  // A mutex must not be destroyed while locked, and _rtFreeProgram() destroys this one.
  RT_MUTEX_UNLOCK(p->mutex);
  return _rtFreeProgram(program, p);
}

// Splits a copy of the built-in kernel names at ';' in place, skipping empty names; the count is
// the number of names found.
uint32_t _rtSplitNames(char* text, RtArray<const char*>* names) {
  // One more than the separators is the most names there can be: "a;;b" reserves 3 entries and
  // yields 2 names.
  size_t most = 1;
  for (const char* c = text; *c; ++c) most += *c == ';';
  if (!names->allocate(most)) return 0;
  uint32_t n = 0;
  char* save = nullptr;
  // The names point into text, so the copy must live as long as they are used.
  for (char* tok = strtok_r(text, ";", &save); tok; tok = strtok_r(nullptr, ";", &save)) (*names)[n++] = tok;
  return n;
}

}  // namespace

// Takes no reference, so the caller must hold one while it uses the record. Callers turn a null
// result into CL_INVALID_PROGRAM.
_rt_program* rtGetProgramRecord(cl_program program) {
  if (!program) return nullptr;
  return static_cast<_rt_program*>(rtGetObjOfType(rtHandleOf(program), HDL_TYPE_PROGRAM));
}

// ---- Creation ------------------------------------------------------------------------------

cl_program rtCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                     const size_t* lengths, _toolchain_type toolchain,
                                     cl_int* errcode_ret) {
  _rt_context* ctx = _rtContextRecord(context);
  if (!ctx) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_CONTEXT);
  if (count == 0 || !strings) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_VALUE);
  // A length of 0, or no length array, means the string ends at its terminator. Strings "ab" and
  // "cdX" with lengths 0 and 2 join to "abcd", and 5 bytes are allocated.
  auto length_of = [&](cl_uint i) { return (lengths && lengths[i] != 0) ? lengths[i] : strlen(strings[i]); };
  size_t total = 0;
  for (cl_uint i = 0; i < count; ++i) {
    // Must come before length_of(), which may run strlen on the string.
    if (!strings[i]) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_VALUE);
    const size_t len = length_of(i);
    // Leaves room for the terminator, so total + 1 below cannot wrap to a small size.
    if (len > SIZE_MAX - 1 - total) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_VALUE);
    total += len;
  }

  ProgramParts parts(context, ctx);
  cl_int ret = CL_SUCCESS;
  parts.source = static_cast<char*>(rtMemAlloc(total + 1));
  if (!parts.source) ret = CL_OUT_OF_HOST_MEMORY;
  // Each step runs only if those before it succeeded, and one discard() then covers a failure at
  // whichever step.
  if (ret == CL_SUCCESS) ret = parts.allocate();
  if (ret == CL_SUCCESS) ret = parts.createRecords(true);
  if (ret != CL_SUCCESS) {
    parts.discard();
    return _rtFail<_cl_program>(errcode_ret, ret);
  }
  size_t pos = 0;
  for (cl_uint i = 0; i < count; ++i) {
    const size_t len = length_of(i);
    memcpy(parts.source + pos, strings[i], len);
    pos += len;
  }
  // The strings are joined with nothing between them and end in one terminator, which the source
  // query relies on for its strlen.
  parts.source[total] = '\0';
  // The value 1 marks the program as made from source, which makes rtBuildProgram() answer
  // CL_COMPILER_NOT_AVAILABLE.
  return parts.finish(__func__, RT_PROGRAM_KIND_SOURCE, toolchain, 1, errcode_ret);
}

cl_program rtCreateProgramWithBinary(cl_context context, cl_uint num_devices,
                                     const cl_device_id* device_list, const size_t* lengths,
                                     const unsigned char** binaries, cl_int* binary_status,
                                     cl_int* errcode_ret) {
  _rt_context* ctx = _rtContextRecord(context);
  if (!ctx) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_CONTEXT);
  if (num_devices != 0 && (!device_list || !lengths || !binaries))
    return _rtFail<_cl_program>(errcode_ret, CL_INVALID_VALUE);
  for (cl_uint i = 0; i < num_devices; ++i) {
    // Checked for the whole list before anything is allocated or read; binary_status is not
    // written on this path.
    if (!binaries[i] || lengths[i] == 0)
      return _rtFail<_cl_program>(errcode_ret, RT_FAIL(CL_INVALID_VALUE, "binary %u is empty\n", i));
  }
  RtArray<uint32_t> index;
  cl_int ret = _rtMapDevices(context, num_devices, device_list, &index);
  if (ret != CL_SUCCESS) return _rtFail<_cl_program>(errcode_ret, ret);
  // A second binary for the same device would be read over the first.
  for (cl_uint i = 0; i < num_devices; ++i) {
    for (cl_uint j = 0; j < i; ++j) {
      if (index[j] == index[i])
        return _rtFail<_cl_program>(
            errcode_ret, RT_FAIL(CL_INVALID_VALUE, "device %p is listed twice\n", (const void*)device_list[i]));
    }
  }

  RtArray<cl_int> status;
  if (!status.allocate(num_devices)) return _rtFail<_cl_program>(errcode_ret, CL_OUT_OF_HOST_MEMORY);
  // A binary is marked only if both checks refuse it. This sets its status entry and nothing more;
  // whether creation fails is decided by the reader below.
  for (cl_uint i = 0; i < num_devices; ++i) {
    if (rt_verify_bin(lengths[i], binaries[i]) != 0 && rt_verify_asm_bin(lengths[i], binaries[i]) != 0)
      status[i] = CL_INVALID_BINARY;
  }

  ProgramParts parts(context, ctx);
  ret = parts.allocate();
  if (ret == CL_SUCCESS) ret = parts.createRecords(false);
  // Stops at the first binary that cannot be read. Entries after it keep the status from the check
  // above.
  for (cl_uint i = 0; ret == CL_SUCCESS && i < num_devices; ++i) {
    // Records follow the context's order: with context devices A and B and the list {B},
    // binaries[0] goes to infos[1].
    _cl_build_info* info = parts.infos[index[i]];
    info->device = device_list[i];
    // Holds the input's length until a query for the binary sizes replaces it.
    info->packed_size = lengths[i];
    // Stays so until rtBuildProgram() copies the recorded status over it.
    info->build_status = CL_BUILD_NONE;
    int rc = rtUnpackProgramBinary(parts.word, info, binaries[i], lengths[i], &status[i]);
    if (rc != 0) {
      // The reader's own codes for an unreadable binary (-1, -2) say nothing to an application.
      // A binary that could not be read for want of memory is not an invalid one.
      ret = (rc == -1 || rc == -2) ? CL_INVALID_BINARY : rc;
      if (rc != CL_OUT_OF_HOST_MEMORY) status[i] = CL_INVALID_BINARY;
      RT_ERROR("binary %u cannot be read (%d)\n", i, rc);
    }
  }
  // Filled on failure too, so the application can see which binary was refused.
  if (binary_status) {
    for (cl_uint i = 0; i < num_devices; ++i) binary_status[i] = status[i];
  }
  if (ret != CL_SUCCESS) {
    // Also frees the records already read for earlier devices.
    parts.discard();
    return _rtFail<_cl_program>(errcode_ret, ret);
  }
  return parts.finish(__func__, RT_PROGRAM_KIND_BINARY, RT_TOOLCHAIN_OPENCL_C, 0, errcode_ret);
}

cl_program rtCreateProgramWithBuiltInKernels(cl_context context, cl_uint num_devices,
                                             const cl_device_id* device_list,
                                             const char* kernel_names, cl_int* errcode_ret) {
  _rt_context* ctx = _rtContextRecord(context);
  if (!ctx) return _rtFail<_cl_program>(errcode_ret, CL_INVALID_CONTEXT);
  if (!kernel_names || (num_devices != 0 && !device_list))
    return _rtFail<_cl_program>(errcode_ret, CL_INVALID_VALUE);
  RtArray<uint32_t> index;
  if (!index.allocate(num_devices)) return _rtFail<_cl_program>(errcode_ret, CL_OUT_OF_HOST_MEMORY);
  // Only remembered here, because a wrong kernel name is reported first: a call with both faults
  // gets CL_INVALID_VALUE.
  cl_int bad_device = CL_SUCCESS;
  for (cl_uint i = 0; i < num_devices; ++i) {
    if (!rtCheckDeviceInContext(context, &device_list[i], &index[i]) && bad_device == CL_SUCCESS)
      bad_device = CL_INVALID_DEVICE;
  }

  ProgramParts parts(context, ctx);
  char* names_copy = static_cast<char*>(rtMemAlloc(strlen(kernel_names) + 1));
  // If the copy failed, parts is still empty, and discard() copes with that: its pointers are null
  // and its handle is invalid.
  cl_int ret = names_copy ? parts.allocate() : CL_OUT_OF_HOST_MEMORY;
  if (ret == CL_SUCCESS) ret = parts.createRecords(false);
  if (ret != CL_SUCCESS) {
    free(names_copy);
    parts.discard();
    return _rtFail<_cl_program>(errcode_ret, ret);
  }
  // The count is that of the names the split yields: ";" names nothing.
  memcpy(names_copy, kernel_names, strlen(kernel_names) + 1);
  RtArray<const char*> names;
  const uint32_t name_count = _rtSplitNames(names_copy, &names);

  if (num_devices != 0) {
    if (name_count == 0) ret = RT_FAIL(CL_INVALID_VALUE, "no kernel names in \"%s\"\n", kernel_names);
    for (cl_uint i = 0; ret == CL_SUCCESS && i < num_devices; ++i) {
      for (uint32_t n = 0; n < name_count; ++n) {
        // One unsupported name on one device refuses the whole program.
        if (!_rtIsSupportedBuiltInKernel(device_list[i], names[n])) {
          ret = CL_INVALID_VALUE;
          break;
        }
      }
    }
    // Must stand before the next loop, since the index of a device outside the context is not
    // valid.
    if (ret == CL_SUCCESS) ret = bad_device;
    for (cl_uint i = 0; ret == CL_SUCCESS && i < num_devices; ++i) {
      _cl_build_info* info = parts.infos[index[i]];
      info->device = device_list[i];
      info->build_status = CL_BUILD_NONE;
      info->kernels = _rtCreateBuiltInProgram(device_list[i], names.data(), name_count, info);
      // Adopted at once, unlike for binaries: rtBuildProgram() refuses built-in programs, so no
      // later step would do it.
      info->build_status = info->recorded_status;
    }
  }
  // Not earlier, because the names handed to the device point into this copy.
  free(names_copy);
  if (ret != CL_SUCCESS) {
    parts.discard();
    return _rtFail<_cl_program>(errcode_ret, ret);
  }
  return parts.finish(__func__, RT_PROGRAM_KIND_BUILT_IN, RT_TOOLCHAIN_OPENCL_C, 0, errcode_ret);
}

// ---- References and operations ----------------------------------------------------------------

cl_int rtRetainProgram(cl_program program) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (RT_MUTEX_LOCK(p->mutex) != 0) return CL_SUCCESS;
  ++p->ref_count;
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseProgram(cl_program program) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (RT_MUTEX_LOCK(p->mutex) != 0) return CL_SUCCESS;
  // On the last reference the locked mutex is passed on. _rtLastRelease() unlocks it and frees the
  // program, so neither p nor program may be touched afterwards.
  if (--p->ref_count == 0) return _rtLastRelease(program, p);
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

// An operation does not count as a reference: the program can still reach 0 references, but its
// memory stays until the operation is removed.
cl_int rtRetainProgramOperation(cl_program program) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (RT_MUTEX_LOCK(p->mutex) != 0) return CL_SUCCESS;
  ++p->operations;
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtRemoveProgramOperation(cl_program program) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (RT_MUTEX_LOCK(p->mutex) != 0) return CL_SUCCESS;
  // A surplus call must not take the count below 0.
  if (p->operations > 0) --p->operations;
  // Only _rtLastRelease() waits here, and only with no references left. The signal is sent before
  // unlocking, because the woken thread goes on to destroy the condition.
  if (p->ref_count == 0) RT_COND_SIGNAL(&p->cond);
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtProgramAddNotify(cl_program program, RtProgramNotify pfn_notify, void* user_data) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (!pfn_notify) return CL_INVALID_VALUE;
  // Allocated before locking, which keeps the locked part short; a failed lock then has to free
  // it.
  auto* node = static_cast<_rt_program_notify*>(rtMemAlloc(sizeof(_rt_program_notify)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  node->pfn_notify = pfn_notify;
  node->user_data = user_data;
  if (RT_MUTEX_LOCK(p->mutex) != 0) {
    free(node);
    return CL_OUT_OF_RESOURCES;
  }
  // Walks the links rather than the nodes, so an empty list needs no case of its own: the first
  // node goes straight into p->notify. Appending keeps the order in which callbacks were added.
  _rt_program_notify** tail = &p->notify;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

// ---- Kernel list ------------------------------------------------------------------------------

cl_int rtProgramAddKernel(cl_program program, cl_kernel kernel) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  auto* node = static_cast<_rt_program_kernel_node*>(rtMemAlloc(sizeof(_rt_program_kernel_node)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  node->kernel = kernel;
  // Has to read the old tail before the tail is moved to the new node.
  node->prev = p->kernels->tail;
  node->next = nullptr;
  if (p->kernels->tail)
    p->kernels->tail->next = node;
  else
    p->kernels->head = node;
  p->kernels->tail = node;
  return CL_SUCCESS;
}

cl_int rtProgramRemoveKernel(cl_program program, cl_kernel kernel) {
  if (!rtValidKernel(kernel)) return CL_INVALID_KERNEL;
  // Such a kernel is in no program's list, so there is nothing to remove and the program is not
  // even looked up.
  if (_rtIsKernelFromBinary(kernel)) return CL_SUCCESS;
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  if (RT_MUTEX_LOCK(p->mutex) != 0) return CL_SUCCESS;
  _rt_program_kernel_node* node = p->kernels->head;
  while (node && node->kernel != kernel) node = node->next;
  // An unlisted kernel leaves the count alone, so a second removal cannot take away somebody
  // else's reference.
  if (!node) {
    RT_MUTEX_UNLOCK(p->mutex);
    return CL_INVALID_VALUE;
  }
  rtListUnlink(p->kernels, node);
  free(node);
  // Gives back the kernel's reference, which may be the last. With one kernel the count is 2; the
  // application's release makes it 1, and removing the kernel makes it 0 and frees the program.
  if (--p->ref_count == 0) return _rtLastRelease(program, p);
  RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

// ---- Build, compile, link ---------------------------------------------------------------------

cl_int rtBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                      const char* options, RtProgramNotify pfn_notify, void* user_data) {
  (void)options;
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  // The count and the list must be given together or left out together, and user data needs a
  // callback. These early returns do not call pfn_notify.
  if ((num_devices == 0) != (device_list == nullptr) || (user_data && !pfn_notify)) return CL_INVALID_VALUE;

  cl_int ret = CL_SUCCESS;
  RtArray<uint32_t> index;
  cl_uint n = 0;
  if (!rtValidContext(p->context))
    ret = CL_INVALID_PROGRAM;
  else if (p->kind == RT_PROGRAM_KIND_BUILT_IN)
    ret = CL_INVALID_OPERATION;
  else if (!_rtContextRecord(p->context))
    ret = CL_INVALID_CONTEXT;
  if (ret == CL_SUCCESS) {
    // Without a list the build covers each device of the program.
    n = device_list ? num_devices : p->num_devices;
    const cl_device_id* devices = device_list ? device_list : p->devices;
    if (!index.allocate(n)) ret = CL_OUT_OF_HOST_MEMORY;
    for (cl_uint i = 0; ret == CL_SUCCESS && i < n; ++i) {
      // Also fills index[i] with the device's place in the context, which picks its record below.
      if (!rtIsValidDeviceID(devices[i]) || !rtCheckDeviceInContext(p->context, &devices[i], &index[i]))
        ret = CL_INVALID_DEVICE;
    }
  }
  // A program that still has kernels cannot be built again, since they rely on the present build.
  if (ret == CL_SUCCESS && p->kernels->head) ret = CL_INVALID_OPERATION;
  if (ret == CL_SUCCESS && (p->from_source || p->has_compiler_input)) ret = CL_COMPILER_NOT_AVAILABLE;
  if (ret == CL_SUCCESS) {
    for (cl_uint i = 0; i < n; ++i) {
      // Nothing is compiled here: the outcome noted while the binary was read becomes visible to
      // the queries. Devices outside the list keep their old status.
      _cl_build_info* info = p->build_info[index[i]];
      if (info) info->build_status = info->recorded_status;
    }
    p->state = RT_PROGRAM_STATE_BUILT;
  }
  // The build is over by now, whatever its outcome; an application may wait for this call.
  if (pfn_notify) pfn_notify(program, user_data);
  return ret;
}

cl_int rtCompileProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                        const char* options, cl_uint num_input_headers,
                        const cl_program* input_headers, const char** header_include_names,
                        RtProgramNotify pfn_notify, void* user_data) {
  (void)num_devices;
  (void)device_list;
  (void)options;
  (void)num_input_headers;
  (void)input_headers;
  (void)header_include_names;
  (void)pfn_notify;
  (void)user_data;
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  // The earlier input list is dropped before the program's kind is checked. Pointer and count are
  // reset together, so no count is left without its array.
  free(p->input_programs);
  p->input_programs = nullptr;
  p->num_input_programs = 0;
  // A program made from a binary has nothing to compile.
  if (!p->from_source && !p->has_compiler_input) return CL_INVALID_OPERATION;
  return (p->kind == 1 || p->kind == 2) ? CL_COMPILER_NOT_AVAILABLE : CL_INVALID_OPERATION;
}

cl_program rtLinkProgram(cl_context context, cl_uint num_devices, const cl_device_id* device_list,
                         const char* options, cl_uint num_input_programs,
                         const cl_program* input_programs, RtProgramNotify pfn_notify,
                         void* user_data, cl_int* errcode_ret) {
  (void)context;
  (void)options;
  // The answer for correct arguments. The checks below only replace it with a more precise error,
  // and no path returns a program.
  cl_int ret = CL_LINKER_NOT_AVAILABLE;
  if ((num_devices == 0) != (device_list == nullptr) || num_input_programs == 0 || !input_programs ||
      (user_data && !pfn_notify)) {
    ret = CL_INVALID_VALUE;
  } else {
    for (cl_uint i = 0; i < num_input_programs; ++i) {
      // One input that is not a program is enough to refuse the call.
      if (!rtGetProgramRecord(input_programs[i])) {
        ret = CL_INVALID_PROGRAM;
        break;
      }
    }
  }
  if (errcode_ret) *errcode_ret = ret;
  return nullptr;
}

// There is no compiler to unload, so the call succeeds without doing anything.
cl_int rtUnloadCompiler() { return CL_SUCCESS; }

// ---- Information ------------------------------------------------------------------------------

cl_int rtGetProgramInfo(cl_program program, cl_program_info param, size_t size, void* value,
                        size_t* size_ret, bool thin) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p) return CL_INVALID_PROGRAM;
  cl_int ret = _rtCheckProgramDevices(p);
  if (ret != CL_SUCCESS) return ret;
  // The thin form needs the state that follows kernel creation; a program that is merely built is
  // refused.
  if (thin && p->state != RT_PROGRAM_STATE_KERNELS)
    return RT_FAIL(CL_INVALID_VALUE, "[Binary] clGetProgramBinaryZRV must be after clCreateKernel.\n");

  // Serves for device ids, sizes and binary pointers alike, which relies on size_t being as wide
  // as a pointer. Two devices on a 64-bit system give 16 bytes.
  const size_t per_device = sizeof(void*) * p->num_devices;
  switch (param) {
    case CL_PROGRAM_REFERENCE_COUNT: {
      // A copy in the type the query answers with. Other threads may change the count right after
      // it is read.
      cl_uint v = p->ref_count;
      return rtAnswerInfo(&v, sizeof v, size, value, size_ret);
    }
    case CL_PROGRAM_CONTEXT:
      return rtAnswerInfo(&p->context, sizeof p->context, size, value, size_ret);
    case CL_PROGRAM_NUM_DEVICES: {
      cl_uint v = p->num_devices;
      return rtAnswerInfo(&v, sizeof v, size, value, size_ret);
    }
    case CL_PROGRAM_DEVICES:
      return rtAnswerInfo(p->devices, per_device, size, value, size_ret);
    case CL_PROGRAM_SOURCE: {
      // Programs made from binaries or names hold no source: they answer the empty text.
      const char* text = p->source ? p->source : "";
      return rtAnswerInfo(text, strlen(text) + 1, size, value, size_ret);
    }
    case CL_PROGRAM_BINARY_SIZES: {
      if (p->num_devices == 0) return CL_INVALID_VALUE;
      std::vector<size_t> sizes(p->num_devices);
      for (uint32_t i = 0; i < p->num_devices; ++i) {
        _cl_build_info* info = p->build_info[i];
        sizes[i] = info ? rt_sw_get_pack_bin_size(info, thin) : 0;
        // The query changes the record: packed_size now holds the size for the form asked for
        // last, thin or full.
        if (info) info->packed_size = sizes[i];
      }
      return rtAnswerInfo(sizes.data(), per_device, size, value, size_ret);
    }
    case CL_PROGRAM_BINARIES: {
      if (value) {
        // The size is that of the pointer array. The buffers behind the pointers must be large
        // enough already, which the application learns from CL_PROGRAM_BINARY_SIZES.
        if (size < per_device) return CL_INVALID_VALUE;
        auto** dst = static_cast<unsigned char**>(value);
        for (uint32_t i = 0; i < p->num_devices; ++i) {
          // A null pointer lets the application skip a device.
          if (!dst[i] || !p->build_info[i]) continue;
          int rc = rt_sw_pack_bin(p->build_info[i], &dst[i], thin);
          // Buffers of earlier devices are already written at this point.
          if (rc != 0) return rc;
        }
      }
      // Again the size of the pointer array, not of the binaries.
      if (size_ret) *size_ret = per_device;
      return CL_SUCCESS;
    }
    case CL_PROGRAM_NUM_KERNELS:
    case CL_PROGRAM_KERNEL_NAMES: {
      const _cl_build_info* built = nullptr;
      // The first device with a successful build answers for the whole program. A program made
      // from a binary has none before rtBuildProgram() has run.
      for (uint32_t i = 0; i < p->num_devices && !built; ++i) {
        if (p->build_info[i] && p->build_info[i]->build_status == CL_BUILD_SUCCESS) built = p->build_info[i];
      }
      if (!built) return CL_INVALID_PROGRAM_EXECUTABLE;
      if (param == CL_PROGRAM_NUM_KERNELS) {
        // Widened to size_t, the type the application expects for this answer.
        size_t n = built->kernel_count;
        return rtAnswerInfo(&n, sizeof n, size, value, size_ret);
      }
      std::string names;
      for (uint32_t i = 0; i < built->kernel_count; ++i) {
        const _kernel_build_info* k = built->kernels ? built->kernels[i] : nullptr;
        // Kernels without a name are left out, so this list can be shorter than the kernel count:
        // "a", a nameless one and "b" give "a;b", 4 bytes with the terminator.
        if (!k || !k->name()) continue;
        if (!names.empty()) names.push_back(';');
        names += k->name();
      }
      return rtAnswerInfo(names.c_str(), names.size() + 1, size, value, size_ret);
    }
    default:
      return RT_FAIL(CL_INVALID_VALUE, "unknown program information 0x%x\n", param);
  }
}

cl_int rtGetBuildInfo(cl_program program, cl_device_id device, _cl_build_info** out) {
  _rt_program* p = rtGetProgramRecord(program);
  if (!p || p->num_devices == 0) return CL_INVALID_PROGRAM;
  cl_int ret = _rtCheckProgramDevices(p);
  if (ret != CL_SUCCESS) return ret;
  // The device must be one of the program's, and it must be in the context too, because the index
  // comes from there.
  bool is_program_device = false;
  for (uint32_t i = 0; i < p->num_devices && !is_program_device; ++i) is_program_device = p->devices[i] == device;
  uint32_t index = 0;
  if (!is_program_device || !rtCheckDeviceInContext(p->context, &device, &index)) return CL_INVALID_DEVICE;
  // The place in the context is also the place in build_info, as the creators store it that way.
  // The record stays the program's property, and it may be null.
  if (out) *out = p->build_info[index];
  return CL_SUCCESS;
}

cl_int rtGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info param,
                             size_t size, void* value, size_t* size_ret) {
  _cl_build_info* info = nullptr;
  cl_int ret = rtGetBuildInfo(program, device, &info);
  if (ret != CL_SUCCESS) return ret;
  // The lookup can succeed with an empty slot, so the record needs its own check.
  if (!info) return CL_INVALID_PROGRAM;

  cl_program_binary_type type = CL_PROGRAM_BINARY_TYPE_NONE;
  switch (info->build_step) {
    case 0:
      break;
    case 1:
      type = CL_PROGRAM_BINARY_TYPE_COMPILED_OBJECT;
      break;
    case 2:
      type = CL_PROGRAM_BINARY_TYPE_LIBRARY;
      break;
    case 3:
    case 4:
    case 5:
      type = CL_PROGRAM_BINARY_TYPE_EXECUTABLE;
      break;
    default:
      // An unknown step is only logged, and the type stays NONE. This runs for each query, not
      // just the one for the type.
      RT_ERROR("Wrong build step: %d\n", static_cast<int>(info->build_step));
      break;
  }

  const void* src = nullptr;
  size_t n = 0;
  // A local copy, so that src can point to a value of the exact type the query answers with.
  cl_build_status status = info->build_status;
  switch (param) {
    case CL_PROGRAM_BUILD_STATUS:
      src = &status;
      n = sizeof status;
      break;
    case CL_PROGRAM_BUILD_OPTIONS:
      src = info->options ? info->options : "";
      n = strlen(static_cast<const char*>(src)) + 1;
      break;
    case CL_PROGRAM_BUILD_LOG:
      src = info->log ? info->log : "";
      // log_length does not include the terminator. Without a log the answer is 1 byte, the
      // terminator alone.
      n = (info->log ? info->log_length : 0) + 1;
      break;
    case CL_PROGRAM_BINARY_TYPE:
      src = &type;
      n = sizeof type;
      break;
    default:
      return RT_FAIL(CL_INVALID_VALUE, "unknown build information 0x%x\n", param);
  }
  if (value) {
    if (size < n) {
      // Unlike the binaries query, a short buffer gets as much as fits along with the error. A
      // text cut this way has no terminator, and size_ret is left untouched.
      memcpy(value, src, size);
      return CL_INVALID_VALUE;
    }
    memcpy(value, src, n);
  }
  if (size_ret) *size_ret = n;
  return CL_SUCCESS;
}
