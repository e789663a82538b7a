// The copy-command record and its operands.
#include "rt_copy_cmd.h"

#include <stdlib.h>

#include <vector>

#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_check.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// The key that rtGetUserKey returns for any selector other than 0; the configuration does not
// affect it.
constexpr uint32_t kUserKeyFixed = 0x5A52561Fu;

// Both kinds are stored as _rt_mem, so this test must pass before an object is cast to that type.
// A LOM range has its own struct.
bool _rtIsMemType(uint32_t type) { return type == HDL_TYPE_MEM_OBJ || type == HDL_TYPE_TCM_MEM_OBJ; }

// Looks the handle up in the registry and gives null for a null, unregistered or differently typed
// handle, so callers test the result instead of checking the kind themselves.
_rt_mem* _rtMemOf(cl_mem mem) {
  if (!mem) return nullptr;
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(rtHandleOf(mem), &type, &obj) || !_rtIsMemType(type)) return nullptr;
  return static_cast<_rt_mem*>(obj);
}

// The LOM range counterpart of _rtMemOf, with null for a null handle.
_rt_lom_range* _rtRangeOf(cl_mem mem) {
  return mem ? static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(mem), HDL_TYPE_LOM_RANGE)) : nullptr;
}

// Calls fn(shape) for every used operand, sources first.
template <typename Fn>
void _rtForEachUsedOperand(_rt_cmd_copy_buffer_universal* rec, Fn fn) {
  // An operand is used when its index is below the count and its mask bit is set. With num_src 2
  // and src_mask 0xFF, entries 0 and 1 are visited; with src_mask 0x02, only entry 1. The masks
  // are written as 8-bit values, hence the limit of 8.
  for (uint32_t i = 0; i < rec->num_src && i < 8; ++i)
    if (rec->src_mask & (1u << i)) fn(rec->rt_src_buf[i]);
  for (uint32_t i = 0; i < rec->num_dst && i < 8; ++i)
    if (rec->dst_mask & (1u << i)) fn(rec->rt_dst_buf[i]);
}

}  // namespace

// ---- The record ------------------------------------------------------------------------------------
_rt_cmd_copy_buffer_universal* rtCreateCopyBufferRtDesc(uint8_t num_src, uint8_t num_dst) {
  // The record and its two shape arrays are three separate blocks. All three are requested before
  // the single check below, which can free whatever did succeed because free accepts NULL.
  auto* rec = static_cast<_rt_cmd_copy_buffer_universal*>(rtMemAlloc(sizeof(_rt_cmd_copy_buffer_universal)));
  // At least one source entry is allocated even for num_src 0, because rtFreeCopyCmdRecord reads
  // source entry 0 of a fill command.
  auto* src = static_cast<_rt_cmd_buffer_shape_info*>(
      rtMemAlloc(sizeof(_rt_cmd_buffer_shape_info) * (num_src ? num_src : 1)));
  // A record without destinations still gets a block of its own, never NULL.
  auto* dst = static_cast<_rt_cmd_buffer_shape_info*>(
      rtMemAlloc(sizeof(_rt_cmd_buffer_shape_info) * (num_dst ? num_dst : 1)));
  if (!rec || !src || !dst) {
    free(rec);
    free(src);
    free(dst);
    RT_ERROR("rtMemAlloc failed!\n");
    return nullptr;
  }
  // All mask bits start set, so the counts alone decide which operands are used until a builder
  // clears a bit.
  rec->src_mask = 0xFF;
  rec->dst_mask = 0xFF;
  rec->num_src = num_src;
  rec->num_dst = num_dst;
  rec->rt_src_buf = src;
  rec->rt_dst_buf = dst;
  return rec;
}

// Frees the record's own blocks only. It drops no references on the operands, so a retained record
// has to be released first, while the shapes can still be read. Null is accepted.
void rtMemFreeCopyBufferRtDesc(_rt_cmd_copy_buffer_universal* rec) {
  if (!rec) return;
  free(rec->name);
  free(rec->rt_src_buf);
  free(rec->rt_dst_buf);
  free(rec->param);
  free(rec);
}

