// The copy-family builders and executors. A builder lives for one recording: it checks the
// application's descriptor (IsValid), makes the command's record (SetRtDesc) and fills its
// operand shapes and parameters (FillBufferInfo). An executor prepares one recorded command when
// its batch is finalized: the operands' device addresses, the DMA descriptors and the engine.
// The family table maps each command type to its builder, descriptor type, DMA engines and
// executor; the operations themselves live in ops/, one file each.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_copy_cmd.h"
#include "rt_handle.h"

struct _rt_batch;
struct _rt_event;
struct _cl_device;

// The engine an executor reports for its command.
enum rt_copy_engine : uint32_t {
  RT_COPY_ENGINE_HOST = 0,  // completed on the host during preparation
  OZ_IKU_KRX_OZEL = 1,      // issued through the OZEL
  OZ_IKU_KRX_EDMA = 2,      // the stand-alone EDMA engine
};

class RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupCopyBufferBase(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
      : desc(desc), batch(batch), out(out) {}
  virtual ~RtCmdSetupCopyBufferBase() {}
  virtual cl_int IsValid() { return CL_SUCCESS; }
  virtual cl_int FillBufferInfo() { return CL_SUCCESS; }
  cl_int SetRtDesc();
  void FreeRtDescMem();

  RtCmdSetupCopyBufferBase(const RtCmdSetupCopyBufferBase&) = delete;
  RtCmdSetupCopyBufferBase& operator=(const RtCmdSetupCopyBufferBase&) = delete;

 protected:
  // The descriptor's first two words.
  uint32_t descType() const;
  uint32_t dmaType() const;
  // The descriptor-type check of the command type's family entry, after the descriptor's header
  // line (log-mask bit 4): -30 with the expected type's line on a mismatch.
  cl_int CheckDescType(uint32_t cmd_type) const;
  // The two halves, for an IsValid that logs its fields or checks something in between.
  void LogDescHeader(uint32_t cmd_type) const;
  cl_int MatchDescType(uint32_t cmd_type) const;
  // Stores the finished record in the hand-over slot.
  void HandOver();
  // The same after a record filling that returned err, when it succeeded; err.
  cl_int HandOver(cl_int err) {
    if (err == CL_SUCCESS) HandOver();
    return err;
  }
  // An operation whose record filling is not available: refused with -59.
  cl_int RefuseUnbuilt(uint32_t cmd_type) const;

  const void* desc;
  _rt_batch* batch;
  uint8_t num_src = 1;
  uint8_t num_dst = 1;
  uint8_t num_param = 0;
  _rt_cmd_copy_buffer_universal** out;
  _rt_cmd_copy_buffer_universal* rt_desc = nullptr;
};

#define RT_COPY_SETUP_CLASS(Name)                         \
  class Name : public RtCmdSetupCopyBufferBase {          \
   public:                                                \
    using RtCmdSetupCopyBufferBase::RtCmdSetupCopyBufferBase; \
    cl_int IsValid() override;                            \
    cl_int FillBufferInfo() override;                     \
  }

class RtCmdSetupCopyBuffer : public RtCmdSetupCopyBufferBase {
 public:
  using RtCmdSetupCopyBufferBase::RtCmdSetupCopyBufferBase;
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;

 private:
  uint32_t src_type = 0;
  uint32_t dst_type = 0;
};

class RtCmdSetupCopyBuffer4D : public RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupCopyBuffer4D(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out, bool is_4D)
      : RtCmdSetupCopyBufferBase(desc, batch, out), is_4D_copy(is_4D) {}
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;

 private:
  bool is_4D_copy;
  // Copies of the descriptor's boxes: 4 entries for a 4-D copy, 3 otherwise.
  uint64_t src_origin[4] = {0, 0, 0, 0};
  uint64_t dst_origin[4] = {0, 0, 0, 0};
  uint64_t region[4] = {1, 1, 1, 1};
  uint64_t src_pitch[3] = {0, 0, 0};  // row, slice, cube, once checked
  uint64_t dst_pitch[3] = {0, 0, 0};
  uint64_t src_offset = 0;
  uint64_t src_size = 0;
  uint64_t dst_offset = 0;
  uint64_t dst_size = 0;
  uint32_t src_type = HDL_TYPE_MEM_OBJ;
  uint32_t dst_type = HDL_TYPE_MEM_OBJ;
};

// The box a fill writes, as its builder checks it.
struct rt_fill_box {
  uint64_t origin[4] = {0, 0, 0, 0};
  uint64_t region[4] = {1, 1, 1, 1};
  uint64_t pitch[3] = {0, 0, 0};
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t type = HDL_TYPE_MEM_OBJ;
};

