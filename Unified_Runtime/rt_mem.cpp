// Buffers and sub-buffers: creation with its flag rules and naming. What happens to a memory
// object after creation is in rt_mem_lifetime.cpp.
#include "rt_mem.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rt_check.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_lom_range.h"
#include "rt_os.h"

namespace {

inline void setErr(cl_int* errcode_ret, cl_int code) {
  if (errcode_ret) *errcode_ret = code;
}

// Pairs of flags a buffer may not combine, in the order they are tested: every bit of `all` set
// and every bit of `none` clear.
struct FlagExclusion {
  cl_mem_flags all;
  cl_mem_flags none;
  const char* message;
};

constexpr FlagExclusion kFlagExclusions[] = {
    {CL_MEM_HOST_NO_ACCESS | CL_MEM_HOST_READ_ONLY, 0,
     "CL_MEM_HOST_NO_ACCESS and CL_MEM_HOST_READ_ONLY are mutually exclusive \n"},
    {CL_MEM_HOST_NO_ACCESS | CL_MEM_HOST_WRITE_ONLY, 0,
     "CL_MEM_HOST_NO_ACCESS and CL_MEM_HOST_WRITE_ONLY are mutually exclusive \n"},
    {CL_MEM_BATCH_INPUT_OUTPUT_ZRV | CL_MEM_BATCH_MALLOC_ONLY_ZRV, 0,
     "CL_MEM_BATCH_INPUT_OUTPUT_ZRV and CL_MEM_BATCH_MALLOC_ONLY_ZRV are mutually exclusive \n"},
    {CL_MEM_ATTR_SHARED_ZRV, CL_MEM_ALLOC_ON_IKU_TCM_ZRV,
     "CL_MEM_ATTR_SHARED_ZRV not allow without CL_MEM_ALLOC_ON_IKU_TCM_ZRV \n"},
    {CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR, 0,
     "CL_MEM_ALLOC_HOST_PTR and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
    {CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR, 0,
     "CL_MEM_COPY_HOST_PTR and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
    {CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 0,
     "CL_MEM_ALLOC_ON_IKU_TCM_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
    // A host copy makes a DRAM object, yet the TCM bit would still steer its device memory,
    // its address and its release to the TCM paths: the block would be lost and misaddressed.
    {CL_MEM_COPY_HOST_PTR | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 0,
     "CL_MEM_ALLOC_ON_IKU_TCM_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_COPY_HOST_PTR, 0,
     "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_USE_HOST_PTR, 0,
     "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_ALLOC_HOST_PTR, 0,
     "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_ALLOC_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 0,
     "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_ALLOC_ON_IKU_TCM_ZRV are mutually exclusive \n"},
    {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_COPY_HOST_PTR, CL_IMPORT_DMA_BUF_ZRV,
     "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_USE_HOST_PTR, CL_IMPORT_DMA_BUF_ZRV,
     "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_ALLOC_HOST_PTR, CL_IMPORT_DMA_BUF_ZRV,
     "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_ALLOC_HOST_PTR are mutually exclusive \n"},
    {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, CL_IMPORT_DMA_BUF_ZRV,
     "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_ALLOC_ON_IKU_TCM_ZRV are mutually exclusive \n"},
};

// A memory object on its way in or out, with what has been done to it, so a failed creation
// and a final release undo the same steps.
struct MemBuild {
  _rt_mem* mem = nullptr;
  _cl_mem* cell = nullptr;
  bool registered = false;
  bool sync_made = false;     // mutex and condition variable
  bool host_copy = false;     // dev_mem holds a host copy this object owns
  bool parent_held = false;   // a reference on the parent
  bool listed = false;        // in the context's memory-object list
  bool hashed = false;        // in the set of live memory objects
  bool context_held = false;  // a reference on the context
};

// Record, list heads and cell, zero-filled; then registration under the handle type.
cl_int _rtAllocMemObj(MemBuild& b, _hdl_obj_type_ type) {
  b.mem = rtAllocMemBlock(&b.cell);
  if (!b.mem) return CL_OUT_OF_HOST_MEMORY;
  uint64_t handle = rtAllocateHandle(b.mem, type);
  if (handle == RT_INVALID_HANDLE) return CL_OUT_OF_RESOURCES;
  b.mem->handle = handle;
  b.cell->handle = handle;
  b.registered = true;
  return CL_SUCCESS;
}

void _rtInitMemSync(MemBuild& b) {
  RT_MUTEX_INIT(&b.mem->mutex);
  RT_COND_INIT(&b.mem->cond);
  b.sync_made = true;
}

// Undoes every step recorded in b, in reverse; returns the OR of the failures.
cl_int _rtUndoMemObj(MemBuild& b) {
  cl_int rc = CL_SUCCESS;
  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  _rt_mem* mem = b.mem;
  if (b.hashed) rc |= rtDeleteMemHash(api);
  if (b.listed) rc |= rtContextRemoveMemobj(mem->context, api);
  if (b.registered) rc |= rtReleaseHandle(mem->handle);
  if (b.parent_held) rtReleaseMemObject(mem->parent);
  if (b.context_held) rc |= rtReleaseContext(mem->context);
  if (mem) {
    if (b.sync_made) {
      RT_MUTEX_DESTROY(&mem->mutex);
      RT_COND_DESTROY(&mem->cond);
    }
    if (b.host_copy) free(mem->dev_mem);
    rtFreeMemBlock(mem);
  }
  return rc;
}

cl_mem _rtFailCreate(MemBuild& b, cl_int code, cl_int* errcode_ret) {
  _rtUndoMemObj(b);
  setErr(errcode_ret, code);
  return nullptr;
}

// Common tail of buffer and sub-buffer creation: listed in the context holding a context
// reference (one hold of the context mutex), and in the live set.
cl_mem _rtPublishMemObj(MemBuild& b, cl_int* errcode_ret) {
  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  cl_int rc = rtContextAddMemobjAndRetain(b.mem->context, api, b.mem->name);
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);
  b.listed = true;
  b.context_held = true;
  // A fresh object is never in the set yet: an insert fails for want of memory.
  if (rtInsertMemHash(api) != 0) return _rtFailCreate(b, CL_OUT_OF_HOST_MEMORY, errcode_ret);
  b.hashed = true;
  setErr(errcode_ret, CL_SUCCESS);
  return api;
}

}  // namespace

// ---- Names ------------------------------------------------------------------------------------

_rt_mem* rtAllocMemBlock(_cl_mem** cell) {
  // Zero-filled, without calloc (which passes by glibc's per-thread cache).
  auto* b = static_cast<_rt_mem_block*>(rtMemAlloc(sizeof(_rt_mem_block)));
  if (!b) return nullptr;
  b->mem.callbacks = &b->callbacks;
  b->mem.events = &b->events;
  *cell = &b->cell;
  return &b->mem;
}

void rtFreeMemBlock(_rt_mem* mem) { free(reinterpret_cast<_rt_mem_block*>(mem)); }

namespace {
// "auto_buf_name_%u" without the formatter: it is made for every buffer without a name.
void _rtAutoName(char* out, uint32_t number) {
  static const char kPrefix[] = "auto_buf_name_";
  memcpy(out, kPrefix, sizeof(kPrefix) - 1);
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number);
  char* p = out + sizeof(kPrefix) - 1;
  while (n) *p++ = digits[--n];
  *p = '\0';
}
static_assert(sizeof("auto_buf_name_") - 1 + 10 + 1 <= RT_MEM_AUTO_NAME_SIZE, "an automatic name fits");
}  // namespace

cl_int rtPrepareBufferName(_rt_context* context, const char* name, char** out, char* into) {
  if (!context || !out) return CL_INVALID_CONTEXT;
  char* copy = nullptr;
  if (name) {
    // Bounded, so an unterminated or huge text is not walked to its end.
    size_t len = strnlen(name, RT_MEM_NAME_MAX_LEN);
    if (len == 0 || len >= RT_MEM_NAME_MAX_LEN)
      return RT_FAIL(CL_INVALID_VALUE,
                     "The user specified name is empty, or the string length is greater than or equal to %d!\n",
                     static_cast<int>(RT_MEM_NAME_MAX_LEN));
    if (!rtIsStringValidForHGC(name, len))
      return RT_FAIL(CL_INVALID_VALUE, "The user specified name(%s) includes invalid character!\n", name);
    copy = into ? into : static_cast<char*>(rtMemAlloc(len + 1));
    if (!copy) return CL_OUT_OF_HOST_MEMORY;
    memcpy(copy, name, len);
    copy[len] = '\0';
  } else {
    copy = into ? into : static_cast<char*>(rtMemAlloc(RT_MEM_AUTO_NAME_SIZE));
    if (!copy) return CL_OUT_OF_HOST_MEMORY;
    // Every automatic name takes a number, whether or not it is used.
    _rtAutoName(copy, context->auto_name_cnt++);
  }
  if (!into && !rtCheckMemObjNameInContext(context, copy)) {
    free(copy);
    return CL_INVALID_VALUE;
  }
  *out = copy;
  return CL_SUCCESS;
}

uint64_t rtMemMaxAllocSize() {
  _rt_device* dev = rtDeviceRecord();
  if (rtIsDeviceInitialized() && dev && dev->info) return dev->info->max_mem_alloc_size;
  // No context exists before the device record is filled; the same rule as the record's.
  uint64_t quarter = uint64_t{rtCfgU32(CFG_KEY_GLOBAL_MEM_SIZE)} >> 2;
  return quarter > 0x8000000 ? quarter : 0x8000000;
}

// ---- Creation ---------------------------------------------------------------------------------

cl_mem _clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret,
                       const char* name) {
  if (!(flags & CL_MEM_ALLOC_ON_IKU_L1_ZRV)) return rtCreateBuffer(context, flags, size, host_ptr, errcode_ret, name);
  if (flags & CL_MEM_MANUAL_ADDR_MODE_ZRV) {
    RT_ERROR("CL_MEM_MANUAL_ADDR_MODE_ZRV not supported by this API \n");
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }
  if (host_ptr) {
    RT_ERROR("host_ptr not supported in L1 buffer \n");
    setErr(errcode_ret, CL_INVALID_OPERATION);
    return nullptr;
  }
  return rtCreateLOMRange(context, flags, size, 0, errcode_ret, name);
}

