// Buffer copy, rectangular copy and four-dimensional copy.
#include <string.h>

#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "oz_glsu.h"
#include "rt_batch.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"

namespace {

// Both ranges are half-open and share one length, so ranges that merely touch do not intersect: a
// = 0, b = 64, size = 64 gives 0 < 128 but not 64 < 64, hence false. The sums must not wrap;
// callers check the bounds first.
bool _rtRangesIntersect(uint64_t a, uint64_t b, uint64_t size) { return a < b + size && b < a + size; }

// The byte-range copy's checks: both operands, both bounds, a size, no overlap. Sub-objects are
// compared in their parent, so an object overlapping one of its own sub-buffers is caught too.
cl_int _rtBatchCopyBufferValid(_rt_batch* batch, const cl_copy_buffer_desc_zrv* d, uint32_t* src_type,
                               uint32_t* dst_type) {
  uint64_t src_size = 0, dst_size = 0;
  // Besides validating the operand, this yields its handle type, which the caller keeps for
  // FillBufferInfo, and the object size that the bounds tests below depend on.
  cl_int err = _rtCheckValidOperand(batch, batch->device, d->src_buf, src_type, &src_size, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckValidOperand(batch, batch->device, d->dst_buf, dst_type, &dst_size, nullptr);
  if (err != CL_SUCCESS) return err;
  // The offset is compared first so that the subtraction cannot underflow, and no offset + size
  // sum is formed that could wrap. With a 256-byte object and offset 192, a size of 64 passes and
  // 65 is refused.
  if (d->src_offset > src_size || d->size > src_size - d->src_offset)
    return RT_FAIL(CL_INVALID_VALUE,
                   "Src buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size of "
                   "created buffer is bigger than the buffer size described in descriptor! \n",
                   d->src_offset, d->size, static_cast<size_t>(src_size));
  if (d->dst_offset > dst_size || d->size > dst_size - d->dst_offset)
    return RT_FAIL(CL_INVALID_VALUE,
                   "Dst buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size of "
                   "created buffer is bigger than the buffer size described in descriptor! \n",
                   d->dst_offset, d->size, static_cast<size_t>(dst_size));
  // An empty copy at an offset equal to the object size passes both bounds tests, so it has to be
  // refused separately.
  if (d->size == 0) return RT_FAIL(CL_INVALID_VALUE, "copy size cannot be 0! \n");
  cl_mem src_root = nullptr, dst_root = nullptr;
  uint64_t src_origin = 0, dst_origin = 0;
  // Each operand is reduced to its root object and its start inside it. A sub-buffer starting at
  // 4096 used with offset 0 then compares equal to its parent used with offset 4096.
  rtOperandRoot(d->src_buf, *src_type, &src_root, &src_origin);
  rtOperandRoot(d->dst_buf, *dst_type, &dst_root, &dst_origin);
  // Offsets inside their objects are bounded by the object sizes, so the sums cannot wrap.
  if (src_root == dst_root && _rtRangesIntersect(src_origin + d->src_offset, dst_origin + d->dst_offset, d->size))
    return CL_MEM_COPY_OVERLAP;
  return CL_SUCCESS;
}

// Describes a linear range in the same four-dimensional form the box copies use: one row of size
// bytes, with the upper three extents set to 1. Code that walks rows therefore needs no special
// case and makes exactly one pass.
void _rtByteRangeShape(_rt_cmd_buffer_shape_info* s, cl_mem mem, uint32_t type, uint64_t offset, uint64_t size) {
  s->mem = mem;
  s->type = type;
  s->origin[0] = offset;
  s->region[0] = size;
  for (int k = 1; k < 4; ++k) {
    s->origin[k] = 0;
    s->region[k] = 1;
  }
  // With a single row the pitches are multiplied by index 0 in the host copy; setting them to the
  // row length keeps the shape tight.
  for (uint64_t& p : s->pitch) p = size;
  s->offset = offset;
  s->size = size;
}

// A span beyond 64 bits saturates, so the bounds check refuses it.
void _rtBoxSpan(const uint64_t origin[4], const uint64_t region[4], const uint64_t pitch[3], uint64_t* offset,
                uint64_t* size) {
  if (!rtShapeSpan(origin, region, pitch, offset, size)) *offset = *size = UINT64_MAX;
}

// The rectangular-copy overlap rule of OpenCL 1.2, extended by a fourth dimension: both boxes
// share the pitches. Every value is bounded by an object size, so nothing wraps.
bool _rtCheckRectRegionOverlap(const uint64_t src_origin[4], const uint64_t dst_origin[4], const uint64_t region[4],
                               uint64_t row, uint64_t slice, uint64_t cube) {
  // These are the bytes from a box's first byte to its last, gaps included, built up one dimension
  // at a time. Region {16, 4, 2, 1} with row 64 and slice 256 gives 16 + 3 * 64 = 208, then 208 +
  // 256 = 464, and 464 again for the fourth dimension. A zero extent would wrap in the
  // subtractions, so the region must be checked beforehand.
  const uint64_t slice_size = region[0] + (region[1] - 1) * row;
  const uint64_t block3 = slice_size + (region[2] - 1) * slice;
  const uint64_t block4 = block3 + (region[3] - 1) * cube;
  auto start = [&](const uint64_t o[4]) { return o[0] + o[1] * row + o[2] * slice + o[3] * cube; };
  const uint64_t src_start = start(src_origin), dst_start = start(dst_origin);
  // If one box's whole span ends at or before the other's start, no finer test is needed. With a
  // span of 464, starts of 0 and 464 are already separate.
  if (dst_start + block4 <= src_start || src_start + block4 <= dst_start) return false;
  // A gap in every period of one dimension: the boxes' parts interleave without touching.
  auto gap = [](uint64_t src_d, uint64_t dst_d, uint64_t extent, uint64_t period) {
    // One part must start after the other's extent and also end before that other's next
    // repetition. With period 64 and extent 16, positions 0 and 16 pass, since 16 >= 16 and 32 <=
    // 64. Positions 0 and 56 fail, because the second part would run to 72 and reach the next
    // repetition at 64.
    return (dst_d >= src_d + extent && dst_d + extent <= src_d + period) ||
           (src_d >= dst_d + extent && src_d + extent <= dst_d + period);
  };
  // Looks for side-by-side columns: the position within a row decides, whichever rows the boxes
  // start in. The pitches are divisors here and in the next two tests, so none may be 0.
  if (gap(src_origin[0] % row, dst_origin[0] % row, region[0], row)) return false;
  // The same test one level up: groups of rows that repeat every slice, with slice_size as the
  // extent. The slice index drops out because it adds whole periods.
  if (gap((src_origin[0] + src_origin[1] * row) % slice, (dst_origin[0] + dst_origin[1] * row) % slice, slice_size,
          slice))
    return false;
  if (gap((src_origin[0] + src_origin[1] * row + src_origin[2] * slice) % cube,
          (dst_origin[0] + dst_origin[1] * row + dst_origin[2] * slice) % cube, block3, cube))
    return false;
  // Overlap is the answer whenever none of the tests above has shown a separation.
  return true;
}

// The rows of a box in address order: each pitch clears the extent of the dimensions below it,
// so the rows ascend and never touch one another.
class RowWalk {
 public:
  // The start is the address of the box's first byte, origin already included; the walk adds just
  // the multiples of the pitches. Both arrays are copied, so the walk does not depend on the
  // caller's storage.
  RowWalk(uint64_t start, const uint64_t region[4], const uint64_t pitch[3]) : start_(start) {
    memcpy(region_, region, sizeof region_);
    memcpy(pitch_, pitch, sizeof pitch_);
  }
  uint64_t at() const { return start_ + idx_[0] * pitch_[0] + idx_[1] * pitch_[1] + idx_[2] * pitch_[2]; }
  // Counts like an odometer: the row index runs fastest and carries into the slice index, then the
  // cube index. The limit is region_[k + 1] because region_[0] is the length of a row and is not
  // stepped through. Region {16, 2, 3, 1} has 6 rows, so five calls return true and the sixth
  // returns false with the indices back at 0.
  bool next() {
    for (int k = 0; k < 3; ++k) {
      if (++idx_[k] < region_[k + 1]) return true;
      idx_[k] = 0;
    }
    return false;
  }

 private:
  uint64_t start_;
  uint64_t region_[4];
  uint64_t pitch_[3];
  uint64_t idx_[3] = {0, 0, 0};
};

// Whether two boxes of one object with different pitches share a byte: a merge of their rows.
bool _rtBoxesIntersect(uint64_t src_start, const uint64_t src_pitch[3], uint64_t dst_start,
                       const uint64_t dst_pitch[3], const uint64_t region[4]) {
  // Takes one step per row rather than comparing all pairs. With 16-byte rows, source rows at 0,
  // 64, 128 and destination rows at 16, 112, 208, the walk passes each row in turn and finds no
  // shared byte, although the two spans overlap.
  RowWalk a(src_start, region, src_pitch), b(dst_start, region, dst_pitch);
  const uint64_t len = region[0];
  for (;;) {
    if (_rtRangesIntersect(a.at(), b.at(), len)) return true;
    // The lower row ends before the other one starts, and the other box's later rows lie higher
    // still, so the lower row is finished and its walk advances. When that walk has no more rows,
    // nothing left in the other box can meet it. Equal addresses never get here, since they
    // intersect for a non-zero length.
    if (a.at() < b.at() ? !a.next() : !b.next()) return false;
  }
}

void _rtLogBox(const char* name, const uint64_t* v, int n) {
  if (n == 4)
    RT_INFO("%s= [%zu %zu %zu %zu]\n", name, static_cast<size_t>(v[0]), static_cast<size_t>(v[1]),
            static_cast<size_t>(v[2]), static_cast<size_t>(v[3]));
  else
    RT_INFO("%s= [%zu %zu %zu]\n", name, static_cast<size_t>(v[0]), static_cast<size_t>(v[1]),
            static_cast<size_t>(v[2]));
}

}  // namespace

// The descriptor type is checked before the cast, which relies on it. The operand types found here
// are stored in the object for FillBufferInfo, so this call has to succeed first.
cl_int RtCmdSetupCopyBuffer::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_COPY_BUFFER);
  if (err != CL_SUCCESS) return err;
  const auto* d = static_cast<const cl_copy_buffer_desc_zrv*>(desc);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".src_buf       = %p\n", static_cast<void*>(d->src_buf));
  RT_INFO(".dst_buf       = %p\n", static_cast<void*>(d->dst_buf));
  RT_INFO(".src_offset    = %zu\n", d->src_offset);
  RT_INFO(".dst_offset    = %zu\n", d->dst_offset);
  RT_INFO(".size          = %zu\n", d->size);
  return _rtBatchCopyBufferValid(batch, d, &src_type, &dst_type);
}

