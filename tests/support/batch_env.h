// Shared fixture of the batch tests: a context on the device, batches made and released through
// the runtime functions, and accelerators and parameter maps made the way an outside creator
// must make them (the runtime itself creates neither).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "cl_fixture.h"
#include "rt_accelerator.h"
#include "rt_batch.h"
#include "rt_context.h"
#include "rt_handle.h"
#include "rt_os.h"

// An accelerator as its creator must leave it: record, mutex and blocks from rtMemAlloc, handle
// type 13, a context reference, entered in the context's list.
inline void* ozMakeAccelerator(cl_context ctx) {
  auto* a = static_cast<_rt_accelerator*>(rtMemAlloc(sizeof(_rt_accelerator)));
  auto* cell = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t)));
  a->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  pthread_mutex_init(a->mutex, nullptr);
  a->block = rtMemAlloc(16);
  a->events = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
  a->ref_cnt = 1;
  a->context = ctx;
  a->handle = rtAllocateHandle(a, HDL_TYPE_ACCELERATOR);
  *cell = a->handle;
  EXPECT_EQ(rtRetainContext(ctx), CL_SUCCESS);
  EXPECT_EQ(rtContextAddAccelerator(ctx, cell), CL_SUCCESS);
  return cell;
}

// A parameter map listing the given objects.
inline void* ozMakeParamMap(cl_context ctx, const std::vector<cl_mem>& entries) {
  auto* m = static_cast<_rt_param_map*>(rtMemAlloc(sizeof(_rt_param_map)));
  auto* cell = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t)));
  m->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  pthread_mutex_init(m->mutex, nullptr);
  m->count = static_cast<uint32_t>(entries.size());
  m->entries = static_cast<cl_mem*>(rtMemAlloc(sizeof(cl_mem) * (entries.size() + 1)));
  for (size_t i = 0; i < entries.size(); ++i) m->entries[i] = entries[i];
  m->block = rtMemAlloc(16);
  m->events = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
  m->ref_cnt = 1;
  m->context = ctx;
  m->handle = rtAllocateHandle(m, HDL_TYPE_PARAM_MAP);
  *cell = m->handle;
  EXPECT_EQ(rtRetainContext(ctx), CL_SUCCESS);
  EXPECT_EQ(rtContextAddParamMap(ctx, cell), CL_SUCCESS);
  return cell;
}

// A batch argument as finalization or pattern creation makes one: nothing set yet.
inline _rt_batch_arg_info ozBatchArgOf(const char* name, uint64_t size, uint32_t type,
                                       uint32_t state = RT_BATCH_ARG_DEFAULT) {
  _rt_batch_arg_info a;
  a.name = name;
  a.size = size;
  a.type = type;
  a.state = state;
  return a;
}

// A sub-buffer (or LOM sub-range) of size bytes at origin; the caller releases it.
inline cl_mem ozSubBuffer(cl_mem parent, size_t origin, size_t size) {
  cl_buffer_region r{origin, size};
  cl_int err = 1;
  cl_mem m = clCreateSubBuffer(parent, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return m;
}

// Takes the first x out of a test's list of objects to release, for one the test released itself.
template <typename T>
void ozForget(std::vector<T>& list, T x) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == x) {
      list.erase(it);
      return;
    }
}

// A batch query answer that must succeed with exactly sizeof(T) bytes.
template <typename T>
T ozBatchInfo(cl_batch_zrv b, uint32_t param) {
  T v{};
  size_t size = 0;
  EXPECT_EQ(rtGetBatchInfo(b, param, sizeof v, &v, &size), CL_SUCCESS) << std::hex << param;
  EXPECT_EQ(size, sizeof v) << std::hex << param;
  return v;
}

// Batches and memory objects a test makes, released at its end: batches newest first, then the
// memory objects newest first.
class OzBatchObjects {
 public:
  cl_batch_zrv batch(cl_context ctx, cl_device_id dev, const char* name, const uint64_t* optimize = nullptr) {
    cl_int err = 1;
    cl_batch_zrv b = rtCreateBatch(ctx, dev, name, optimize, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    if (b) batches_.push_back(b);
    return b;
  }
  cl_mem buffer(cl_context ctx, size_t size, cl_mem_flags flags) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(ctx, flags, size, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return keep(m);
  }
  cl_mem sub(cl_mem parent, size_t origin, size_t size) { return keep(ozSubBuffer(parent, origin, size)); }
  cl_mem keep(cl_mem m) {
    if (m) mems_.push_back(m);
    return m;
  }
  // Forgets a batch the test released itself.
  void released(cl_batch_zrv b) { ozForget(batches_, b); }
  void releaseAll() {
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) EXPECT_EQ(rtReleaseBatch(*it), CL_SUCCESS);
    for (auto it = mems_.rbegin(); it != mems_.rend(); ++it) EXPECT_EQ(clReleaseMemObject(*it), CL_SUCCESS);
    batches_.clear();
    mems_.clear();
  }

 private:
  std::vector<cl_batch_zrv> batches_;
  std::vector<cl_mem> mems_;
};

class BatchEnv : public OzContextTest {
 protected:
  void TearDown() override {
    objs_.releaseAll();
    OzContextTest::TearDown();
  }

  cl_batch_zrv batch(const char* name, const uint64_t* optimize = nullptr) {
    return objs_.batch(ctx_, device_, name, optimize);
  }
  void released(cl_batch_zrv b) { objs_.released(b); }
  cl_mem buffer(size_t size, cl_mem_flags flags = CL_MEM_READ_WRITE) { return objs_.buffer(ctx_, size, flags); }
  cl_mem sub(cl_mem parent, size_t origin, size_t size) { return objs_.sub(parent, origin, size); }
  // Keeps an object the test made itself for release at the end.
  cl_mem keep(cl_mem m) { return objs_.keep(m); }

  static _rt_batch* rec(cl_batch_zrv b) { return rtGetBatch(b); }

  template <typename T>
  static T info(cl_batch_zrv b, uint32_t param) {
    return ozBatchInfo<T>(b, param);
  }

  static cl_uint memRefs(cl_mem m) { return ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT); }

  OzBatchObjects objs_;
};
