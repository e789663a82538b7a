// Host execution of the image commands, and the fill-colour conversions they use.
#include <math.h>
#include <string.h>

#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_exec_image.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_mem.h"
#include "rt_os.h"

// ---- Fill colours ----------------------------------------------------------------------------
namespace {

// Runs the image commands by moving bytes between host memory, host-data objects and device
// memory, and packs a four-channel fill colour into one image element. An executor starts in
// _rtExecEnter, which on success returns with the event mutex held, then checks its command record
// and objects. Read, write, copy and fill turn origins and regions into byte positions (Walk), let
// _rtExecPrepare ready the memory, then copy by row, or by element for a fill. Afterwards they
// stamp the end time, unlock the event, give the objects back through _rtExecLeave and free the
// record kept in the event's args.
template <typename T>
void _rtSwizzle(const char* name, T* c, cl_channel_order order) {
  switch (order) {
    case CL_R:
    case CL_RG:
    case CL_RGB:
    case CL_RGBA:
    case CL_Rx:
    case CL_RGx:
    case CL_RGBx:
      break;
    // A one-channel alpha element is stored from c[0], so alpha has to move to the front.
    case CL_A:
      c[0] = c[3];
      break;
    case CL_RA:
      c[1] = c[3];
      break;
    case CL_BGRA: {
      T t = c[0];
      c[0] = c[2];
      c[2] = t;
      break;
    }
    // Rotates from the last slot down, so no channel is overwritten before it is read: (r, g, b,
    // a) becomes (a, r, g, b).
    case CL_ARGB: {
      T a = c[3];
      c[3] = c[2];
      c[2] = c[1];
      c[1] = c[0];
      c[0] = a;
      break;
    }
    case CL_INTENSITY:
      c[1] = c[2] = c[3] = c[0];
      break;
    case CL_LUMINANCE:
      c[1] = c[2] = c[0];
      break;
    // An order not listed is logged and the colour keeps its RGBA arrangement; the caller still
    // goes on to store it.
    default:
      RT_ERROR_AS(name, "unknown %s:%d\n", "channelorder", static_cast<int>(order));
      break;
  }
}

// rint(c * scale) within [lo, hi]; NaN stores 0.
int32_t _rtNormToInt(float c, float scale, float lo, float hi) {
  float v = _s8p23_rint(c * scale);
  // NaN fails both range tests below and would reach the integer cast, whose result is then
  // undefined, so it is caught first.
  if (v != v) return 0;
  // Clamping comes before the cast so that infinities and large values are representable. With
  // scale 255, c = 1.5 gives 382.5, rounds to 382 and is stored as 255.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return static_cast<int32_t>(v);
}

template <typename T>
void _rtStore(uint8_t* out, size_t elem_size, uint32_t i, T v) {
  // A channel that would end past the element is dropped: with 2-byte channels and elem_size 4,
  // channels 0 and 1 are written, while channel 2 would need 6 bytes. memcpy is used because out
  // need not be aligned for T.
  if ((i + 1) * sizeof(T) <= elem_size) memcpy(out + i * sizeof(T), &v, sizeof(T));
}

}  // namespace

void _swizzle_vector_for_float(float* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }
void _swizzle_vector_for_uint(uint32_t* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }
void _swizzle_vector_for_int(int32_t* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }

float _s8p23_rint(float x) {
  // 2^23: from here on every float is an integer; adding and removing it rounds to the nearest,
  // ties to even, in the default rounding mode.
  const float two23 = 8388608.0f;
  // Written as a negated "less than" so that NaN, for which the comparison is false, also returns
  // here unchanged.
  if (!(fabsf(x) < two23)) return x;  // large values, infinities and NaNs
  // volatile keeps the compiler from folding the addition and subtraction away. For 2.5 the sum
  // 8388610.5 is a tie and becomes the even 8388610, giving 2; 3.5 gives 4 in the same way.
  volatile float t = fabsf(x) + two23;
  float r = t - two23;
  // A zero result loses its sign, so -0.3 returns +0 and not -0.
  if (r == 0.0f) return 0.0f;
  return x < 0 ? -r : r;
}

