// Test control surface of the ELF library stand-in. The library is opened with dlopen, so tests
// reach this through dlsym as well ("ozElfCounters").
#pragma once

#include <stdint.h>

#define OZELF_EXPORT __attribute__((visibility("default")))

typedef struct OzElfCounters {
  uint32_t loads;     // objects returned by ozelELFLoad
  uint32_t saves;     // non-empty saved forms returned by ozelELFSave
  uint32_t frees;     // non-NULL objects given to ozelELFFree
  uint32_t free_bins; // non-empty saved forms given to ozelELFFreeBin
} OzElfCounters;

#ifdef __cplusplus
extern "C" {
#endif
OZELF_EXPORT OzElfCounters ozElfCounters(void);
#ifdef __cplusplus
}
#endif
