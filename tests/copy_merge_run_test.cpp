// Merged copies through finalization and on the device model: a lazy-order batch of GLSU and EDMA
// copies between kernels becomes fewer device commands and leaves the same bytes as with merging
// off; copies of two batches of a group synchronised through HSE ids run in their paired order.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "log_capture.h"
#include "rt_batch_finalize.h"
#include "run_env.h"

namespace {

// out[i] = i * 7 + 3
OZ_HOST_KERNEL void ozmerge_seed(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                 const size_t*, const size_t*, const size_t*) {
  if (n != 1) return;
  static_cast<int32_t*>(args[0])[gid[0]] = static_cast<int32_t>(gid[0] * 7 + 3);
}

// out[i] = a[i] + 2 b[i] + 3 c[i]
OZ_HOST_KERNEL void ozmerge_sum(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                const size_t*, const size_t*, const size_t*) {
  if (n != 4) return;
  const size_t i = gid[0];
  const auto* a = static_cast<const uint32_t*>(args[0]);
  const auto* b = static_cast<const uint32_t*>(args[1]);
  const auto* c = static_cast<const uint32_t*>(args[2]);
  static_cast<uint32_t*>(args[3])[i] = a[i] + 2 * b[i] + 3 * c[i];
}

// The commands of a name map in table order: "name:kn:id" entries, the names of one command
// (the same id) joined by '+', the kernels' names without their kernel names.
std::string jobs(const std::string& map) {
  std::string out, last_id;
  size_t at = 0;
  while (at < map.size()) {
    const size_t end = map.find(';', at);
    const std::string entry = map.substr(at + 1, end - at - 1);
    at = end + 1;
    const size_t id_at = entry.rfind(':'), kn_at = entry.rfind(':', id_at - 1);
    std::string name = entry.substr(0, kn_at);
    if (name.find(':') != std::string::npos) name = name.substr(name.find(':') + 1);
    const std::string id = entry.substr(id_at + 1);
    out += out.empty() ? "" : (id == last_id ? "+" : " ");
    out += name;
    last_id = id;
  }
  return out;
}

constexpr uint32_t kKeyMerge = 0x2b;
constexpr uint32_t kKeyPostProcess = 0x2c;

class CopyMergeRun : public RunEnv {
 protected:
  // One run of the group, waited for; it must complete.
  void runGroup(cl_batch_group_zrv g) {
    cl_event ev = nullptr;
    ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
    EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    EXPECT_EQ(status(ev), CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  }
  struct Result {
    uint32_t commands;  // device commands in the table
    std::string names;  // the command-name map, in table order
    std::vector<uint8_t> out, z, w;
  };

  // K0 writes x; EDMA copies x -> y and y -> z (B waits for K0 and A, one job with A), K1 writes
  // s and needs none of them, so post-processing moves the A job behind it; E copies z -> u, and
  // GLSU copies x -> w, x -> v (siblings) feed K2, which sums u, w and v into out.
  Result runShape(const std::string& tag) {
    constexpr size_t kN = 64, kBytes = kN * 4;
    cl_kernel seed = hostKernel("ozmerge_seed", {argOf("x", "int*", 8, kTwGlobalPtr)});
    cl_kernel sum =
        hostKernel("ozmerge_sum", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr),
                                   argOf("c", "int*", 8, kTwGlobalPtr), argOf("o", "int*", 8, kTwGlobalPtr)});
    cl_mem x = buffer(kBytes), y = buffer(kBytes), z = buffer(kBytes), u = buffer(kBytes), w = buffer(kBytes),
           v = buffer(kBytes), s = buffer(kBytes), out = buffer(kBytes);
    for (cl_mem m : {y, z, u, w, v, s, out}) write(m, std::vector<uint8_t>(kBytes, 0xEE));
    cl_batch_zrv b = batch(("merge_" + tag).c_str(), 1);
    cl_event k0 = nullptr, a = nullptr, bb = nullptr, e = nullptr, c = nullptr, d = nullptr;
    set(seed, 0, x);
    EXPECT_EQ(launch(b, seed, {kN}, {}, "k0", {}, &k0), CL_SUCCESS);
    EXPECT_EQ(copy(b, x, y, kBytes, "A", {k0}, &a), CL_SUCCESS);
    EXPECT_EQ(copy(b, y, z, kBytes, "B", {k0, a}, &bb), CL_SUCCESS);
    set(seed, 0, s);
    EXPECT_EQ(launch(b, seed, {kN}, {}, "k1"), CL_SUCCESS);
    EXPECT_EQ(copy(b, z, u, kBytes, "E", {bb}, &e), CL_SUCCESS);
    EXPECT_EQ(copy(b, x, w, kBytes, "C", {k0}, &c, CL_DMA_GLSU), CL_SUCCESS);
    EXPECT_EQ(copy(b, x, v, kBytes, "D", {k0}, &d, CL_DMA_GLSU), CL_SUCCESS);
    set(sum, 0, u);
    set(sum, 1, w);
    set(sum, 2, v);
    set(sum, 3, out);
    EXPECT_EQ(launch(b, sum, {kN}, {}, "k2", {e, c, d}), CL_SUCCESS);
    for (cl_event ev : {k0, a, bb, e, c, d}) EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    EXPECT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    Result r;
    r.commands = rec(b)->batch_info ? rec(b)->batch_info->cmdNum() : 0;
    r.names = sched(b)->schedule_info;
    runGroup(groupOf({b}));
    r.out = read(out, kBytes);
    r.z = read(z, kBytes);
    r.w = read(w, kBytes);
    EXPECT_EQ(read(s, kBytes), read(x, kBytes));
    return r;
  }
};

