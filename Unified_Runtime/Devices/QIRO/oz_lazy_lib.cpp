/*
 * Loads a shared library when a function is first needed and caches the addresses found. A caller
 * registers as a user before resolving, which keeps the library from being closed under its call.
 */
#include "oz_lazy_lib.h"

#include <dlfcn.h>

#include "rt_dl.h"

void ozLazyLibAddUser(OzLazyLib& lib, int delta) {
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.users += delta;
}

void* ozLazyLibResolve(OzLazyLib& lib, size_t index, const char* symbol) {
  if (index >= lib.entry_count) return nullptr;
  std::atomic<void*>& entry = lib.entries[index];
  if (void* fn = entry.load(std::memory_order_acquire)) return fn;
  std::lock_guard<std::mutex> lock(lib.mutex);
  if (!lib.handle.load(std::memory_order_relaxed))
    lib.handle.store(rtLoadLibraryBesideRuntime(lib.file, RTLD_LAZY), std::memory_order_release);
  void* handle = lib.handle.load(std::memory_order_relaxed);
  if (!handle) return nullptr;
  void* fn = entry.load(std::memory_order_relaxed);
  // Another thread may have resolved it while this one waited. A missing symbol is stored as NULL,
  // so the next call looks it up again.
  if (!fn) {
    fn = dlsym(handle, symbol);
    entry.store(fn, std::memory_order_release);
  }
  return fn;
}

void ozLazyLibCloseIfUnused(OzLazyLib& lib) {
  std::lock_guard<std::mutex> lock(lib.mutex);
  void* handle = lib.handle.load(std::memory_order_relaxed);
  if (!handle || lib.users != 0) return;
  // Cleared before dlclose, so no cached address outlives the code.
  for (size_t i = 0; i < lib.entry_count; ++i) lib.entries[i].store(nullptr, std::memory_order_release);
  lib.handle.store(nullptr, std::memory_order_release);
  dlclose(handle);
}

bool ozLazyLibIsOpen(const OzLazyLib& lib) {
  return lib.handle.load(std::memory_order_acquire) != nullptr;
}
