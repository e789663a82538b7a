// The process-wide handle registry.
//
// Look-ups outnumber registrations by far and run on every exported call and on the workers, so
// they take no lock: the table is an open-addressing hash table read under a sequence counter
// (a reader retries when a writer changed the table meanwhile). Registration and release take the
// handle mutex, as before, and bump the counter around each change. A table that grows is kept
// for readers that may still be looking at it; tables only grow, so what is kept stays below the
// size of the current one.
#include "rt_handle.h"

#include <stdlib.h>

#include <atomic>
#include <new>
#include <unordered_map>

#include "rt_debug.h"
#include "rt_global.h"
#include "rt_os.h"

namespace {

using namespace rt_handle_detail;

// A handle of all ones (no record's address) cannot be stored.
constexpr uint64_t kUnstorable = ~0ull;
constexpr uint32_t kFirstBits = 10;  // 1,024 slots

Table* _rtNewTable(uint32_t bits, Table* older) {
  const size_t n = size_t{1} << bits;
  void* p = calloc(1, sizeof(Table) + (n - 1) * sizeof(Slot));
  if (!p) return nullptr;
  Table* t = static_cast<Table*>(p);
  t->bits = bits;
  t->older = older;
  return t;
}

struct Entry {
  void* obj;
  _hdl_obj_type_ type;
  bool has_owner;
};

class Registry {
 public:
  // The writers below run under the handle mutex.
  size_t size() const { return count_; }