cl_mem _clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type create_type,
                          const void* create_info, cl_int* errcode_ret, const char* name) {
  switch (buffer ? rtGetHandleType(rtHandleOf(buffer)) : HDL_TYPE_NONE) {
    case HDL_TYPE_MEM_OBJ:
    case HDL_TYPE_TCM_MEM_OBJ:
      return rtCreateSubBuffer(buffer, flags, create_type, create_info, errcode_ret, name);
    case HDL_TYPE_LOM_RANGE:
      return rtCreateSubLOMRange(buffer, flags, create_type, create_info, errcode_ret, name);
    default:
      setErr(errcode_ret, CL_INVALID_MEM_OBJECT);
      return nullptr;
  }
}

cl_mem rtCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret,
                      const char* name) {
  _rt_context* ctx = rtGetContextObj(context);
  if (!ctx) {
    setErr(errcode_ret, CL_INVALID_CONTEXT);
    return nullptr;
  }
  if (flags & ~RT_MEM_BUFFER_FLAGS_MASK) {
    RT_ERROR("Flag contains undefined bit fields. \n");
    setErr(errcode_ret, CL_INVALID_VALUE);
    return nullptr;
  }
  if (size == 0) {
    RT_ERROR("Buffer size cannot be 0. \n");
    setErr(errcode_ret, CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  // Refused before anything is allocated: the host copy and the device memory are of this size.
  uint64_t max_size = rtMemMaxAllocSize();
  if (size > max_size) {
    RT_ERROR("Buffer size %zu is greater than the maximum allocation size %llu. \n", size,
             static_cast<unsigned long long>(max_size));
    setErr(errcode_ret, CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  if ((host_ptr != nullptr) != ((flags & RT_MEM_HOST_PTR_NEEDED_MASK) != 0)) {
    setErr(errcode_ret, CL_INVALID_HOST_PTR);
    return nullptr;
  }
  for (const FlagExclusion& x : kFlagExclusions) {
    if ((flags & x.all) == x.all && !(flags & x.none)) {
      RT_ERROR("%s", x.message);
      setErr(errcode_ret, CL_INVALID_VALUE);
      return nullptr;
    }
  }

  // The buffer's kind decides where it lives and what its first use must do.
  const bool imported = flags & (CL_IMPORT_DMA_BUF_ZRV | CL_IMPORT_AHARDWARE_BUF_ZRV);
  const bool tcm = !imported && !(flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) &&
                   (flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  MemBuild b;
  cl_int rc = _rtAllocMemObj(b, tcm ? HDL_TYPE_TCM_MEM_OBJ : HDL_TYPE_MEM_OBJ);
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);
  _rt_mem* mem = b.mem;
  mem->context = context;
  rc = rtPrepareBufferName(ctx, name, &mem->name, rtMemNameRoom(mem));
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);

  mem->ref_cnt = 1;
  mem->device = nullptr;
  mem->obj_type = CL_MEM_OBJECT_BUFFER;
  mem->flags = flags ? flags : CL_MEM_READ_WRITE;
  mem->size = size;
  mem->dmabuf_fd = -1;
  mem->dev_state = RT_MEM_DEV_ALLOC;
  if (imported) {
    mem->dmabuf_fd = *static_cast<const int*>(host_ptr);
    mem->dev_state = RT_MEM_DEV_IMPORT;
    RT_INFO("dmabuf fd = %d\n", mem->dmabuf_fd);
  } else if (flags & CL_MEM_USE_HOST_PTR) {
    mem->host_ptr = host_ptr;
    mem->dev_mem = host_ptr;
    mem->dev_state = RT_MEM_DEV_READY;
  } else if (flags & CL_MEM_COPY_HOST_PTR) {
    mem->host_ptr = host_ptr;
    void* copy = rtMemAllocAlign(size);
    if (!copy) return _rtFailCreate(b, CL_OUT_OF_RESOURCES, errcode_ret);
    memcpy(copy, host_ptr, size);
    mem->dev_mem = copy;
    b.host_copy = true;
  } else if (tcm) {
    mem->dev_state = RT_MEM_DEV_READY;
  }
  _rtInitMemSync(b);
  return _rtPublishMemObj(b, errcode_ret);
}

cl_int rtSubAccessCompatCheck(cl_mem_flags flags, cl_mem_flags parent_flags, const char* fn) {
  if (((flags & (CL_MEM_READ_WRITE | CL_MEM_READ_ONLY)) && (parent_flags & CL_MEM_WRITE_ONLY)) ||
      ((flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY)) && (parent_flags & CL_MEM_READ_ONLY))) {
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "Parent flag and sub-buffer flag are not compatible. \n");
  }
  return CL_SUCCESS;
}

cl_int rtSubRegionCheck(cl_buffer_create_type create_type, const void* create_info, uint64_t parent_size,
                        cl_buffer_region* region, const char* fn) {
  if (create_type != CL_BUFFER_CREATE_TYPE_REGION || !create_info) {
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "Invalid buffer_create_type or buffer_create_info. \n");
  }
  *region = *static_cast<const cl_buffer_region*>(create_info);
  // Written so that a huge origin cannot wrap past the test.
  if (region->origin > parent_size || region->size > parent_size - region->origin) {
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "Sub-buffer size greater than parent buffer size. \n");
  }
  if (region->size == 0) {
    return RT_FAIL_AS(fn, CL_INVALID_BUFFER_SIZE, "Buffer size cannot be 0. \n");
  }
  return CL_SUCCESS;
}

