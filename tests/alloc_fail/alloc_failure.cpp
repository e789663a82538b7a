// The wrapped allocation functions and the replaced C++ allocation functions of the executable.
#include "alloc_failure.h"

#include <stddef.h>
#include <stdlib.h>

#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
int __real_posix_memalign(void** out, size_t align, size_t size);
void* __real_aligned_alloc(size_t align, size_t size);
}

// The executable's own code (the runtime's objects among it), as the linker lays it out.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace {
thread_local bool t_armed = false;
thread_local bool t_hit = false;
thread_local uint64_t t_failAt = 0;
thread_local uint64_t t_count = 0;

// True when this call is the one to fail. Only the executable's allocations are counted: the
// libraries beside it (the engine and pattern stand-ins, the C++ library) keep their own.
bool fromExecutable(const void* caller) {
  const char* c = static_cast<const char*>(caller);
  return c >= __executable_start && c < etext;
}

#define failNow() failNowFrom(__builtin_return_address(0))
bool failNowFrom(const void* caller) {
  if (!t_armed || !fromExecutable(caller)) return false;
  if (++t_count != t_failAt) return false;
  t_hit = true;
  return true;
}

void* allocate(size_t size, const void* caller) {
  return failNowFrom(caller) ? nullptr : __real_malloc(size ? size : 1);
}
}  // namespace

void ozFailAllocation(uint64_t k) {
  t_count = 0;
  t_failAt = k;
  t_hit = false;
  t_armed = true;
}

bool ozAllocationFailed() {
  t_armed = false;
  return t_hit;
}

uint64_t ozAllocationCount() { return t_count; }

// Visible: the wrapping also reaches the shared libraries linked into the executable.
#define OZ_WRAP extern "C" __attribute__((visibility("default")))
OZ_WRAP void* __wrap_malloc(size_t size) { return failNow() ? nullptr : __real_malloc(size); }
OZ_WRAP void* __wrap_calloc(size_t count, size_t size) { return failNow() ? nullptr : __real_calloc(count, size); }
OZ_WRAP void* __wrap_realloc(void* p, size_t size) { return failNow() ? nullptr : __real_realloc(p, size); }
OZ_WRAP int __wrap_posix_memalign(void** out, size_t align, size_t size) {
  return failNow() ? 12 /* ENOMEM */ : __real_posix_memalign(out, align, size);
}
OZ_WRAP void* __wrap_aligned_alloc(size_t align, size_t size) {
  return failNow() ? nullptr : __real_aligned_alloc(align, size);
}

// The C++ allocation functions of the whole executable (the runtime's objects included), on the
// same count. They allocate with malloc, so they free with free.
void* operator new(size_t size) {
  void* p = allocate(size, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* p = allocate(size, __builtin_return_address(0));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size, __builtin_return_address(0)); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