// A retain or release by the operand's kind; -38 for an object that is not valid as that kind.
cl_int _rtOperandReference(cl_mem mem, uint32_t type, bool retain) {
  // The type recorded in the shape picks the registry check and the reference call. The object
  // must still be valid as that kind, so a handle that has gone stale since the shape was filled
  // is refused rather than counted.
  if (_rtIsMemType(type)) {
    if (!rtValidMemobj(mem)) return CL_INVALID_MEM_OBJECT;
    return retain ? rtRetainMemObject(mem) : rtReleaseMemObject(mem);
  }
  if (type == HDL_TYPE_LOM_RANGE) {
    if (!rtValidLOMRange(mem)) return CL_INVALID_MEM_OBJECT;
    return retain ? rtRetainLOMRange(mem) : rtReleaseLOMRange(mem);
  }
  return CL_INVALID_MEM_OBJECT;
}

cl_int _rtOperandRetain(cl_mem mem, uint32_t type) { return _rtOperandReference(mem, type, true); }
cl_int _rtOperandRelease(cl_mem mem, uint32_t type) { return _rtOperandReference(mem, type, false); }

// Applies one reference operation to each used operand. Retaining is all or nothing: the first
// failure stops it and the references already taken are given back. Releasing carries on past a
// failure, so one bad operand does not keep the others alive. Either way the first error is
// returned.
cl_int rtOperandBuffers(_rt_cmd_copy_buffer_universal* rec, size_t args_size, uint32_t op) {
  if (!rec) return RT_FAIL(CL_INVALID_VALUE, "rt_desc == NULL.\n");
  // The size is the only evidence that the argument block really is a copy record, so it is
  // checked before any field is read.
  if (args_size != sizeof(_rt_cmd_copy_buffer_universal))
    return RT_FAIL(CL_INVALID_VALUE, "args_size %zu != sizeof(T) %zu.\n", args_size,
                   sizeof(_rt_cmd_copy_buffer_universal));
  cl_int first = CL_SUCCESS;
  std::vector<const _rt_cmd_buffer_shape_info*> retained;
  _rtForEachUsedOperand(rec, [&](const _rt_cmd_buffer_shape_info& s) {
    // An op above RT_OPERAND_RELEASE_AND_FREE matches neither branch below and leaves this code as
    // the result. With no used operands the callback never runs, and the call succeeds for any op.
    cl_int err = CL_INVALID_OPERAND_OP_ZRV;
    if (op == RT_OPERAND_RETAIN) {
      // The visitor cannot be broken out of, so later operands are skipped here once a retain has
      // failed.
      if (first != CL_SUCCESS) return;
      err = _rtOperandRetain(s.mem, s.type);
      // Remembers just the operands whose retain succeeded, so the rollback does not release one
      // that was never retained.
      if (err == CL_SUCCESS) retained.push_back(&s);
    } else if (op <= RT_OPERAND_RELEASE_AND_FREE) {
      err = _rtOperandRelease(s.mem, s.type);
    }
    if (first == CL_SUCCESS) first = err;
  });
  if (op == RT_OPERAND_RETAIN && first != CL_SUCCESS)
    for (const _rt_cmd_buffer_shape_info* s : retained) (void)_rtOperandRelease(s->mem, s->type);
  return first;
}

cl_int rtOperandCopyBuffer(_rt_cmd_copy_buffer_universal* rec, size_t args_size, uint32_t op) {
  // The release has to come before the free, since it reads the handles and types out of the shape
  // arrays.
  cl_int err = rtOperandBuffers(rec, args_size, op);
  // The record is freed even when releasing an operand failed, so the caller must not touch it
  // after this op whatever the result. Only a null record or a wrong size leaves it alone, which
  // is why both conditions are tested again here.
  if (op == RT_OPERAND_RELEASE_AND_FREE && rec && args_size == sizeof(_rt_cmd_copy_buffer_universal))
    rtMemFreeCopyBufferRtDesc(rec);
  return err;
}

