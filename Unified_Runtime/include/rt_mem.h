// The memory-object record shared by buffers, sub-buffers and images.
//
// So far the record holds the fields that device memory reads (the address and shadow of an
// object for a device command). The buffer work completes it, keeping the field order below and
// putting the missing fields where the comments name them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

struct OzDevMem;

struct _rt_mem {
  uint64_t handle;
  // reference count, context, device
  uint32_t last_use_stamp;  // the stamp counter when a command last took the device address
  // mutex, name, object type
  cl_mem_flags flags;
  uint64_t size;
  void* host_ptr;  // the application's pointer for USE_HOST_PTR and COPY_HOST_PTR objects
  // The device-memory descriptor once prepared. A USE_HOST_PTR object keeps the application's
  // pointer here; a TCM object its TCM offset in the low 32 bits.
  void* dev_mem;
  // mapped address
  OzDevMem* shadow_dev_mem;  // device copy of a USE_HOST_PTR object
  // dma-buf file descriptor
  uint8_t shadow_present;
  uint32_t shadow_size;
  // map count, image layout, destructor callbacks, event list
  cl_mem parent;  // the buffer of a sub-buffer
  size_t origin;  // the sub-buffer's offset in its parent
  // condition variable, device-memory state
};

// The application's cl_mem: a cell holding the record's handle.
struct _cl_mem {
  uint64_t handle;
};
