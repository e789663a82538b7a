// Library start-up and tear-down.
#pragma once

#include <stdint.h>

// 1 on success, 0 when the engines could not be started.
uint32_t clrtInitialize();
uint32_t clrtTerminate();
// The start-up count: successful start-ups not yet torn down.
uint32_t rtStartupCount();
