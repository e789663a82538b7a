// Copy merging in the device command table: MergeCopy on tables of 10 to 10,000 copy commands,
// in groups of eight of one engine (seven merged into the first; GLSU and EDMA groups in turn),
// beside memcpy of the descriptor bytes the merged lists hold. Only MergeCopy is timed: the table
// is built and recorded before, and freed after, each iteration.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "rt_batch_finalize.h"
#include "rt_copy_cmd.h"
#include "rt_os.h"

namespace {

constexpr uint32_t kGroup = 8;
char kName[] = "copy";

bool isGlsuGroup(uint32_t i) { return (i / kGroup) % 2 == 0; }

// Enters n copies and records them as the table walk does; the first of each group is the target.
void buildTable(_Ozel_BatchInfo& t, uint32_t n, OzMergeGroups& groups, OzInstanceIndex& ids, std::vector<bool>& bits,
                uint32_t& merged) {
  t.allocArrays(n);
  _rt_cmd_copy_buffer_universal rec{};
  for (uint32_t i = 0; i < n; ++i) {
    auto* c = new _Ozel_CmdInfo();
    memcpy(c->bytes + oz_tab::cmd::instance_id.offset, &i, 4);
    if (isGlsuGroup(i)) {
      CmdGLSUInfoToOZEL(c, kName, static_cast<GLSUDesc*>(rtMemAlloc(sizeof(GLSUDesc))));
    } else {
      rec.edma_desc_info = static_cast<edmaUnifyInfo*>(rtMemAlloc(sizeof(edmaUnifyInfo)));
      CmdEDMAInfoToOZEL(&rec, c, kName);
    }
    t.cmdTypes()[i] = oz_tab::kCmdCopy;
    t.cmdInfos()[i] = c;
    const uint32_t target = i - i % kGroup;
    const bool member = i != target;
    bits.push_back(member);
    MergeCopyPrepare(&t, i, member, static_cast<int32_t>(target), groups, merged, ids);
  }
}

void BM_MergeCopy(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint32_t left = 0;
  for (auto _ : state) {
    _Ozel_BatchInfo t;
    OzMergeGroups groups;
    OzInstanceIndex ids;
    std::vector<bool> bits;
    uint32_t merged = 0;
    buildTable(t, n, groups, ids, bits, merged);
    const auto start = std::chrono::steady_clock::now();
    const cl_int rc = MergeCopy(&t, merged, bits, groups, ids);
    const auto end = std::chrono::steady_clock::now();
    if (rc != CL_SUCCESS) {
      state.SkipWithError("MergeCopy refused the table");
      break;
    }
    left = t.cmdNum();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["commands_left"] = left;
}
BENCHMARK(BM_MergeCopy)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

// The same descriptors moved by hand: the GLSU descriptors copied into one block, the EDMA
// descriptors' 298 bytes copied once each.
void BM_MergeCopyReference(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  uint32_t glsu = 0, edma = 0;
  for (uint32_t i = 0; i < n; ++i) (isGlsuGroup(i) ? glsu : edma) += 1;
  std::vector<uint8_t> from(uint64_t{oz_glsu::kSize} * glsu + uint64_t{oz_edma::kSize} * edma, 1);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(from.size());
}
BENCHMARK(BM_MergeCopyReference)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
