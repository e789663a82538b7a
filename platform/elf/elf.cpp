// ELF library stand-in. Saves an OZELELF as a real ELF64 little-endian relocatable file: the
// ELF header, the section contents (8-byte aligned), a section-name table and the section
// header table. Loading accepts exactly what saving writes, checking every offset and size.
#include <ozel_elf.h>
#include <ozel_elf_control.h>

#include <elf.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Converts between an OZELELF in malloc memory and a flat ELF64 image. Saving first validates the
// object, then lays out every offset, and only then allocates and fills the image, so the layout
// pass and the fill pass must agree. Loading checks each header field against the input size
// before it reads through it, and builds an object that owns copies of its data. Results belong to
// the caller, who hands them back to the matching free function; the shared counters track both
// sides.
std::atomic<uint32_t> g_loads{0}, g_saves{0}, g_frees{0}, g_freeBins{0};

constexpr uint64_t kAlign = 8;
// Rounds up by masking, which needs kAlign to be a power of two: 65 becomes 72, 64 stays 64.
uint64_t alignUp(uint64_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

void freeSections(OZELELFSection* sections, uint32_t count) {
  if (!sections) return;
  for (uint32_t i = 0; i < count; ++i) free(sections[i].data);
  free(sections);
}

bool validObject(const OZELELF* elf) {
  if (!elf || elf->magic != OZELELF_MAGIC) return false;
  if (elf->section_count && !elf->sections) return false;
  for (uint32_t i = 0; i < elf->section_count; ++i) {
    const OZELELFSection& s = elf->sections[i];
    // ozelELFSave appends the name as a C string, so a name that fills the whole array without a
    // NUL would be read past its end.
    if (memchr(s.name, 0, sizeof s.name) == nullptr) return false;
    if (s.type != SHT_NOBITS && s.size && !s.data) return false;
  }
  return true;
}

// Subtracts instead of adding because off + len could wrap: off 2^64 - 8 with len 16 sums to 8 and
// would seem to fit.
bool fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

}  // namespace

extern "C" __attribute__((visibility("default"))) OZELELFBin ozelELFSave(OZELELF* elf) {
  OZELELFBin none = {nullptr, 0};
  if (!validObject(elf)) return none;
  const uint32_t n = elf->section_count;
  // Section-name table: "\0" then each name, then ".shstrtab".
  std::string names(1, '\0');
  // Asks for at least one entry because calloc may return NULL for zero, which would look like
  // running out of memory.
  uint32_t* nameOff = static_cast<uint32_t*>(calloc(n ? n : 1, sizeof(uint32_t)));
  if (!nameOff) return none;
  for (uint32_t i = 0; i < n; ++i) {
    nameOff[i] = static_cast<uint32_t>(names.size());
    names += elf->sections[i].name;
    names += '\0';
  }
  const uint32_t shstrName = static_cast<uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';

  // With one 10-byte ".text" section, the data starts at 64 and ends at 74, the 17-byte name table
  // runs from 74 to 91, the section headers start at 96, and the total is 96 + 3 * 64 = 288.
  uint64_t pos = sizeof(Elf64_Ehdr);
  uint64_t* dataOff = static_cast<uint64_t*>(calloc(n ? n : 1, sizeof(uint64_t)));
  if (!dataOff) {
    free(nameOff);
    return none;
  }
  for (uint32_t i = 0; i < n; ++i) {
    pos = alignUp(pos);
    dataOff[i] = pos;
    // A NOBITS section gets an offset and keeps its size in the header, but takes no bytes in the
    // image.
    if (elf->sections[i].type != SHT_NOBITS) pos += elf->sections[i].size;
  }
  const uint64_t strOff = pos;
  pos = alignUp(pos + names.size());
  const uint64_t shOff = pos;
  const uint64_t total = shOff + uint64_t(n + 2) * sizeof(Elf64_Shdr);

  // The zero fill matters: alignment gaps, header fields not set below and the null section header
  // all rely on it.
  uint8_t* out = static_cast<uint8_t*>(calloc(1, total));
  if (!out) {
    free(nameOff);
    free(dataOff);
    return none;
  }
  Elf64_Ehdr eh;
  memset(&eh, 0, sizeof eh);
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_REL;
  eh.e_machine = elf->machine;
  eh.e_version = EV_CURRENT;
  eh.e_shoff = shOff;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<uint16_t>(n + 2);
  eh.e_shstrndx = static_cast<uint16_t>(n + 1);
  memcpy(out, &eh, sizeof eh);

  Elf64_Shdr* sh = reinterpret_cast<Elf64_Shdr*>(out + shOff);  // 8-aligned: shOff is
  for (uint32_t i = 0; i < n; ++i) {
    const OZELELFSection& s = elf->sections[i];
    if (s.type != SHT_NOBITS && s.size) memcpy(out + dataOff[i], s.data, s.size);
    // ELF reserves header 0 as the null section, so section i uses header i + 1 and the name table
    // uses n + 1.
    Elf64_Shdr& h = sh[i + 1];
    h.sh_name = nameOff[i];
    h.sh_type = s.type;
    h.sh_flags = s.flags;
    h.sh_offset = dataOff[i];
    h.sh_size = s.size;
    h.sh_addralign = kAlign;
  }
  memcpy(out + strOff, names.data(), names.size());
  Elf64_Shdr& st = sh[n + 1];
  st.sh_name = shstrName;
  st.sh_type = SHT_STRTAB;
  st.sh_offset = strOff;
  st.sh_size = names.size();
  st.sh_addralign = 1;
  free(nameOff);
  free(dataOff);
  g_saves.fetch_add(1, std::memory_order_relaxed);
  OZELELFBin bin = {out, static_cast<size_t>(total)};
  return bin;
}

