// The batch's commands described to the optimizer: kernel launches with their kernel, memory
// sizes and arguments, copies and fills with their operands, each tagged with its command
// information and its HSE snapshot; and the ring-buffer demand of the batch's launches.
#include <string.h>

#include <CL/cl_ext_zrv.h>

#include "oz_arg_encoding.h"
#include "oz_build_fields.h"
#include "oz_gopt.h"
#include "oz_kernel_inst.h"
#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_kernel.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"

namespace {

// Launches of kernels from a program of this kind are refused by CmdNdrKernel.
constexpr uint32_t kProgramKindBuiltIn = 4;
// The three pads are added to each amount that _ozGrowDemand books, on top of the size the kernel
// itself needs.
constexpr uint32_t kCpoolDemandPad = 128;
constexpr uint32_t kArgTableDemandPad = 256;
constexpr uint32_t kPrivateDemandPad = 256;
// The private size of the argument-table layout is per lane, so the demand multiplies it by this
// count.
constexpr uint64_t kLanes = 64;

cl_int _ozFailed(const char* fn, const char* what, int rc) {
  RT_ERROR_AS(fn, "%s", what);
  RT_ERROR_AS(fn, "GOPT_RET_ERR: %d\n", rc);
  return CL_INVALID_SCHEDULER_ZRV;
}

// The demand counters are u32 words of the batch: they stop at the top rather than wrap.
void _ozGrow(uint32_t& counter, uint64_t add) {
  // The sum is formed in 64 bits so that it can be compared before it is narrowed. A counter of
  // 0xFFFFFF00 grown by 0x200 would reach 0x100000100 and is held at 0xFFFFFFFF.
  const uint64_t sum = uint64_t{counter} + add;
  counter = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// The order of the tests decides if a word carries several of these bits, with global taking
// precedence. A word with none of them gives MEM_NONE.
gopt::MemType _ozMemType(uint64_t w) {
  if (w & RT_ARG_GLOBAL) return gopt::MEM_GLOBAL;
  if (w & RT_ARG_FAST_GLOBAL_OR_IMPLICIT) return gopt::MEM_FAST_GLOBAL;
  if (w & RT_ARG_LOCAL) return gopt::MEM_LOCAL;
  if (w & RT_ARG_CONSTANT) return gopt::MEM_CONSTANT;
  return gopt::MEM_NONE;
}

// The name and size of the buffer an operand or argument names; false for another kind.
bool _ozBufferOf(cl_mem mem, std::string* name, uint64_t* size) {
  // Memory objects are tried first, then LOM ranges. An unnamed buffer gives an empty name, and
  // the outputs are left untouched when the result is false.
  if (_rt_mem* m = getBuf(mem)) {
    *name = m->name ? m->name : "";
    *size = m->size;
    return true;
  }
  if (_rt_lom_range* r = getL1(mem)) {
    *name = r->name ? r->name : "";
    *size = r->size;
    return true;
  }
  return false;
}

// Steps 7 of a kernel and 2 of a copy: the HSE flags and the snapshot of the command's peers.
void _ozSnapshotHse(_rt_event* ev) {
  ev->hse_en = 0;
  // The snapshot functions take the pointer by reference, so they need a named variable and not a
  // temporary. Both append to the same lists, internal peers ahead of external ones.
  rt_hse_property* snap = &ev->hse_property;
  rtSnapshotInternalHSE(&ev->internal_sync, snap);
  rtSnapshotExternalHSE(&ev->properties, snap);
  // Having an entry is what counts, not whether its vid is ready: an external wait that is not
  // ready yet still turns HSE on.
  if (!snap->wait.vids.empty()) ev->hse_en = ev->hse_has_wait = 1;
  if (!snap->wake.vids.empty()) ev->hse_en = ev->hse_has_wake = 1;
}

// Reads the flags that _ozSnapshotHse sets, so it has to be called after it.
uint64_t _ozHseWord(const _rt_event* ev) {
  return (ev->hse_has_wait ? gopt::CmdInfo::kHseWait : 0) | (ev->hse_has_wake ? gopt::CmdInfo::kHseWake : 0);
}

void _ozGrowDemand(_rt_batch* batch, const _kernel_build_info* b, const std::string& key,
                   std::unordered_set<std::string>& keys) {
  // Word 0 collects constant pools, word 1 argument tables and CodeLine local memory, and word 2
  // the private memory of OpenCL C kernels.
  uint32_t* total = batch->scheduler.mem_total;
  const ozArgTableLayout l = ozArgTableLayoutOf(b);
  // insert reports true for a new key only, so code that is launched twice with a 1000-byte pool
  // adds 1000 + 128 = 1128 once. A kernel without a pool does not enter the set.
  if (b->cpoolSize() != 0 && keys.insert(key).second) _ozGrow(total[0], b->cpoolSize() + kCpoolDemandPad);
  // Unlike the pool this is added for each launch. A header of 64 and a body of 200 bytes add 64 +
  // 200 + 256 = 520.
  _ozGrow(total[1], uint64_t{l.header} + l.body + kArgTableDemandPad);
  if (b->toolchain() == RT_TOOLCHAIN_CODELINE) _ozGrow(total[1], ozKbiLocalSize(b));
  // At 32 private bytes per lane a launch adds 32 * 64 + 256 = 2304.
  if (b->toolchain() == RT_TOOLCHAIN_OPENCL_C) _ozGrow(total[2], uint64_t{l.private_per_lane} * kLanes + kPrivateDemandPad);
}

cl_int _ozSetNdrArgs(gopt::GOPT* g, cl_kernel kernel, const _rt_cmd_ndrange_kernel* cmd) {
  const char* fn = "CmdNdrKernel";
  const uint64_t* types = ozCmdArgTypes(cmd);
  for (uint32_t i = 0; i < cmd->arg_count; ++i) {
    const uint64_t w = types ? types[i] : 0;
    // The type word is sent for each argument, also for those that the branches below skip, so the
    // optimizer sees the complete sequence in argument order.
    gopt::ErrorCode rc = g->setKernelArgType(kernel, w);
    if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, "GOPT set kernel arg_type Failed\n", rc);
    const void* value = cmd->arg_values ? cmd->arg_values[i] : nullptr;
    if (ozIsKernelArgLocal(w)) {
      uint32_t size = 0;
      // The recorded value of a local argument is its size in bytes. An argument without a value
      // is described with size 0.
      if (value) memcpy(&size, value, sizeof size);
      rc = g->setKernelArg(kernel, ozKbiArgName(cmd->build_info, i), gopt::MEM_LOCAL, size, "");
    } else if (ozIsKernelArgPtr(w) && value && *static_cast<cl_mem const*>(value)) {
      std::string buffer;
      uint64_t size = 0;
      // The handle names neither a memory object nor a LOM range, so there is no buffer to report
      // and the type word sent above is all this argument gets.
      if (!_ozBufferOf(*static_cast<cl_mem const*>(value), &buffer, &size)) continue;
      rc = g->setKernelArg(kernel, ozKbiArgName(cmd->build_info, i), _ozMemType(w), size, buffer);
    } else {
      // Scalars, NULL pointers and other kinds carry no buffer, so their type word is enough.
      continue;
    }
    if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, "GOPT set kernel arg Failed\n", rc);
  }
  return CL_SUCCESS;
}

