// The maker's ELF library: an in-memory ELF object of named sections and its saved (ELF64) form.
//
// An OZELELF is plain C memory (malloc): the CI compiler library builds these objects for the
// kernels it links, and this library saves and frees them, so both keep to the layout below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OZELELF_MAGIC 0x464c455aU     // "ZELF" little-endian
#define OZELELF_MACHINE_OZEL 0x4f5aU  // e_machine of saved objects
#define OZELELF_SECTION_NAME_MAX 16   // including the NUL

typedef struct OZELELFSection {
  char name[OZELELF_SECTION_NAME_MAX];  // ".text", ".rodata", ...
  uint32_t type;                        // SHT_PROGBITS (1) or SHT_NOBITS (8)
  uint32_t flags;                       // SHF_ALLOC, SHF_EXECINSTR, ...
  uint8_t* data;                        // malloc'd; NULL when size is 0 or the type is NOBITS
  uint64_t size;
} OZELELFSection;

typedef struct OZELELF {
  uint32_t magic;  // OZELELF_MAGIC
  uint16_t machine;
  uint16_t reserved;
  uint32_t section_count;
  OZELELFSection* sections;  // malloc'd array of section_count entries
} OZELELF;

// A saved object: the bytes of an ELF64 little-endian relocatable file, passed by value.
typedef struct OZELELFBin {
  void* data;
  size_t size;
} OZELELFBin;

// Parses saved bytes; NULL when they are not an ELF object of this library.
OZELELF* ozelELFLoad(const void* data, size_t size);
// The saved form of an object; {NULL, 0} for a NULL or malformed object or when out of memory.
OZELELFBin ozelELFSave(OZELELF* elf);
// Frees an object with its sections (NULL is ignored).
void ozelELFFree(OZELELF* elf);
void ozelELFFreeBin(OZELELFBin bin);

#ifdef __cplusplus
}
#endif