// Uses src_type and dst_type as left by IsValid and repeats no check. HandOver comes last, when
// both shapes and the DMA type are in the record.
cl_int RtCmdSetupCopyBuffer::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_desc_zrv*>(desc);
  _rtByteRangeShape(&rt_desc->rt_src_buf[0], d->src_buf, src_type, d->src_offset, d->size);
  _rtByteRangeShape(&rt_desc->rt_dst_buf[0], d->dst_buf, dst_type, d->dst_offset, d->size);
  rt_desc->dma_type = rtRecordDmaType(d->dma_type);
  HandOver();
  return CL_SUCCESS;
}

// Resolves the descriptor into members (origins, region, pitches, spans and types) that
// FillBufferInfo later records as they are. The order matters: extents are known to be non-zero
// before pitches are derived, pitches before spans, and spans are within bounds before the overlap
// arithmetic runs.
cl_int RtCmdSetupCopyBuffer4D::IsValid() {
  cl_int err = CheckDescType(is_4D_copy ? CL_COMMAND_COPY_BUFFER_4D_ZRV : CL_COMMAND_COPY_BUFFER_RECT);
  if (err != CL_SUCCESS) return err;
  // Both command kinds are read through the four-dimensional descriptor type. The cube pitches are
  // touched just when is_4D_copy is set.
  const auto* d = static_cast<const cl_copy_buffer_4D_desc_zrv*>(desc);
  const int n = is_4D_copy ? 4 : 3;
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  if (d->dma_type == 0) return CL_INVALID_DMA_TYPE_ZRV;
  RT_INFO(".src_buf       = %p\n", static_cast<void*>(d->src_buf));
  RT_INFO(".dst_buf       = %p\n", static_cast<void*>(d->dst_buf));
  if (!d->src_origin || !d->dst_origin || !d->region)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "src_origin, dst_origin or region is NULL \n");
  // A rectangular copy supplies three elements, so the fourth of each member array keeps its
  // earlier value. The zero test below covers the whole region array, so region[3] must already be
  // non-zero in that case.
  for (int k = 0; k < n; ++k) {
    src_origin[k] = d->src_origin[k];
    dst_origin[k] = d->dst_origin[k];
    region[k] = d->region[k];
  }
  _rtLogBox(".src_origin    ", src_origin, n);
  _rtLogBox(".dst_origin    ", dst_origin, n);
  _rtLogBox(".region        ", region, n);
  RT_INFO(".src_row_pitch = %zu\n", d->src_row_pitch);
  RT_INFO(".src_slice_pitch = %zu\n", d->src_slice_pitch);
  RT_INFO(".dst_row_pitch = %zu\n", d->dst_row_pitch);
  RT_INFO(".dst_slice_pitch = %zu\n", d->dst_slice_pitch);
  if (is_4D_copy) {
    RT_INFO(".src_cube_pitch = %zu\n", d->src_cube_pitch);
    RT_INFO(".dst_cube_pitch = %zu\n", d->dst_cube_pitch);
  }
  for (uint64_t r : region)
    if (r == 0) return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "region[n] cannot be 0! \n");

  uint64_t src_obj = 0, dst_obj = 0;
  err = _rtCheckValidOperand(batch, batch->device, d->src_buf, &src_type, &src_obj, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckValidOperand(batch, batch->device, d->dst_buf, &dst_type, &dst_obj, nullptr);
  if (err != CL_SUCCESS) return err;

  // A rectangular copy takes its cube pitches as tight.
  const uint64_t src_given[3] = {d->src_row_pitch, d->src_slice_pitch, is_4D_copy ? d->src_cube_pitch : 0};
  const uint64_t dst_given[3] = {d->dst_row_pitch, d->dst_slice_pitch, is_4D_copy ? d->dst_cube_pitch : 0};
  // Each level builds on the settled pitch of the level below, starting from a unit of 1 byte, so
  // the levels must be resolved in ascending order. Tight pitches for region {16, 4, 2} come out
  // as 16, 64 and 128.
  for (int k = 0; k < 3; ++k) {
    err = _rtCheckPitch(k ? src_pitch[k - 1] : 1, src_given[k], region[k], &src_pitch[k]);
    if (err == CL_SUCCESS) err = _rtCheckPitch(k ? dst_pitch[k - 1] : 1, dst_given[k], region[k], &dst_pitch[k]);
    if (err != CL_SUCCESS) return err;
  }

  _rtBoxSpan(src_origin, region, src_pitch, &src_offset, &src_size);
  _rtBoxSpan(dst_origin, region, dst_pitch, &dst_offset, &dst_size);
  // Same non-wrapping form as in the linear copy, applied to the span of the whole box instead of
  // to single rows.
  if (src_offset > src_obj || src_size > src_obj - src_offset)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE,
                      "Src buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size "
                      "of created buffer is bigger than the buffer size described in descriptor! \n",
                      static_cast<size_t>(src_offset), static_cast<size_t>(src_size), static_cast<size_t>(src_obj));
  if (dst_offset > dst_obj || dst_size > dst_obj - dst_offset)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE,
                      "Dst buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size "
                      "of created buffer is bigger than the buffer size described in descriptor! \n",
                      static_cast<size_t>(dst_offset), static_cast<size_t>(dst_size), static_cast<size_t>(dst_obj));

  cl_mem src_root = nullptr, dst_root = nullptr;
  uint64_t src_base = 0, dst_base = 0;
  rtOperandRoot(d->src_buf, src_type, &src_root, &src_base);
  rtOperandRoot(d->dst_buf, dst_type, &dst_root, &dst_base);
  // Boxes in different root objects cannot overlap as ranges of one object, so the comparison ends
  // here.
  if (src_root != dst_root) return CL_SUCCESS;
  // Compares the resolved pitches, not the ones given: for 16-byte rows, a tight default on one
  // side equals an explicit 16 on the other.
  const bool same_pitches = memcmp(src_pitch, dst_pitch, sizeof src_pitch) == 0;
  if (d->src_buf == d->dst_buf) {
    if (!same_pitches)
      return RT_FAIL_AS("IsValid", CL_INVALID_VALUE,
                        "check src/dst copy region overlap fail! src_pitch should equal to dst_pitch \n");
    // Both origins count from the start of the same object, so its place in the parent does not
    // matter and the bases are left out.
    return _rtCheckRectRegionOverlap(src_origin, dst_origin, region, src_pitch[0], src_pitch[1], src_pitch[2])
               ? CL_MEM_COPY_OVERLAP
               : CL_SUCCESS;
  }
  // Two objects in one parent: origins made absolute there. With different pitches the shared
  // rule does not hold, so their rows are compared.
  if (!same_pitches)
    return _rtBoxesIntersect(src_base + src_offset, src_pitch, dst_base + dst_offset, dst_pitch, region)
               ? CL_MEM_COPY_OVERLAP
               : CL_SUCCESS;
  // Works on copies because FillBufferInfo records the member origins, which must stay relative to
  // their own objects.
  uint64_t src_abs[4], dst_abs[4];
  memcpy(src_abs, src_origin, sizeof src_abs);
  memcpy(dst_abs, dst_origin, sizeof dst_abs);
  // Adding the byte base to the first coordinate is enough, as a start address is a plain sum with
  // that coordinate unscaled. It may now exceed the row pitch; the remainders in the overlap rule
  // fold it back, so 4128 with row 64 counts as column 32.
  src_abs[0] += src_base;
  dst_abs[0] += dst_base;
  return _rtCheckRectRegionOverlap(src_abs, dst_abs, region, src_pitch[0], src_pitch[1], src_pitch[2])
             ? CL_MEM_COPY_OVERLAP
             : CL_SUCCESS;
}