// Ends the life of a record that may or may not hold operand references. The caller passes
// retained to say which: with it the references are dropped before the memory goes, without it
// only the memory is freed. A null record is a successful no-op.
cl_int rtFreeCopyCmdRecord(uint32_t cmd_type, _rt_cmd_copy_buffer_universal* rec, bool retained) {
  if (!rec) return CL_SUCCESS;
  // In a fill command the mem field of source entry 0 holds a heap block instead of an object
  // handle, so it is given to free. It is then cleared so that no later step sees the old pointer.
  if (cmd_type == CL_COMMAND_FILL_BUFFER || cmd_type == CL_COMMAND_FILL_BUFFER_4D_ZRV) {
    free(rec->rt_src_buf[0].mem);
    rec->rt_src_buf[0].mem = nullptr;
  }
  if (retained) return rtOperandCopyBuffer(rec, sizeof *rec, RT_OPERAND_RELEASE_AND_FREE);
  rtMemFreeCopyBufferRtDesc(rec);
  return CL_SUCCESS;
}

// ---- Operand checks and resource lists ---------------------------------------------------------
cl_int _rtCheckValidOperand(_rt_batch* batch, cl_device_id device, cl_mem mem, uint32_t* type, uint64_t* size,
                            cl_mem* parent) {
  (void)device;
  // The outputs are cleared first, so a caller that ignores the error reads size 0 and no parent.
  // They get real values only after the last check has passed.
  if (size) *size = 0;
  if (parent) *parent = nullptr;
  if (!mem) return CL_INVALID_MEM_OBJECT;
  // The handle's kind decides which struct may be read. The matching validity check then runs
  // before the object is dereferenced.
  const uint32_t t = rtGetHandleType(rtHandleOf(mem));
  if (type) *type = t;
  cl_context context = nullptr;
  uint64_t obj_size = 0, flags = 0, origin = 0;
  cl_mem obj_parent = nullptr;
  if (_rtIsMemType(t)) {
    if (!rtValidMemobj(mem)) return CL_INVALID_MEM_OBJECT;
    _rt_mem* m = _rtMemOf(mem);
    context = m->context;
    obj_size = m->size;
    flags = m->flags;
    obj_parent = m->parent;
    // For a sub-buffer this is its start inside the parent; for a LOM range parent_offset plays
    // the same part. Both feed the alignment check below.
    origin = m->origin;
  } else if (t == HDL_TYPE_LOM_RANGE) {
    if (!rtValidLOMRange(mem)) return CL_INVALID_MEM_OBJECT;
    _rt_lom_range* r = _rtRangeOf(mem);
    context = r->context;
    obj_size = r->size;
    flags = r->flags;
    obj_parent = r->parent;
    origin = r->parent_offset;
  } else {
    return CL_INVALID_MEM_OBJECT;
  }
  // An operand may only be used in a batch of its own context. A null batch gives the same error,
  // and only after the operand itself was found valid.
  if (!batch || context != batch->context) return CL_INVALID_CONTEXT;
  cl_int err = subBufferOffsetAlignCheck(static_cast<_hdl_obj_type_>(t), obj_parent, flags, origin);
  if (err != CL_SUCCESS) return err;
  if (size) *size = obj_size;
  if (parent) *parent = obj_parent;
  return CL_SUCCESS;
}

