// The device command table of finalized batches: its bytes for kernels, copies, fills and HSE
// dummies (read here at their offsets, not through the runtime's layout tables), the kernel
// command information with its preload descriptors and redirections, the command-name map, the
// nodes and copies that take no entry, the refusals, the descriptor allocation and the free
// operations, and the device model running a kernel and a copy from the runtime's own table.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <ozel_engine.h>
#include <ozel_engine_control.h>

#include "backend_env.h"
#include "device_tables.h"
#include "log_capture.h"
#include "oz_build_fields.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "oz_hse.h"
#include "oz_kernel_inst.h"
#include "oz_memory.h"
#include "rt_batch_finalize.h"
#include "rt_mem.h"
#include "zrv_vpu_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A little-endian value at a byte offset of a record.
template <typename T>
T at(const void* rec, size_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
  return v;
}
template <typename T>
T* ptrAt(const void* rec, size_t off) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(at<uint64_t>(rec, off)));
}
std::string hex(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%x", v);
  return s;
}
bool zeros(const void* rec, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (static_cast<const uint8_t*>(rec)[i] != 0) return false;
  return true;
}

// The byte offsets of the table's records, as the engine library reads them.
enum : size_t {
  kCmdPldEdma = 0x28,
  kCmdPldGlsu = 0x48,
  kCmdHse = 0x68,
  kKnlPldEdma = 0xC0,
  kKnlPldGlsu = 0xE0,
  kKnlHse = 0x198,
};

class DeviceTable : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    OzTableLayout l;
    l.private_per_lane = 4;
    l.stack = 0x40;
    prog_ = program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr)}, l)});
    k_ = kernel(prog_, "k");
  }
  void TearDown() override {
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    BackendEnv::TearDown();
  }

  cl_event* ev() {
    events_.push_back(nullptr);
    return &events_.back();
  }
  cl_int fill(cl_batch_zrv b, cl_mem m, size_t size, const char* name, cl_event* event = nullptr) {
    static const uint32_t pattern = 0x01020304;
    const cl_copy_buffer_fill_desc_zrv d{CL_COPY_CMD_DESC_FILL_ZRV, CL_DMA_GLSU, m, 0, size, &pattern, 4};
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_FILL_BUFFER, &d, 0, nullptr, event, name);
  }
  // Finalization's device steps before batch preparation.
  cl_int beforeTheTable(cl_batch_zrv b) {
    cl_int rc = generate(b);
    if (rc == CL_SUCCESS) rc = prepareExec(b);
    return rc == CL_SUCCESS ? setupCommands(b) : rc;
  }
  static _Ozel_BatchInfo* table(cl_batch_zrv b) { return rec(b)->batch_info.get(); }
  static void* info(cl_batch_zrv b, uint32_t i) { return ptrAt<void*>(table(b)->bytes, 0x20)[i]; }
  static uint16_t type(cl_batch_zrv b, uint32_t i) { return ptrAt<uint16_t>(table(b)->bytes, 0x18)[i]; }
  static _rt_cmd_copy_buffer_universal* copyRec(cl_event e) {
    return static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(e)->args);
  }
  static std::string names(const void* pld) {
    std::string s;
    char** n = ptrAt<char*>(pld, 0x18);
    for (uint32_t i = 0; n && i < at<uint32_t>(pld, 0); ++i) s += std::string(n[i]) + ";";
    return s;
  }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  std::deque<cl_event> events_;
};

