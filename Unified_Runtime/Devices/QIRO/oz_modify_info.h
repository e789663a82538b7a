// Modify information: the places in a finalized batch's device command table, its descriptors and
// its argument-table blocks that hold an address inside a region a run may move (ring-buffer
// blocks, argument memory objects, TCM buffers), each kept with its distance from the region's
// start so that every run rewrites it as new start + distance.
#pragma once

#include <stdint.h>

#include <string>

#include "rt_batch_info.h"

struct _rt_batch;
struct _Ozel_KnlInfo;
struct _Ozel_CmdInfo;
struct _Ozel_PldDmaInfo;
struct edmaUnifyInfo;

// Records every address-holding field of the batch's device table in the first region of the
// batch's modify lists that contains its value, and fills the batch's DMA value list from the
// engine's update entries. Failures are only logged.
void ozUpdateBatchModifyInfo(_rt_batch* batch);

// Records the field (its size bytes, at most 8) in the first region that contains its value: the
// ring-buffer blocks in order, then the argument regions by ascending id, then the TCM buffers.
// The path is kept (and logged) only with log-mask bit 4; callers pass "" without it.
void ozUpdateModifyInfo(const std::string& path, void* field, uint32_t size, _rt_batch_buffer_info& info);

namespace oz_hal {
namespace GetBatchInfo {
// When begin <= value < end, appends the place {path (log bit 4 only), field, size, value - begin}.
bool CheckAndUpdateModifyInfo(const std::string& path, void* field, uint32_t size, uint64_t value,
                              rt_batch_modify_info& region);
// The argument-table words named by the replace list.
void RingBuffer(const std::string& path, _BufDupInfo& dup, _rt_batch_buffer_info& info);
void OzelKnlInfo(const std::string& path, _Ozel_KnlInfo* knl, _rt_batch_buffer_info& info);
void OzelCmdInfo(const std::string& path, _Ozel_CmdInfo* cmd, _rt_batch_buffer_info& info);
// The descriptors of one descriptor list.
void OzelPldDmaInfoEDMA(const std::string& path, _Ozel_PldDmaInfo& pld, _rt_batch_buffer_info& info);
void OzelPldDmaInfoGLSU(const std::string& path, _Ozel_PldDmaInfo& pld, _rt_batch_buffer_info& info);
}  // namespace GetBatchInfo
}  // namespace oz_hal

// ---- EDMA descriptors -------------------------------------------------------------------------------
// Each offers the address fields of its descriptor type, in layout order, 4 bytes each, named
// name + ".st_info.<layout member>.<field>" with log bit 4. The descriptor is not changed here;
// later runs write the recorded places.
void ozUpdateEDMACopyBufferModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAColorCVTModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMARGB565To888ModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAYUV420To444ModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAUnpackModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAPackModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAMergeModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMASplitModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMARotateModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAFlipModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMASwapModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);
void ozUpdateEDMAPadModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info);

using OzEdmaModifyBuilder = void (*)(const std::string&, edmaUnifyInfo*, _rt_batch_buffer_info&);
// The builder of an EDMA descriptor type, NULL for types without one.
OzEdmaModifyBuilder ozEdmaModifyBuilder(uint32_t desc_type);
