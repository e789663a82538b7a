// Writes the program binary of the ozel_vadd sample: one OpenCL C kernel "vadd" whose code names
// the host function ozel_sample_vadd, which the device model runs once per work item. The build
// record carries the argument-table layout the runtime writes and the code tells the model.
//
//   ozel_vadd_binary OUTPUT
#include <stdio.h>

#include <fstream>

#include <ozel_engine_control.h>

#include "oz_build_fields.h"
#include "progbin_writer.h"

namespace {

// A __global int* argument without access qualifier, as the compiler reports it.
constexpr uint64_t kGlobalIntPtr = 0x400 | (1ull << 25) | 0x80000;
constexpr uint32_t kTableHeader = 48;
constexpr uint32_t kTableBody = 64;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  ozfix::KernelDesc k;
  k.name = "vadd";
  OzHostKernelLayout layout;
  layout.header_size = kTableHeader;
  layout.body_size = kTableBody;
  for (const char* name : {"a", "b", "c"}) {
    ozfix::ArgDesc a;
    a.name = name;
    a.type_name = "int*";
    a.size = 8;
    a.type_word = kGlobalIntPtr;
    k.args.push_back(a);
    layout.args.push_back({a.type_word, a.size, 0});
  }
  k.code = ozHostKernelCode("ozel_sample_vadd", &layout);
  k.words = {{OZ_KBI_ARGTBL_HEADER, 4, kTableHeader}, {OZ_KBI_ARGTBL_BODY, 4, kTableBody}};
  ozfix::ProgramDesc program;
  program.kernels.push_back(k);
  const ozfix::Bytes bytes = ozfix::writeProgramBinary(program);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