TEST_F(DeviceTable, KernelCopiesAndAFillInTableOrder) {
  cl_mem a = buffer(64), d = buffer(64);
  set(k_, 0, a);
  cl_batch_zrv b = batch("t");
  cl_event* ek = ev();
  cl_event* ec = ev();
  cl_event* eg = ev();
  cl_event* ef = ev();
  ASSERT_EQ(launch(b, k_, {64}, {}, "n", {}, ek), CL_SUCCESS);
  ASSERT_EQ(copy(b, a, d, 64, "c", {}, ec, CL_DMA_EDMA), CL_SUCCESS);
  ASSERT_EQ(copy(b, d, a, 32, "g", {}, eg, CL_DMA_GLSU), CL_SUCCESS);
  ASSERT_EQ(fill(b, d, 16, "f", ef), CL_SUCCESS);
  ASSERT_EQ(finalize(b), CL_SUCCESS);

  const uint8_t* t = table(b)->bytes;
  EXPECT_EQ(at<uint32_t>(t, 0x00), hgc(b)->batch_tag);   // batch_tag
  EXPECT_EQ(at<uint16_t>(t, 0x04), rec(b)->batch_id);    // graph_id
  EXPECT_EQ(at<uint32_t>(t, 0x08), 4u);                  // cmd_num
  EXPECT_EQ(at<uint32_t>(t, 0x28), rec(b)->name_hash);   // name_hash
  const cl_event* order[] = {ek, ec, eg, ef};
  const uint16_t types[] = {0x11F0, 0x11F5, 0x11F5, 0x11F5};  // a fill is a copy in the table
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(type(b, i), types[i]) << i;
    EXPECT_EQ(ptrAt<_rt_event*>(t, 0x10)[i], rtGetEventRecord(*order[i])) << i;
    EXPECT_EQ(rtGetEventRecord(*order[i])->ozel_cmd_info, info(b, i)) << i;
  }

  // The EDMA copy: its one descriptor by pointer, named after the command.
  const void* c = info(b, 1);
  _rt_cmd_copy_buffer_universal* cr = copyRec(*ec);
  EXPECT_EQ(at<uint32_t>(c, 0x00), 0xFFFFu);  // kernel_num
  EXPECT_EQ(at<uint32_t>(c, 0x04), cr->id);   // instance_id
  const _rt_opted_cmd* oc = static_cast<const _rt_opted_cmd*>(nodes(b)[1]->command);
  EXPECT_EQ(at<uint8_t>(c, 0x08), oc->wait_compute ? 1 : 0);  // wait: after the kernel's compute
  EXPECT_EQ(at<uint8_t>(c, 0x09), oc->notify_list.empty() ? 0 : 1);  // faf
  const int32_t* nb = ptrAt<const int32_t>(c, 0x10);
  EXPECT_EQ(std::vector<int32_t>(nb, ptrAt<const int32_t>(c, 0x18)), oc->notify_list);  // notify_list
  const uint8_t* edma = static_cast<const uint8_t*>(c) + kCmdPldEdma;
  EXPECT_EQ(at<uint32_t>(edma, 0), 1u);
  const uint8_t* task = ptrAt<const uint8_t>(edma, 0x08);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(ptrAt<const uint8_t>(edma, 0x10), task);  // both task pointers
  EXPECT_EQ(at<uint32_t>(task, 0), 1u);                // _edmaTaskInfo_.num
  EXPECT_EQ(ptrAt<edmaUnifyInfo*>(task, 4)[0], cr->edma_desc_info);
  EXPECT_EQ(task[12], 0);
  EXPECT_EQ(cr->edma_task, reinterpret_cast<const _edmaTaskInfo_*>(task));
  EXPECT_EQ(names(edma), "c;");
  EXPECT_TRUE(zeros(c, kCmdPldGlsu, kCmdPldGlsu + 32));  // no GLSU list
  EXPECT_TRUE(zeros(c, kCmdHse, kCmdHse + 56));          // HSE counts 0
  EXPECT_TRUE(zeros(c, 0x0A, 0x10));

  // The GLSU copy and the fill: the record's own descriptor, not a copy.
  for (cl_event* e : {eg, ef}) {
    const void* g = info(b, e == eg ? 2 : 3);
    EXPECT_TRUE(zeros(g, kCmdPldEdma, kCmdPldEdma + 32));
    const uint8_t* glsu = static_cast<const uint8_t*>(g) + kCmdPldGlsu;
    EXPECT_EQ(at<uint32_t>(glsu, 0), 1u);
    const uint8_t* gt = ptrAt<const uint8_t>(glsu, 0x08);
    EXPECT_EQ(ptrAt<const uint8_t>(glsu, 0x10), gt);
    EXPECT_EQ(at<uint32_t>(gt, 0), 1u);
    EXPECT_EQ(ptrAt<GLSUDesc>(gt, 4), copyRec(*e)->glsu_desc_info);
    EXPECT_EQ(names(glsu), e == eg ? "g;" : "f;");
  }

  // One entry per kernel and per descriptor name of each copy.
  const void* k = info(b, 0);
  const std::string map = ":k:n:" + std::to_string(at<uint32_t>(k, 0)) + ":" + std::to_string(at<uint32_t>(k, 0x20)) +
                          ";:c:65535:" + std::to_string(cr->id) + ";:g:65535:" + std::to_string(copyRec(*eg)->id) +
                          ";:f:65535:" + std::to_string(copyRec(*ef)->id) + ";";
  EXPECT_EQ(sched(b)->schedule_info, map);
}