extern "C" __attribute__((visibility("default"))) OZELELF* ozelELFLoad(const void* data,
                                                                       size_t size) {
  if (!data || size < sizeof(Elf64_Ehdr)) return nullptr;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  Elf64_Ehdr eh;
  // Headers are copied out rather than read in place, since data may have any alignment.
  memcpy(&eh, p, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum < 2 || eh.e_shstrndx != eh.e_shnum - 1)
    return nullptr;
  if (!fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr), size)) return nullptr;
  auto header = [&](uint32_t i) {
    Elf64_Shdr h;
    memcpy(&h, p + eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sizeof h);
    return h;
  };
  const Elf64_Shdr str = header(eh.e_shstrndx);
  // The required final NUL keeps the strlen on section names below inside the table.
  if (str.sh_type != SHT_STRTAB || !fits(str.sh_offset, str.sh_size, size) || str.sh_size == 0 ||
      p[str.sh_offset + str.sh_size - 1] != '\0')
    return nullptr;

  const uint32_t n = eh.e_shnum - 2u;
  OZELELF* elf = static_cast<OZELELF*>(calloc(1, sizeof(OZELELF)));
  OZELELFSection* sections =
      static_cast<OZELELFSection*>(calloc(n ? n : 1, sizeof(OZELELFSection)));
  if (!elf || !sections) {
    free(elf);
    free(sections);
    return nullptr;
  }
  bool ok = true;
  for (uint32_t i = 0; ok && i < n; ++i) {
    const Elf64_Shdr h = header(i + 1);
    OZELELFSection& s = sections[i];
    ok = h.sh_name < str.sh_size;
    if (!ok) break;
    const char* name = reinterpret_cast<const char*>(p + str.sh_offset + h.sh_name);
    ok = strlen(name) < sizeof s.name;
    if (!ok) break;
    strcpy(s.name, name);
    s.type = h.sh_type;
    // ozelELFSave writes this field from 32-bit flags, so narrowing loses nothing for an image it
    // made.
    s.flags = static_cast<uint32_t>(h.sh_flags);
    s.size = h.sh_size;
    // The size is kept although data stays NULL; the offset is not checked because nothing is read
    // from it.
    if (h.sh_type == SHT_NOBITS || h.sh_size == 0) continue;
    ok = fits(h.sh_offset, h.sh_size, size);
    if (!ok) break;
    s.data = static_cast<uint8_t*>(malloc(h.sh_size));
    ok = s.data != nullptr;
    if (ok) memcpy(s.data, p + h.sh_offset, h.sh_size);
  }
  if (!ok) {
    // The array came from calloc, so entries the loop did not reach have NULL data, which free
    // ignores.
    freeSections(sections, n);
    free(elf);
    return nullptr;
  }
  elf->magic = OZELELF_MAGIC;
  elf->machine = eh.e_machine;
  elf->section_count = n;
  elf->sections = sections;
  g_loads.fetch_add(1, std::memory_order_relaxed);
  return elf;
}

extern "C" __attribute__((visibility("default"))) void ozelELFFree(OZELELF* elf) {
  if (!elf) return;
  g_frees.fetch_add(1, std::memory_order_relaxed);
  freeSections(elf->sections, elf->section_count);
  free(elf);
}

extern "C" __attribute__((visibility("default"))) void ozelELFFreeBin(OZELELFBin bin) {
  if (!bin.data) return;
  g_freeBins.fetch_add(1, std::memory_order_relaxed);
  free(bin.data);
}

OzElfCounters ozElfCounters(void) {
  // Each counter is read on its own, so the four values are not one snapshot while other threads
  // use the library.
  OzElfCounters c;
  c.loads = g_loads.load();
  c.saves = g_saves.load();
  c.frees = g_frees.load();
  c.free_bins = g_freeBins.load();
  return c;
}