cl_int _rtCheckOneBuffer(_rt_batch* batch, cl_device_id device, const _rt_cmd_buffer_shape_info* shape) {
  // Starts at 0 and is filled in by _rtCheckValidOperand with the size of the operand itself, so a
  // sub-buffer is measured against its own length and not its parent's.
  uint64_t size = 0;
  cl_int err = _rtCheckValidOperand(batch, device, shape->mem, nullptr, &size, nullptr);
  if (err != CL_SUCCESS) return err;
  // Written with a subtraction so that offset plus size cannot wrap. For a 100-byte buffer, offset
  // 90 and size 20 fail because 20 is more than the 10 bytes left; offset 100 with size 0 passes.
  if (shape->offset > size || shape->size > size - shape->offset)
    return RT_FAIL(CL_COPY_OUT_OF_BUFFER_ZRV,
                   "(buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)!\nPlease check if the size of created "
                   "buffer is bigger than the buffer size described in descriptor! \n",
                   static_cast<size_t>(shape->offset), static_cast<size_t>(shape->size), static_cast<size_t>(size));
  return CL_SUCCESS;
}

// Checks each used operand's range and then adds it to the batch's resources. A failure does not
// stop the walk, so operands before and after the bad one may already have been added when the
// first error is returned.
cl_int rtAddBuffers(_rt_batch* batch, cl_device_id device, _rt_cmd_copy_buffer_universal* rec) {
  if (!batch || !rec) return CL_INVALID_VALUE;
  cl_int first = CL_SUCCESS;
  _rtForEachUsedOperand(rec, [&](const _rt_cmd_buffer_shape_info& s) {
    cl_int err = _rtCheckOneBuffer(batch, device, &s);
    if (err == CL_SUCCESS) err = _rtAddResources(batch, s.type, s.mem);
    if (first == CL_SUCCESS) first = err;
  });
  return first;
}

void rtOperandRoot(cl_mem mem, uint32_t type, cl_mem* root, uint64_t* origin) {
  *root = mem;
  *origin = 0;
  // Sub-objects have one level: their parent is a whole object.
  if (_rtIsMemType(type)) {
    // A handle that no longer resolves is treated like a whole object: the root stays mem itself
    // and the origin stays 0.
    _rt_mem* m = _rtMemOf(mem);
    if (m && m->parent) {
      *root = m->parent;
      *origin = m->origin;
    }
  } else if (type == HDL_TYPE_LOM_RANGE) {
    _rt_lom_range* r = _rtRangeOf(mem);
    if (r && r->parent) {
      *root = r->parent;
      *origin = r->parent_offset;
    }
  }
}

// ---- Shapes ------------------------------------------------------------------------------------------
cl_int _rtCheckPitch(uint64_t prev_pitch, uint64_t pitch, uint64_t prev_region, uint64_t* out) {
  // The tight pitch is the smallest one that keeps neighbouring rows or slices apart. A region of
  // 16 with a previous pitch of 4 gives 64: a given pitch of 0 becomes 64, 48 is refused and 80 is
  // kept.
  uint64_t tight = 0;
  if (__builtin_mul_overflow(prev_region, prev_pitch, &tight))
    return RT_FAIL(CL_INVALID_VALUE, "pitch of region %zu x pitch %zu does not fit\n", static_cast<size_t>(prev_region),
                   static_cast<size_t>(prev_pitch));
  if (pitch == 0) {
    *out = tight;
    return CL_SUCCESS;
  }
  if (pitch < tight)
    return RT_FAIL(CL_INVALID_COPY_PITCH_ZRV, "check pitch fail! cur_dim_pitch=%zu < (pre_dim_region=%zu * pre_dim_pitch=%zu) \n",
                   static_cast<size_t>(pitch), static_cast<size_t>(prev_region), static_cast<size_t>(prev_pitch));
  *out = pitch;
  return CL_SUCCESS;
}

