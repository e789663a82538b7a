// The maker's kernel debug-information library: a list of compile units, one per kernel the
// device back end prepared, each with the sections of the kernel's ELF object and the device
// addresses the sections were placed at.
#pragma once

#include <stdint.h>

#include <ozel_elf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OZELDbgList OZELDbgList;

// Id of a compile unit: bits 48-63 the low 16 bits of its 32-bit key, bits 32-47 its 16-bit key,
// bits 0-31 the value 1.
typedef uint64_t OZELDbgIDValue;

// An empty list; NULL when out of memory.
OZELDbgList* ozelDbgAlloc(void);
// Frees a list with its compile units (NULL is ignored).
void ozelDbgFree(OZELDbgList* list);
// Adds a compile unit for the kernel's ELF object (which is read, not kept). Nonzero on success;
// 0 for a NULL list or object.
int ozelDbgAddForCU(OZELDbgList* list, OZELELF* elf, uint16_t key16, uint32_t key32);
// Records the device address of a section of the compile unit with the given id.
void ozelDbgSetSectionAddr(OZELDbgList* list, OZELDbgIDValue id, const char* section,
                           uint32_t address);

#ifdef __cplusplus
}
#endif
