// Batch groups: adding 1 to 10,000 instances and releasing the group, the breadth-first event
// walk over a chain of as many instances, group finalization's TCM layout, HSE pruning and
// pairing over up to 10,000 cross-batch links, the per-run references of a batch of copies, and
// an HSE property update; each beside a plain reference doing the same bookkeeping by hand.
#include <benchmark/benchmark.h>

#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_kernel_env.h"
#include "hse_graph.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_batch_group.h"
#include "rt_batch_run_ref.h"
#include "rt_config.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "rt_hse_sync.h"

namespace {

// Times group and event bookkeeping in the runtime, with a hand-written counterpart for each
// measurement that uses plain memory and standard containers. Env carries the device objects: its
// base supplies context, device and source buffer, and its helpers record copies, mark batches
// finalized and build groups. A runtime benchmark makes its own Env, does its setup outside the
// timed loop, and gives back groups, events and batches before Env goes out of scope and takes the
// context with it. Where copies are recorded and a batch is then marked finalized, that order
// matters, because recording ends there.
struct Env : OzBenchKernelEnv {
  cl_mem dst = nullptr;
  // The base is constructed first, so context is already valid here; on the way out dst is
  // released before the base is torn down.
  Env() { dst = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr); }
  ~Env() { clReleaseMemObject(dst); }

  cl_batch_zrv openBatch(const char* name) { return rtCreateBatch(context, device, name, nullptr, nullptr); }
  // Recording is over once a batch is finalized: record first.
  static cl_batch_zrv finalize(cl_batch_zrv b) {
    // Writes the status straight into the record instead of running finalization, so nothing gets
    // scheduled and buffer_info holds just what the benchmark puts there, such as the TCM list in
    // BM_FinalizeTcmLayout.
    rtGetBatch(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
    return b;
  }
  cl_batch_zrv finalizedBatch(const char* name) { return finalize(openBatch(name)); }
  // Records a 64-byte copy from offset 0 of buffer to offset 0 of dst. Without a wait event both
  // the count and the list pointer are empty, so the two agree. The returned event belongs to the
  // caller, who hands it to rtReleaseBatchEvent.
  cl_event copy(cl_batch_zrv b, cl_event wait = nullptr) {
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, buffer, dst, 0, 0, 64};
    cl_event ev = nullptr;
    rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, wait ? 1 : 0, wait ? &wait : nullptr, &ev, nullptr);
    return ev;
  }
  // A group of n instances of one batch, each after the previous one when chained.
  cl_batch_group_zrv groupOf(cl_batch_zrv b, int64_t n, bool chained) {
    // The caller owns the returned group and ends it with rtReleaseBatchGroup; the batch b stays
    // the caller's too and can serve many groups.
    cl_batch_group_zrv g = rtCreateBatchGroup(context, "bench_group", nullptr, nullptr);
    cl_event prev = nullptr;
    for (int64_t i = 0; i < n; ++i) {
      cl_event ev = nullptr;
      // Unchained, no event is requested, so prev stays null and every instance is added with an
      // empty wait list. Chained with n = 3, instance 1 waits for the event of 0 and instance 2
      // for that of 1.
      rtAddBatchToBatchGroup(g, b, prev ? 1 : 0, prev ? &prev : nullptr, chained ? &ev : nullptr);
      // The previous event is given up only after the add that names it in its wait list; the last
      // one has no successor and is released after the loop.
      if (prev) rtReleaseBatchGroupEvent(prev);
      prev = ev;
    }
    if (prev) rtReleaseBatchGroupEvent(prev);
    return g;
  }
};

// The bookkeeping of an instance by hand: a shared record with its maps, a slot in the group.
struct PlainInstance {
  // The references never touch group, type or batch; they are there for the record's size, and
  // make_shared with empty parentheses zeroes them.
  void* group;
  uint32_t type;
  void* batch;
  std::map<uint32_t, uint64_t> properties;
  std::map<uint32_t, uint64_t> tcm;
};

