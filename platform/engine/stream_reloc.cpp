// The device addresses a sub-command stream holds, for the pattern library's replays, and the
// engine's memory services for it.
#include <ozel_engine_control.h>

#include <string.h>

#include "device_layout.h"
#include "device_space.h"

namespace ozdev {

namespace {

// Byte offsets of the address fields of each EDMA descriptor type.
struct EdmaFields {
  uint32_t type;
  std::vector<uint32_t> offsets;
};
// Several types share a layout but keep a row each. A type with no row adds no slots, because the
// caller's search just finds no match.
const std::vector<EdmaFields>& edmaAddressFields() {
  static const std::vector<EdmaFields> table = {
      {0, {7, 39}},  {6, {7, 39}},  {9, {7, 39}},  {10, {7, 39}}, {11, {7, 39}}, {12, {7, 39}}, {13, {7, 39}},
      {5, {9, 41, 73, 105, 139, 171, 203, 235}},  {7, {7, 39, 71, 103, 135}},   {8, {7, 39, 71, 103, 135}},
      {19, {56, 60}}, {20, {28, 32, 36, 40}},
      // User-defined modes: each source and destination is an address word and a pitch word.
      {30, {4, 12, 20, 28, 36, 44, 52, 60}},
      {31, {4, 12, 20, 28, 36, 44, 52, 60, 68, 76, 84}},
      {32, {4, 12, 20}},
      {33, {4, 12, 20, 28}},
  };
  return table;
}

// Appends n 32-bit words from d, which need not be aligned, hence the memcpy. The caller has
// checked that d holds 4 * n bytes.
void addWords(std::vector<uint32_t>& out, const uint8_t* d, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    memcpy(&v, d + 4 * i, 4);
    out.push_back(v);
  }
}

}  // namespace

}  // namespace ozdev

// Walks the operations and sorts what they hold into three lists: offsets in data of address
// words, device addresses of further words to patch, and duplication records. On false, out may
// already hold entries of earlier operations, so it must not be used.
bool ozEngineStreamRelocations(const uint8_t* ops, size_t ops_size, const uint8_t* data, size_t data_size,
                               OzStreamRelocations* out) {
  using namespace ozdev;
  *out = OzStreamRelocations();
  if (!ops || ops_size < stream::kHeaderSize || get(ops, stream::magic) != stream::kMagic) return false;
  const uint64_t count = get(ops, stream::op_count);
  if (count * stream::kOpSize > ops_size - stream::kHeaderSize) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* op = ops + stream::kHeaderSize + i * stream::kOpSize;
    const uint32_t at = static_cast<uint32_t>(get(op, stream::op_data));
    const uint64_t len = get(op, stream::op_len), n = get(op, stream::op_count_field);
    // Compared in two steps so that at + len is never formed: with 100 data bytes, at 96 and len 8
    // fail because 8 exceeds the 4 left.
    if (at > data_size || len > data_size - at) return false;
    const uint8_t* d = data + at;
    switch (get(op, stream::op_kind)) {
      case stream::kEdma: {
        if (len < edma::kSize) return false;
        const uint32_t type = static_cast<uint32_t>(get(d, edma::type));
        for (const EdmaFields& f : edmaAddressFields())
          if (f.type == type)
            for (uint32_t off : f.offsets) out->data_slots.push_back(at + off);
        break;
      }
      case stream::kGlsu:
        if (len < glsu::kSize) return false;
        out->data_slots.push_back(at + glsu::src_addr.offset);
        out->data_slots.push_back(at + glsu::dst_addr.offset);
        break;
      case stream::kKernel: {
        namespace L = stream::launch;
        if (len < L::kSize) return false;
        // The code field counts as an address only when code_in_dram is set; otherwise a replay
        // leaves it as recorded.
        if (get(d, L::code_in_dram)) out->data_slots.push_back(at + L::code.offset);
        // These fields hold one address word per set, 4 bytes apart, so set 2 lies at f->offset +
        // 8.
        for (const Field* f : {&L::arg_tbl, &L::private_mem, &L::local_mem, &L::stack_mem})
          for (uint32_t s = 0; s < knl::kSets; ++s) out->data_slots.push_back(at + f->offset + 4 * s);
        out->data_slots.push_back(at + L::const_pool.offset);
        break;
      }
      // Here the payload words are themselves device addresses of places to patch, so their values
      // are copied out, not their offsets.
      case stream::kSlots:
        if (len < 4 * n) return false;
        addWords(out->device_slots, d, static_cast<uint32_t>(n));
        break;
      // Three words make a record: with n = 2 the payload needs 24 bytes and the second record is
      // w[3] to w[5].
      case stream::kDups: {
        if (len < 12 * n) return false;
        std::vector<uint32_t> w;
        addWords(w, d, static_cast<uint32_t>(3 * n));
        for (uint64_t k = 0; k < n; ++k) out->dups.push_back({w[3 * k], w[3 * k + 1], w[3 * k + 2]});
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool ozEngineHostToDevice(uint64_t host, uint32_t* iova, uint64_t* avail) {
  return ozdev::AddressSpace::get().findHost(host, iova, avail);
}

ikusys_mem* ozEngineAllocDeviceMem(uint64_t size, int32_t* error) {
  int32_t err = OZENGINE_OK;
  ikusys_mem* m = ozdev::AddressSpace::get().alloc(size, 128, 0, -1, &err);
  if (error) *error = err;
  return m;
}

bool ozEngineFreeDeviceMem(ikusys_mem* mem) { return ozdev::AddressSpace::get().release(mem); }
