// The ELF library's counters, read only when the library is already loaded; zeros otherwise.
#pragma once

#include <dlfcn.h>

#include <ozel_elf_control.h>

inline OzElfCounters ozElfLoadedCounters() {
  void* h = dlopen("libozel_clc_ozel_elf.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return OzElfCounters{0, 0, 0, 0};
  auto fn = reinterpret_cast<OzElfCounters (*)()>(dlsym(h, "ozElfCounters"));
  OzElfCounters c = fn();
  dlclose(h);
  return c;
}