class RtCmdSetupFillBuffer : public RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupFillBuffer(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
      : RtCmdSetupCopyBufferBase(desc, batch, out) {
    num_src = 0;
  }
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;

 private:
  rt_fill_box box;
};

class RtCmdSetupFillBuffer4D : public RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupFillBuffer4D(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out, bool is_4D)
      : RtCmdSetupCopyBufferBase(desc, batch, out), is_4D(is_4D) {
    num_src = 0;
  }
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;

 private:
  bool is_4D;
  rt_fill_box box;
};

// The colour conversions allocate one shape per plane of each side's pixel format.
class RtCmdSetupColorCVT : public RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupColorCVT(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out);
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;
};

class RtCmdSetupColorCVTAdvance : public RtCmdSetupCopyBufferBase {
 public:
  RtCmdSetupColorCVTAdvance(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out);
  cl_int IsValid() override;
  cl_int FillBufferInfo() override;
};

// Builders whose constructors take their operand counts from the descriptor: merge (mode + 2
// sources), split (mode + 2 destinations) and the user modes (the descriptor's counts, cut to
// 8 bits).
#define RT_COPY_SETUP_COUNTED_CLASS(Name)                                                  \
  class Name : public RtCmdSetupCopyBufferBase {                                           \
   public:                                                                                 \
    Name(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out);         \
    cl_int IsValid() override;                                                             \
    cl_int FillBufferInfo() override;                                                      \
  }

RT_COPY_SETUP_CLASS(RtCmdSetupRotate);
RT_COPY_SETUP_COUNTED_CLASS(RtCmdSetupSplit);
RT_COPY_SETUP_COUNTED_CLASS(RtCmdSetupMerge);
RT_COPY_SETUP_CLASS(RtCmdSetupFmtCVT);
RT_COPY_SETUP_CLASS(RtCmdSetupSwap);
RT_COPY_SETUP_CLASS(RtCmdSetupFlip);
RT_COPY_SETUP_CLASS(RtCmdSetupPad);
RT_COPY_SETUP_CLASS(RtCmdSetupTranspose);
RT_COPY_SETUP_COUNTED_CLASS(RtCmdSetupUserDef);
#undef RT_COPY_SETUP_CLASS
#undef RT_COPY_SETUP_COUNTED_CLASS

// ---- Executors ---------------------------------------------------------------------------------
// Each prepares one command of a batch being finalized and reports its engine; sync becomes true
// when the command needs synchronous completion, and is otherwise left as the caller set it.
using rt_copy_exec_fn = cl_int (*)(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                                   bool& sync);
cl_int rtCmdEventKernel(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecCopyBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync);
cl_int rtCmdExecFillBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync);
cl_int rtCmdExecColorCVT(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync,
                         bool advanced);
