// The process-wide handle registry: every object the application can name, with its kind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include <CL/cl.h>

enum _hdl_obj_type_ : uint32_t {
  HDL_TYPE_NONE = 0,
  HDL_TYPE_CONTEXT = 1,
  HDL_TYPE_DEVICE = 2,
  HDL_TYPE_COMMAND_QUEUE = 3,
  HDL_TYPE_EVENT = 4,
  HDL_TYPE_PROGRAM = 5,
  HDL_TYPE_KERNEL = 6,
  HDL_TYPE_MEM_OBJ = 7,  // in DRAM: buffer, sub-buffer, image
  HDL_TYPE_SAMPLER = 8,
  HDL_TYPE_BATCH = 9,
  HDL_TYPE_PATTERN = 10,
  HDL_TYPE_BATCH_GROUP = 11,
  HDL_TYPE_LOM_RANGE = 12,
  HDL_TYPE_ACCELERATOR = 13,
  HDL_TYPE_PARAM_MAP = 14,
  HDL_TYPE_TCM_MEM_OBJ = 19,
};

// The value returned when registration fails.
constexpr uint64_t RT_INVALID_HANDLE = 0xdeaddeadull;

struct _rt_handle_element {
  void* obj;
  std::shared_ptr<void> sp;
  _hdl_obj_type_ type;
};

cl_int rtInitHandleLib();
uint64_t rtAllocateHandle(void* obj, _hdl_obj_type_ type);
uint64_t rtAllocateHandleWithSharedPrt(std::shared_ptr<void> sp, _hdl_obj_type_ type);
uint64_t _rtAllocateHandle(uint64_t handle, std::shared_ptr<void> sp, _hdl_obj_type_ type);
cl_int rtReleaseHandle(uint64_t handle);
// Registered handles now (for diagnosis and tests).
size_t rtLiveHandleCount();
std::shared_ptr<void> rtGetSharedPrtFromHandle(uint64_t handle);
bool rtIsHandleValid(uint64_t handle);

// Every API object is a cell whose first field is the handle of its runtime record.
template <typename ApiObj>
inline uint64_t rtHandleOf(ApiObj obj) {
  return obj ? *reinterpret_cast<const uint64_t*>(obj) : 0;
}

// ---- The table look-ups read ----------------------------------------------------------------
// An open-addressing hash table read without a lock under a sequence counter (a reader retries
// when a writer changed the table meanwhile); registration and release write it under the handle
// mutex. Every validity check of the runtime reads it, so the read is inline.
namespace rt_handle_detail {

// A slot holds handle + 1, so that 0 marks a free slot and the handle 0 can be registered. The
// record of a handle is the address it names, so a slot keeps the handle and its kind only.
constexpr uint64_t kFree = 0;
constexpr uint32_t kOwnerBit = 0x80000000u;
struct Slot {
  std::atomic<uint64_t> key;
  std::atomic<uint32_t> meta;  // the type, and kOwnerBit when the entry has an owner
};

struct Table {
  uint32_t bits;
  Table* older;  // the table this one replaced, kept for readers that may still look at it
  Slot slots[1];
};

// Handles are record addresses, often a fixed stride apart: a multiplicative hash alone piles
// some strides into long runs, so the bits above a page are folded down first.
inline size_t slotOf(uint64_t key, uint32_t bits) {
  key ^= key >> 12;
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// The counter and the current table, in a cache line of their own, constant-initialised: no
// look-up finds anything before start-up makes the first table.
struct alignas(64) ReadSide {
  std::atomic<uint64_t> seq{0};  // odd while a writer changes the slots
  std::atomic<Table*> table{nullptr};
};
extern ReadSide g_read;

// The meta word of a registered handle.
__attribute__((always_inline)) inline bool find(uint64_t handle, uint32_t* meta_out) {
  const uint64_t key = handle + 1;
  for (;;) {
    const uint64_t before = g_read.seq.load(std::memory_order_acquire);
    if (__builtin_expect(before & 1, 0)) continue;
    const Table* t = g_read.table.load(std::memory_order_acquire);
    bool found = false;
    uint32_t meta = 0;
    if (t && key != kFree) {
      const size_t mask = (size_t{1} << t->bits) - 1;
      for (size_t i = slotOf(key, t->bits), probes = 0; probes <= mask; i = (i + 1) & mask, ++probes) {
        const uint64_t k = t->slots[i].key.load(std::memory_order_acquire);
        if (k == kFree) break;
        if (k != key) continue;
        meta = t->slots[i].meta.load(std::memory_order_acquire);
        found = true;
        break;
      }
    }
    // A slot written since `before` was read with acquire: the counter has moved on, retry.
    if (__builtin_expect(g_read.seq.load(std::memory_order_relaxed) != before, 0)) continue;
    if (found) *meta_out = meta;
    return found;
  }
}

// The lines of a refused validity check; false.
bool refuse(uint64_t handle, bool found, uint32_t meta);

// The line of a look-up that found nothing.
void notFound(const char* name, uint64_t handle);

}  // namespace rt_handle_detail

// The record of a registered handle (its address), or NULL with a line.
inline void* rtGetObjFromHandle(uint64_t handle) {
  uint32_t meta = 0;
  if (__builtin_expect(rt_handle_detail::find(handle, &meta), 1))
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  rt_handle_detail::notFound("rtGetObjFromHandle", handle);
  return nullptr;
}

// The kind of a registered handle, or HDL_TYPE_NONE with a line.
inline _hdl_obj_type_ rtGetHandleType(uint64_t handle) {
  uint32_t meta = 0;
  if (__builtin_expect(rt_handle_detail::find(handle, &meta), 1))
    return static_cast<_hdl_obj_type_>(meta & ~rt_handle_detail::kOwnerBit);
  rt_handle_detail::notFound("rtGetHandleType", handle);
  return HDL_TYPE_NONE;
}

// rtIsHandleValid with the entry's type and record in the same look-up, for the validity checks
// that then test the kind. type and obj may be NULL; they are set only when the handle is
// registered.
inline bool rtIsHandleValidWithType(uint64_t handle, _hdl_obj_type_* type, void** obj) {
  using namespace rt_handle_detail;
  uint32_t meta = 0;
  const bool found = find(handle, &meta);
  if (found) {
    if (type) *type = static_cast<_hdl_obj_type_>(meta & ~kOwnerBit);
    if (obj) *obj = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  }
  // Valid: registered, with a kind, and a record (its address) or an owner.
  if (__builtin_expect(found && (meta & ~kOwnerBit) != HDL_TYPE_NONE && (handle != 0 || (meta & kOwnerBit)), 1))
    return true;
  return refuse(handle, found, meta);
}

// The record behind an API object when it is registered with the given type, else NULL.
inline void* rtGetObjOfType(uint64_t handle, _hdl_obj_type_ type) {
  _hdl_obj_type_ found = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(handle, &found, &obj) || found != type) return nullptr;
  return obj;
}
