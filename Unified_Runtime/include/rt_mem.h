// The memory-object record shared by buffers, sub-buffers and images, and the functions that
// create buffers and sub-buffers, name memory objects, keep the set of live memory objects,
// count references, answer queries and prepare device memory on first use.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event_list.h"
#include "rt_handle.h"

struct OzDevMem;
struct _cl_device;
struct _cl_img_info;
struct _rt_context;

// Flags rtCreateBuffer accepts; anything else is refused.
constexpr cl_mem_flags RT_MEM_BUFFER_FLAGS_MASK = 0x2131BBF;
// The flags that need a host pointer (and the only ones that take one).
constexpr cl_mem_flags RT_MEM_HOST_PTR_NEEDED_MASK =
    CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR | CL_IMPORT_DMA_BUF_ZRV | CL_IMPORT_AHARDWARE_BUF_ZRV;
constexpr cl_mem_flags RT_MEM_DEVICE_ACCESS_MASK = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
constexpr cl_mem_flags RT_MEM_HOST_PTR_MASK = CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR;
constexpr cl_mem_flags RT_MEM_HOST_ACCESS_MASK =
    CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;

// Buffers and sub-buffers; images use 0x10F1..0x10F6.
constexpr uint32_t RT_MEM_OBJECT_TYPE_FIRST = CL_MEM_OBJECT_BUFFER;
constexpr uint32_t RT_MEM_OBJECT_TYPE_LAST = 0x10F6;

// Automatic names: "auto_buf_name_" and a u32 fit in this, with the NUL.
constexpr size_t RT_MEM_AUTO_NAME_SIZE = 25;
// A user-given name has 1 to RT_MEM_NAME_MAX_LEN - 1 characters.
constexpr size_t RT_MEM_NAME_MAX_LEN = 128;

// What the first command that uses the object must do about its device memory.
enum rt_mem_dev_state : uint32_t {
  RT_MEM_DEV_READY = 0,   // nothing: ready, TCM, USE_HOST_PTR or a sub-buffer
  RT_MEM_DEV_ALLOC = 1,   // allocate (and fill from the host copy of a COPY_HOST_PTR object)
  RT_MEM_DEV_IMPORT = 2,  // import the dma-buf
};

typedef void(CL_CALLBACK* rt_mem_destructor_fn)(cl_mem memobj, void* user_data);

// Destructor callbacks of a memory object, newest first.
struct _rt_mem_callback {
  rt_mem_destructor_fn pfn_notify;
  void* user_data;
};
struct _rt_mem_callback_node {
  _rt_mem_callback* callback;
  _rt_mem_callback_node* prev;
  _rt_mem_callback_node* next;
};
struct _rt_mem_callback_list {
  _rt_mem_callback_node* first;
  _rt_mem_callback_node* last;
};

struct _rt_mem {
  uint64_t handle;  // type 7 (DRAM) or 19 (TCM)
  uint32_t ref_cnt;
  cl_context context;
  cl_device_id device;      // recorded when device memory is prepared
  uint32_t last_use_stamp;  // the stamp counter when a command last took the device address
  pthread_mutex_t mutex;    // guards the count and the device-memory fields
  char* name;               // NULL for images
  uint32_t obj_type;        // CL_MEM_OBJECT_BUFFER or an image type
  cl_mem_flags flags;
  uint64_t size;
  void* host_ptr;  // the application's pointer for USE_HOST_PTR and COPY_HOST_PTR objects
  // The device-memory descriptor once prepared; before that the host copy of a COPY_HOST_PTR
  // object. A USE_HOST_PTR object keeps the application's pointer here; a TCM object its TCM
  // offset in the low 32 bits; a sub-buffer its parent's value.
  void* dev_mem;
  void* mapped_ptr;          // host address of the last map
  OzDevMem* shadow_dev_mem;  // device copy of a USE_HOST_PTR object
  int32_t dmabuf_fd;         // -1 when the object imports nothing
  uint8_t shadow_present;
  uint32_t shadow_size;
  uint32_t map_count;
  _cl_img_info* img_info;  // NULL for buffers
  _rt_mem_callback_list* callbacks;
  _cl_event_list* events;  // the command events that use the object
  cl_mem parent;           // the buffer of a sub-buffer (or of a 1-D buffer image)
  size_t origin;           // the sub-buffer's offset in its parent
  pthread_cond_t cond;
  uint32_t dev_state;  // rt_mem_dev_state
};

// The application's cl_mem: a cell holding the record's handle.
struct _cl_mem {
  uint64_t handle;
};