TEST_F(DeviceTable, KernelCommandInformation) {
  for (uint32_t th : {1u, 2u}) {
    ozCfgSetU32(CFG_KEY_TH_NUMBER, th);
    cl_mem a = buffer(64);
    set(k_, 0, a);
    const std::string name = "k" + std::to_string(th);
    cl_batch_zrv b = batch(name.c_str());
    cl_event* e = ev();
    ASSERT_EQ(launch(b, k_, {256, 2}, {64, 1}, "n", {}, e), CL_SUCCESS);
    ASSERT_EQ(finalize(b), CL_SUCCESS);
    EXPECT_EQ(type(b, 0), 0x11F0);
    const void* k = info(b, 0);
    const _HgcBuildInfo* h = hgc(b);
    const _KnlUserInfo& u = h->knl_user_infos[0];
    const _kernel_build_info* bi = rec(k_)->build_info;
    _rt_opted_kernel* o = kernels(b)[0];
    EXPECT_EQ(at<uint32_t>(k, 0x000), u.kernel_id);                            // kernel_num
    EXPECT_EQ(ptrAt<const char>(k, 0x008), o->name);                           // kernel_name
    EXPECT_STREQ(ptrAt<const char>(k, 0x008), "k:n");
    EXPECT_EQ(at<uint64_t>(k, 0x010), bi->codeSize());                         // instruct size
    EXPECT_EQ(at<uint32_t>(k, 0x018), ozDevMemGetPa(bi->devCodeInst()));       // knl_inst_mem
    EXPECT_EQ(at<uint8_t>(k, 0x01C), 1);                                       // code in DRAM
    EXPECT_EQ(at<uint16_t>(k, 0x01E), 0);                                      // OpenCL C
    EXPECT_EQ(at<uint32_t>(k, 0x020), o->instance_id);                         // instance_id
    // The work information: the dimension, the command's own size arrays, the group counts.
    EXPECT_EQ(at<uint32_t>(k, 0x028), 2u);
    EXPECT_EQ(ptrAt<const size_t>(k, 0x038), u.work_info.global_size);
    EXPECT_EQ(ptrAt<const size_t>(k, 0x038)[0], 256u);
    EXPECT_EQ(ptrAt<const size_t>(k, 0x040)[0], 64u);
    EXPECT_EQ(at<float>(k, 0x048), 1.0f / 64);
    EXPECT_EQ(at<uint64_t>(k, 0x058), 4u);
    EXPECT_EQ(at<uint64_t>(k, 0x060), 2u);
    EXPECT_EQ(at<uint64_t>(k, 0x070), 64u);  // local[0] x local[1]
    // Per set: the argument table, private memory and the stack at the end of their regions.
    const uint32_t pmem = h->pmem_sizes[0];
    EXPECT_EQ(pmem, 4u * 64);
    for (uint32_t j = 0; j < 2; ++j) {
      const bool built = j < th;
      EXPECT_EQ(at<uint32_t>(k, 0x080 + 4 * j), built ? h->argtbl_addrs[j][0] : 0u) << j;
      EXPECT_EQ(at<uint32_t>(k, 0x088 + 4 * j), built ? h->pmem_addrs[j][0] + pmem : 0u) << j;
      EXPECT_EQ(at<uint32_t>(k, 0x090 + 4 * j), built ? o->local_mem_addr[j] : 0u) << j;
      EXPECT_EQ(at<uint32_t>(k, 0x098 + 4 * j), built ? o->stack_addr[j] + 0x40u : 0u) << j;
    }
    EXPECT_NE(at<uint32_t>(k, 0x080), 0u);
    EXPECT_EQ(at<uint32_t>(k, 0x0A0), h->cpool_addrs[0]);  // const_pools_mem
    EXPECT_EQ(at<uint8_t>(k, 0x0A4), 0);                   // wait
    EXPECT_EQ(at<uint8_t>(k, 0x0A5), 0);                   // faf
    EXPECT_EQ(at<uint64_t>(k, 0x0A8), at<uint64_t>(k, 0x0B0));  // notify_list empty
    EXPECT_TRUE(zeros(k, kKnlPldEdma, kKnlPldGlsu + 32));  // no preloads configured
    EXPECT_EQ(at<uint32_t>(k, 0x100), 0u);                 // async descriptors
    EXPECT_TRUE(zeros(k, 0x104, 0x1D0));                   // the rest, HSE ids included
  }
}

// A preload descriptor of GLSUDesc as the kernel command carries it: a one-dimensional copy.
Bytes preloadDesc(uint32_t src, uint32_t dst, uint32_t size, uint32_t type) {
  Bytes d(124, 0);
  auto w = [&d](size_t off, uint32_t v) { memcpy(&d[off], &v, 4); };
  w(8, src);
  w(12, dst);
  w(16, 1);  // element size
  w(20, size);
  w(24, 1), w(28, 1), w(32, 1);  // source region 1 to 3
  w(36, size), w(40, size), w(44, size), w(48, size);  // source pitches and total
  w(52, size);
  w(56, 1), w(60, 1), w(64, 1);
  w(68, size), w(72, size), w(76, size), w(80, size);
  w(84, 1);   // constant enable
  w(100, 1);
  w(116, type);  // 2 code, 3 argument table, 4 private memory, 5 constant pool
  return d;       // byte 120: not the command's main descriptor
}

