// The EDMA colour conversions of the device model: descriptor types 5 (table-driven), 11
// (RGB565 to RGB or RGBA) and 20 (YUV 4:2:0 semi-planar to 4:4:4 semi-planar). The arithmetic is
// stated in ozel_engine_control.h.
#pragma once

#include <stdint.h>

#include <string>

#include "device_space.h"

namespace ozdev {

// Runs one colour-conversion descriptor; false with the reason when the descriptor is not one
// the model reads or an access would leave a plane's box or every memory.
bool colorConvert(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why);

}  // namespace ozdev