// Converts by cutting mantissa bits off, so values round toward zero: 65535.0 becomes 0x7BFF, the
// largest finite half, and not infinity.
uint16_t _mesa_float_to_half(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  // Bit 31 of the float lands on bit 15 of the half, so the sign is kept even for zeros and
  // infinities.
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t e = (bits >> 23) & 0xFF;
  const uint32_t m = bits & 0x7FFFFF;
  uint16_t h;
  // The biased exponent picks the case. Below 103 (under 2^-24) the value becomes zero; 103 to 112
  // gives a half subnormal, with the implicit leading one written as a real bit, so 2^-24 becomes
  // 1; 113 to 142 rebiases by 112, so 1.0 (e = 127) becomes 15 << 10 = 0x3C00; above that it is
  // infinity. A NaN keeps its sign but not its payload.
  if (e == 0)
    h = 0;
  else if (e == 255)
    h = m == 0 ? 0x7C00 : 0x7C01;
  else if (e < 103)
    h = 0;
  else if (e <= 112)
    h = static_cast<uint16_t>((1u << (e - 103)) | (m >> (126 - e)));
  else if (e <= 142)
    h = static_cast<uint16_t>(((e - 112) << 10) | (m >> 13));
  else
    h = 0x7C00;
  return sign | h;
}

// colour must hold 16 bytes and out must hold elem_size bytes. For CL_UNORM_INT8 with CL_BGRA, the
// colour (1, 0.5, 0, 1) is swizzled to (0, 0.5, 1, 1) and stored as 0, 128, 255, 255.
void rtPackImageFillColour(const void* colour, const cl_image_format* format, void* out, size_t elem_size) {
  auto* o = static_cast<uint8_t*>(out);
  memset(o, 0, elem_size);  // packed formats have no conversion and store zero
  const cl_channel_order order = format->image_channel_order;
  const uint32_t n = GetImageChannelOrder_ChannelCount(order);
  float f[4];
  int32_t si[4];
  uint32_t ui[4];
  // The same 16 bytes are read three ways, and the data type below decides which reading counts.
  // Working on copies also lets the swizzle change them without touching the caller's colour.
  memcpy(f, colour, sizeof(f));
  memcpy(si, colour, sizeof(si));
  memcpy(ui, colour, sizeof(ui));
  switch (format->image_channel_data_type) {
    // The lower limit is -127, so -1.0 and anything below it store -127 and the value -128 is not
    // produced.
    case CL_SNORM_INT8:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int8_t>(_rtNormToInt(f[i], 127.0f, -127.0f, 127.0f)));
      break;
    case CL_SNORM_INT16:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int16_t>(_rtNormToInt(f[i], 32767.0f, -32767.0f, 32767.0f)));
      break;
    case CL_UNORM_INT8:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint8_t>(_rtNormToInt(f[i], 255.0f, 0.0f, 255.0f)));
      break;
    case CL_UNORM_INT16:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint16_t>(_rtNormToInt(f[i], 65535.0f, 0.0f, 65535.0f)));
      break;
    // Integer colours saturate before narrowing: 300 is stored as 127, where a plain cast would
    // keep just the low byte, 44.
    case CL_SIGNED_INT8:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int8_t>(si[i] < -128 ? -128 : si[i] > 127 ? 127 : si[i]));
      break;
    case CL_SIGNED_INT16:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int16_t>(si[i] < -32768 ? -32768 : si[i] > 32767 ? 32767 : si[i]));
      break;
    case CL_SIGNED_INT32:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, si[i]);
      break;
    case CL_UNSIGNED_INT8:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, static_cast<uint8_t>(ui[i] > 255 ? 255 : ui[i]));
      break;
    case CL_UNSIGNED_INT16:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint16_t>(ui[i] > 65535 ? 65535 : ui[i]));
      break;
    case CL_UNSIGNED_INT32:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, ui[i]);
      break;
    // Values of 65536 and above turn into infinity here instead of being clamped to the largest
    // half.
    case CL_HALF_FLOAT:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, _mesa_float_to_half(f[i]));
      break;
    case CL_FLOAT:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, f[i]);
      break;
    default:
      break;
  }
}