cl_int RtCmdSetupCopyBuffer4D::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_4D_desc_zrv*>(desc);
  auto shape = [&](_rt_cmd_buffer_shape_info* s, cl_mem mem, uint32_t type, const uint64_t origin[4],
                   const uint64_t pitch[3], uint64_t offset, uint64_t size) {
    s->mem = mem;
    s->type = type;
    // The origin stays relative to the operand itself, while region is the one member shared by
    // both sides, so the two shapes always agree in extent.
    memcpy(s->origin, origin, sizeof s->origin);
    memcpy(s->region, region, sizeof s->region);
    memcpy(s->pitch, pitch, sizeof s->pitch);
    s->offset = offset;
    s->size = size;
  };
  shape(&rt_desc->rt_src_buf[0], d->src_buf, src_type, src_origin, src_pitch, src_offset, src_size);
  shape(&rt_desc->rt_dst_buf[0], d->dst_buf, dst_type, dst_origin, dst_pitch, dst_offset, dst_size);
  rt_desc->dma_type = rtRecordDmaType(d->dma_type);
  HandOver();
  return CL_SUCCESS;
}

namespace {

// Prepares a recorded copy for execution and picks its engine. A DMA copy gets its hardware
// descriptor filled in now; a host copy just has its memory made ready and moves its rows later.
// Both paths then join in rtCopyExecSetupMem, and any earlier failure returns before that step.
cl_int _rtCmdExecCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                            bool& sync, uint32_t type_a, uint32_t type_b, const char* type_name, const char* fn) {
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, type_a, type_b, type_name, fn, &rec);
  if (err != CL_SUCCESS) return err;
  _rt_cmd_buffer_shape_info* src = &rec->rt_src_buf[0];
  _rt_cmd_buffer_shape_info* dst = &rec->rt_dst_buf[0];
  bool dma = false;
  err = rtCheckDMACopy(src, dst, dma);
  if (err != CL_SUCCESS) return err;
  if (dma) {
    uint32_t src_addr = 0, dst_addr = 0;
    if (rtGetBufferPhyAddress(device_id, device, src, src_addr) != CL_SUCCESS ||
        rtGetBufferPhyAddress(device_id, device, dst, dst_addr) != CL_SUCCESS)
      return RT_FAIL_AS(fn, CL_INVALID_MEM_OBJECT, "Address calculation of source buffer failed.\n");
    // The recorded DMA type selects which descriptor is filled. For GLSU the engine is fixed,
    // otherwise rtCopyExecEngine derives it from the record.
    if (rec->dma_type == CL_DMA_GLSU) {
      err = ozSetGLSUCopyBufferInfo(rec->glsu_desc_info, src, src_addr, dst, dst_addr, oz_glsu::kOpCopy, 0, 1);
      engine = OZ_IKU_KRX_OZEL;
    } else {
      err = ozSetEDMACopyBufferInfo(rec->edma_desc_info, src, src_addr, dst, dst_addr, oz_edma::kFmtCopy, 0);
      engine = rtCopyExecEngine(rec);
    }
    if (err != CL_SUCCESS) return err;
    // Set only after the descriptor was written without error, so a failed setup does not mark the
    // record as filled.
    rec->filled = 1;
  } else {
    // The rows move when the batch runs (rtCmdHostCopyBuffer); both sides' memory is made ready
    // now, so a failure shows at finalization.
    engine = RT_COPY_ENGINE_HOST;
    // The pointer itself is not used; the calls are made for their result. rtCmdHostCopyBuffer
    // asks for the pointers again when it runs.
    void* ref = nullptr;
    err = rtGetBufferPtr(device_id, device, src->type, src->mem, &ref);
    if (err == CL_SUCCESS) err = rtGetBufferPtr(device_id, device, dst->type, dst->mem, &ref);
    if (err != CL_SUCCESS) return err;
  }
  return rtCopyExecSetupMem(device_id, device, event, rec, sync);
}

}  // namespace