TEST_F(DeviceTable, PreloadsBecomeDescriptorsAndRedirectTheKernel) {
  ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, 1);
  cl_program p = program({ozLayoutKernel("q", {argOf("a", "int*", 8, kTwGlobalPtr)}, OzTableLayout{}, {1, 2, 3, 4})});
  cl_kernel q = kernel(p, "q");
  set(q, 0, buffer(64));
  cl_batch_zrv b = batch("p");
  ASSERT_EQ(launch(b, q, {64}, {}, "one"), CL_SUCCESS);
  ASSERT_EQ(launch(b, q, {64}, {}, "two"), CL_SUCCESS);
  ASSERT_EQ(beforeTheTable(b), CL_SUCCESS);
  // The second launch preloads nothing of its own: it finds the code and the pool the first
  // one placed.
  _KnlPldInfo& second = hgc(b)->pld_infos[1];
  second.count = 0;
  LogCapture log;
  ASSERT_EQ(prepareBatch(b), CL_SUCCESS);

  const _HgcBuildInfo* h = hgc(b);
  const _KnlPldInfo& plan = h->pld_infos[0];
  const _kernel_build_info* bi = rec(q)->build_info;
  const uint32_t code = ozDevMemGetPa(bi->devCodeInst());
  const void* k0 = info(b, 0);
  Bytes want;
  uint32_t itcm = 0, pool = 0;
  bool has_inst = false, has_pool = false;
  for (uint32_t i = 0; i < plan.count; ++i) {
    const std::string& n = plan.names[i];
    uint32_t src = 0, type = 0;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ":INST") == 0) {
      src = code, type = 2, itcm = plan.dst_addrs[i] - RT_ITCM_DEVICE_BASE, has_inst = true;
    } else if (n.find(":CPOOL") != std::string::npos) {
      src = h->cpool_addrs[0], type = 5, pool = plan.dst_addrs[i], has_pool = true;
    } else if (n.find(":ARGBUF") != std::string::npos) {
      src = h->argtbl_addrs[0][0], type = 3;
      EXPECT_EQ(at<uint32_t>(k0, 0x080), plan.dst_addrs[i] + bi->u32(OZ_KBI_ARGTBL_PRELOAD_OFFSET));
    } else if (n.find(":PRIVATE") != std::string::npos) {
      src = h->pmem_addrs[0][0], type = 4;
    }
    if (plan.sizes[i] == 0) continue;
    const Bytes d = preloadDesc(src, plan.dst_addrs[i], plan.sizes[i], type);
    want.insert(want.end(), d.begin(), d.end());
    EXPECT_TRUE(log.has("[RT_INFO] " + n + " is preload size(" + std::to_string(plan.sizes[i]) + ") from 0x" +
                        hex(src) + " to 0x" + hex(plan.dst_addrs[i]) + "\n"))
        << n << "\n" << log.dump();
  }
  ASSERT_TRUE(has_inst && has_pool) << log.dump();
  const uint8_t* glsu = static_cast<const uint8_t*>(k0) + kKnlPldGlsu;
  const uint32_t num = at<uint32_t>(glsu, 0);
  ASSERT_EQ(num * 124u, want.size());
  const uint8_t* gt = ptrAt<const uint8_t>(glsu, 0x08);
  const uint8_t* descs = ptrAt<const uint8_t>(gt, 4);
  EXPECT_EQ(Bytes(descs, descs + want.size()), want);
  std::string all;
  for (uint32_t i = 0; i < num; ++i) all += "q:one;";
  EXPECT_EQ(names(glsu), all);

  // Both launches run the code from ITCM and read the pool where the first one put it.
  for (uint32_t i = 0; i < 2; ++i) {
    const void* k = info(b, i);
    EXPECT_EQ(at<uint32_t>(k, 0x018), itcm) << i;
    EXPECT_EQ(at<uint8_t>(k, 0x01C), 0) << i;
    EXPECT_EQ(at<uint32_t>(k, 0x0A0), pool) << i;
  }
  EXPECT_TRUE(zeros(info(b, 1), kKnlPldGlsu, kKnlPldGlsu + 32));
}