// ---- Executors -------------------------------------------------------------------------------
namespace {

// Where a command runs: its event, the queue's device and the device's operations.
struct ExecTarget {
  _rt_event* ev = nullptr;
  cl_device_id device = nullptr;
  // Stays null when the queue has no device record. That is not an error on entry, since commands
  // between host-data objects can run without it.
  _cl_device* dev = nullptr;
};

// Declared early because _rtExecDropUnrun needs it before its definition.
cl_int _rtExecLeave(cl_event event, cl_mem obj);

// Gives up a command that never ran: its objects leave their pending lists with their
// references, and its record goes.
void _rtExecDropUnrun(cl_event event, _rt_event* ev) {
  void* args = ev->args;
  // Detached before the record is taken apart, so the event no longer points at memory that is
  // about to be freed.
  ev->args = nullptr;
  if (!args) return;
  // cmd_type tells which struct args points to, so a new command type needs a case here or its
  // objects keep their references and pending entries.
  switch (ev->cmd_type) {
    case CL_COMMAND_READ_IMAGE:
    case CL_COMMAND_WRITE_IMAGE:
      (void)_rtExecLeave(event, static_cast<_rt_cmd_rw_image*>(args)->image);
      break;
    case CL_COMMAND_COPY_IMAGE: {
      auto* c = static_cast<_rt_cmd_copy_image*>(args);
      (void)_rtExecLeave(event, c->src_image);
      (void)_rtExecLeave(event, c->dst_image);
      break;
    }
    case CL_COMMAND_COPY_IMAGE_TO_BUFFER: {
      auto* c = static_cast<_rt_cmd_copy_image_to_buffer*>(args);
      (void)_rtExecLeave(event, c->src_image);
      (void)_rtExecLeave(event, c->dst_buffer);
      break;
    }
    case CL_COMMAND_COPY_BUFFER_TO_IMAGE: {
      auto* c = static_cast<_rt_cmd_copy_buffer_to_image*>(args);
      (void)_rtExecLeave(event, c->src_buffer);
      (void)_rtExecLeave(event, c->dst_image);
      break;
    }
    case CL_COMMAND_FILL_IMAGE: {
      auto* c = static_cast<_rt_cmd_fill_image*>(args);
      (void)_rtExecLeave(event, c->image);
      // The colour is a separate allocation owned by the record, so it has to go before the record
      // does.
      free(c->fill_color);
      break;
    }
    case CL_COMMAND_MAP_IMAGE: {
      // The mapping was handed out at enqueue and keeps its reference until the unmap.
      _rt_mem* m = rtValidMemRecord(static_cast<_rt_cmd_map_image*>(args)->image);
      // Raises the count just as rtCmdExecMapImage would have done, so the map is counted even
      // though its command did not run.
      if (m) __atomic_add_fetch(&m->map_count, 1, __ATOMIC_ACQ_REL);
      break;
    }
    default:
      break;
  }
  free(args);
}

// Steps before the body: a valid event, its queue's device, the event mutex. 1 when the executor
// should stop with *result (invalid event, or the mutex could not be taken).
bool _rtExecEnter(cl_event event, ExecTarget* t, cl_int* result) {
  if (!rtValidEvent(event)) {
    *result = CL_INVALID_VALUE;
    return true;
  }
  t->ev = rtGetEventRecord(event);
  if (!t->ev) {
    *result = CL_INVALID_VALUE;
    return true;
  }
  _rt_command_queue* q = t->ev ? rtGetCmdQ(t->ev->queue) : nullptr;
  // A missing queue or device is passed on as null; _rtExecPrepare turns it into an error for
  // objects that live in device memory.
  t->device = q ? q->device : nullptr;
  _rt_device* d = rtGetDevice(t->device);
  t->dev = d ? d->info : nullptr;
  if (RT_EVENT_LOCK(t->ev) != 0) {
    // The command did not run, and no later step would give its objects back.
    _rtExecDropUnrun(event, t->ev);
    *result = CL_MUTEX_LOCK_FAIL;
    return true;
  }
  // The event mutex is now held, and the executor has to unlock it on every way out.
  return false;
}

// The object is done with the command: out of its pending list and its reference given back.
cl_int _rtExecLeave(cl_event event, cl_mem obj) {
  _rt_mem* m = rtValidMemRecord(obj);
  if (!m) return CL_INVALID_MEM_OBJECT;
  cl_int rc = CL_SUCCESS;
  if (RT_MUTEX_LOCK(&m->mutex) == 0) {
    // An event missing from the list is reported as CL_INVALID_VALUE, but the reference below is
    // still given back.
    if (m->events && rtRemoveEventFromList(event, m->events) != CL_SUCCESS) rc = CL_INVALID_VALUE;
    RT_MUTEX_UNLOCK(&m->mutex);
  }
  // Done after the unlock, and m is not used again, because this may be the last reference to the
  // object.
  rtReleaseMemObject(obj);
  return rc;
}

// For such objects dev_mem is used as a plain host address (see _rtHostAt), so copies go through
// memcpy or memmove and not the device operations.
bool _rtUsesHostData(const _rt_mem* m) { return (m->flags & CL_MEM_USE_HOST_PTR) != 0; }

// Makes the object's memory usable for a copy. Host-data objects record the device; others get
// their device memory (a sub-buffer or 1-D buffer image its parent's first).
cl_int _rtExecPrepare(_rt_mem* m, const ExecTarget& t) {
  if (_rtUsesHostData(m)) {
    m->device = t.device;
    if (_rt_mem* p = m->parent ? rtValidMemRecord(m->parent) : nullptr) p->device = t.device;
    return CL_SUCCESS;
  }
  // Past this point success means t.dev is not null, which the callers rely on when they use the
  // device operations.
  if (!t.dev) return CL_INVALID_COMMAND_QUEUE;
  RT_MUTEX_LOCK(&m->mutex);
  cl_int rc = m->parent ? rtCheckParentDevMemAlloc(m, t.dev, t.device) : CL_SUCCESS;
  if (rc == CL_SUCCESS) rc = rtPrepareDevMem(m, t.dev, t.device, false);
  RT_MUTEX_UNLOCK(&m->mutex);
  return rc;
}

// The geometry of one side of a copy: a start, and what a row and a slice advance.
struct Walk {
  // Byte position of the first element, counted from the object's dev_mem.
  uint64_t start;
  uint64_t row;
  uint64_t slice;
};

// An image side from its stored pitches; false when the region leaves the image's memory.
bool _rtImageWalk(const _rt_mem* m, const uint64_t* origin, const uint64_t* region, Walk* w) {
  const _cl_img_info* info = m->img_info;
  if (!info) return false;
  // The step between rows depends on the object type as well as on the stored pitch.
  w->row = rtImageRowStep(info, m->obj_type);
  w->slice = info->host_slice_pitch;
  uint64_t a, b, c, start, end, row_bytes;
  // Every product and sum is checked, since a wrapped start could look as if it were in range.
  // With 4-byte elements, a row step of 64 and origin (2, 1, 0), start is 8 + 64 = 72.
  if (!rtMulU64(origin[0], info->element_size, &a) || !rtMulU64(origin[1], w->row, &b) ||
      !rtMulU64(origin[2], w->slice, &c) || !rtAddU64(a, b, &start) || !rtAddU64(start, c, &start))
    return false;
  w->start = start;
  // An empty region touches no byte and passes. Returning here also keeps the "region - 1" terms
  // below from wrapping at zero.
  if (region[0] == 0 || region[1] == 0 || region[2] == 0) return true;
  // The last byte touched must lie in the image's memory.
  if (!rtMulU64(region[0], info->element_size, &row_bytes) || !rtMulU64(region[1] - 1, w->row, &b) ||
      !rtMulU64(region[2] - 1, w->slice, &c) || !rtAddU64(start, b, &end) || !rtAddU64(end, c, &end) ||
      !rtAddU64(end, row_bytes, &end))
    return false;
  // Carrying on the example, a 4 x 3 x 1 region ends at 72 + 2 * 64 + 16 = 216, which must not
  // exceed the object's size. The last row counts its own bytes, not a full row step.
  return end <= m->size;
}

// A packed buffer side (rows back to back across slices) at offset; false when it does not fit.
bool _rtBufferWalk(const _rt_mem* m, uint64_t offset, const uint64_t* region, size_t elem_size, Walk* w) {
  uint64_t row_bytes, total;
  if (!rtMulU64(region[0], elem_size, &row_bytes) || !rtMulU64(row_bytes, region[1], &total) ||
      !rtMulU64(total, region[2], &total))
    return false;
  // The object's origin shifts where the copy starts, while the check below measures offset
  // against the object's own size.
  w->start = offset + m->origin;
  w->row = row_bytes;
  w->slice = 0;
  // Compared by subtraction so that offset + total cannot overflow: with size 100, offset 90 and
  // total 20, 20 <= 10 fails.
  return offset <= m->size && total <= m->size - offset;
}

// Runs copy(position a, position b, bytes) for every row of the region, a and b advancing by
// their own walks.
template <typename Copy>
void _rtForEachRow(const Walk& a, const Walk& b, const uint64_t* region, uint64_t row_bytes, Copy copy) {
  // A region with no rows or no slices makes no call at all.
  for (uint64_t z = 0; z < region[2]; ++z)
    for (uint64_t y = 0; y < region[1]; ++y)
      copy(a.start + z * a.slice + y * a.row, b.start + z * b.slice + y * b.row, row_bytes);
}

// Host-side address of a host-data object at a position.
uint8_t* _rtHostAt(const _rt_mem* m, uint64_t pos) { return static_cast<uint8_t*>(m->dev_mem) + pos; }

void _rtExecStamp(_rt_event* ev, bool end) {
  (end ? ev->end_time : ev->start_time) = rtGetTimeStamp();
}

// Read and write image share everything but the direction.
cl_int _rtExecRwImage(cl_event event, bool write) {
  ExecTarget t;
  cl_int result;
  if (_rtExecEnter(event, &t, &result)) return result;
  auto* cmd = static_cast<_rt_cmd_rw_image*>(t.ev->args);
  _rt_mem* m = cmd ? rtValidMemRecord(cmd->image) : nullptr;
  if (!m || !m->img_info) {
    RT_EVENT_UNLOCK(t.ev);
    return CL_INVALID_MEM_OBJECT;
  }
  _rtExecStamp(t.ev, false);
  Walk img, host;
  // This product is not checked here, but it is used for copying only after _rtImageWalk has
  // accepted the region, and for a non-empty region that includes the same multiplication with an
  // overflow check.
  uint64_t row_bytes = cmd->region[0] * m->img_info->element_size;
  // A null host pointer is refused here together with a region outside the image, before any
  // memory is prepared.
  result = _rtImageWalk(m, cmd->origin, cmd->region, &img) && cmd->ptr ? CL_SUCCESS : CL_INVALID_VALUE;
  host.start = 0;
  // A pitch of zero means tightly packed host data: a region 4 wide and 3 high with 4-byte
  // elements gets a row of 16 and a slice of 48.
  host.row = cmd->row_pitch ? cmd->row_pitch : row_bytes;
  host.slice = cmd->slice_pitch ? cmd->slice_pitch : host.row * cmd->region[1];
  if (result == CL_SUCCESS) result = _rtExecPrepare(m, t);
  if (result == CL_SUCCESS) {
    auto* p = static_cast<uint8_t*>(cmd->ptr);
    if (_rtUsesHostData(m)) {
      _rtForEachRow(img, host, cmd->region, row_bytes, [&](uint64_t ip, uint64_t hp, uint64_t n) {
        if (write)
          memcpy(_rtHostAt(m, ip), p + hp, n);
        else
          memcpy(p + hp, _rtHostAt(m, ip), n);
      });
    } else {
      // t.dev cannot be null here, because _rtExecPrepare fails without it for objects not on host
      // data. The operations take destination, source, destination offset, source offset and size.
      const _cl_device_ops& ops = t.dev->ops;
      _rtForEachRow(img, host, cmd->region, row_bytes, [&](uint64_t ip, uint64_t hp, uint64_t n) {
        if (write)
          ops.CpyMemToDev(m->dev_mem, p + hp, ip, 0, n);
        else
          ops.CpyMemFromDev(p + hp, m->dev_mem, 0, ip, n);
      });
    }
  }
  // Failed commands arrive here too, so the event gets an end time and the object is given back
  // whatever the result.
  _rtExecStamp(t.ev, true);
  RT_EVENT_UNLOCK(t.ev);
  cl_mem image = cmd->image;
  cl_int leave = _rtExecLeave(event, image);
  free(cmd);
  // Cleared so that nothing finds the freed record through the event. An error from the copy
  // itself takes precedence over one from leaving the object.
  t.ev->args = nullptr;
  return result != CL_SUCCESS ? result : leave;
}

// Copies between two objects, each on the host (host data) or on the device.
void _rtCopyRows(const _cl_device* dev, _rt_mem* dst, const Walk& dw, _rt_mem* src, const Walk& sw,
                 const uint64_t* region, uint64_t row_bytes) {
  // The four combinations are told apart by these two flags. When both are set dev is not touched,
  // so it may be null.
  const bool dh = _rtUsesHostData(dst), sh = _rtUsesHostData(src);
  _rtForEachRow(dw, sw, region, row_bytes, [&](uint64_t dp, uint64_t sp, uint64_t n) {
    // memmove, since both rows may lie in the same object and overlap.
    if (dh && sh)
      memmove(_rtHostAt(dst, dp), _rtHostAt(src, sp), n);
    else if (dh)
      dev->ops.CpyMemFromDev(_rtHostAt(dst, dp), src->dev_mem, 0, sp, n);
    else if (sh)
      dev->ops.CpyMemToDev(dst->dev_mem, _rtHostAt(src, sp), dp, 0, n);
    else
      dev->ops.CpyMemDev2Dev(dst->dev_mem, src->dev_mem, dp, sp, n);
  });
}

// The three copies: src and dst objects with their walks built by walks(src, dst, &sw, &dw).
template <typename Cmd, typename Walks>
cl_int _rtExecCopy(cl_event event, cl_mem Cmd::*src_field, cl_mem Cmd::*dst_field, Walks walks) {
  ExecTarget t;
  cl_int result;
  if (_rtExecEnter(event, &t, &result)) return result;
  // The member pointers name the two object fields, so this one body serves three record types
  // that name them differently.
  auto* cmd = static_cast<Cmd*>(t.ev->args);
  _rt_mem* src = cmd ? rtValidMemRecord(cmd->*src_field) : nullptr;
  _rt_mem* dst = cmd ? rtValidMemRecord(cmd->*dst_field) : nullptr;
  if (!src || !dst) {
    RT_EVENT_UNLOCK(t.ev);
    return CL_INVALID_MEM_OBJECT;
  }
  _rtExecStamp(t.ev, false);
  Walk sw, dw;
  uint64_t row_bytes = 0;
  // The walks must be built before anything is prepared: they reject bad regions and also fill in
  // row_bytes.
  result = walks(cmd, src, dst, &sw, &dw, &row_bytes) ? CL_SUCCESS : CL_INVALID_VALUE;
  if (result == CL_SUCCESS) result = _rtExecPrepare(src, t);
  if (result == CL_SUCCESS) result = _rtExecPrepare(dst, t);
  // _rtCopyRows would dereference the device as soon as one side is not host data, so a missing
  // device stops the copy here.
  if (result == CL_SUCCESS && (!t.dev && !(_rtUsesHostData(src) && _rtUsesHostData(dst))))
    result = CL_INVALID_COMMAND_QUEUE;
  if (result == CL_SUCCESS) _rtCopyRows(t.dev, dst, dw, src, sw, cmd->region, row_bytes);
  _rtExecStamp(t.ev, true);
  RT_EVENT_UNLOCK(t.ev);
  // Both handles are read out before the record is freed.
  cl_mem s = cmd->*src_field, d = cmd->*dst_field;
  cl_int leave = _rtExecLeave(event, s);
  // Runs even if leaving the source failed, so the destination does not keep its reference. Of the
  // two codes, the source's is reported first.
  cl_int leave2 = _rtExecLeave(event, d);
  free(cmd);
  t.ev->args = nullptr;
  if (result != CL_SUCCESS) return result;
  return leave != CL_SUCCESS ? leave : leave2;
}

}  // namespace

