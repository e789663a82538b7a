// Boxes of device memory as the DMA executors reach them: the bytes a box spans, resolved once
// to host bytes, and the offsets of its rows.
#pragma once

#include <stdint.h>

#include <string>

#include "device_layout.h"
#include "device_space.h"

namespace ozdev {

// The bytes a box covers from its first to its last byte; each pitch must clear the extent of
// the dimension below it, so rows never overlap. side names the box in the reason.
bool boxExtent(const Box& b, const char* side, uint64_t max_bytes, uint64_t* out, std::string* why);
// The box's first byte on the host, once its whole extent is known to lie in one memory.
bool locateBox(Bus& bus, const Box& b, const char* side, uint64_t max_bytes, uint8_t** host, std::string* why);

// The offset of row (y, z, w) of a box from its first byte.
inline uint64_t rowAt(const Box& b, uint32_t y, uint32_t z, uint32_t w) {
  return uint64_t{w} * b.pitch[2] + uint64_t{z} * b.pitch[1] + uint64_t{y} * b.pitch[0];
}

// Every row of a box, outermost dimension first.
template <typename Row>
void eachRow(const Box& b, Row row) {
  for (uint32_t w = 0; w < b.size[3]; ++w)
    for (uint32_t z = 0; z < b.size[2]; ++z)
      for (uint32_t y = 0; y < b.size[1]; ++y) row(rowAt(b, y, z, w));
}

}  // namespace ozdev
