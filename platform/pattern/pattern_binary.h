// The pattern stand-in's binary format: what a recording keeps of a batch's run, written and read
// with the stand-ins' byte lists (ozel_stub_bytes.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ozel_pattern.h"

namespace ozpt {

// Region kinds, as the buffer kinds that made them.
enum RegionKind : uint32_t { kIo = 1, kRing = 2, kRecorded = 3, kMallocOnly = 4 };

// Device memory the recorded work touches: its recorded device range and, for rings and recorded
// buffers, its bytes.
struct Region {
  uint32_t kind = 0;
  uint32_t iova = 0;
  uint32_t size = 0;
  std::string name;
  std::vector<uint8_t> bytes;
};

struct Slot {
  uint32_t image;   // which sub-command memory
  uint32_t offset;  // of a u32 device address in it
};

struct Dup {
  uint32_t src, dst, bytes;  // device addresses inside regions with bytes
};

struct Copy {
  uint32_t value_offset;
  uint32_t dst;  // device address inside a region with bytes
  uint32_t size;
};

struct Arg {
  uint32_t id = 0;
  uint32_t type = 0;  // 0 memory object (region: its IO region), 1 recorded value
  uint64_t size = 0;
  std::string name;
  uint32_t region = 0;
  std::vector<Copy> copies;
  std::vector<uint8_t> value;  // the recorded value (type 1)
};

struct Tcm {
  uint32_t id = 0;
  uint32_t addr = 0;
  uint64_t size = 0;
  bool shared = false;
  std::string name;
};

struct Pattern {
  uint8_t info[16] = {};
  int32_t device_type = 0;
  std::vector<PatternCmdParam> params;
  std::vector<std::vector<uint8_t>> images;  // the sub-command memories, at least two
  std::vector<Slot> slots;
  std::vector<uint32_t> device_slots;  // device addresses of words (in regions with bytes) holding addresses
  std::vector<Dup> dups;
  std::vector<Region> regions;
  std::vector<Arg> args;
  std::vector<Tcm> tcms;
};

std::vector<uint8_t> serialize(const Pattern& p);
// False with the reason when the bytes are not a pattern binary whose parts fit together.
bool parse(const uint8_t* data, size_t size, Pattern* out, std::string* why);
// The region with bytes that holds [addr, addr + len), or -1.
int regionWithBytes(const Pattern& p, uint32_t addr, uint64_t len);

}  // namespace ozpt
