// Kernel objects: creation by name from a built program and from a CI binary, reference counting
// and release.
#include "rt_kernel.h"

#include <stdlib.h>
#include <string.h>

#include "oz_memory.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_os.h"
#include "rt_program.h"

namespace {

// Turns a kernel name plus a built program, or a raw binary, into a kernel record that is
// registered under a handle. The cl_kernel given to the caller is a small cell holding that
// handle, and later calls go from the cell through the handle table back to the record. Kernels
// made from a program borrow its build records and hold a reference on it, while kernels made from
// a binary own their single build record. Both creation paths work on a private record and hand it
// out only after the last step succeeded; release undoes this in an order that keeps the cell and
// record alive until the handle is gone.
constexpr size_t kLongKernelName = 129;
// Value buffers hold whole words; a buffer never takes more than this (a larger argument size
// in a build record is refused as out of memory).
constexpr uint64_t kMaxArgBuffer = 0xFFFFFFF0ull;

// The device operations take a 32-bit context id, which is the low half of the context's handle
// value.
uint32_t _rtContextId(cl_context context) { return static_cast<uint32_t>(rtHandleOf(context)); }

// Post-increment: the caller gets the value before the step, so a counter at 7 yields 7 and is
// left at 8. Without the global record the id is 0.
uint32_t _rtNextKernelId() { return pRtGbl ? pRtGbl->kernel_id++ : 0; }

void _rtWarnLongName(const char* name) {
  // The length excludes the terminating zero, so 128 characters pass silently and 129 warn. The
  // name is still accepted.
  if (strlen(name) >= kLongKernelName) RT_WARN("(Warning) The kernel name (%s) is very long. \n", name);
}

char* _rtCopyText(const char* text) {
  const size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(rtMemAlloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// Null when the device has no record or no info block, so callers must test the result before
// picking an operation from it.
const _cl_device_ops* _rtDeviceOps(cl_device_id device) {
  _rt_device* d = rtGetDevice(device);
  return d && d->info ? &d->info->ops : nullptr;
}

// Serves the log lines; 0 stands for a record that has no device code instance.
uint32_t _rtCodeAddress(const _kernel_build_info* rec) {
  const OzDevMem* inst = rec->devCodeInst();
  return inst ? inst->pa : 0;
}

bool _rtSameText(const char* a, const char* b) {
  // With at least one side null, the pointer comparison is true only when both are null, so two
  // unnamed arguments match and a named one never matches an unnamed one.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// The argument state of a new kernel from its first build record: sizes as built, no value set,
// one zero-filled buffer per argument holding at least the built size in whole words.
bool _rtAllocArgState(_rt_kernel* k, const _kernel_build_info* rec) {
  const uint32_t n = rec->argCount();
  // A kernel without arguments still gets one slot per array, so a null result below can only mean
  // that memory ran out.
  const size_t slots = n ? n : 1;
  // Set before the buffers exist, so that _rtFreeArgState can walk the slots after a failure
  // halfway; it counts on unfilled slots being null.
  k->arg_count = n;
  k->arg_sizes = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t) * slots));
  k->arg_set = static_cast<uint8_t*>(rtMemAlloc(slots));
  k->arg_values = static_cast<uint8_t**>(rtMemAlloc(sizeof(uint8_t*) * slots));
  k->arg_capacity = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * slots));
  k->arg_types = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t) * slots));
  k->arg_total_share = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * slots));
  if (!k->arg_sizes || !k->arg_set || !k->arg_values || !k->arg_capacity || !k->arg_types || !k->arg_total_share)
    return false;
  const uint64_t* sizes = rec->argSizes();
  const uint64_t* types = rec->argTypes();
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t size = sizes ? sizes[i] : 0;
    // Checked before rounding: the limit is itself a multiple of 4, so the rounded capacity still
    // fits the 32-bit arg_capacity entry.
    if (size > kMaxArgBuffer) return false;
    // Rounds up to whole words: 5 becomes 8, 8 stays 8, and 0 stays 0 until the next line raises
    // it to 4.
    uint64_t cap = (size + 3) & ~uint64_t{3};
    if (cap < 4) cap = 4;  // a local argument's buffer holds its 32-bit size
    // Keeps the exact built size, not the rounded one; the capacity is what bounds later writes
    // into the buffer.
    k->arg_sizes[i] = size;
    k->arg_types[i] = types ? types[i] : 0;
    k->arg_capacity[i] = static_cast<uint32_t>(cap);
    k->arg_values[i] = static_cast<uint8_t*>(rtMemAlloc(cap));
    if (!k->arg_values[i]) return false;
  }
  return true;
}