// Turns the caller's origin, region and pitch arrays into a shape with a byte offset and byte
// size. Checks run in order and stop at the first failure, by which time the shape may be partly
// written, so its contents only count on CL_SUCCESS.
cl_int _rtGetOneBufferShapeInfo(const cl_buf_info* info, _rt_cmd_buffer_shape_info* shape, uint32_t num_dim) {
  if (!info || !shape) return RT_FAIL(CL_INVALID_VALUE, "buffer info is NULL.\n");
  shape->mem = info->mem;
  if (!info->mem) return RT_FAIL(CL_INVALID_MEM_OBJECT, "cl_mem is null.\n");
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(rtHandleOf(info->mem), &type, &obj) || !obj) return CL_INVALID_MEM_OBJECT;
  shape->type = type;
  // The flag is read only after the kind test, because a LOM range is not an _rt_mem and the cast
  // would be wrong for it.
  if (_rtIsMemType(type) && (static_cast<_rt_mem*>(obj)->flags & CL_MEM_USE_HOST_PTR))
    return RT_FAIL(CL_INVALID_OPERATION, "Host pointer in batch command not supported\n");
  // Neutral values for dimensions the caller does not give: origin 0 adds nothing to the offset
  // and region 1 adds nothing to the size. With num_dim 0 the result is offset 0 and size 1, and
  // the caller's arrays are not read.
  for (int k = 0; k < 4; ++k) {
    shape->origin[k] = 0;
    shape->region[k] = 1;
  }
  for (int k = 0; k < 3; ++k) shape->pitch[k] = 1;
  shape->offset = 0;
  shape->size = 1;
  if (num_dim == 0) return CL_SUCCESS;
  if (!info->origin || !info->region || !info->pitch)
    return RT_FAIL(CL_INVALID_VALUE, "origin, region or pitch of the buffer info is NULL.\n");

  // Dimensions 0 to 2 each give a region and the pitch of the next dimension; the last given one
  // may be tighter than its pitch says.
  const uint32_t pitched = num_dim < 3 ? num_dim : 3;
  // The first dimension counts single units, so its tight pitch equals its region.
  uint64_t prev_pitch = 1;
  for (uint32_t k = 0; k < pitched; ++k) {
    const uint64_t region = info->region[k];
    if (region == 0) return RT_FAIL(CL_INVALID_COPY_PITCH_ZRV, "Dim%d cur_region == 0.\n", static_cast<int>(k));
    uint64_t tight = 0;
    if (__builtin_mul_overflow(region, prev_pitch, &tight))
      return RT_FAIL(CL_INVALID_VALUE, "Dim%d region %zu does not fit\n", static_cast<int>(k), static_cast<size_t>(region));
    const uint64_t given = info->pitch[k];
    // Only the last given dimension may have a pitch below the tight value, since nothing is
    // stepped by it. With four dimensions none of the three pitched ones is last, so each must be
    // wide enough.
    const bool last = k + 1 == num_dim;
    uint64_t pitch = given == 0 ? tight : given;
    if (given != 0 && given < tight) {
      if (!last)
        return RT_FAIL(CL_INVALID_COPY_PITCH_ZRV, "Pitch Check Error! Dim%d cur_region %d * pre_pitch %d > cur_pitch %d \n",
                       static_cast<int>(k), static_cast<int>(region), static_cast<int>(prev_pitch),
                       static_cast<int>(given));
      // The short pitch is raised to the tight one, so the stored pitches never fall below region
      // times previous pitch.
      pitch = tight;
    }
    shape->origin[k] = info->origin[k];
    shape->region[k] = region;
    shape->pitch[k] = pitch;
    prev_pitch = pitch;
  }
  // Repeats the last pitch for the missing dimensions. Two dimensions with region {16, 3} and
  // pitch {64, 0} are stored as pitch {64, 192, 192}.
  for (uint32_t k = pitched; k < 3; ++k) shape->pitch[k] = prev_pitch;
  // The fourth dimension has no pitch of its own; it is stepped by pitch[2].
  if (num_dim == 4) {
    if (info->region[3] == 0) return RT_FAIL(CL_INVALID_COPY_PITCH_ZRV, "Dim4 cur_region == 0.\n");
    shape->origin[3] = info->origin[3];
    shape->region[3] = info->region[3];
  }

  if (!rtShapeSpan(shape->origin, shape->region, shape->pitch, &shape->offset, &shape->size))
    return RT_FAIL(CL_INVALID_VALUE, "the operand's offset or size does not fit\n");
  return CL_SUCCESS;
}