cl_int rtCmdExecReadImage(cl_event event) { return _rtExecRwImage(event, false); }
cl_int rtCmdExecWriteImage(cl_event event) { return _rtExecRwImage(event, true); }

cl_int rtCmdExecCopyImage(cl_event event) {
  return _rtExecCopy(event, &_rt_cmd_copy_image::src_image, &_rt_cmd_copy_image::dst_image,
                     [](_rt_cmd_copy_image* c, _rt_mem* s, _rt_mem* d, Walk* sw, Walk* dw, uint64_t* row) {
                       // The geometry comes from img_info, so an object without it cannot be
                       // walked; false reaches the event's caller as CL_INVALID_VALUE.
                       if (!s->img_info || !d->img_info) return false;
                       *row = c->region[0] * s->img_info->element_size;
                       return _rtImageWalk(s, c->src_origin, c->region, sw) &&
                              _rtImageWalk(d, c->dst_origin, c->region, dw);
                     });
}

cl_int rtCmdExecCopyImageToBuffer(cl_event event) {
  return _rtExecCopy(event, &_rt_cmd_copy_image_to_buffer::src_image, &_rt_cmd_copy_image_to_buffer::dst_buffer,
                     [](_rt_cmd_copy_image_to_buffer* c, _rt_mem* s, _rt_mem* d, Walk* sw, Walk* dw,
                        uint64_t* row) {
                       if (!s->img_info) return false;
                       *row = c->region[0] * s->img_info->element_size;
                       // A buffer has no element size of its own, so the image's decides how many
                       // bytes a row takes on both sides.
                       return _rtImageWalk(s, c->src_origin, c->region, sw) &&
                              _rtBufferWalk(d, c->dst_offset, c->region, s->img_info->element_size, dw);
                     });
}