// Sources and destinations of the masked operands that name buffers, in operand order.
void _ozOperandNames(const _rt_cmd_buffer_shape_info* shapes, uint32_t n, uint8_t mask,
                     std::vector<std::string>& out) {
  std::string name;
  uint64_t size = 0;
  // Slots beyond the eighth are not looked at, because the mask has eight bits. With n = 3 and
  // mask 0x05, operands 0 and 2 are taken.
  for (uint32_t i = 0; i < n && i < 8; ++i)
    if ((mask >> i & 1) && _ozBufferOf(shapes[i].mem, &name, &size)) out.push_back(name);
}

cl_int _ozAddCopy(const char* fn, const char* what, gopt::GOPT* g, _rt_event* ev, _rt_batch_cmd_node* node,
                  uint32_t waitCount, cl_event* waitEvents, const _rt_cmd_copy_buffer_universal* copy,
                  const std::vector<std::string>& srcs, const std::vector<std::string>& dsts) {
  // Must come before info.word1 is built, which reads the HSE flags set here.
  _ozSnapshotHse(ev);
  gopt::CmdInfo info;
  // The command id takes the upper half and the lower half stays 0, since a copy has no kernel id.
  // An id of 3 gives 0x300000000.
  info.word0 = uint64_t{copy->id} << 32;
  // Copies carry the kOnOzel bit only when the GLSU engine does them, whereas CmdNdrKernel sets it
  // for each launch.
  info.word1 = (copy->dma_type == CL_DMA_GLSU ? gopt::CmdInfo::kOnOzel : 0) | _ozHseWord(ev);
  gopt::ErrorCode rc =
      g->addCopyBuffer(node->event, copy->name ? copy->name : "", srcs, dsts, info, waitCount, waitEvents);
  if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, what, rc);
  return CL_SUCCESS;
}

}  // namespace