// Gives the offset of the first unit and the distance from there to the end of the last one, gaps
// included. Origin {4, 2, 0, 0}, region {16, 3, 1, 1} and pitch {64, 192, 192} give offset 4 + 2 *
// 64 = 132 and size 16 + 2 * 64 = 144. Regions must be at least 1, because each upper one is
// reduced by 1.
bool rtShapeSpan(const uint64_t origin[4], const uint64_t region[4], const uint64_t pitch[3], uint64_t* offset,
                 uint64_t* size) {
  uint64_t o = origin[0], s = region[0];
  // Overflow is collected over all dimensions and tested once. The outputs are written only when
  // every step fitted.
  bool overflow = false;
  for (int k = 1; k < 4; ++k) {
    uint64_t a = 0, b = 0;
    overflow |= __builtin_mul_overflow(origin[k], pitch[k - 1], &a) || __builtin_add_overflow(o, a, &o);
    overflow |= __builtin_mul_overflow(region[k] - 1, pitch[k - 1], &b) || __builtin_add_overflow(s, b, &s);
  }
  if (overflow) return false;
  *offset = o;
  *size = s;
  return true;
}

// ---- Addresses ---------------------------------------------------------------------------------
uint64_t rtGetBufferOffset(uint32_t type, const _rt_cmd_buffer_shape_info* shape) {
  // The shape's own offset is relative to the operand, so the operand's place in its parent and
  // the parent's place in device memory are added separately.
  const uint64_t data = shape->offset;
  uint64_t buffer = 0, sub = 0;
  if (_rtIsMemType(type)) {
    if (_rt_mem* m = _rtMemOf(shape->mem)) {
      if (m->parent) sub = m->origin;
      // For this kind dev_mem carries a number, the offset added to RT_TCM_DEVICE_BASE, and not a
      // pointer to a descriptor. A plain memory object leaves buffer at 0 because its base address
      // already comes from the descriptor.
      if (type == HDL_TYPE_TCM_MEM_OBJ) buffer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->dev_mem));
    }
  } else if (type == HDL_TYPE_LOM_RANGE) {
    if (_rt_lom_range* r = _rtRangeOf(shape->mem)) {
      buffer = r->l1_offset;
      sub = r->parent_offset;
    }
  }
  const uint64_t offset = buffer + sub + data;
  RT_INFO("Offset:\n");
  RT_INFO("    Offset  = BufferOffset + SubBufOffset + DataOffset\n");
  RT_INFO("    0x%.8x  0x%.8x     0x%.8x   0x%.8x\n", static_cast<uint32_t>(offset), static_cast<uint32_t>(buffer),
          static_cast<uint32_t>(sub), static_cast<uint32_t>(data));
  return offset;
}

void rtSetDeviceId(_rt_mem* mem, cl_device_id device_id) {
  if (!mem) return;
  mem->device = device_id;
  // _rtMemOf gives null for an object without a parent, so a whole buffer updates only itself. A
  // sub-buffer and its parent end up naming the same device.
  if (_rt_mem* parent = _rtMemOf(mem->parent)) parent->device = device_id;
}

