// The user-defined EDMA modes of the device model (descriptor types 30 to 33), with the meaning
// ozel_engine_control.h gives them.
#pragma once

#include <stdint.h>

#include <string>

#include "device_space.h"

namespace ozdev {

bool userMode(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why);

}  // namespace ozdev