bool ozKernelCodeKey(const _kernel_build_info* info, uint8_t (&key)[16]) {
  memset(key, 0, sizeof key);
  if (!info || !info->code() || info->codeSize() == 0) return true;
  return ozKnlDigest(info->code(), info->codeSize(), key);
}

namespace oz_gopt {
namespace AddBuffer {

cl_int CmdNdrKernel(gopt::GOPT* optimizer, _rt_batch* batch, _rt_event* event, _rt_batch_cmd_node* node,
                    uint32_t waitCount, cl_event* waitEvents, std::unordered_set<std::string>& keys) {
  const char* fn = __func__;
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(event->args);
  _rt_kernel* k = rtGetKernelRecord(cmd->kernel);
  _kernel_build_info* b = cmd->build_info;
  if (!k || !b) return CL_INVALID_EVENT;
  // The optimizer is not asked about such a kernel, so the logged code is a plain 0 and the launch
  // is refused as an invalid event.
  if (k->program_kind == kProgramKindBuiltIn) {
    RT_ERROR_AS(fn, "GOPT add wexa cmd Failed\n");
    RT_ERROR_AS(fn, "GOPT_RET_ERR: %d\n", 0);
    return CL_INVALID_EVENT;
  }
  uint8_t key[16];
  if (!ozKernelCodeKey(b, key)) return CL_OUT_OF_HOST_MEMORY;
  // The key is also left in the build info, so the record and the optimizer hold the same one.
  memcpy(ozKbiKey(b), key, sizeof key);

  // The calls below refer to the kernel by this handle, so it has to be added before its sizes,
  // its arguments and the launch.
  gopt::ErrorCode rc = optimizer->addKernel(cmd->kernel, k->name ? k->name : "", ozDevMemGetPa(b->devCodeInst()), key);
  if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, "GOPT add kernel cmd Failed\n", rc);
  const ozArgTableLayout l = ozArgTableLayoutOf(b);
  const bool ci = b->toolchain() == RT_TOOLCHAIN_CODELINE;
  // A CodeLine kernel passes the local size from its own build field, and other toolchains repeat
  // the general one. The private size is passed for each kernel, with a flag that is set for
  // OpenCL C.
  rc = optimizer->setKernelMemSize(cmd->kernel, b->cpoolSize(), ozKbiLocalSize(b),
                                   ci ? b->u32(OZ_KBI_CI_LOCAL_SIZE) : ozKbiLocalSize(b), ci,
                                   uint64_t{l.header} + l.body, true, l.private_per_lane,
                                   b->toolchain() == RT_TOOLCHAIN_OPENCL_C, ozKbiStackSize(b), b->devCodeSize());
  if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, "GOPT set kernel related mem size Failed\n", rc);
  // Keyed by the digest and not by the kernel handle, so two kernels with identical code share one
  // constant pool in the demand.
  _ozGrowDemand(batch, b, ozKnlDigestText(key), keys);

  cl_int err = _ozSetNdrArgs(optimizer, cmd->kernel, cmd);
  if (err != CL_SUCCESS) return err;