cl_int rtCmdExecCopyBufferToImage(cl_event event) {
  return _rtExecCopy(event, &_rt_cmd_copy_buffer_to_image::src_buffer, &_rt_cmd_copy_buffer_to_image::dst_image,
                     [](_rt_cmd_copy_buffer_to_image* c, _rt_mem* s, _rt_mem* d, Walk* sw, Walk* dw,
                        uint64_t* row) {
                       if (!d->img_info) return false;
                       *row = c->region[0] * d->img_info->element_size;
                       // Here the source is the buffer and the destination image supplies the
                       // element size.
                       return _rtBufferWalk(s, c->src_offset, c->region, d->img_info->element_size, sw) &&
                              _rtImageWalk(d, c->dst_origin, c->region, dw);
                     });
}

cl_int rtCmdExecMapImage(cl_event event) {
  ExecTarget t;
  cl_int result;
  if (_rtExecEnter(event, &t, &result)) return result;
  auto* cmd = static_cast<_rt_cmd_map_image*>(t.ev->args);
  _rt_mem* m = cmd ? rtValidMemRecord(cmd->image) : nullptr;
  if (!m) {
    RT_EVENT_UNLOCK(t.ev);
    return CL_INVALID_MEM_OBJECT;
  }
  _rtExecStamp(t.ev, false);
  // The reference taken at enqueue belongs to the mapping until its unmap has run.
  free(cmd);
  t.ev->args = nullptr;
  // Atomic because the count changes without the object's mutex. No data moves in this command.
  __atomic_add_fetch(&m->map_count, 1, __ATOMIC_ACQ_REL);
  _rtExecStamp(t.ev, true);
  RT_EVENT_UNLOCK(t.ev);
  return CL_SUCCESS;
}