TEST_F(DeviceTable, PreloadEntriesTheKernelCannotTakeAreDropped) {
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, 1);
  OzTableLayout l;  // private size 0: its entry is passed over
  prog_ = program({ozLayoutKernel("z", {argOf("a", "int*", 8, kTwGlobalPtr)}, l)});
  cl_kernel z = kernel(prog_, "z");
  set(z, 0, buffer(64));
  cl_batch_zrv b = batch("d");
  ASSERT_EQ(launch(b, z, {64}, {}, "n"), CL_SUCCESS);
  ASSERT_EQ(beforeTheTable(b), CL_SUCCESS);
  _KnlPldInfo& plan = hgc(b)->pld_infos[0];
  uint32_t argbuf = UINT32_MAX;
  for (uint32_t i = 0; i < plan.count; ++i)
    if (plan.names[i].find(":ARGBUF") != std::string::npos) argbuf = i;
  ASSERT_NE(argbuf, UINT32_MAX);
  // Added: a private block of a kernel without private memory, an unknown kind, a set the kernel
  // has no arrays for (TH_NUMBER 1) and a negative set.
  const uint32_t dst = plan.dst_addrs[argbuf];
  const uint32_t kept = plan.count;
  for (const char* n : {"z:n:0:PRIVATE", "z:n:0:SCRATCH", "z:n:1:ARGBUF", "z:n:-3:ARGBUF", "z:n:1:PRIVATE"}) {
    plan.names.push_back(n);
    plan.sizes.push_back(16);
    plan.dst_addrs.push_back(dst);
  }
  plan.count = static_cast<uint32_t>(plan.names.size());
  LogCapture log;
  ASSERT_EQ(prepareBatch(b), CL_SUCCESS);
  const std::string fn = "[RT_ERROR][CmdNdrKernel] ";
  EXPECT_TRUE(log.has(fn + "buffer(z:n:0:SCRATCH) not set\n")) << log.dump();
  EXPECT_TRUE(log.has(fn + "ARGBUF(z:n:1:ARGBUF) wg(1) larger then TH_NUMBER(1)\n")) << log.dump();
  EXPECT_TRUE(log.has(fn + "ARGBUF(z:n:-3:ARGBUF) wg(-3) larger then TH_NUMBER(1)\n")) << log.dump();
  EXPECT_TRUE(log.has(fn + "PRIVATE(z:n:1:PRIVATE) wg(1) larger then TH_NUMBER(1)\n")) << log.dump();
  // The zero-size private entry: no descriptor and no line.
  EXPECT_FALSE(log.contains("z:n:0:PRIVATE is preload")) << log.dump();
  EXPECT_EQ(plan.sizes[kept], 0u);  // the private size, written into the plan
  const uint32_t descs = kept;
  const uint8_t* glsu = static_cast<const uint8_t*>(info(b, 0)) + kKnlPldGlsu;
  EXPECT_EQ(at<uint32_t>(glsu, 0), descs);
  EXPECT_EQ(at<uint32_t>(ptrAt<const uint8_t>(glsu, 0x08), 0), descs);
  // The set-0 table is still the one preloaded.
  EXPECT_EQ(at<uint32_t>(info(b, 0), 0x080), dst + rec(z)->build_info->u32(OZ_KBI_ARGTBL_PRELOAD_OFFSET));
}

TEST_F(DeviceTable, HseDummyBeforeAWaitingKernel) {
  set(k_, 0, buffer(64));
  cl_batch_zrv waker = batch("waker");
  cl_batch_zrv waiter = batch("waiter");
  cl_event* wake = ev();
  cl_event* wait = ev();
  ASSERT_EQ(launch(waker, k_, {64}, {}, "w", {}, wake), CL_SUCCESS);
  ASSERT_EQ(launch(waiter, k_, {64}, {}, "x", {*wake}, wait), CL_SUCCESS);
  LogCapture log;
  ASSERT_EQ(finalize(waiter), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] (null) is set to CL_COMMAND_DUMMY_ZRV\n")) << log.dump();
  EXPECT_EQ(at<uint32_t>(table(waiter)->bytes, 0x08), 2u);
  EXPECT_EQ(type(waiter, 0), 0x213F);
  EXPECT_EQ(type(waiter, 1), 0x11F0);
  const void* dummy = info(waiter, 0);
  EXPECT_EQ(at<uint32_t>(dummy, 0x00), 0xFFFEu);  // kernel_num
  EXPECT_EQ(at<uint32_t>(dummy, 0x04), 0u);       // instance_id
  EXPECT_TRUE(zeros(dummy, 0x08, 160));
  _rt_event* e = rtGetEventRecord(*wait);
  EXPECT_EQ(ptrAt<_rt_event*>(table(waiter)->bytes, 0x10)[0], e);
  EXPECT_EQ(e->ozel_hse_info, static_cast<const uint8_t*>(dummy) + kCmdHse);
  EXPECT_EQ(e->ozel_cmd_info, info(waiter, 1));
  EXPECT_EQ(at<uint8_t>(info(waiter, 1), 0x0A4), 1);  // the kernel waits
  // The HSE writers reach the kernel's own block and the dummy's.
  EXPECT_EQ(ozCmdInfoHseInfo(e->ozel_cmd_info, e->cmd_type),
            reinterpret_cast<_Ozel_HseInfo*>(static_cast<uint8_t*>(info(waiter, 1)) + kKnlHse));
  EXPECT_EQ(sched(waiter)->schedule_info.find(":k:x:"), 0u);  // the dummy has no map entry
  EXPECT_EQ(std::count(sched(waiter)->schedule_info.begin(), sched(waiter)->schedule_info.end(), ';'), 1);
}

