// The optimizer adapter: runs a context's graph optimizer over a batch being finalized and turns
// the result into the batch's optimized command list, TCM and L1 offsets and L1 peak.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <CL/cl.h>

#include "gopt.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_lifecycle.h"
#include "rt_opted_cmd.h"

struct _rt_batch;
struct _rt_batch_cmd_node;
struct _rt_scheduler_info;
struct _rt_cmd_copy_buffer_universal;
struct _rt_mem;
struct _rt_lom_range;
struct _kernel_build_info;
struct _rt_cmd_ndrange_kernel;

// ---- The optimizer object of a context ----------------------------------------------------------
// NULL when it cannot be made.
void* ozCreateGOPT();
// Destroys the object *optimizer names; the caller clears its pointer.
void ozReleaseGOPT(void** optimizer);

// ---- The run --------------------------------------------------------------------------------
cl_int ozGenerateScheduler(_rt_batch* batch, _rt_scheduler_info* info);
// Fills info from the descriptors: preload transfers into L1 and ITCM that the configuration keeps.
cl_int _ozSetDescs(const std::vector<gopt::DmaDescriptor>& descriptors, _descs_info& info);
// Appends one node; false when it cannot be allocated.
bool _ozAddOptedCmdToList(_rt_batch_opted_cmd_list* list, std::shared_ptr<void> owner, void* command, uint32_t type,
                          bool will_merge, int32_t merged_to);
// Names of the fixed L1 ranges, which lie from offset 0 on in this order.
constexpr const char* OZ_L1_SYSTEM_RV_USE = "SYSTEM_RV_USE";
constexpr const char* OZ_L1_SYSTEM_DRIVER_USE = "SYSTEM_DRIVER_USE";
constexpr const char* OZ_L1_ASYNC_GLSU_DESC_TEMPLATE = "SYSTEM_ASYNC_GLSU_DESC_TEMPLATE";
constexpr uint32_t OZ_L1_ASYNC_GLSU_DESC_TEMPLATE_SIZE = 512;
// The end of the fixed L1 ranges for the current configuration (64-bit: the sum may not fit 32).
uint64_t ozL1SystemRangesEnd();

// ---- The batch described to the optimizer ---------------------------------------------------------
cl_int ozAddBufferToGopt(_rt_batch* batch);
cl_int AddDRAMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer);
cl_int AddTCMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer);
cl_int AddLOMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer);
cl_int AddBufferLifeCyclesToGopt(_rt_batch* batch, std::map<cl_mem, _lifecycle>& map, gopt::GOPT* optimizer);

// Alignment from the memory flags (bits 40 down to 35: 1024 .. 32), 16 without them; 0 for NULL,
// 1 for an object of another type.
uint32_t _ozGetBufferAlign(_hdl_obj_type_ type, cl_mem mem);
_rt_mem* getBuf(cl_mem mem);
_rt_lom_range* getL1(cl_mem mem);
// The type words of a recorded launch's arguments: the kernel's, which carry the memory class a
// CI argument's object gave it.
const uint64_t* ozCmdArgTypes(const _rt_cmd_ndrange_kernel* cmd);
// The optimizer's id of a memory object (handle x 10 + 2) and of a LOM range (x 10 + 1).
uint64_t ozGoptBufferId(cl_mem mem, bool lom_range);

namespace oz_gopt {
namespace AddBuffer {
cl_int CmdNdrKernel(gopt::GOPT* optimizer, _rt_batch* batch, _rt_event* event, _rt_batch_cmd_node* node,
                    uint32_t waitCount, cl_event* waitEvents, std::unordered_set<std::string>& keys);
cl_int CmdCopyBufferAdvance(gopt::GOPT* optimizer, _rt_event* event, _rt_batch_cmd_node* node, uint32_t waitCount,
                            cl_event* waitEvents, _rt_cmd_copy_buffer_universal* copy);
cl_int CmdFillBuffer(gopt::GOPT* optimizer, _rt_event* event, _rt_batch_cmd_node* node, uint32_t waitCount,
                     cl_event* waitEvents, _rt_cmd_copy_buffer_universal* copy);
}  // namespace AddBuffer
}  // namespace oz_gopt

// Appends one entry per internal peer (vid 0xFFFF, not ready) to both directions.
void rtSnapshotInternalHSE(_rt_internal_sync* sync, rt_hse_property*& snapshot);
// Appends one entry per element of the application's wait and wake properties.
void rtSnapshotExternalHSE(_cl_event_properties_zrv* properties, rt_hse_property*& snapshot);

// Whether a batch command reads or writes the resource (a LOM range), directly or through a
// sub-range of it: the life-cycle computation's predicate.
bool ozBatchDoesCmdUseResource(_rt_event* event, cl_mem resource);

// The key of identical kernel code: the salted MD5 digest of the code, 16 zero bytes without
// code. False when the digest cannot be computed.
bool ozKernelCodeKey(const _kernel_build_info* info, uint8_t (&key)[16]);