// Works on a partly built state too, and clears the pointers so that a second call finds nothing
// left to free.
void _rtFreeArgState(_rt_kernel* k) {
  if (k->arg_values) {
    for (uint32_t i = 0; i < k->arg_count; ++i) free(k->arg_values[i]);
  }
  free(k->arg_values);
  free(k->arg_sizes);
  free(k->arg_set);
  free(k->arg_capacity);
  free(k->arg_types);
  free(k->arg_total_share);
  k->arg_values = nullptr;
  k->arg_sizes = nullptr;
  k->arg_set = nullptr;
  k->arg_capacity = nullptr;
  k->arg_types = nullptr;
  k->arg_total_share = nullptr;
}

pthread_mutex_t* _rtNewKernelMutex() {
  auto* m = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  if (m) RT_MUTEX_INIT(m);
  return m;
}

// Frees what a creation made so far: the record's arrays and buffers, its mutex, its handle when
// registered, the cell and the record. The build records are not the kernel's and stay.
void _rtDiscardKernel(_rt_kernel* k, _cl_kernel* cell) {
  if (k) {
    _rtFreeArgState(k);
    free(k->name);
    free(k->device_build_info);
    if (k->mutex) {
      RT_MUTEX_DESTROY(k->mutex);
      free(k->mutex);
    }
    // A handle of 0 means registration was never tried and RT_INVALID_HANDLE that it failed; in
    // both cases there is nothing to give back.
    if (k->hdl && k->hdl != RT_INVALID_HANDLE) rtReleaseHandle(k->hdl);
    free(k);
  }
  free(cell);
}

// The kernel record behind a kernel value, with the validity lines.
_rt_kernel* _rtLookupKernel(cl_kernel kernel, const char* caller) {
  if (!kernel) {
    RT_ERROR_AS(caller, "kernel is NULL!!!\n");
    return nullptr;
  }
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(rtHandleOf(kernel), &type, &obj)) {
    RT_ERROR_AS(caller, "cannot get kernel info!!!\n");
    return nullptr;
  }
  // Another kind of object passed as a kernel is refused before its record is read.
  if (!obj || type != HDL_TYPE_KERNEL) {
    RT_ERROR_AS(caller, "kernel is invalid!!!\n");
    return nullptr;
  }
  auto* k = static_cast<_rt_kernel*>(obj);
  // A kernel made by name is usable only while its program still resolves. One made from a binary
  // has a null program, so the test is skipped for it.
  if (!rtIsKernelFromBinary(k) && !rtGetProgramRecord(k->program)) {
    RT_ERROR_AS(caller, "the program of kernel is invalid!!!\n");
    return nullptr;
  }
  return k;
}