void BM_GroupAddRelease(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = env.finalizedBatch("member");
  for (auto _ : state) {
    // Creating the group is timed along with the adds and the release, while the batch is made
    // once and shared by all iterations.
    cl_batch_group_zrv g = env.groupOf(b, state.range(0), false);
    if (rtReleaseBatchGroup(g) != CL_SUCCESS) state.SkipWithError("release");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rtReleaseBatch(b);
}

void BM_PlainInstanceList(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::shared_ptr<PlainInstance>> list;
    for (int64_t i = 0; i < state.range(0); ++i) {
      auto inst = std::make_shared<PlainInstance>();
      // Forces a map node per instance, so the reference pays for a tree allocation besides the
      // shared record. The list is destroyed inside the iteration, matching the timed group
      // release.
      inst->properties[0] = static_cast<uint64_t>(i);
      list.push_back(std::move(inst));
    }
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GroupEventList(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = env.finalizedBatch("walked");
  cl_batch_group_zrv g = env.groupOf(b, state.range(0), true);
  _rt_batch_group* r = rtGetBatchGroup(g);
  for (auto _ : state) benchmark::DoNotOptimize(r->getEventList().size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rtReleaseBatchGroup(g);
  rtReleaseBatch(b);
}

void BM_PlainBreadthFirst(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::vector<size_t>> next(n);
  // Node i points to i + 1 and the last node to nothing, so the walk visits 0, 1, 2 and so on,
  // with at most one node queued. Node 0 must exist, which holds as the sizes start at 100.
  for (size_t i = 0; i + 1 < n; ++i) next[i].push_back(i + 1);
  for (auto _ : state) {
    std::vector<size_t> order;
    std::unordered_set<size_t> seen{0};
    std::deque<size_t> q{0};
    while (!q.empty()) {
      size_t v = q.front();
      q.pop_front();
      order.push_back(v);
      for (size_t w : next[v])
        if (seen.insert(w).second) q.push_back(w);
    }
    benchmark::DoNotOptimize(order.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Finalization of a group of n instances, each with a normal and a shared TCM buffer; the
// group is reopened between iterations.
void BM_FinalizeTcmLayout(benchmark::State& state) {
  Env env;
  // Raises the limit far above what the largest run needs: 10,000 normal buffers of 100 bytes
  // already come to 1,000,000. The setting outlives Env, so it is cleared at the end to keep it
  // from later benchmarks.
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 0xFFFFFFF0u);
  cl_batch_zrv b = env.finalizedBatch("tcm");
  rtGetBatch(b)->buffer_info.tcm_info_list = {{0, "normal", 100, 0}, {0, "shared", 200, 1}};
  cl_batch_group_zrv g = env.groupOf(b, state.range(0), false);
  _rt_batch_group* r = rtGetBatchGroup(g);
  for (auto _ : state) {
    r->validate_status = RT_BATCH_GROUP_VALIDATE_OPEN;
    if (rtFinalizeBatchGroup(g) != CL_SUCCESS) state.SkipWithError("finalize");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rtReleaseBatchGroup(g);
  rtReleaseBatch(b);
  ozCfgClear(CFG_KEY_TCM_SIZE);
}

void BM_PlainTcmLayout(benchmark::State& state) {
  std::vector<std::shared_ptr<PlainInstance>> insts;
  for (int64_t i = 0; i < state.range(0); ++i) insts.push_back(std::make_shared<PlainInstance>());
  for (auto _ : state) {
    uint64_t used = 0;
    std::unordered_map<std::string, uint64_t> shared;
    // Subtracting the step again gives the offset before the addition. 112 and 208 are 100 and 200
    // rounded up to a multiple of 16. With three instances the normal buffers land at offsets 0,
    // 112 and 224, leaving used at 336.
    for (auto& inst : insts) inst->tcm[0] = 0x2000000 + (used += 112) - 112;
    for (auto& inst : insts) {
      auto it = shared.find("shared");
      // Only the first instance reserves the shared block; the others find its offset. With three
      // instances it sits at 336, and used ends at 544 for all of them.
      if (it == shared.end()) it = shared.emplace("shared", (used += 208) - 208).first;
      inst->tcm[1] = 0x2000000 + it->second;
      inst->properties[3] = used;
    }
    benchmark::DoNotOptimize(used);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Pruning and pairing of n links: copy i of one batch waits for copy i of the other. The
// snapshots are taken again between iterations (untimed).
void BM_HsePairing(benchmark::State& state) {
  Env env;
  cl_batch_zrv a = env.openBatch("wakers");
  cl_batch_zrv w = env.openBatch("waiters");
  std::vector<cl_event> events;
  for (int64_t i = 0; i < state.range(0); ++i) {
    events.push_back(env.copy(a));
    // The argument is evaluated before the push, so back() is still the copy just recorded in a;
    // events then alternates between a and w.
    events.push_back(env.copy(w, events.back()));
  }
  ozScheduleForHse(rtGetBatch(a));
  ozScheduleForHse(rtGetBatch(w));
  cl_batch_group_zrv g = rtCreateBatchGroup(env.context, "pairs", nullptr, nullptr);
  rtAddBatchToBatchGroup(g, a, 0, nullptr, nullptr);
  rtAddBatchToBatchGroup(g, w, 0, nullptr, nullptr);
  _rt_batch_group* r = rtGetBatchGroup(g);
  for (auto _ : state) {
    state.PauseTiming();
    ozScheduleForHse(rtGetBatch(a));
    ozScheduleForHse(rtGetBatch(w));
    state.ResumeTiming();
    rtPruneHSESetting(r);
    if (rtGenerateHSESetting(r) != CL_SUCCESS) state.SkipWithError("pair");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rtReleaseBatchGroup(g);
  for (cl_event e : events) rtReleaseBatchEvent(e);
  rtReleaseBatch(w);
  rtReleaseBatch(a);
}

void BM_PlainPairing(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  struct Entry {
    size_t peer;
    bool ready;
    uint32_t vid;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Entry>> wait(n), wake(n);
    for (size_t i = 0; i < n; ++i) {
      wait[i].push_back({i, false, 0xFFFF});
      wake[i].push_back({i, false, 0xFFFF});
    }
    state.ResumeTiming();
    // Keeps pointers into the inner vectors, which is valid because none of them grows after the
    // untimed setup. Numbers are written only once all pairs are found.
    std::vector<std::pair<uint32_t*, uint32_t*>> fills;
    for (size_t i = 0; i < n; ++i)
      for (Entry& p : wait[i])
        for (Entry& q : wake[p.peer])
          if (q.peer == i && !q.ready) {
            fills.emplace_back(&p.vid, &q.vid);
            p.ready = q.ready = true;
            break;
          }
    for (auto& f : fills) *f.first = *f.second = 18;
    benchmark::DoNotOptimize(fills.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One run's references on a batch of n copies: retain and release.
void BM_RunReferences(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = env.openBatch("run");
  // The events are not needed for waiting, so each is released at once; the copies stay recorded
  // in the batch.
  for (int64_t i = 0; i < state.range(0); ++i) rtReleaseBatchEvent(env.copy(b));
  Env::finalize(b);
  cl_event run = clCreateUserEvent(env.context, nullptr);
  for (auto _ : state) {
    // Retain and release form a balanced pair, so each iteration starts from the same counts and
    // the batch can be reused.
    rtRetainBatchEventList(rtGetBatch(b), run);
    rtReleaseBatchEventList(rtGetBatch(b), run);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  clReleaseEvent(run);
  rtReleaseBatch(b);
}

void BM_PlainReferences(benchmark::State& state) {
  // Two counters per command, so 100 commands give 200 counters; each goes up and back down,
  // ending at zero.
  std::vector<uint32_t> counts(static_cast<size_t>(state.range(0)) * 2);
  for (auto _ : state) {
    for (uint32_t& c : counts) ++c;
    for (uint32_t& c : counts) --c;
    benchmark::DoNotOptimize(counts.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SetWaitProperty(benchmark::State& state) {
  Env env;
  cl_event ev = clCreateUserEvent(env.context, nullptr);
  cl_uint ready[4] = {1, 1, 1, 1}, vid[4] = {1, 2, 3, 4};
  // The count of 4 must match the length of both arrays; p only points to them, so they have to
  // live through the loop.
  cl_event_wait_properties_zrv p{4, ready, vid};
  for (auto _ : state)
    if (clSetEventPropertyZRV(env.context, &ev, CL_EVENT_PROPERTY_WAIT_ZRV, &p) != CL_SUCCESS)
      state.SkipWithError("set");
  clReleaseEvent(ev);
}

void BM_PlainPropertyCopy(benchmark::State& state) {
  cl_uint ready[4] = {1, 1, 1, 1}, vid[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    auto* r = static_cast<cl_uint*>(malloc(sizeof ready));
    auto* v = static_cast<cl_uint*>(malloc(sizeof vid));
    memcpy(r, ready, sizeof ready);
    memcpy(v, vid, sizeof vid);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
    free(r);
    free(v);
  }
}

}  // namespace

// The size of 1 shows the cost of creating and releasing a group almost undiluted; at 10,000 it is
// spread over the instances.
BENCHMARK(BM_GroupAddRelease)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainInstanceList)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_GroupEventList)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainBreadthFirst)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FinalizeTcmLayout)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainTcmLayout)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_HsePairing)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainPairing)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RunReferences)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PlainReferences)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SetWaitProperty);
BENCHMARK(BM_PlainPropertyCopy);
