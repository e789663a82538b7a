// Field access and the information dump of the DMA descriptors.
#include "oz_dma_desc.h"

#include <string.h>

#include "rt_debug.h"

// Reads and writes descriptor fields by the offset and width of a layout table. Values pass
// through the writer into staged bytes; the first one too wide is remembered, and the commit then
// copies everything or nothing. The dump reads fields back and formats them by kind.
uint64_t ozDescGet(const uint8_t* rec, const OzDescField& f) {
  // The copy fills only f.width bytes, so the upper ones must start at zero.
  uint64_t v = 0;
  memcpy(&v, rec + f.offset, f.width);
  return v;
}

void OzDescWriter::put(const OzDescField& f, uint64_t v) {
  // The width test comes first because shifting a 64-bit value by 64 is undefined. In a one-byte
  // field 255 passes, while 256 leaves 1 after the shift and is refused.
  if (f.width < 8 && (v >> (8 * f.width)) != 0) {
    if (!bad_) {
      bad_ = &f;
      bad_value_ = v;
    }
    return;
  }
  memcpy(base_ + f.offset, &v, f.width);
}

void OzDescWriter::putF32(const OzDescField& f, float v) {
  uint32_t bits = 0;
  memcpy(&bits, &v, sizeof bits);
  put(f, bits);
}

void ozDescDump(const char* prefix, const uint8_t* rec, const OzDescField* fields, size_t n) {
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  for (size_t i = 0; i < n; ++i) {
    const OzDescField& f = fields[i];
    const uint64_t v = ozDescGet(rec, f);
    if (f.kind == OZ_DESC_FLOAT) {
      float x = 0;
      const uint32_t bits = static_cast<uint32_t>(v);
      memcpy(&x, &bits, sizeof x);
      RT_INFO("%s%-16s = %f\n", prefix, f.name, static_cast<double>(x));
    } else if (f.kind == OZ_DESC_ADDR) {
      RT_INFO("%s%-16s = 0x%x\n", prefix, f.name, static_cast<unsigned>(v));
    } else {
      RT_INFO("%s%-16s = %u\n", prefix, f.name, static_cast<unsigned>(v));
    }
  }
}

void ozDescPutBox(OzDescWriter& w, const OzDescField& addr, const OzDescField* size4, const OzDescField* pitch3,
                  uint32_t address, const uint64_t region[4], const uint64_t pitch[3]) {
  w.put(addr, address);
  // Passed on as 64-bit values, so a region too large for its field is refused by put, not cut
  // here.
  for (int k = 0; k < 4; ++k) w.put(size4[k], region[k]);
  for (int k = 0; k < 3; ++k) w.put(pitch3[k], pitch[k]);
}

cl_int ozDescCommit(const char* fn, const OzDescWriter& w, uint8_t* desc, const uint8_t* staged, uint32_t size) {
  if (!w.ok())
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "%s = %llu does not fit its %u-byte field\n", w.badField()->name,
                      static_cast<unsigned long long>(w.badValue()), w.badField()->width);
  memcpy(desc, staged, size);
  return CL_SUCCESS;
}

cl_int ozDescMissing(const char* fn) { return RT_FAIL_AS(fn, CL_OUT_OF_RESOURCES, "CL_OUT_OF_RESOURCE!\n"); }
