// Debug-information library stand-in: keeps, per compile unit, the keys, the section names of
// the kernel's ELF object and the device addresses given for them. Nothing is written out.
#include <ozel_debuginfo.h>
#include <ozel_debuginfo_control.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

// Builds a list of compile units from ELF objects, then matches each reported section address to a
// unit through an id made of its two keys. Units must be added before their addresses arrive,
// since an address that finds no unit or section only raises the list's stray count. A list has no
// lock, so callers must not change it from several threads at once; the count of live lists is
// atomic.
#define DBG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> g_lists{0};
}  // namespace

struct OZELDbgList {
  struct Unit {
    uint16_t key16;
    uint32_t key32;
    std::vector<std::string> sections;
    std::map<std::string, uint32_t> addresses;
  };
  std::vector<Unit> units;
  uint32_t stray = 0;
};

DBG_EXPORT OZELDbgList* ozelDbgAlloc(void) {
  OZELDbgList* list = new (std::nothrow) OZELDbgList;
  if (list) g_lists.fetch_add(1, std::memory_order_relaxed);
  return list;
}

DBG_EXPORT void ozelDbgFree(OZELDbgList* list) {
  if (!list) return;
  g_lists.fetch_sub(1, std::memory_order_relaxed);
  delete list;
}

DBG_EXPORT int ozelDbgAddForCU(OZELDbgList* list, OZELELF* elf, uint16_t key16, uint32_t key32) {
  if (!list || !elf || elf->magic != OZELELF_MAGIC) return 0;
  OZELDbgList::Unit unit{key16, key32, {}, {}};
  // The names are copied, so the unit does not depend on elf after the call.
  for (uint32_t i = 0; elf->sections && i < elf->section_count; ++i)
    unit.sections.emplace_back(elf->sections[i].name);
  list->units.push_back(unit);
  return 1;
}

DBG_EXPORT void ozelDbgSetSectionAddr(OZELDbgList* list, OZELDbgIDValue id, const char* section,
                                      uint32_t address) {
  if (!list) return;
  // For key16 0x0012 and key32 0xABCD3456 the id is 0x3456001200000001: bits 32-47 give 0x0012 and
  // bits 48-63 give 0x3456. The upper half of key32 is not part of the id.
  const uint16_t key16 = static_cast<uint16_t>(id >> 32);
  const uint16_t key32Low = static_cast<uint16_t>(id >> 48);
  // Newest first: when ids repeat, the address goes to the unit added last.
  for (auto it = list->units.rbegin(); it != list->units.rend(); ++it) {
    if ((id & 0xFFFFFFFFu) != 1 || it->key16 != key16 ||
        static_cast<uint16_t>(it->key32) != key32Low)
      continue;
    for (const std::string& s : it->sections) {
      if (section && s == section) {
        it->addresses[s] = address;
        return;
      }
    }
    // If the newest match lacks the section, older units with the same id are not tried and the
    // address counts as stray.
    break;
  }
  ++list->stray;
}

uint32_t ozDbgUnitCount(const OZELDbgList* list) {
  return list ? static_cast<uint32_t>(list->units.size()) : 0;
}

int ozDbgUnit(const OZELDbgList* list, uint32_t index, OzDbgUnitInfo* info) {
  if (!list || !info || index >= list->units.size()) return 0;
  const OZELDbgList::Unit& u = list->units[index];
  info->key16 = u.key16;
  info->key32 = u.key32;
  info->section_count = static_cast<uint32_t>(u.sections.size());
  info->addressed_count = static_cast<uint32_t>(u.addresses.size());
  auto at = [&u](const char* name) {
    auto it = u.addresses.find(name);
    return it == u.addresses.end() ? 0u : it->second;
  };
  info->text_address = at(".text");
  info->rodata_address = at(".rodata");
  return 1;
}

uint32_t ozDbgStrayAddresses(const OZELDbgList* list) { return list ? list->stray : 0; }

int ozDbgLiveLists(void) { return g_lists.load(); }
