// The image-geometry transforms of the device model: EDMA rotate (descriptor type 6), flip (13),
// swap (10) and pad (19), and GLSU pad (operation 0 with borders or a wider element) and
// transpose (operation 2). Their rules are stated in ozel_engine_control.h.
#pragma once

#include <stdint.h>

#include <string>

#include "device_space.h"

namespace ozdev {

// Runs one EDMA descriptor of types 6, 10, 13 or 19; false with the reason when it is not one the
// model reads or an access would leave its box or every memory.
bool geometryTransform(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why);
// A GLSU pad or transpose descriptor, likewise.
bool glsuPad(Bus& bus, const uint8_t* desc, uint64_t max_bytes, std::string* why);
bool glsuTranspose(Bus& bus, const uint8_t* desc, uint64_t max_bytes, std::string* why);

}  // namespace ozdev