// A memory object's record with the parts that live exactly as long as it, in one allocation: its
// cell, its callback and pending-command list heads and room for its name.
struct _rt_mem_block {
  _rt_mem mem;  // first: the handle is the block's address
  _rt_mem_callback_list callbacks;
  _cl_event_list events;
  _cl_mem cell;
  char name[RT_MEM_NAME_MAX_LEN];
};
// A zero-filled block with mem.callbacks and mem.events in place; *cell receives its cell. NULL
// when it cannot be allocated.
_rt_mem* rtAllocMemBlock(_cl_mem** cell);
// Frees the record with its cell, list heads and name (what the record owns besides is the
// caller's to free first).
void rtFreeMemBlock(_rt_mem* mem);
// The room for the name in an object's block.
inline char* rtMemNameRoom(_rt_mem* mem) { return reinterpret_cast<_rt_mem_block*>(mem)->name; }

// ---- Creation (the exported create functions land here) -------------------------------------
// With CL_MEM_ALLOC_ON_IKU_L1_ZRV a LOM range, else a buffer.
cl_mem _clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret,
                       const char* name);
// A sub-buffer of a buffer, or a sub-range of a LOM range, by the parent's handle type.
cl_mem _clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type create_type,
                          const void* create_info, cl_int* errcode_ret, const char* name);
cl_mem rtCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret,
                      const char* name);
cl_mem rtCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type create_type,
                         const void* create_info, cl_int* errcode_ret, const char* name);
// Checks shared by sub-buffers and LOM sub-ranges; each logs under fn and gives the code to
// refuse with, or CL_SUCCESS.
// Device access the sub-object asks for that the parent's access forbids.
cl_int rtSubAccessCompatCheck(cl_mem_flags flags, cl_mem_flags parent_flags, const char* fn);
// The create type and region against the parent's size; on success *region holds the region.
cl_int rtSubRegionCheck(cl_buffer_create_type create_type, const void* create_info, uint64_t parent_size,
                        cl_buffer_region* region, const char* fn);
// The given name checked, or the context's next automatic name; unique in the context's memory
// objects. On 0, *out owns a new string, or points to `into` (RT_MEM_NAME_MAX_LEN bytes) when
// that is given; then the uniqueness is left to the listing (rtContextAddMemobjAndRetain), which
// checks it in the same hold of the context mutex.
cl_int rtPrepareBufferName(_rt_context* context, const char* name, char** out, char* into = nullptr);

// The largest buffer the device takes (CL_DEVICE_MAX_MEM_ALLOC_SIZE).
uint64_t rtMemMaxAllocSize();

// ---- Set of live memory objects -------------------------------------------------------------
// 0, or 1 when the value is already in (insert) or not in (delete) the set. Safe from any thread.
int rtInsertMemHash(cl_mem mem);
int rtDeleteMemHash(cl_mem mem);
size_t rtLiveMemObjectCount();

// ---- Lifetime and queries -------------------------------------------------------------------
// Memory objects live in DRAM (handle type 7) or TCM (19).
inline bool rtIsMemHandleType(_hdl_obj_type_ type) {
  return type == HDL_TYPE_MEM_OBJ || type == HDL_TYPE_TCM_MEM_OBJ;
}
// True for a value registered as a memory object whose record's object type is a buffer or image
// type; logs why it refuses.
bool rtValidMemobj(cl_mem mem);
// The record of a value that passes rtValidMemobj (with its lines), from one registry look-up;
// else NULL.
_rt_mem* rtValidMemRecord(cl_mem mem);
// The record of a value registered as a memory object, else NULL; no line of its own.
_rt_mem* rtMemRecord(cl_mem mem);
cl_int rtRetainMemObject(cl_mem mem);
// The release that reaches 0 frees the device memory or host copy, runs the destructor
// callbacks (without the object's mutex) and frees the object; a sub-buffer releases its parent.
cl_int rtReleaseMemObject(cl_mem mem);
cl_int rtGetMemObjectInfo(cl_mem mem, cl_mem_info param_name, size_t param_value_size, void* param_value,
                          size_t* param_value_size_ret);
cl_int rtSetMemObjectDestructorCallback(cl_mem mem, rt_mem_destructor_fn pfn_notify, void* user_data);

// ---- Device memory on first use -------------------------------------------------------------
// Allocates (state 1) or imports (state 2) the object's device memory through device_rec's
// operations and records device; CL_DEVICE_MEM_PREPARE_FAIL_ZRV leaves the state as it was. The
// caller holds the object's mutex.
cl_int rtPrepareDevMem(_rt_mem* mem, _cl_device* device_rec, cl_device_id device, bool mapped);
// For an object with a parent: prepares the parent (under the parent's mutex) and, on success,
// takes its current device memory.
cl_int rtCheckParentDevMemAlloc(_rt_mem* mem, _cl_device* device_rec, cl_device_id device);
// The object's 32-bit device address, 0 when it has none.
uint32_t rtGetMemObjPA(_rt_mem* mem);
