// The kernel debug-information list through the on-demand debug-information library.
#include "oz_debuginfo.h"

#include <atomic>

#include "oz_ci.h"
#include "oz_lazy_lib.h"

namespace {

// Forwards debug-list calls to a library opened on demand, pairing a slot of one shared entry
// table with the wrapped function's own name. Adding a kernel loads its ELF image, registers it
// under two keys, then records its code and read-only data addresses under an id built from the
// same keys.
enum DbgEntry : size_t { DBG_ALLOC, DBG_FREE, DBG_ADD_FOR_CU, DBG_SET_SECTION_ADDR, DBG_ENTRY_COUNT };

std::atomic<void*> g_dbgEntries[DBG_ENTRY_COUNT];
OzLazyLib g_dbgLib("libozel_clc_ozel_debuginfo.so", g_dbgEntries, DBG_ENTRY_COUNT);

#define DBG_CALL(fn, entry, ...) ozLazyCall<decltype(fn)>(g_dbgLib, entry, #fn, ##__VA_ARGS__)

}  // namespace

extern "C" void ozelDbgSetSectionAddr(OZELDbgList* list, OZELDbgIDValue id, const char* section,
                                      uint32_t address) {
  DBG_CALL(ozelDbgSetSectionAddr, DBG_SET_SECTION_ADDR, list, id, section, address);
}

OZELDbgList* ozAllocDbgList() { return DBG_CALL(ozelDbgAlloc, DBG_ALLOC); }

void ozFreeDbgList(OZELDbgList* list) { DBG_CALL(ozelDbgFree, DBG_FREE, list); }

uint32_t ozAddKernelInfoToDbgList(OZELDbgList* list, uint16_t key16, uint32_t key32,
                                  _kernel_build_info* kernel_info, uint32_t code_address,
                                  uint32_t rodata_address) {
  if (!kernel_info) return OZ_ERROR;
  OZELELF* elf = ozelELFLoad(kernel_info->elf(), kernel_info->elfSize());
  const int added = DBG_CALL(ozelDbgAddForCU, DBG_ADD_FOR_CU, list, elf, key16, key32);
  uint32_t ret = OZ_ERROR;
  if (added) {
    // Only the low half of key32 survives: key16 2 with key32 0x10003 gives 0x0003000200000001,
    // the same id as key32 3.
    const OZELDbgID id(key16, key32);
    ozelDbgSetSectionAddr(list, id.value, ".text", code_address);
    ozelDbgSetSectionAddr(list, id.value, ".rodata", rodata_address);
    ret = OZ_OK;
  }
  // Reached whether or not the unit was added, so the loaded image is released on both paths.
  ozelELFFree(elf);
  return ret;
}

uint32_t ozWriteOutDbgList(OZELDbgList* list, const char* file_name) {
  (void)list;
  (void)file_name;
  return 0;
}

OzLazyLib& ozDbgLibrary() { return g_dbgLib; }