TEST_F(DeviceTable, EdmaCopyWithHseWaitAndWake) {
  cl_mem a = buffer(64), d = buffer(64);
  set(k_, 0, a);
  cl_batch_zrv first = batch("first"), mid = batch("mid"), last = batch("last");
  cl_event* e0 = ev();
  cl_event* e1 = ev();
  ASSERT_EQ(launch(first, k_, {64}, {}, "w", {}, e0), CL_SUCCESS);
  ASSERT_EQ(copy(mid, a, d, 64, "c", {*e0}, e1), CL_SUCCESS);
  ASSERT_EQ(launch(last, k_, {64}, {}, "z", {*e1}), CL_SUCCESS);
  ASSERT_EQ(finalize(mid), CL_SUCCESS);
  _rt_event* e = rtGetEventRecord(*e1);
  ASSERT_EQ(e->hse_has_wait, 1);
  ASSERT_EQ(e->hse_has_wake, 1);
  _rt_cmd_copy_buffer_universal* r = copyRec(*e1);
  EXPECT_EQ(r->num_edma_desc, 3u);
  // Main flag: 0 in the HSE descriptors, 1 in the copy's own.
  EXPECT_EQ(r->edma_hse_wait->bytes[297], 0);
  EXPECT_EQ(r->edma_desc_info->bytes[297], 1);
  EXPECT_EQ(r->edma_hse_wake->bytes[297], 0);
  const void* c = info(mid, 0);
  EXPECT_EQ(at<uint8_t>(c, 0x08), 1);  // wait
  const uint8_t* edma = static_cast<const uint8_t*>(c) + kCmdPldEdma;
  ASSERT_EQ(at<uint32_t>(edma, 0), 3u);
  edmaUnifyInfo** list = ptrAt<edmaUnifyInfo*>(ptrAt<const uint8_t>(edma, 0x08), 4);
  EXPECT_EQ(list[0], r->edma_hse_wait);
  EXPECT_EQ(list[1], r->edma_desc_info);
  EXPECT_EQ(list[2], r->edma_hse_wake);
  EXPECT_EQ(names(edma), "c;c;c;");
  // The three names are one pointer, the optimized command's name.
  EXPECT_EQ(ptrAt<char*>(edma, 0x18)[0], ptrAt<char*>(edma, 0x18)[2]);
}

TEST_F(DeviceTable, DescriptorAllocationFollowsTheEngineAndTheHseFlags) {
  cl_mem a = buffer(64), d = buffer(64);
  cl_batch_zrv b = batch("alloc");
  ASSERT_EQ(copy(b, a, d, 64, "c"), CL_SUCCESS);
  _rt_event* e = rtGetEventRecord(rec(b)->cmd_list->last->event);
  auto* r = static_cast<_rt_cmd_copy_buffer_universal*>(e->args);
  const struct {
    uint8_t dma, wait, wake;
    uint32_t count;
  } cases[] = {{CL_DMA_EDMA, 0, 0, 1}, {CL_DMA_EDMA, 1, 0, 2}, {CL_DMA_EDMA, 0, 1, 2}, {CL_DMA_EDMA, 1, 1, 3},
               {CL_DMA_GLSU, 1, 1, 77}};
  for (const auto& c : cases) {
    r->dma_type = c.dma;
    r->num_edma_desc = 77;
    e->hse_has_wait = c.wait;
    e->hse_has_wake = c.wake;
    ozAllocDmaDesc(r, e);  // the descriptors of the case before are freed first
    EXPECT_EQ(r->num_edma_desc, c.count);
    if (c.dma == CL_DMA_GLSU) {
      EXPECT_EQ(r->glsu_desc_info->bytes[120], 1);
      EXPECT_EQ(r->edma_hse_wait, nullptr);
      EXPECT_EQ(r->edma_hse_wake, nullptr);
      continue;
    }
    EXPECT_EQ(r->edma_desc_info->bytes[297], 1);
    EXPECT_EQ(r->edma_hse_wait != nullptr, c.wait == 1);
    EXPECT_EQ(r->edma_hse_wake != nullptr, c.wake == 1);
  }
  e->hse_has_wait = e->hse_has_wake = 0;
  r->dma_type = CL_DMA_EDMA;
  // The record frees what no table took when the batch goes (LeakSanitizer sees the rest).
}