cl_int rtGetBufferPtr(cl_device_id device_id, _cl_device* device, uint32_t type, cl_mem mem, void** ref) {
  *ref = nullptr;
  if (type == HDL_TYPE_LOM_RANGE) {
    _rt_lom_range* r = _rtRangeOf(mem);
    // Only a range with manual addressing hands back a reference, and it is the handle itself.
    // Other ranges succeed with a null ref, so null does not mean failure for this kind.
    if (r && (r->flags & CL_MEM_MANUAL_ADDR_MODE_ZRV)) *ref = mem;
    return CL_SUCCESS;
  }
  _rt_mem* m = _rtIsMemType(type) ? _rtMemOf(mem) : nullptr;
  if (!m) return CL_INVALID_MEM_OBJECT;
  // A sub-buffer shares its parent's memory. It takes over the parent's field here, which
  // rtGetBufferOffset later relies on for the TCM kind.
  if (m->parent && !m->dev_mem) {
    if (_rt_mem* parent = _rtMemOf(m->parent)) m->dev_mem = parent->dev_mem;
  }
  // Nothing is allocated for this kind and ref stays null; rtGetBufferPhyAddress works from a
  // fixed base instead.
  if (type == HDL_TYPE_TCM_MEM_OBJ) return CL_SUCCESS;
  if (m->flags & CL_MEM_USE_HOST_PTR) {
    *ref = m->dev_mem;
    rtSetDeviceId(m, device_id);
    return CL_SUCCESS;
  }
  // The lock covers both the allocation and the read of dev_mem. The parent is handled first,
  // because a sub-buffer depends on its parent's memory.
  RT_MUTEX_LOCK(&m->mutex);
  cl_int ret = CL_SUCCESS;
  if (m->parent) ret = rtCheckParentDevMemAlloc(m, device, device_id);
  if (ret == CL_SUCCESS) ret = rtPrepareDevMem(m, device, device_id, false);
  *ref = m->dev_mem;
  RT_MUTEX_UNLOCK(&m->mutex);
  return ret;
}

// Makes a memory object ready on the device before a command runs. An object that does not
// resolve, or a missing device, is only logged and counts as success. sync is only ever raised
// here, so one flag can be carried across several operands.
cl_int rtSetupMemPtr(cl_mem mem, cl_device_id device_id, _cl_device* device, bool& sync) {
  _rt_mem* m = _rtMemOf(mem);
  if (!m) {
    RT_WARN("memobj is null for SetupMemPtr\n");
    return CL_SUCCESS;
  }
  // Application memory needs no device allocation, but the command must then run synchronously as
  // far as the sync flag tells the caller.
  if (m->flags & CL_MEM_USE_HOST_PTR) {
    sync = true;
    rtSetDeviceId(m, device_id);
    return CL_SUCCESS;
  }
  if (!device) {
    RT_WARN("device is null for SetupMemPtr\n");
    return CL_SUCCESS;
  }
  if (m->parent && !m->dev_mem) {
    cl_int ret = rtCheckParentDevMemAlloc(m, device, device_id);
    if (ret != CL_SUCCESS) return ret;
    // The parent's field is read only after the check above has succeeded, since that call may be
    // what allocates it.
    if (_rt_mem* parent = _rtMemOf(m->parent)) m->dev_mem = parent->dev_mem;
    return CL_SUCCESS;
  }
  RT_MUTEX_LOCK(&m->mutex);
  if (m->parent) (void)rtCheckParentDevMemAlloc(m, device, device_id);
  cl_int ret = rtPrepareDevMem(m, device, device_id, false);
  rtSetDeviceId(m, device_id);
  RT_MUTEX_UNLOCK(&m->mutex);
  return ret;
}