cl_int rtCmdExecRotate(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecSplit(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecMerge(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecFmtCVT(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecSwap(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecFlip(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecPad(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);
cl_int rtCmdExecTranspose(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                          bool& sync);
cl_int rtCmdExecUserDef(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync);

// Host work of the commands an executor gave engine 0 (an operand in host memory, a fill the
// engines cannot take): run when the batch runs, after its waits, on every run. The copy walks
// every row of the box (rtCmdHostCopyBuffer, the copy types), the fill writes the pattern into
// every row, cut at each row's end (rtCmdHostFillBuffer, the fill types).
using rt_copy_host_fn = cl_int (*)(cl_device_id device_id, _cl_device* device, _rt_event* event);
cl_int rtCmdHostCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event);
cl_int rtCmdHostFillBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event);

// The executors' shared frame. Begin: the event's command type must be one of the two given
// (else the line naming type_name, -30) and its argument block a record.
cl_int rtCopyExecBegin(const _rt_event* event, uint32_t type_a, uint32_t type_b, const char* type_name,
                       const char* fn, _rt_cmd_copy_buffer_universal** rec);
// The device address of every used operand, sources then destinations (8 entries each at most);
// the first failure is returned.
cl_int rtCopyExecAddresses(cl_device_id device_id, _cl_device* device, _rt_cmd_copy_buffer_universal* rec,
                           uint32_t* src_addr, uint32_t* dst_addr);
// The same with the operation's lines under fn: "Address calculation of source buffer%u failed."
// ("... source buffer failed." when src_indexed is false) and likewise for the destinations.
cl_int rtCopyExecAddressLines(cl_device_id device_id, _cl_device* device, _rt_cmd_copy_buffer_universal* rec,
                              uint32_t* src_addr, uint32_t* dst_addr, const char* fn, bool src_indexed,
                              bool dst_indexed);
// The executor of a one-source, one-destination EDMA transform (format conversion, rotate, flip,
// swap): the frame's checks, both addresses (a failure returned without a line), the filler,
// filled, the DMA type 1 and the engine.
using rt_edma_pixel_fill_fn = cl_int (*)(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         uint32_t src_addr, uint32_t dst_addr);
cl_int rtCopyExecPixelOp(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync,
                         uint32_t cmd_type, const char* type_name, const char* fn, rt_edma_pixel_fill_fn fill);
// The engine of a command the DMA runs: every GLSU command and every EDMA command with a LOM-range
// operand is issued through the OZEL.
uint32_t rtCopyExecEngine(const _rt_cmd_copy_buffer_universal* rec);
// rtSetupMemPtr for every used DRAM operand, sources first; all run, the first failure is
// returned. sync becomes true for host-pointer operands and when the event asks for it.
cl_int rtCopyExecSetupMem(cl_device_id device_id, _cl_device* device, const _rt_event* event,
                          _rt_cmd_copy_buffer_universal* rec, bool& sync);
// The executor of an operation whose descriptor filling is not available: the frame's checks,
// then -59.
cl_int rtCopyExecUnbuilt(const _rt_event* event, uint32_t type_a, uint32_t type_b, const char* type_name,
                         const char* fn);

// ---- Shared by the builders -----------------------------------------------------------------------
// The name a descriptor line gives a DMA type.
const char* rtDmaTypeName(uint32_t dma_type);
// A descriptor's DMA type as the record keeps it: a value wider than the byte is no DMA type (0),
// never cut into a valid one.
uint8_t rtRecordDmaType(uint32_t dma_type);
// The dimension count the shapes are read with: a count beyond 4 reads dimensions 0 to 2 only,
// whatever its value, so it is not cut to 32 bits.
uint32_t rtShapeDimCount(size_t num_dim);
// The shapes of the operands whose bit is set in mask, from the application's descriptions; the
// first failure is returned and the remaining operands are not read.
cl_int rtGetBufferShapes(const cl_buf_info* bufs, _rt_cmd_buffer_shape_info* out, uint32_t count, uint32_t mask,
                         size_t num_dim);
// A pixel size or swap unit as the record keeps it, cut to its low 8 bits (callers rely on the
// cut); one whose low 8 bits are 0 has no unit: -566 with "Pixel size %zu is unsupported." under fn.
cl_int rtRecordPixelUnit(_rt_cmd_copy_buffer_universal* rec, size_t value, const char* fn);
// The source and destination shape of a one-source, one-destination transform.
cl_int rtGetSrcDstShapes(const cl_buf_info* src, const cl_buf_info* dst, _rt_cmd_copy_buffer_universal* rec,
                         size_t num_dim);
// The information lines of one operand description (log-mask bit 4): its object and the entries
// of origin, region and pitch that num_dim reads.
void rtLogBufInfo(const char* name, const cl_buf_info& b, size_t num_dim);

// ---- The family table --------------------------------------------------------------------------
enum rt_copy_dma_mask : uint8_t {
  RT_COPY_DMA_EDMA = 1u << CL_DMA_EDMA,
  RT_COPY_DMA_GLSU = 1u << CL_DMA_GLSU,
};

struct rt_copy_family_entry {
  uint32_t cmd_type;
  uint32_t desc_type;
  const char* cmd_name;       // the command type's name, for the executors' lines
  const char* desc_name;      // the descriptor type's name, for the mismatch line
  const char* header_name;    // the name the descriptor's header line shows
  const char* mismatch_line;  // the body of the mismatch line
  uint8_t dma_mask;           // the DMA engines the operation runs on
  std::unique_ptr<RtCmdSetupCopyBufferBase> (*make)(const void* desc, _rt_batch* batch,
                                                    _rt_cmd_copy_buffer_universal** out);
  rt_copy_exec_fn exec;
  rt_copy_host_fn host;  // the host work of engine 0, NULL for operations that always run on a DMA
};

// The entry of a copy-family command type, or NULL.
const rt_copy_family_entry* rtCopyFamilyEntry(uint32_t cmd_type);
// -520 ("dma type invalid.") unless the record's DMA type is 1 or 2 and one the operation runs on.
cl_int rtCheckCopyCmdDmaType(uint32_t cmd_type, uint8_t dma_type);