// Runs in two passes over the program's devices. The first only checks, so a bad device or unknown
// name is refused before a kernel id is used or a device operation runs; the second creates the
// kernel on each device. Naming, registration and attaching to the program follow, each step
// running only while ret is still CL_SUCCESS.
cl_int _rtCreateKernelByName(cl_program program, const char* name, const void* binary, size_t binary_size,
                             cl_kernel* out) {
  _rt_program* p = program ? rtGetProgramRecord(program) : nullptr;
  if (!p) return CL_INVALID_PROGRAM;
  if (!name) return CL_INVALID_VALUE;
  _rtWarnLongName(name);

  const uint32_t n = p->num_devices;
  if (n == 0 || !p->devices) return CL_INVALID_PROGRAM_EXECUTABLE;
  auto* index = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * n));
  if (!index) return CL_OUT_OF_HOST_MEMORY;
  // Frees the index array on every return below, early ones included.
  struct IndexGuard {
    uint32_t* p;
    ~IndexGuard() { free(p); }
  } indexGuard{index};

  for (uint32_t d = 0; d < n; ++d) {
    cl_device_id dev = p->devices[d];
    if (!rtIsValidDeviceID(dev)) return CL_INVALID_DEVICE;
    // index[d] is the slot of device d in build_info and in the kernel's device_build_info, which
    // has n entries. A slot of n or more is refused because it would run past that array; with one
    // device only slot 0 passes.
    if (!rtCheckDeviceInContext(p->context, &dev, &index[d]) || index[d] >= n) return CL_INVALID_DEVICE;
    _cl_build_info* bi = p->build_info ? p->build_info[index[d]] : nullptr;
    if (!bi) return CL_INVALID_PROGRAM_EXECUTABLE;
    if (bi->kernel_count == 0 || !bi->kernels) return CL_INVALID_KERNEL_NAME;
    _kernel_build_info* rec = rtGetKernelFromBuildInfo(bi, name);
    if (!rec) return CL_INVALID_KERNEL_NAME;
    pthread_mutex_t* m = rec->mutex();
    // The lock result is kept so that the mutex is released only if it was really taken.
    const bool locked = m && RT_MUTEX_LOCK(m) == 0;
    if (rec->genStatus() != 0) RT_ERROR("wrong kernel gen status!!!\n");
    if (locked) RT_MUTEX_UNLOCK(m);
  }

  auto* k = static_cast<_rt_kernel*>(rtMemAlloc(sizeof(_rt_kernel)));
  _cl_kernel* cell = nullptr;
  cl_int ret = CL_SUCCESS;
  if (k) k->device_build_info = static_cast<_kernel_build_info**>(rtMemAlloc(sizeof(_kernel_build_info*) * n));
  if (!k || !k->device_build_info) {
    _rtDiscardKernel(k, cell);
    return CL_OUT_OF_HOST_MEMORY;
  }
  // One id per kernel, not per device: the same number goes to the create operation of each
  // device.
  k->kernel_id = _rtNextKernelId();
  k->toolchain = p->toolchain;
  const uint32_t ctxId = _rtContextId(p->context);

  for (uint32_t d = 0; d < n && ret == CL_SUCCESS; ++d) {
    _cl_build_info* bi = p->build_info[index[d]];
    _kernel_build_info* rec = rtGetKernelFromBuildInfo(bi, name);
    // Must come before the operation is chosen, since the choice reads the toolchain back from the
    // record.
    rec->setToolchain(p->toolchain);
    k->device_build_info[index[d]] = rec;
    // A build without binaries skips the device operation, but its record still supplies the
    // argument data.
    if (bi->binary_count != 0) {
      const _cl_device_ops* ops = _rtDeviceOps(p->devices[d]);
      auto create = ops ? (rec->toolchain() == RT_TOOLCHAIN_OPENCL_C ? ops->CreateCLKernel : ops->CreateCIKernel)
                        : nullptr;
      ret = create ? create(ctxId, rec, bi, binary, binary ? binary_size : 0, k->kernel_id)
                   : CL_COMPILER_NOT_AVAILABLE;
      // Logged before the result is tested, so the link log also appears when creation failed.
      if (bi->log && bi->log[0]) RT_INFO("Link log: %s\n", bi->log);
      if (ret != CL_SUCCESS) break;
    }
    // The first device's record defines the argument state of the whole kernel. The others are
    // only compared with it.
    if (d == 0) {
      k->build_info = rec;
      if (!_rtAllocArgState(k, rec)) ret = CL_OUT_OF_HOST_MEMORY;
    } else {
      const _kernel_build_info* first = k->build_info;
      bool same = rec->argCount() == first->argCount();
      // Arguments must agree in type, size and name on all devices, as the kernel keeps one set of
      // values. Sizes {8, 4} against {8, 8} stop at i = 1 and give CL_INVALID_KERNEL_DEFINITION. A
      // missing type or size array counts as zeros, a missing name array as unnamed arguments.
      for (uint32_t i = 0; same && i < first->argCount(); ++i) {
        const uint64_t* ta = first->argTypes();
        const uint64_t* tb = rec->argTypes();
        const uint64_t* sa = first->argSizes();
        const uint64_t* sb = rec->argSizes();
        char** na = first->argNames();
        char** nb = rec->argNames();
        same = (ta ? ta[i] : 0) == (tb ? tb[i] : 0) && (sa ? sa[i] : 0) == (sb ? sb[i] : 0) &&
               _rtSameText(na ? na[i] : nullptr, nb ? nb[i] : nullptr);
      }
      if (!same) ret = CL_INVALID_KERNEL_DEFINITION;
    }
    if (ret == CL_SUCCESS)
      RT_INFO("Create new kernel (kid=%u, addr=0x%x), options:\n%s\n", k->kernel_id, _rtCodeAddress(rec),
              bi->options ? bi->options : "");
  }
  if (ret == CL_SUCCESS) {
    k->name = _rtCopyText(name);
    cell = static_cast<_cl_kernel*>(rtMemAlloc(sizeof(_cl_kernel)));
    if (!k->name || !cell) ret = CL_OUT_OF_HOST_MEMORY;
  }
  if (ret == CL_SUCCESS) {
    // From here on the record can be found through its handle, so the discard path has to release
    // the handle before freeing the record.
    k->hdl = rtAllocateHandle(k, HDL_TYPE_KERNEL);
    cell->hdl = k->hdl;
    if (k->hdl == RT_INVALID_HANDLE) ret = CL_OUT_OF_RESOURCES;
  }
  if (ret == CL_SUCCESS) {
    k->mutex = _rtNewKernelMutex();
    if (!k->mutex) ret = CL_OUT_OF_RESOURCES;
  }
  if (ret == CL_SUCCESS) {
    k->program = program;
    k->ref_count = 1;
    k->program_kind = p->kind;
    // Adding the kernel to the program's list and taking the reference happen under one lock, so
    // that the two stay in step.
    const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
    ret = rtProgramAddKernel(program, reinterpret_cast<cl_kernel>(cell));
    if (ret == CL_SUCCESS) ++p->ref_count;
    if (locked) RT_MUTEX_UNLOCK(p->mutex);
    // Kernels attached: the program cannot be built again.
    if (ret == CL_SUCCESS) p->state = RT_PROGRAM_STATE_KERNELS;
  }
  // Common exit for a failure in any step since the device loop; *out is left untouched.
  if (ret != CL_SUCCESS) {
    _rtDiscardKernel(k, cell);
    return ret;
  }
  *out = reinterpret_cast<cl_kernel>(cell);
  return CL_SUCCESS;
}