cl_int rtCmdExecFillImage(cl_event event) {
  ExecTarget t;
  cl_int result;
  if (_rtExecEnter(event, &t, &result)) return result;
  auto* cmd = static_cast<_rt_cmd_fill_image*>(t.ev->args);
  _rt_mem* m = cmd ? rtValidMemRecord(cmd->image) : nullptr;
  if (!m || !m->img_info) {
    RT_EVENT_UNLOCK(t.ev);
    return CL_INVALID_MEM_OBJECT;
  }
  _rtExecStamp(t.ev, false);
  const _cl_img_info* info = m->img_info;
  const size_t elem_size = info->element_size;
  // One byte at least, so an element of no size still has a block to point at.
  void* element = rtMemAlloc(elem_size ? elem_size : 1);
  // A depth of zero counts as one slice, so a two-dimensional fill may leave it unset.
  uint64_t region[3] = {cmd->region[0], cmd->region[1], cmd->region[2] ? cmd->region[2] : 1};
  Walk img;
  // This failure still runs through the common ending below, so the image is given back and the
  // record freed.
  if (!element) {
    result = RT_FAIL(CL_OUT_OF_HOST_MEMORY, "rtMemAlloc failed!\n");
  } else {
    result = cmd->fill_color && _rtImageWalk(m, cmd->origin, region, &img) ? CL_SUCCESS : CL_INVALID_VALUE;
    if (result == CL_SUCCESS) result = _rtExecPrepare(m, t);
  }
  if (result == CL_SUCCESS) {
    // The colour is converted once, and the same bytes are then copied to each position.
    rtPackImageFillColour(cmd->fill_color, &info->format, element, elem_size);
    const bool host = _rtUsesHostData(m);
    for (uint64_t z = 0; z < region[2]; ++z)
      for (uint64_t y = 0; y < region[1]; ++y)
        for (uint64_t x = 0; x < region[0]; ++x) {
          // With start 0, 4-byte elements and a row step of 64, x = 3 and y = 1 give 64 + 12 = 76.
          const uint64_t pos = img.start + z * img.slice + y * img.row + x * elem_size;
          if (host)
            memcpy(_rtHostAt(m, pos), element, elem_size);
          else
            t.dev->ops.CpyMemToDev(m->dev_mem, element, pos, 0, elem_size);
        }
  }
  free(element);
  _rtExecStamp(t.ev, true);
  RT_EVENT_UNLOCK(t.ev);
  cl_mem image = cmd->image;
  cl_int leave = _rtExecLeave(event, image);
  // The colour belongs to the record and is freed with it; free accepts the null that was refused
  // above.
  free(cmd->fill_color);
  free(cmd);
  t.ev->args = nullptr;
  return result != CL_SUCCESS ? result : leave;
}
