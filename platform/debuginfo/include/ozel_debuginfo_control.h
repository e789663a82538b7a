// Test control surface of the debug-information library stand-in. The library is opened with
// dlopen, so tests reach these through dlsym.
#pragma once

#include <stdint.h>

#include <ozel_debuginfo.h>

#define OZDBG_EXPORT __attribute__((visibility("default")))

typedef struct OzDbgUnitInfo {
  uint16_t key16;
  uint32_t key32;
  uint32_t section_count;     // sections of the ELF object
  uint32_t addressed_count;   // sections given an address
  uint32_t text_address;      // address of ".text" (0 when none was set)
  uint32_t rodata_address;    // address of ".rodata" (0 when none was set)
} OzDbgUnitInfo;

#ifdef __cplusplus
extern "C" {
#endif
// Compile units of a list.
OZDBG_EXPORT uint32_t ozDbgUnitCount(const OZELDbgList* list);
// 1 and *info for an existing unit, 0 otherwise.
OZDBG_EXPORT int ozDbgUnit(const OZELDbgList* list, uint32_t index, OzDbgUnitInfo* info);
// Section addresses given for ids or section names that match no unit.
OZDBG_EXPORT uint32_t ozDbgStrayAddresses(const OZELDbgList* list);
// Lists not yet freed.
OZDBG_EXPORT int ozDbgLiveLists(void);
#ifdef __cplusplus
}
#endif