// Unlike creation by name, this serves a single device and makes its own build record, which must
// therefore be freed with the kernel.
cl_int _rtCreateKernelFromBinary(cl_context context, cl_device_id device, const char* name,
                                 const unsigned char* binary, size_t binary_size, cl_kernel* out) {
  if (!rtGetContextObj(context)) return CL_INVALID_CONTEXT;
  if (!rtIsValidDeviceID(device) || !rtCheckDeviceInContext(context, &device, nullptr)) return CL_INVALID_DEVICE;
  if (!name) return CL_INVALID_VALUE;
  _rtWarnLongName(name);
  if (!binary || binary_size == 0) return RT_FAIL_AS("rtCreateKernelWithBinary", CL_INVALID_VALUE, "binary is empty\n");

  auto* k = static_cast<_rt_kernel*>(rtMemAlloc(sizeof(_rt_kernel)));
  auto* cell = static_cast<_cl_kernel*>(rtMemAlloc(sizeof(_cl_kernel)));
  if (!k || !cell) {
    _rtDiscardKernel(k, cell);
    return CL_OUT_OF_HOST_MEMORY;
  }
  k->hdl = rtAllocateHandle(k, HDL_TYPE_KERNEL);
  cell->hdl = k->hdl;
  if (k->hdl == RT_INVALID_HANDLE) {
    _rtDiscardKernel(k, cell);
    return CL_OUT_OF_RESOURCES;
  }
  const uint32_t ctxId = _rtContextId(context);
  _kernel_build_info* rec = rtAllocKernelInfo();
  char* recName = rec ? _rtCopyText(name) : nullptr;
  if (!rec || !recName) {
    rtFreeKernelInfo(ctxId, rec);
    _rtDiscardKernel(k, cell);
    return CL_OUT_OF_HOST_MEMORY;
  }
  // The stored length counts the terminating zero: "abc" is recorded as 4.
  rec->setU64(KBI_NAME_LEN, strlen(name) + 1);
  rec->setPtr(KBI_NAME, recName);

  k->kernel_id = _rtNextKernelId();
  const _cl_device_ops* ops = _rtDeviceOps(device);
  // A device without this operation reports CL_INVALID_BINARY.
  cl_int ret = ops && ops->CreateKernelWithBinary
                   ? ops->CreateKernelWithBinary(ctxId, rec, binary, binary_size, k->kernel_id)
                   : CL_INVALID_BINARY;
  if (ret == CL_SUCCESS) {
    // A second copy, separate from the one in the build record, because release frees the kernel's
    // name and the record independently.
    k->name = _rtCopyText(name);
    // One slot is enough: the kernel belongs to one device, and its record goes into slot 0 below.
    k->device_build_info = static_cast<_kernel_build_info**>(rtMemAlloc(sizeof(_kernel_build_info*)));
    k->mutex = _rtNewKernelMutex();
    if (!k->name || !k->device_build_info || !k->mutex || !_rtAllocArgState(k, rec))
      ret = RT_FAIL_AS("rtCreateKernelWithBinary", CL_OUT_OF_HOST_MEMORY, "CL_OUT_OF_HOST_MEMORY\n");
  }
  if (ret != CL_SUCCESS) {
    // The device operation may have uploaded code already: it goes with the record.
    rtFreeKernelInfo(ctxId, rec);
    _rtDiscardKernel(k, cell);
    return ret;
  }
  k->context = context;
  // Kept because freeing the build record at release needs the context id again.
  k->ctx_id = ctxId;
  k->device = device;
  k->program = nullptr;
  k->ref_count = 1;
  k->program_kind = RT_PROGRAM_KIND_BINARY;
  // Makes rtSetKernelArg apply the CI argument rules to this kernel.
  k->toolchain = RT_TOOLCHAIN_CODELINE;
  k->build_info = rec;
  k->device_build_info[0] = rec;
  RT_INFO("Create new kernel (kid=%u, addr=0x%x), options:\n%s\n", k->kernel_id, _rtCodeAddress(rec),
          rec->log() ? rec->log() : "");
  *out = reinterpret_cast<cl_kernel>(cell);
  return CL_SUCCESS;
}

}  // namespace

