// Host kernels: the code text "host:NAME" with the argument layout after its NUL, and the
// reader of argument tables that layout describes.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "device_space.h"
#include "ozel_engine_control.h"

namespace ozdev {

struct HostKernelCode {
  std::string name;
  OzHostKernelLayout layout;  // no arguments when the code carries none
};

// Reads code bytes; false with the reason when they are not a host kernel.
bool parseHostKernelCode(const uint8_t* code, uint64_t len, HostKernelCode* out, std::string* why);

// Bytes of one argument table: H + B for OpenCL C (tool chain 0), H + X + B for CI.
uint64_t argTableSize(const OzHostKernelLayout& layout, uint16_t toolchain);

// One argument set's arguments as a host kernel receives them.
struct ArgValues {
  std::vector<void*> ptrs;
  std::vector<uint32_t> sizes;
  std::vector<std::vector<uint8_t>> values;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // the table's byte ranges read as arguments
};

// Who the table belongs to, checked against the header of an OpenCL C table.
struct TableOwner {
  uint32_t graph_id;
  uint32_t kernel_num;
  uint32_t instance_id;
};

// Reads the arguments from one argument table (its host bytes) by the layout; buffer addresses
// are resolved through the bus. False with the reason when the table does not fit the layout.
bool decodeArgs(Bus& bus, const uint8_t* table, uint64_t table_len, uint16_t toolchain, const OzHostKernelLayout& layout,
                const TableOwner& owner, ArgValues* out, std::string* why);

}  // namespace ozdev
