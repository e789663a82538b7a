// The process-wide handle registry.
#include "rt_handle.h"

#include <new>
#include <unordered_map>

#include "rt_debug.h"
#include "rt_global.h"
#include "rt_os.h"

namespace {
// Built on first use, by the load-time start-up: its keeper's destructor is registered before the
// exit-time tear-down is, so it runs after the tear-down, at exit or when the library is unloaded.
// An empty table goes then (an unloaded library takes its pointer along). Objects the application
// never released keep their entries: they stay reachable through it rather than being freed
// under an application that may still hold them.
// Nothing walks the table in order, so a hash map keeps look-ups flat with many live objects.
using HandleTable = std::unordered_map<uint64_t, _rt_handle_element>;
struct TableKeeper {
  HandleTable* table = new HandleTable();
  ~TableKeeper() {
    if (table->empty()) {
      delete table;
      table = nullptr;
    }
  }
};
HandleTable& registry() {
  static TableKeeper keeper;
  return *keeper.table;
}

bool _rtHandleLock(const char* caller, int line) {
  if (!pRtGbl || !pRtGbl->handle_mutex) {
    RT_ERROR_AS("_mutexLock", "[%s:%d] %s fail\n", caller, line, "MUTEX_LOCK");
    return false;
  }
  return _mutexLock(pRtGbl->handle_mutex, caller, line) == 0;
}

void _rtHandleUnlock(const char* caller, int line) { _mutexUnlock(pRtGbl->handle_mutex, caller, line); }

#define HANDLE_LOCK() _rtHandleLock(__func__, __LINE__)
#define HANDLE_UNLOCK() _rtHandleUnlock(__func__, __LINE__)

void* asPtr(uint64_t handle) { return reinterpret_cast<void*>(static_cast<uintptr_t>(handle)); }
}  // namespace

cl_int rtInitHandleLib() {
  // The global record does not exist yet when start-up empties the registry.
  registry().clear();
  RT_INFO("RT Handle Init\n");
  return 0;
}

uint64_t _rtAllocateHandle(uint64_t handle, std::shared_ptr<void> sp, _hdl_obj_type_ type) {
  if (HANDLE_LOCK()) {
    auto& table = registry();
    bool inserted = false;
    try {
      inserted = table.emplace(handle, _rt_handle_element{asPtr(handle), std::move(sp), type}).second;
    } catch (const std::bad_alloc&) {
      // No room for the entry: the registration fails like a taken handle.
    }
    RT_INFO("=>Allocate Handle[%p], total handle=%zu \n", asPtr(handle), table.size());
    HANDLE_UNLOCK();
    if (inserted) return handle;
  }
  RT_ERROR_AS("_rtAllocateHandle", "Create Handle Failed: (%p, %u)\n", asPtr(handle), static_cast<unsigned>(type));
  return RT_INVALID_HANDLE;
}

uint64_t rtAllocateHandle(void* obj, _hdl_obj_type_ type) {
  return _rtAllocateHandle(reinterpret_cast<uintptr_t>(obj), nullptr, type);
}

uint64_t rtAllocateHandleWithSharedPrt(std::shared_ptr<void> sp, _hdl_obj_type_ type) {
  uint64_t handle = reinterpret_cast<uintptr_t>(sp.get());
  return _rtAllocateHandle(handle, std::move(sp), type);
}

cl_int rtReleaseHandle(uint64_t handle) {
  if (!HANDLE_LOCK()) return 0;
  // The owner is dropped after unlocking: freeing a record may release other handles.
  std::shared_ptr<void> owner;
  auto& table = registry();
  auto it = table.find(handle);
  if (it != table.end()) {
    owner = std::move(it->second.sp);
    table.erase(it);
    RT_INFO("=>Free Handle[%p], remain handle=%zu\n", asPtr(handle), table.size());
  } else {
    RT_ERROR("Release a unknown handle %p\n", asPtr(handle));
  }
  HANDLE_UNLOCK();
  return 0;
}

void* rtGetObjFromHandle(uint64_t handle) {
  void* obj = nullptr;
  bool found = false;
  if (HANDLE_LOCK()) {
    auto& table = registry();
    auto it = table.find(handle);
    if (it != table.end()) {
      obj = it->second.obj;
      found = true;
    }
    HANDLE_UNLOCK();
  }
  if (!found) RT_ERROR("handle %p cannot be found.\n", asPtr(handle));
  return obj;
}

std::shared_ptr<void> rtGetSharedPrtFromHandle(uint64_t handle) {
  std::shared_ptr<void> sp;
  bool found = false;
  if (HANDLE_LOCK()) {
    auto& table = registry();
    auto it = table.find(handle);
    if (it != table.end()) {
      sp = it->second.sp;
      found = true;
    }
    HANDLE_UNLOCK();
  }
  if (!found) RT_ERROR("handle %p cannot be found.\n", asPtr(handle));
  return sp;
}

_hdl_obj_type_ rtGetHandleType(uint64_t handle) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  bool found = false;
  if (HANDLE_LOCK()) {
    auto& table = registry();
    auto it = table.find(handle);
    if (it != table.end()) {
      type = it->second.type;
      found = true;
    }
    HANDLE_UNLOCK();
  }
  if (!found) RT_ERROR("handle %p cannot be found.\n", asPtr(handle));
  return type;
}

bool rtIsHandleValidWithType(uint64_t handle, _hdl_obj_type_* type, void** obj) {
  if (!HANDLE_LOCK()) return false;
  bool valid = false;
  auto& table = registry();
  auto it = table.find(handle);
  if (it == table.end()) {
    RT_ERROR_AS("rtIsHandleValid", "HandleValid: handle %p cannot be found.\n", asPtr(handle));
  } else {
    valid = true;
    if (type) *type = it->second.type;
    if (obj) *obj = it->second.obj;
    if (it->second.type == HDL_TYPE_NONE) {
      RT_ERROR_AS("rtIsHandleValid", "HandleValid: type unknown\n");
      valid = false;
    }
    if (!it->second.obj && !it->second.sp) {
      RT_ERROR_AS("rtIsHandleValid", "HandleValid: obj and sp is null\n");
      valid = false;
    }
  }
  HANDLE_UNLOCK();
  return valid;
}

bool rtIsHandleValid(uint64_t handle) { return rtIsHandleValidWithType(handle, nullptr, nullptr); }

void* rtGetObjOfType(uint64_t handle, _hdl_obj_type_ type) {
  _hdl_obj_type_ found = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(handle, &found, &obj) || found != type) return nullptr;
  return obj;
}
