// The EDMA sample and channel transforms of the device model: format conversion (descriptor
// types 9 unpack and 12 pack), channel merge (8) and channel split (7). Their rules are stated in
// ozel_engine_control.h.
#pragma once

#include <stdint.h>

#include <string>

#include "device_space.h"

namespace ozdev {

// Runs one such descriptor; false with the reason when it is not one the model reads or an
// access would leave its box or every memory.
bool channelTransform(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why);

}  // namespace ozdev