TEST_F(DeviceTable, CommandsWithoutADeviceCommandTakeNoEntry) {
  cl_mem a = buffer(64), d = buffer(64);
  std::vector<uint8_t> host(64, 7);
  cl_int err = 1;
  cl_mem h = objs_.keep(clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 64, host.data(), &err));
  ASSERT_EQ(err, CL_SUCCESS);
  set(k_, 0, a);
  cl_batch_zrv b = batch("skip");
  ASSERT_EQ(launch(b, k_, {64}, {}, "x"), CL_SUCCESS);
  ASSERT_EQ(copy(b, a, d, 64, "lost"), CL_SUCCESS);
  ASSERT_EQ(copy(b, h, d, 64, "host"), CL_SUCCESS);  // a host-pointer operand: done on the host
  ASSERT_EQ(copy(b, d, a, 64, "kept"), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  for (_rt_batch_opted_cmd_node* n : nodes(b))
    if (n->cmd_type == CL_COMMAND_COPY_BUFFER && std::string(static_cast<_rt_opted_cmd*>(n->command)->name) == "lost")
      static_cast<_rt_opted_cmd*>(n->command)->name[0] = 'L';  // its node now names no command
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  ASSERT_EQ(setupCommands(b), CL_SUCCESS);
  _rt_batch_cmd_node* host_cmd = rec(b)->cmd_list->first->next->next;
  EXPECT_EQ(copyRec(host_cmd->event)->edma_desc_info, nullptr);  // host work keeps no descriptor
  LogCapture log;
  ASSERT_EQ(prepareBatch(b), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] host runs on the host, no device command\n")) << log.dump();
  // No zero entries at the tail: every entry is a command.
  ASSERT_EQ(at<uint32_t>(table(b)->bytes, 0x08), 2u);
  EXPECT_EQ(type(b, 0), 0x11F0);
  EXPECT_EQ(type(b, 1), 0x11F5);
  EXPECT_EQ(names(static_cast<const uint8_t*>(info(b, 1)) + kCmdPldEdma), "kept;");
  EXPECT_EQ(rtGetEventRecord(host_cmd->event)->ozel_cmd_info, nullptr);
}

TEST_F(DeviceTable, ACopyWhoseDescriptorWasNotFilledFailsTheTable) {
  cl_mem a = buffer(64), d = buffer(64);
  cl_batch_zrv b = batch("unfilled");
  ASSERT_EQ(copy(b, a, d, 64, "c"), CL_SUCCESS);
  ASSERT_EQ(beforeTheTable(b), CL_SUCCESS);
  _rt_cmd_copy_buffer_universal* r = static_cast<_rt_cmd_copy_buffer_universal*>(
      rtGetEventRecord(rec(b)->cmd_list->first->event)->args);
  r->filled = 0;
  LogCapture log;
  EXPECT_EQ(prepareBatch(b), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][CmdCopyBuffer] ozSetOzelBatchInfo fail: invalid dma desc setting\n"))
      << log.dump();
  // Filled again, a second preparation replaces the table; the copy keeps its descriptor.
  r->filled = 1;
  EXPECT_EQ(prepareBatch(b), CL_SUCCESS);
  EXPECT_EQ(prepareBatch(b), CL_SUCCESS);
  EXPECT_EQ(ptrAt<edmaUnifyInfo*>(ptrAt<const uint8_t>(static_cast<uint8_t*>(info(b, 0)) + kCmdPldEdma, 8), 4)[0],
            r->edma_desc_info);
}