cl_int rtCmdExecCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                           bool& sync) {
  // The helper accepts two command types; a command with a single type passes it twice.
  return _rtCmdExecCopyBuffer(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER, CL_COMMAND_COPY_BUFFER,
                              "CL_COMMAND_COPY_BUFFER", __func__);
}

cl_int rtCmdExecCopyBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync) {
  // Rectangular and four-dimensional copies share one path because their records have the same
  // form, the rectangular one with a fourth extent left by its setup.
  return _rtCmdExecCopyBuffer(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER_RECT,
                              CL_COMMAND_COPY_BUFFER_4D_ZRV, "CL_COMMAND_COPY_BUFFER_4D_ZRV", __func__);
}

// Runs the copies for which _rtCmdExecCopyBuffer chose the host engine, row by row. At least one
// side must use a host pointer, and that decides how each row moves: within host memory, to the
// device or from it. The first failing row ends the call, and rows already moved stay moved.
cl_int rtCmdHostCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event) {
  if (!event || (event->cmd_type != CL_COMMAND_COPY_BUFFER && event->cmd_type != CL_COMMAND_COPY_BUFFER_RECT &&
                 event->cmd_type != CL_COMMAND_COPY_BUFFER_4D_ZRV))
    return RT_FAIL(CL_INVALID_VALUE, "CL_COMMAND_COPY_BUFFER != _cmd_event->cmd_type \n");
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  // The command type was checked above, so the event's own type is passed for both accepted types.
  cl_int err = rtCopyExecBegin(event, event->cmd_type, event->cmd_type, "CL_COMMAND_COPY_BUFFER", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  if (!device) return RT_FAIL(CL_INVALID_DEVICE, "device is NULL\n");
  const _rt_cmd_buffer_shape_info* src = &rec->rt_src_buf[0];
  const _rt_cmd_buffer_shape_info* dst = &rec->rt_dst_buf[0];
  const bool src_host = rtOperandUsesHostPtr(src), dst_host = rtOperandUsesHostPtr(dst);
  if (!src_host && !dst_host) return RT_FAIL(CL_INVALID_OPERATION, "enter CPU Copy but no buffer using host ptr.\n");
  const uint64_t src_off = rtGetBufferOffset(src->type, src);
  const uint64_t dst_off = rtGetBufferOffset(dst->type, dst);
  void *src_ref = nullptr, *dst_ref = nullptr;
  err = rtGetBufferPtr(device_id, device, src->type, src->mem, &src_ref);
  if (err == CL_SUCCESS) err = rtGetBufferPtr(device_id, device, dst->type, dst->mem, &dst_ref);
  if (err != CL_SUCCESS) return err;
  // TCM objects and LOM ranges have no host reference (a manual range's is its handle): only
  // DRAM operands can be copied here.
  if (src->type != HDL_TYPE_MEM_OBJ || dst->type != HDL_TYPE_MEM_OBJ || !src_ref || !dst_ref) return RT_FAIL(CL_INVALID_MEM_OBJECT, "an operand of the host copy has no memory\n");
  const _cl_device_ops& ops = device->ops;
  // The source's region drives the loops for both sides; the setup code records the same region in
  // each shape.
  const uint64_t len = src->region[0];
  // The recorded spans lie inside their objects, so no offset below wraps.
  for (uint64_t w = 0; w < src->region[3]; ++w)
    for (uint64_t z = 0; z < src->region[2]; ++z)
      for (uint64_t y = 0; y < src->region[1]; ++y) {
        // Each side uses its own pitches, so the layouts may differ while the row length is
        // common. With pitches 64 and 256, row 2 of slice 1 lies 2 * 64 + 256 = 384 bytes after
        // the side's offset. A linear copy makes one pass with all indices 0.
        const uint64_t so = src_off + y * src->pitch[0] + z * src->pitch[1] + w * src->pitch[2];
        const uint64_t d_o = dst_off + y * dst->pitch[0] + z * dst->pitch[1] + w * dst->pitch[2];
        if (src_host && dst_host) {
          // memmove keeps a row correct even if its source and destination bytes overlap in host
          // memory.
          memmove(static_cast<uint8_t*>(dst_ref) + d_o, static_cast<const uint8_t*>(src_ref) + so, len);
        } else if (src_host) {
          // The base references and byte offsets are passed separately, destination first in both
          // pairs, and the same order holds for CpyMemFromDev below.
          if (!ops.CpyMemToDev(dst_ref, src_ref, d_o, so, len))
            return RT_FAIL(CL_OUT_OF_RESOURCES, "CpyMemToDev failed at row offset %zu\n", static_cast<size_t>(d_o));
        } else if (!ops.CpyMemFromDev(dst_ref, src_ref, d_o, so, len)) {
          return RT_FAIL(CL_OUT_OF_RESOURCES, "CpyMemFromDev failed at row offset %zu\n", static_cast<size_t>(so));
        }
      }
  return CL_SUCCESS;
}