  _ozSnapshotHse(event);
  gopt::CmdInfo info;
  // Command id above, kernel id below: command 5 of kernel 2 gives 0x500000002.
  info.word0 = uint64_t{cmd->cmd_id} << 32 | k->kernel_id;
  info.word1 = gopt::CmdInfo::kOnOzel | _ozHseWord(event);
  const uint64_t offsets[3] = {cmd->offset[0], cmd->offset[1], cmd->offset[2]};
  const uint64_t global[3] = {cmd->global[0], cmd->global[1], cmd->global[2]};
  const uint64_t local[3] = {cmd->local[0], cmd->local[1], cmd->local[2]};
  rc = optimizer->addNdr(node->event, cmd->exec_name ? cmd->exec_name : "", cmd->kernel, cmd->work_dim, offsets,
                         global, local, info, waitCount, waitEvents);
  if (rc != gopt::GOPT_SUCCESS) return _ozFailed(fn, "GOPT add ndr info Failed\n", rc);
  return CL_SUCCESS;
}

cl_int CmdCopyBufferAdvance(gopt::GOPT* optimizer, _rt_event* event, _rt_batch_cmd_node* node, uint32_t waitCount,
                            cl_event* waitEvents, _rt_cmd_copy_buffer_universal* copy) {
  std::vector<std::string> srcs, dsts;
  _ozOperandNames(copy->rt_src_buf, copy->num_src, copy->src_mask, srcs);
  _ozOperandNames(copy->rt_dst_buf, copy->num_dst, copy->dst_mask, dsts);
  return _ozAddCopy(__func__, "GOPT add copy buffer cmd Failed\n", optimizer, event, node, waitCount, waitEvents, copy,
                    srcs, dsts);
}

cl_int CmdFillBuffer(gopt::GOPT* optimizer, _rt_event* event, _rt_batch_cmd_node* node, uint32_t waitCount,
                     cl_event* waitEvents, _rt_cmd_copy_buffer_universal* copy) {
  // The first source slot of a fill holds its pattern, not an operand.
  std::vector<std::string> dsts;
  // A count of 1 with mask 1 takes slot 0, whatever the recorded mask says. A fill without a
  // destination is added with an empty list.
  if (copy->num_dst) _ozOperandNames(copy->rt_dst_buf, 1, 1, dsts);
  return _ozAddCopy(__func__, "GOPT add fill buffer cmd Failed\n", optimizer, event, node, waitCount, waitEvents, copy,
                    {}, dsts);
}

}  // namespace AddBuffer
}  // namespace oz_gopt

// Entries hold the peer's event pointer and take no reference in this code. A missing sync record
// or snapshot leaves everything as it was.
void rtSnapshotInternalHSE(_rt_internal_sync* sync, rt_hse_property*& snapshot) {
  if (!sync || !snapshot) return;
  for (_rt_event* peer : sync->wait_events) {
    RT_INFO("HSE RT: Snapshot Internal Wait Event %p\n", static_cast<void*>(peer));
    snapshot->wait.vids.push_back({peer, false, 0xFFFF});
  }
  for (_rt_event* peer : sync->wake_events) {
    RT_INFO("HSE RT: Snapshot Internal Wake Event %p\n", static_cast<void*>(peer));
    snapshot->wake.vids.push_back({peer, false, 0xFFFF});
  }
}

void rtSnapshotExternalHSE(_cl_event_properties_zrv* properties, rt_hse_property*& snapshot) {
  if (!properties || !snapshot) return;
  struct Direction {
    _rt_event_hse_property* prop;
    _rt_hse_one_direction* into;
    const char* line;
  } dirs[] = {
      {properties->wait_property, &snapshot->wait, "[%s] HSE RT: Snapshot External Wait Event vid_ready = %u, vid = %u\n"},
      {properties->wake_property, &snapshot->wake, "[%s] HSE RT: Snapshot External Wake Event vid_ready = %u, vid = %u\n"},
  };
  // Waits and wakes go through the same loop and differ in the source property, the target list
  // and the log line. Either property may be absent.
  for (const Direction& d : dirs) {
    if (!d.prop) continue;
    const cl_event_wait_properties_zrv& p = d.prop->prop;
    for (uint32_t i = 0; i < p.num_wait; ++i) {
      // The arrays are optional: without vid_ready an entry counts as not ready, and without vid
      // its id is 0.
      const uint32_t ready = p.vid_ready ? p.vid_ready[i] : 0;
      const uint32_t vid = p.vid ? p.vid[i] : 0;
      RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, d.line, "RT_INFO", ready, vid);
      // The peer pointer is NULL here, which sets an external entry apart from an internal one.
      d.into->vids.push_back({nullptr, ready != 0, vid});
    }
  }
}