// Adds the base address of the operand's kind to the offset from rtGetBufferOffset. rtGetBufferPtr
// has to run first, as it prepares the device memory whose physical address is read below. address
// is written only on success.
cl_int rtGetBufferPhyAddress(cl_device_id device_id, _cl_device* device, const _rt_cmd_buffer_shape_info* shape,
                             uint32_t& address) {
  void* ref = nullptr;
  cl_int err = rtGetBufferPtr(device_id, device, shape->type, shape->mem, &ref);
  if (err != CL_SUCCESS) return RT_FAIL(err, "Getting buffer pointer failed when command enqueuing!\n");
  uint64_t base = 0;
  if (shape->type == HDL_TYPE_LOM_RANGE) {
    base = RT_L1_DEVICE_BASE;
  } else if (shape->type == HDL_TYPE_TCM_MEM_OBJ) {
    base = RT_TCM_DEVICE_BASE;
  } else {
    // A host-pointer object's field holds the application's memory, not a device descriptor.
    _rt_mem* m = _rtMemOf(shape->mem);
    if (!ref || !m || (m->flags & CL_MEM_USE_HOST_PTR))
      return RT_FAIL(CL_INVALID_MEM_OBJECT, "buffer %p has no device address\n", static_cast<void*>(shape->mem));
    base = ozDevMemGetPa(static_cast<const OzDevMem*>(ref));
  }
  const uint64_t offset = rtGetBufferOffset(shape->type, shape);
  const uint64_t full = base + offset;
  // The sum is made in 64 bits and refused if it needs more than 32. Base 0xFFFFF000 plus offset
  // 0x2000 is 0x100001000 and fails. Testing the offset alone as well catches one so large that
  // the sum itself would wrap.
  if (offset > UINT32_MAX || full > UINT32_MAX)
    return RT_FAIL(CL_INVALID_VALUE, "device address 0x%llx does not fit 32 bits\n",
                   static_cast<unsigned long long>(full));
  address = static_cast<uint32_t>(full);
  RT_INFO("Address:\n");
  RT_INFO("    Address   = BaseAddress + Offset\n");
  RT_INFO("    0x%.8x  0x%.8x   0x%.8x\n", address, static_cast<uint32_t>(base), static_cast<uint32_t>(offset));
  return CL_SUCCESS;
}

// Gives false for LOM ranges and for handles that do not resolve.
bool rtOperandUsesHostPtr(const _rt_cmd_buffer_shape_info* s) {
  if (!_rtIsMemType(s->type)) return false;
  _rt_mem* m = _rtMemOf(s->mem);
  return m && (m->flags & CL_MEM_USE_HOST_PTR);
}

// Three outcomes: an error when application memory meets a LOM range or TCM operand, success with
// dma_possible false when it meets a plain buffer or other application memory, and success with
// true when neither side is application memory. Callers therefore need to read both the code and
// the flag.
cl_int rtCheckDMACopy(const _rt_cmd_buffer_shape_info* src, const _rt_cmd_buffer_shape_info* dst,
                      bool& dma_possible) {
  dma_possible = false;
  const bool src_host = rtOperandUsesHostPtr(src);
  const bool dst_host = rtOperandUsesHostPtr(dst);
  auto on_device = [](uint32_t t) { return t == HDL_TYPE_LOM_RANGE || t == HDL_TYPE_TCM_MEM_OBJ; };
  if (src->type == HDL_TYPE_LOM_RANGE && dst->type == HDL_TYPE_LOM_RANGE) {
    dma_possible = true;
    return CL_SUCCESS;
  }
  if (src_host && on_device(dst->type))
    return RT_FAIL(CL_INVALID_MEM_OBJECT, "should not copy from CL_MEM_USE_HOST_PTR to type%u\n", dst->type);
  if (dst_host && on_device(src->type))
    return RT_FAIL(CL_INVALID_MEM_OBJECT, "should not copy from type%u to CL_MEM_USE_HOST_PTR\n", src->type);
  dma_possible = !src_host && !dst_host;
  return CL_SUCCESS;
}

// The user-mode guard comes from the configuration, so a device can be given its own; unset, it
// is the value the public header gives applications.
uint32_t rtGetUserKey(uint32_t which) {
  if (which != 0) return kUserKeyFixed;
  // A configured value of 0 counts as unset and gives the public default.
  const uint32_t key = rtCfgU32(CFG_KEY_USERDEF_KEY);
  return key ? key : CL_COPY_USERDEF_KEY_ZRV;
}