TEST(DeviceTableFree, NameArraysAndListsAreFreedOnce) {
  _Ozel_CmdInfo* c = new _Ozel_CmdInfo();
  char name[] = "both";
  rtSetBatchPldDmaInfoName(c->pldEdma(), true, c->pldGlsu(), true, name, 2);
  EXPECT_EQ(ozPldNames(c->pldEdma()), ozPldNames(c->pldGlsu()));
  EXPECT_EQ(ozPldNames(c->pldEdma())[1], name);
  char** shared = ozPldNames(c->pldEdma());
  rtSetBatchPldDmaInfoName(c->pldEdma(), false, c->pldGlsu(), true, name, 0);
  EXPECT_EQ(ozPldNames(c->pldEdma()), nullptr);
  EXPECT_EQ(ozPldNames(c->pldGlsu()), nullptr);
  free(shared);
  rtSetBatchPldDmaInfoName(c->pldEdma(), true, c->pldGlsu(), true, name, 1);
  void* slot = c;
  rtFreeBatchCmd(0x11F5, &slot);  // the shared name array once
  EXPECT_EQ(slot, nullptr);
  LogCapture log;
  int other = 0;
  slot = &other;
  rtFreeBatchCmd(0x1234, &slot);
  EXPECT_TRUE(log.has("[RT_ERROR][rtFreeBatchCmd] Unknown batch info command type.\n")) << log.dump();
  EXPECT_EQ(slot, nullptr);
}

// The device model runs the runtime's own table: a kernel reading its arguments from it, then a
// GLSU copy of what the kernel wrote.
std::mutex g_calls_mutex;
std::vector<int32_t> g_values;

OZ_HOST_KERNEL void ozdt_store_kernel(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                      const size_t*, const size_t*, const size_t*) {
  if (n != 2) return;
  int32_t* out = static_cast<int32_t*>(args[0]);
  int32_t v = 0;
  memcpy(&v, args[1], 4);
  out[gid[0]] = v + static_cast<int32_t>(gid[0]);
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_values.push_back(v);
}

TEST_F(DeviceTable, TheDeviceModelRunsTheTable) {
  for (bool preload : {false, true}) {
    ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, preload);
    ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, preload);
    ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, preload);
    std::vector<ozfix::ArgDesc> args = {argOf("out", "int*", 8, kTwGlobalPtr), argOf("v", "int", 4, kTwInt)};
    OzTableLayout l;
    OzHostKernelLayout layout;
    layout.header_size = l.header;
    layout.body_size = l.body;
    for (const ozfix::ArgDesc& a : args) layout.args.push_back({a.type_word, a.size, a.value});
    ozfix::KernelDesc kd = ozLayoutKernel("ozdt_store_kernel", args, l);
    kd.code = ozHostKernelCode("ozdt_store_kernel", &layout);
    cl_kernel k = kernel(program({kd}), "ozdt_store_kernel");
    cl_mem out = buffer(64 * 4), copy_dst = buffer(64 * 4);
    set(k, 0, out);
    set(k, 1, int32_t{1000});
    const std::string name = preload ? "run_preloaded" : "run";
    cl_batch_zrv b = batch(name.c_str());
    cl_event* ke = ev();
    ASSERT_EQ(launch(b, k, {64}, {}, "n", {}, ke), CL_SUCCESS);
    ASSERT_EQ(copy(b, out, copy_dst, 64 * 4, "c", {*ke}, nullptr, CL_DMA_GLSU), CL_SUCCESS);
    ASSERT_EQ(finalize(b), CL_SUCCESS);
    EXPECT_EQ(at<uint8_t>(info(b, 0), 0x01C), preload ? 0 : 1);  // code in ITCM when preloaded
    EXPECT_EQ(at<uint32_t>(static_cast<uint8_t*>(info(b, 0)) + kKnlPldGlsu, 0) != 0, preload);

    DeviceEngine* engine = g_ozelEngine;
    ASSERT_NE(engine, nullptr);
    ozEngineClearDeviceErrors();
    {
      std::lock_guard<std::mutex> lock(g_calls_mutex);
      g_values.clear();
    }
    devtab::SubCmdMems s = devtab::makeSubCmd(*engine, table(b));
    ASSERT_TRUE(s.ok) << engine->getErrorText(engine->getLastError());
    ASSERT_TRUE(devtab::runSubs(*engine, {devtab::Sub{1, IKUSYS_DEVICE_OZEL, &s, {}}}));
    ozEngineWaitDeviceIdle();
    devtab::freeSubCmd(*engine, s);
    std::string errors;
    for (const std::string& e : ozEngineDeviceErrors()) errors += e + "\n";
    ASSERT_TRUE(errors.empty()) << errors;
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    EXPECT_EQ(g_values, std::vector<int32_t>(64, 1000));
    const std::vector<uint8_t> got = deviceBytes(rtGetMemObjPA(getBuf(copy_dst)), 64 * 4);
    for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(at<int32_t>(got.data(), 4 * i), 1000 + i) << i;
  }
}

}  // namespace
