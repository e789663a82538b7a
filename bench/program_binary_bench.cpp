// Reading and writing a program binary of eight kernels (4 KiB of code and six arguments each),
// beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <string.h>

#include <ozel_config_control.h>

#include "progbin_writer.h"
#include "rt_program_binary.h"

namespace {

// Times the runtime's binary reader and writer directly, with no context, queue or program object.
// noUpload is the callback handed to the reader: it reports success and does nothing, so no upload
// cost enters the figures. container() builds the input once; the reading benchmark unpacks it
// into a new build info in every pass, while the writing one unpacks once and packs that info
// repeatedly into one buffer.
cl_int noUpload(uint32_t, _kernel_build_info*, const void*, uint32_t) { return CL_SUCCESS; }

const ozfix::Bytes& container() {
  static const ozfix::Bytes bytes = [] {
    ozfix::ProgramDesc d;
    d.options = "-cl-fast-relaxed-math";
    for (int i = 0; i < 8; ++i) {
      ozfix::KernelDesc k;
      k.name = "kernel_" + std::to_string(i);
      for (int a = 0; a < 6; ++a)
        k.args.push_back({"arg" + std::to_string(a), "float*", 8, 0x2080400, 0});
      k.code = ozfix::Bytes(4096, static_cast<uint8_t>(i));
      // With this, the kernels carry 8 x (4096 + 256) = 34,816 bytes of payload, before names,
      // arguments and logs.
      k.cpool = ozfix::Bytes(256, 1);
      k.log = "ok";
      d.kernels.push_back(k);
    }
    return ozfix::writeProgramBinary(d);
  }();
  return bytes;
}

void BM_UnpackProgramBinary(benchmark::State& state) {
  ozCfgSetU32(0, 0);
  const ozfix::Bytes& b = container();
  for (auto _ : state) {
    // Creating and freeing the build info is part of each timed pass, and it is freed even when
    // unpacking fails.
    _cl_build_info* info = rtCreateBuildInfo();
    if (rt_sw_unpack_bin(0, info, b.data(), b.size(), noUpload) != 0) state.SkipWithError("unpack");
    rtFreeBuildInfo(0, info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_UnpackProgramBinary);

void BM_PackProgramBinary(benchmark::State& state) {
  ozCfgSetU32(0, 0);
  const ozfix::Bytes& b = container();
  _cl_build_info* info = rtCreateBuildInfo();
  rt_sw_unpack_bin(0, info, b.data(), b.size(), noUpload);
  // The size can be asked for only after unpacking has filled info, and it takes the same false
  // flag as the packing call it sizes the buffer for.
  ozfix::Bytes out(rt_sw_get_pack_bin_size(info, false));
  info->packed_size = out.size();
  for (auto _ : state) {
    // Set anew in every pass because the packer receives its address.
    unsigned char* dst = out.data();
    benchmark::DoNotOptimize(rt_sw_pack_bin(info, &dst, false));
    benchmark::ClobberMemory();
  }
  // Counts the bytes written, the packed size, rather than the size of the input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  rtFreeBuildInfo(0, info);
}
BENCHMARK(BM_PackProgramBinary);

void BM_MemcpyReference(benchmark::State& state) {
  const ozfix::Bytes& b = container();
  ozfix::Bytes out(b.size());
  for (auto _ : state) {
    memcpy(out.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_MemcpyReference);

}  // namespace