cl_mem rtCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type create_type,
                         const void* create_info, cl_int* errcode_ret, const char* name) {
  _rt_mem* parent = rtMemRecord(buffer);
  if (!parent || parent->obj_type != CL_MEM_OBJECT_BUFFER || parent->parent) {
    setErr(errcode_ret, CL_INVALID_MEM_OBJECT);
    return nullptr;
  }
  const cl_mem_flags pf = parent->flags;
  cl_int rc = rtSubAccessCompatCheck(flags, pf, __func__);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }
  if (flags & RT_MEM_HOST_PTR_MASK) {
    RT_ERROR("Flag must specify one of CL_MEM_USE_HOST_PTR, CL_MEM_ALLOC_HOST_PTR, CL_MEM_COPY_HOST_PTR. \n");
    setErr(errcode_ret, CL_INVALID_VALUE);
    return nullptr;
  }
  if ((flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY)) && (pf & CL_MEM_HOST_NO_ACCESS)) {
    RT_ERROR("Parent flag and sub-buffer flag are not compatible. \n");
    setErr(errcode_ret, CL_INVALID_VALUE);
    return nullptr;
  }
  cl_buffer_region region;
  rc = rtSubRegionCheck(create_type, create_info, parent->size, &region, __func__);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }
  const cl_mem_flags tcm_bit = pf & CL_MEM_ALLOC_ON_IKU_TCM_ZRV;
  const _hdl_obj_type_ type = tcm_bit ? HDL_TYPE_TCM_MEM_OBJ : HDL_TYPE_MEM_OBJ;
  rc = subBufferOffsetAlignCheck(type, buffer, flags | tcm_bit, region.origin);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }

  MemBuild b;
  rc = _rtAllocMemObj(b, type);
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);
  _rt_mem* mem = b.mem;
  mem->context = parent->context;
  rc = rtPrepareBufferName(rtGetContextObj(parent->context), name, &mem->name, rtMemNameRoom(mem));
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);
  rc = rtRetainMemObject(buffer);
  if (rc != CL_SUCCESS) return _rtFailCreate(b, rc, errcode_ret);
  mem->parent = buffer;
  b.parent_held = true;

  cl_mem_flags f = (pf & (RT_MEM_HOST_PTR_MASK | CL_MEM_ALLOC_ON_IKU_TCM_ZRV)) | flags;
  if (!(flags & RT_MEM_DEVICE_ACCESS_MASK)) f |= pf & RT_MEM_DEVICE_ACCESS_MASK;
  if (!(flags & RT_MEM_HOST_ACCESS_MASK)) f |= pf & RT_MEM_HOST_ACCESS_MASK;
  mem->ref_cnt = 1;
  mem->obj_type = CL_MEM_OBJECT_BUFFER;
  mem->flags = f;
  mem->size = region.size;
  mem->origin = region.origin;
  mem->dmabuf_fd = -1;
  mem->dev_state = RT_MEM_DEV_READY;
  if (f & CL_MEM_USE_HOST_PTR) {
    mem->host_ptr = static_cast<uint8_t*>(parent->host_ptr) + region.origin;
    mem->dev_mem = parent->host_ptr;
  } else {
    mem->host_ptr = parent->host_ptr;
    mem->dev_mem = parent->dev_mem;
  }
  _rtInitMemSync(b);
  return _rtPublishMemObj(b, errcode_ret);
}