bool rtValidKernel(cl_kernel kernel) { return _rtLookupKernel(kernel, __func__) != nullptr; }

// Passes the name of the validity check, so a bad kernel logs the same caller whichever of the two
// functions found it.
_rt_kernel* rtGetKernelRecord(cl_kernel kernel) { return _rtLookupKernel(kernel, "rtValidKernel"); }

cl_kernel rtCreateKernel(cl_program program, const char* kernel_name, cl_int* errcode_ret) {
  return rtCreateKernelWithELF(program, kernel_name, nullptr, 0, errcode_ret);
}

// The error code is written on success as well as on failure, and may be null if the caller does
// not want it. A null kernel is returned with any error.
cl_kernel rtCreateKernelWithELF(cl_program program, const char* kernel_name, const void* binary,
                                size_t binary_size, cl_int* errcode_ret) {
  cl_kernel kernel = nullptr;
  cl_int ret = _rtCreateKernelByName(program, kernel_name, binary, binary_size, &kernel);
  if (errcode_ret) *errcode_ret = ret;
  return ret == CL_SUCCESS ? kernel : nullptr;
}

cl_kernel rtCreateKernelWithBinary(cl_context context, cl_device_id device, const char* kernel_name,
                                   const unsigned char* binary, size_t binary_size, cl_int* errcode_ret) {
  cl_kernel kernel = nullptr;
  cl_int ret = _rtCreateKernelFromBinary(context, device, kernel_name, binary, binary_size, &kernel);
  if (errcode_ret) *errcode_ret = ret;
  return ret == CL_SUCCESS ? kernel : nullptr;
}

// Takes the list of names from the build of the program's first device, then makes each kernel by
// name, which also checks that the other devices have it.
cl_int rtCreateKernelsInProgram(cl_program program, cl_uint num_kernels, cl_kernel* kernels,
                                cl_uint* num_kernels_ret) {
  _rt_program* p = program ? rtGetProgramRecord(program) : nullptr;
  if (!p) return CL_INVALID_PROGRAM;
  if (p->num_devices == 0 || !p->devices) return CL_INVALID_PROGRAM_EXECUTABLE;
  uint32_t first = 0;
  for (uint32_t d = 0; d < p->num_devices; ++d) {
    cl_device_id dev = p->devices[d];
    uint32_t idx = 0;
    if (!rtIsValidDeviceID(dev) || !rtCheckDeviceInContext(p->context, &dev, &idx) || idx >= p->num_devices)
      return CL_INVALID_DEVICE;
    if (d == 0) first = idx;
  }
  _cl_build_info* bi = p->build_info ? p->build_info[first] : nullptr;
  if (!bi) return CL_INVALID_PROGRAM_EXECUTABLE;
  const uint32_t count = bi->kernel_count;

  // Pure count query. With a capacity of 0 but a non-null array, the call goes on and fails below
  // if there is at least one kernel.
  if (num_kernels == 0 && !kernels) {
    if (num_kernels_ret) *num_kernels_ret = count;
    return CL_SUCCESS;
  }
  // Too small an array is refused outright rather than filled in part: 3 kernels with room for 2
  // give CL_INVALID_VALUE.
  if (count > num_kernels) return CL_INVALID_VALUE;
  if (kernels && count) {
    // All or nothing: the kernels are made aside and handed out only when every one was made; a
    // failure releases the ones made so far (and one returned with its error), so none is left
    // holding the program, the context and its device memory.
    auto* made = static_cast<cl_kernel*>(rtMemAlloc(sizeof(cl_kernel) * count));
    if (!made) return CL_OUT_OF_HOST_MEMORY;
    cl_int ret = CL_SUCCESS;
    uint32_t n = 0;
    for (; n < count && ret == CL_SUCCESS; ++n) {
      _kernel_build_info* rec = bi->kernels ? bi->kernels[n] : nullptr;
      if (!rec) {
        ret = CL_INVALID_PROGRAM_EXECUTABLE;
        // Leaves without the loop's increment, so the cleanup below stops before the slot that was
        // never written.
        break;
      }
      made[n] = rtCreateKernelWithELF(program, rec->name(), nullptr, 0, &ret);
    }
    if (ret != CL_SUCCESS) {
      // If the kernel at index 2 fails, n is already 3: entries 0 and 1 are released and the null
      // entry 2 is skipped.
      for (uint32_t i = 0; i < n; ++i)
        if (made[i]) (void)rtReleaseKernel(made[i]);
      free(made);
      return ret;
    }
    memcpy(kernels, made, sizeof(cl_kernel) * count);
    free(made);
  }
  if (num_kernels_ret) *num_kernels_ret = count;
  return CL_SUCCESS;
}

