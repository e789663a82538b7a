// The maker's configuration library: numbered keys with u32 or text values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the configuration; the handle is handed back to cfgDestroy.
void* cfgCreate(void);
void cfgDestroy(void* handle);
uint32_t cfgReadKeyU32(uint32_t key);
// The key's text; "" when unset. The pointer stays valid until the key is set again.
const char* cfgReadKeyStr(uint32_t key);

#ifdef __cplusplus
}
#endif