TEST_F(CopyMergeRun, MergedCopiesLeaveTheSameBytesInFewerCommands) {
  ozCfgSetU32(kKeyMerge, 0);
  const Result plain = runShape("off");
  EXPECT_EQ(plain.commands, 8u);
  EXPECT_EQ(jobs(plain.names), "k0 A B E C D k1 k2");
  std::vector<uint8_t> want(64 * 4);
  for (int32_t i = 0; i < 64; ++i) {
    const int32_t xi = i * 7 + 3, o = 6 * xi;
    memcpy(want.data() + 4 * i, &o, 4);
  }
  EXPECT_EQ(plain.out, want);
  for (uint32_t post : {0u, 1u}) {
    SCOPED_TRACE(post);
    ozCfgSetU32(kKeyMerge, 1);
    ozCfgSetU32(kKeyPostProcess, post);
    const Result merged = runShape("on" + std::to_string(post));
    // E runs in B's job and D in C's; post-processing moves the jobs behind k1.
    EXPECT_EQ(merged.commands, 6u);
    EXPECT_EQ(jobs(merged.names), post ? "k0 k1 A B+E C+D k2" : "k0 A B+E C+D k1 k2");
    EXPECT_EQ(merged.out, plain.out);
    EXPECT_EQ(merged.z, plain.z);
    EXPECT_EQ(merged.w, plain.w);
  }
}

// A merged table that a second preparation replaces: the EDMA copies' descriptors go back to
// their records and are merged again; a GLSU copy's, which merging copied into the table and
// freed, are gone, so its preparation fails instead of running address 0.
TEST_F(CopyMergeRun, AReplacedMergedTableGivesBackWhatItCan) {
  ozCfgSetU32(kKeyMerge, 1);
  constexpr size_t kBytes = 64;
  for (cl_uint dma : {static_cast<cl_uint>(CL_DMA_EDMA), static_cast<cl_uint>(CL_DMA_GLSU)}) {
    SCOPED_TRACE(dma);
    cl_kernel seed = hostKernel("ozmerge_seed", {argOf("x", "int*", 8, kTwGlobalPtr)});
    cl_mem x = buffer(kBytes), y = buffer(kBytes), z = buffer(kBytes);
    set(seed, 0, x);
    cl_batch_zrv b = batch(dma == CL_DMA_EDMA ? "replaced_edma" : "replaced_glsu", 1);
    cl_event k0 = nullptr, a = nullptr, c = nullptr;
    ASSERT_EQ(launch(b, seed, {kBytes / 4}, {}, "k0", {}, &k0), CL_SUCCESS);
    ASSERT_EQ(copy(b, x, y, kBytes, "A", {k0}, &a, dma), CL_SUCCESS);
    ASSERT_EQ(copy(b, x, z, kBytes, "C", {k0}, &c, dma), CL_SUCCESS);
    ASSERT_EQ(launch(b, seed, {kBytes / 4}, {}, "k1", {a, c}), CL_SUCCESS);
    for (cl_event e : {k0, a, c}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    ASSERT_EQ(jobs(sched(b)->schedule_info), "k0 A+C k1");
    sched(b)->schedule_info.clear();
    LogCapture log;
    if (dma == CL_DMA_GLSU) {
      EXPECT_EQ(prepareBatch(b), CL_INVALID_VALUE);
      EXPECT_TRUE(log.has("[RT_ERROR][CmdCopyBuffer] ozSetOzelBatchInfo fail: invalid dma desc setting\n"))
          << log.dump();
      continue;
    }
    ASSERT_EQ(prepareBatch(b), CL_SUCCESS);
    EXPECT_EQ(jobs(sched(b)->schedule_info), "k0 A+C k1");
    runGroup(groupOf({b}));
    EXPECT_EQ(read(y, kBytes), read(x, kBytes));
    EXPECT_EQ(read(z, kBytes), read(x, kBytes));
  }
}

// A copy done on the host has no device command: the copy the optimizer merged into it runs as
// its own command, and both land.
TEST_F(CopyMergeRun, ACopyDoneOnTheHostTakesNoMergedCopies) {
  ozCfgSetU32(kKeyMerge, 1);
  constexpr size_t kBytes = 64;
  std::vector<uint8_t> host = bytes(kBytes, 9);
  cl_int err = 1;
  cl_mem hs = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kBytes, host.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem x = buffer(kBytes), d1 = buffer(kBytes), d2 = buffer(kBytes), out = buffer(kBytes);
  write(x, bytes(kBytes, 3));
  cl_kernel sum = hostKernel("ozmerge_sum", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr),
                                             argOf("c", "int*", 8, kTwGlobalPtr), argOf("o", "int*", 8, kTwGlobalPtr)});
  set(sum, 0, d1);
  set(sum, 1, d2);
  set(sum, 2, d2);
  set(sum, 3, out);
  cl_batch_zrv b = batch("host_target", 1);
  cl_event h = nullptr, g = nullptr;
  ASSERT_EQ(copy(b, hs, d1, kBytes, "H", {}, &h), CL_SUCCESS);
  ASSERT_EQ(copy(b, x, d2, kBytes, "G", {}, &g), CL_SUCCESS);
  ASSERT_EQ(launch(b, sum, {kBytes / 4}, {}, "k", {h, g}), CL_SUCCESS);
  for (cl_event e : {h, g}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
  LogCapture log;
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  EXPECT_TRUE(log.contains("runs on the host: 1 copies merged into it run as their own commands")) << log.dump();
  EXPECT_EQ(jobs(sched(b)->schedule_info), "G k");
  runGroup(groupOf({b}));
  EXPECT_EQ(read(d1, kBytes), host);
  EXPECT_EQ(read(d2, kBytes), bytes(kBytes, 3));
  EXPECT_EQ(clReleaseMemObject(hs), CL_SUCCESS);
}