cl_int rtRetainKernel(cl_kernel kernel) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  if (RT_MUTEX_LOCK(k->mutex) != 0) return CL_SUCCESS;
  ++k->ref_count;
  RT_MUTEX_UNLOCK(k->mutex);
  return CL_SUCCESS;
}

// Drops one reference; the last one tears the kernel down. The handle is released before the
// record is freed, so that it never leads to freed memory, and the cell goes last because
// detaching from the program still needs the kernel value.
cl_int rtReleaseKernel(cl_kernel kernel) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  if (RT_MUTEX_LOCK(k->mutex) != 0) return CL_SUCCESS;
  if (k->ref_count > 1) {
    --k->ref_count;
    RT_MUTEX_UNLOCK(k->mutex);
    return CL_SUCCESS;
  }
  k->ref_count = 0;
  cl_int result = CL_SUCCESS;
  free(k->name);
  k->name = nullptr;
  free(k->device_build_info);
  k->device_build_info = nullptr;
  _rtFreeArgState(k);
  if (!rtIsKernelFromBinary(k)) {
    cl_int ret = rtProgramRemoveKernel(k->program, kernel);
    // A failed detach does not stop the teardown; its code is kept and returned at the end.
    if (ret != CL_SUCCESS) {
      RT_ERROR("rtProgramRemoveKernel return fail! \n");
      result = ret;
    }
  } else {
    // Needs ctx_id and build_info, so it has to run before the record is freed.
    rtFreeKernelInfoCreatedFromBinary(k);
  }
  RT_MUTEX_UNLOCK(k->mutex);
  RT_MUTEX_DESTROY(k->mutex);
  free(k->mutex);
  cl_int ret = rtReleaseHandle(k->hdl);
  if (ret != CL_SUCCESS) {
    RT_ERROR("rtReleaseHandle return fail! \n");
    return ret;
  }
  free(k);
  free(kernel);
  return result;
}

void rtFreeKernelInfoCreatedFromBinary(_rt_kernel* kernel) {
  if (!kernel) return;
  rtFreeKernelInfo(kernel->ctx_id, kernel->build_info);
  kernel->build_info = nullptr;
  // During release the array is already freed and null, hence the test; for other callers the slot
  // must not keep pointing at the freed record.
  if (kernel->device_build_info) kernel->device_build_info[0] = nullptr;
}

// The result stays owned by the build info. Empty and unnamed entries are skipped, and the first
// match wins if a name occurs twice.
_kernel_build_info* rtGetKernelFromBuildInfo(_cl_build_info* build_info, const char* name) {
  if (!build_info || !name || build_info->kernel_count == 0 || !build_info->kernels) return nullptr;
  const size_t len = strlen(name);
  for (uint32_t i = 0; i < build_info->kernel_count; ++i) {
    _kernel_build_info* rec = build_info->kernels[i];
    const char* recName = rec ? rec->name() : nullptr;
    // Lengths are compared first, so "add" does not match "add2".
    if (recName && strlen(recName) == len && memcmp(recName, name, len) == 0) return rec;
  }
  return nullptr;
}