  // False when the handle is taken or no room can be made.
  bool insert(uint64_t handle, std::shared_ptr<void> owner, _hdl_obj_type_ type) {
    if (handle == kUnstorable) return false;
    const uint64_t key = handle + 1;
    Table* t = g_read.table.load(std::memory_order_relaxed);
    if (t && _rtFindSlot(t, key) != kNone) return false;
    // At most half full: short probe runs keep a look-up's branches predictable, so the processor
    // overlaps the cache misses of successive look-ups.
    if (!t || (count_ + 1) * 2 > (size_t{1} << t->bits)) {
      t = _rtGrow(t);
      if (!t) return false;
    }
    const bool has_owner = owner != nullptr;
    if (has_owner) {
      try {
        if (!owners_) owners_ = new Owners();
        (*owners_)[handle] = std::move(owner);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    const size_t mask = (size_t{1} << t->bits) - 1;
    size_t i = slotOf(key, t->bits);
    while (t->slots[i].key.load(std::memory_order_relaxed) != kFree) i = (i + 1) & mask;
    _rtBeginChange();
    _rtPut(t->slots[i], key, type | (has_owner ? kOwnerBit : 0));
    _rtEndChange();
    ++count_;
    return true;
  }

  // False when the handle is not registered; its owner goes to *owner.
  bool erase(uint64_t handle, std::shared_ptr<void>* owner) {
    Table* t = g_read.table.load(std::memory_order_relaxed);
    const uint64_t key = handle + 1;
    size_t i = t ? _rtFindSlot(t, key) : kNone;
    if (i == kNone) return false;
    if ((t->slots[i].meta.load(std::memory_order_relaxed) & kOwnerBit) && owners_) {
      auto it = owners_->find(handle);
      if (it != owners_->end()) {
        *owner = std::move(it->second);
        owners_->erase(it);
      }
    }
    // Backward-shift deletion keeps every probe sequence without a hole.
    const size_t mask = (size_t{1} << t->bits) - 1;
    _rtBeginChange();
    size_t hole = i;
    for (size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
      const uint64_t k = t->slots[j].key.load(std::memory_order_relaxed);
      if (k == kFree) break;
      const size_t home = slotOf(k, t->bits);
      // Moves back when its home lies cyclically outside (hole, j].
      const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      _rtMove(t->slots[hole], t->slots[j]);
      hole = j;
    }
    t->slots[hole].key.store(kFree, std::memory_order_release);
    _rtEndChange();
    --count_;
    return true;
  }

  // A copy of the handle's owner; empty when it has none.
  std::shared_ptr<void> owner(uint64_t handle) const {
    if (!owners_) return std::shared_ptr<void>();
    auto it = owners_->find(handle);
    return it != owners_->end() ? it->second : std::shared_ptr<void>();
  }

  // Start-up, with no other thread about: every entry goes.
  void clear() {
    for (Table* t = g_read.table.load(std::memory_order_relaxed); t; t = t->older)
      for (size_t i = 0, n = size_t{1} << t->bits; i < n; ++i) t->slots[i].key.store(kFree, std::memory_order_relaxed);
    if (owners_) owners_->clear();
    count_ = 0;
  }

  // The storage goes only when no entry is left: objects the application never released stay
  // reachable rather than being freed under it.
  void releaseIfEmpty() {
    if (count_ != 0) return;
    Table* t = g_read.table.exchange(nullptr, std::memory_order_acq_rel);
    while (t) {
      Table* older = t->older;
      free(t);
      t = older;
    }
    delete owners_;
    owners_ = nullptr;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  static size_t _rtFindSlot(const Table* t, uint64_t key) {
    const size_t mask = (size_t{1} << t->bits) - 1;
    for (size_t i = slotOf(key, t->bits);; i = (i + 1) & mask) {
      const uint64_t k = t->slots[i].key.load(std::memory_order_relaxed);
      if (k == kFree) return kNone;
      if (k == key) return i;
    }
  }

  // Release stores: a reader that sees one also sees the odd counter stored before it.
  static void _rtPut(Slot& s, uint64_t key, uint32_t meta) {
    s.meta.store(meta, std::memory_order_release);
    s.key.store(key, std::memory_order_release);
  }

  static void _rtMove(Slot& to, const Slot& from) {
    _rtPut(to, from.key.load(std::memory_order_relaxed), from.meta.load(std::memory_order_relaxed));
  }

  static void _rtBeginChange() {
    g_read.seq.store(g_read.seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  static void _rtEndChange() {
    g_read.seq.store(g_read.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // A table twice the size (or the first one) with every entry; readers keep the old one until
  // they see the new.
  Table* _rtGrow(Table* old) {
    Table* t = _rtNewTable(old ? old->bits + 1 : kFirstBits, old);
    if (!t) return nullptr;
    if (old) {
      const size_t mask = (size_t{1} << t->bits) - 1;
      for (size_t i = 0, n = size_t{1} << old->bits; i < n; ++i) {
        const Slot& s = old->slots[i];
        const uint64_t k = s.key.load(std::memory_order_relaxed);
        if (k == kFree) continue;
        size_t j = slotOf(k, t->bits);
        while (t->slots[j].key.load(std::memory_order_relaxed) != kFree) j = (j + 1) & mask;
        _rtMove(t->slots[j], s);
      }
    }
    _rtBeginChange();
    g_read.table.store(t, std::memory_order_release);
    _rtEndChange();
    return t;
  }

  size_t count_ = 0;
  // On the heap, as the tables are, and for the same reason: at exit the owners of objects the
  // application never released stay, with what they point to, rather than being destroyed.
  using Owners = std::unordered_map<uint64_t, std::shared_ptr<void>>;
  Owners* owners_ = nullptr;
};

// Built by the load-time start-up (rtInitHandleLib), so its destructor is registered before the
// exit-time tear-down is and runs after it, at exit or when the library is unloaded.
Registry& registry() {
  static Registry table;
  return table;
}
struct Reaper {
  ~Reaper() { registry().releaseIfEmpty(); }
};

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

__attribute__((always_inline)) inline bool _rtFind(uint64_t handle, Entry* e) {
  uint32_t meta = 0;
  if (!find(handle, &meta)) return false;
  e->obj = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  e->type = static_cast<_hdl_obj_type_>(meta & ~kOwnerBit);
  e->has_owner = (meta & kOwnerBit) != 0;
  return true;
}

}  // namespace

cl_int rtInitHandleLib() {
  // The global record does not exist yet when start-up empties the registry. The reaper is made
  // after the registry, so it goes first.
  Registry& table = registry();
  static Reaper reaper;
  (void)reaper;
  table.clear();
  RT_INFO("RT Handle Init\n");
  return 0;
}

uint64_t _rtAllocateHandle(uint64_t handle, std::shared_ptr<void> sp, _hdl_obj_type_ type) {
  if (HANDLE_LOCK()) {
    Registry& table = registry();
    // A taken handle, or no room for the entry: the registration fails.
    const bool inserted = table.insert(handle, std::move(sp), type);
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
  Registry& table = registry();
  if (table.erase(handle, &owner))
    RT_INFO("=>Free Handle[%p], remain handle=%zu\n", asPtr(handle), table.size());
  else
    RT_ERROR("Release a unknown handle %p\n", asPtr(handle));
  HANDLE_UNLOCK();
  return 0;
}

size_t rtLiveHandleCount() {
  if (!HANDLE_LOCK()) return 0;
  const size_t n = registry().size();
  HANDLE_UNLOCK();
  return n;
}

std::shared_ptr<void> rtGetSharedPrtFromHandle(uint64_t handle) {
  std::shared_ptr<void> sp;
  bool found = false;
  Entry e;
  if (_rtFind(handle, &e)) {
    found = true;
    // Owners are kept beside the table, under the handle mutex.
    if (e.has_owner && HANDLE_LOCK()) {
      sp = registry().owner(handle);
      HANDLE_UNLOCK();
    }
  }
  if (!found) RT_ERROR("handle %p cannot be found.\n", asPtr(handle));
  return sp;
}

namespace rt_handle_detail {

ReadSide g_read;

void notFound(const char* name, uint64_t handle) {
  RT_ERROR_AS(name, "handle %p cannot be found.\n", asPtr(handle));
}

bool refuse(uint64_t handle, bool found, uint32_t meta) {
  if (!found) {
    RT_ERROR_AS("rtIsHandleValid", "HandleValid: handle %p cannot be found.\n", asPtr(handle));
    return false;
  }
  if ((meta & ~kOwnerBit) == HDL_TYPE_NONE) RT_ERROR_AS("rtIsHandleValid", "HandleValid: type unknown\n");
  if (handle == 0 && !(meta & kOwnerBit)) RT_ERROR_AS("rtIsHandleValid", "HandleValid: obj and sp is null\n");
  return false;
}

}  // namespace rt_handle_detail

bool rtIsHandleValid(uint64_t handle) { return rtIsHandleValidWithType(handle, nullptr, nullptr); }