// Batch q waits for batch p's copy and is added to the group before it: the device starts q,
// holds its HSE wait until p's copy has woken the paired id, and they run in that order. The
// waiter is an EDMA copy (its wait descriptor) or a kernel (the ids in its HSE dummy).
TEST_F(CopyMergeRun, ACrossBatchWaitRunsInThePairedOrder) {
  for (bool kernel_waits : {false, true}) {
    SCOPED_TRACE(kernel_waits);
    constexpr size_t kBytes = 256;
    cl_mem x = buffer(kBytes), y = buffer(kBytes), z = buffer(kBytes), zero = buffer(kBytes);
    write(x, bytes(kBytes, 5));
    write(y, std::vector<uint8_t>(kBytes, 0));
    write(z, std::vector<uint8_t>(kBytes, 0));
    write(zero, std::vector<uint8_t>(kBytes, 0));
    const std::string n = kernel_waits ? "k" : "c";
    cl_batch_zrv p = batch(("hse_p_" + n).c_str()), q = batch(("hse_q_" + n).c_str());
    cl_event pe = nullptr;
    ASSERT_EQ(copy(p, x, y, kBytes, "p_copy", {}, &pe), CL_SUCCESS);
    if (kernel_waits) {
      // z = y + 2 * 0 + 3 * 0
      cl_kernel sum =
          hostKernel("ozmerge_sum", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr),
                                     argOf("c", "int*", 8, kTwGlobalPtr), argOf("o", "int*", 8, kTwGlobalPtr)});
      set(sum, 0, y);
      set(sum, 1, zero);
      set(sum, 2, zero);
      set(sum, 3, z);
      ASSERT_EQ(launch(q, sum, {kBytes / 4}, {}, "q_sum", {pe}), CL_SUCCESS);
    } else {
      ASSERT_EQ(copy(q, y, z, kBytes, "q_copy", {pe}), CL_SUCCESS);
    }
    ASSERT_EQ(clReleaseEvent(pe), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(p), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(q), CL_SUCCESS);
    cl_batch_group_zrv g = group();
    add(g, q);
    add(g, p);
    LogCapture log;
    ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
    // q is batch 0 of the group and waits for p's EDMA copy: id 12 + (q is a kernel).
    const std::string id = kernel_waits ? "13" : "12";
    EXPECT_TRUE(log.has(kernel_waits ? "[RT_INFO] HSE RT2ENG: OzelCmdInfo.ozel_hse_info->wait_id[0] = 13\n"
                                     : "[RT_INFO] HSE RT2ENG: EdmaCmdInfo wait_id[0] = 12\n"))
        << log.dump();
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: EdmaCmdInfo wake_id[0] = " + id + "\n")) << log.dump();
    runGroup(g);
    EXPECT_EQ(read(z, kBytes), bytes(kBytes, 5));
  }
}

}  // namespace
