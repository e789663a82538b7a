// The copy-family builders' base, the executors' frame, the kernel command's executor and the
// family table.
#include "rt_copy_setup.h"

#include <string.h>

#include <string>

#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_exec_buffer.h"
#include "rt_handle.h"
#include "rt_ndrange_cmd.h"
#include "rt_os.h"

// ---- Builders ----------------------------------------------------------------------------------
cl_int RtCmdSetupCopyBufferBase::SetRtDesc() {
  // The counts and num_param must be set before this call, because they size the arrays.
  rt_desc = rtCreateCopyBufferRtDesc(num_src, num_dst);
  if (!rt_desc) return CL_OUT_OF_HOST_MEMORY;
  if (num_param) {
    rt_desc->param = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * num_param));
    // The record stays in rt_desc on this path, so FreeRtDescMem can still release it.
    if (!rt_desc->param) return CL_OUT_OF_HOST_MEMORY;
  }
  return CL_SUCCESS;
}

// Undoes SetRtDesc. Clearing rt_desc makes a second call harmless, since a null record is ignored,
// and clearing the caller's pointer keeps it from holding a freed record after HandOver.
void RtCmdSetupCopyBufferBase::FreeRtDescMem() {
  rtMemFreeCopyBufferRtDesc(rt_desc);
  rt_desc = nullptr;
  if (out) *out = nullptr;
}

// Each descriptor starts with its 32-bit type, which lets the base class read it without knowing
// the concrete struct. The bytes are copied because desc is an untyped pointer.
uint32_t RtCmdSetupCopyBufferBase::descType() const {
  uint32_t v = 0;
  memcpy(&v, desc, sizeof v);
  return v;
}

// The DMA type is the second 32-bit word, right after the descriptor type. A descriptor struct
// that breaks this order would be misread here without any error.
uint32_t RtCmdSetupCopyBufferBase::dmaType() const {
  uint32_t v = 0;
  memcpy(&v, static_cast<const uint8_t*>(desc) + sizeof(uint32_t), sizeof v);
  return v;
}

// The header line is logged before the match, so the log names the command even when its
// descriptor is then refused.
cl_int RtCmdSetupCopyBufferBase::CheckDescType(uint32_t cmd_type) const {
  LogDescHeader(cmd_type);
  return MatchDescType(cmd_type);
}

void RtCmdSetupCopyBufferBase::LogDescHeader(uint32_t cmd_type) const {
  // A command outside the family table logs nothing here; MatchDescType reports it.
  if (const rt_copy_family_entry* e = rtCopyFamilyEntry(cmd_type))
    RT_INFO("[Runtime] Command Information(%s):\n", e->header_name);
}

cl_int RtCmdSetupCopyBufferBase::MatchDescType(uint32_t cmd_type) const {
  const rt_copy_family_entry* e = rtCopyFamilyEntry(cmd_type);
  if (!e) return CL_INVALID_VALUE;
  // The table's line goes in as an argument and not as the format, so its text is printed as it
  // stands.
  if (descType() != e->desc_type) return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "%s", e->mismatch_line);
  return CL_SUCCESS;
}

// After this call the builder and the caller point to the same record. rt_desc is not cleared, so
// a later FreeRtDescMem would free the record and null the caller's pointer too.
void RtCmdSetupCopyBufferBase::HandOver() {
  if (out) *out = rt_desc;
}

// The answer for an operation that has a builder but no way to fill its record yet. A command
// without a table entry is named "copy" in the message.
cl_int RtCmdSetupCopyBufferBase::RefuseUnbuilt(uint32_t cmd_type) const {
  const rt_copy_family_entry* e = rtCopyFamilyEntry(cmd_type);
  return RT_FAIL_AS("FillBufferInfo", CL_INVALID_OPERATION, "%s commands are not supported yet\n",
                    e ? e->cmd_name : "copy");
}

// ---- Shared by the builders -----------------------------------------------------------------------
const char* rtDmaTypeName(uint32_t t) {
  // For log text only. An unlisted value gets the unknown name instead of an error, because
  // validity is decided in rtCheckCopyCmdDmaType.
  return t == CL_DMA_EDMA ? "CL_DMA_EDMA" : t == CL_DMA_GLSU ? "CL_DMA_GLSU" : "CL_DMA_UNKNOWN";
}

// The record keeps the type in one byte. A value that does not fit becomes 0 instead of its low
// byte: 0x101 gives 0, not 1.
uint8_t rtRecordDmaType(uint32_t t) { return t <= 0xFF ? static_cast<uint8_t>(t) : 0; }

// Counts above 4 become 5 before the cast, so a huge size_t cannot shrink into a plausible count:
// 2^32 + 1 gives 5, not 1. For 5, _rtGetOneBufferShapeInfo reads three dimensions, treats none as
// the last and leaves the fourth at its default.
uint32_t rtShapeDimCount(size_t num_dim) { return num_dim > 4 ? 5 : static_cast<uint32_t>(num_dim); }

// Fills one shape per used buffer and stops at the first error, with earlier shapes already
// written. Shapes of masked-out buffers are left as they were.
cl_int rtGetBufferShapes(const cl_buf_info* bufs, _rt_cmd_buffer_shape_info* out, uint32_t count, uint32_t mask,
                         size_t num_dim) {
  const uint32_t dims = rtShapeDimCount(num_dim);
  for (uint32_t i = 0; i < count; ++i) {
    // The mask covers the first 32 buffers. The index test also keeps the shift below the width of
    // the type, and buffers from 32 on are always processed.
    if (i < 32 && !(mask & (1u << i))) continue;
    cl_int err = _rtGetOneBufferShapeInfo(&bufs[i], &out[i], dims);
    if (err != CL_SUCCESS) return err;
  }
  return CL_SUCCESS;
}

cl_int rtGetSrcDstShapes(const cl_buf_info* src, const cl_buf_info* dst, _rt_cmd_copy_buffer_universal* rec,
                         size_t num_dim) {
  // Operations with one source and one destination use entry 0 on each side, hence count 1 and
  // mask 1. The destination is not looked at when the source fails.
  cl_int err = rtGetBufferShapes(src, rec->rt_src_buf, 1, 1, num_dim);
  return err == CL_SUCCESS ? rtGetBufferShapes(dst, rec->rt_dst_buf, 1, 1, num_dim) : err;
}

cl_int rtRecordPixelUnit(_rt_cmd_copy_buffer_universal* rec, size_t value, const char* fn) {
  const uint8_t unit = static_cast<uint8_t>(value);
  // The test is on the byte that would be stored, and a refused size leaves rec->pixel_size
  // unchanged. fn names the calling step in the log.
  if (unit == 0) return RT_FAIL_AS(fn, CL_INVALID_PIXEL_SIZE_ZRV, "Pixel size %zu is unsupported.\n", value);
  rec->pixel_size = unit;
  return CL_SUCCESS;
}

void rtLogBufInfo(const char* name, const cl_buf_info& b, size_t num_dim) {
  // Leaves early so that no text is built when info logging is off.
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  RT_INFO(".%s.mem = %p\n", name, static_cast<void*>(b.mem));
  const size_t n = num_dim < 4 ? num_dim : 4;
  // The caller's arrays are printed before they have been checked, so a null one is shown as NULL
  // instead of being read. The others must hold at least count values.
  auto line = [&](const char* what, const size_t* v, size_t count) {
    if (!v) {
      RT_INFO(".%s.%s = NULL\n", name, what);
      return;
    }
    std::string text;
    for (size_t k = 0; k < count; ++k) text += (k ? " " : "") + std::to_string(v[k]);
    RT_INFO(".%s.%s = [%s]\n", name, what, text.c_str());
  };
  line("origin", b.origin, n);
  line("region", b.region, n);
  // There is one pitch fewer than there are dimensions at the top end: for num_dim 4, four origins
  // and regions are printed but three pitches.
  line("pitch", b.pitch, n < 3 ? n : 3);
}

// ---- Executors' frame ----------------------------------------------------------------------------
cl_int rtCopyExecBegin(const _rt_event* event, uint32_t type_a, uint32_t type_b, const char* type_name,
                       const char* fn, _rt_cmd_copy_buffer_universal** rec) {
  *rec = nullptr;
  // Two command types are accepted because one executor can serve two, as the table does for the
  // rect and 4D copies. An executor with a single type passes it twice.
  if (!event || (event->cmd_type != type_a && event->cmd_type != type_b))
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "%s != _cmd_event->cmd_type \n", type_name);
  // The size is compared before the cast, as args is an untyped block. On success rec points at
  // the event's own record, so changes made through it stay with the event.
  if (!event->args || event->args_size != sizeof(_rt_cmd_copy_buffer_universal))
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "_cmd_event->args == NULL.\n");
  *rec = static_cast<_rt_cmd_copy_buffer_universal*>(event->args);
  return CL_SUCCESS;
}

// Writes each address at its operand's index, so both arrays need 8 entries, and entries of unused
// operands keep the caller's value. It goes on after a failure and returns the first error, while
// the failed operand's entry stays unwritten.
cl_int rtCopyExecAddresses(cl_device_id device_id, _cl_device* device, _rt_cmd_copy_buffer_universal* rec,
                           uint32_t* src_addr, uint32_t* dst_addr) {
  cl_int first = CL_SUCCESS;
  auto visit = [&](_rt_cmd_buffer_shape_info* shapes, uint8_t count, uint8_t mask, uint32_t* addr) {
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      if (!(mask & (1u << i))) continue;
      cl_int err = rtGetBufferPhyAddress(device_id, device, &shapes[i], addr[i]);
      if (first == CL_SUCCESS) first = err;
    }
  };
  visit(rec->rt_src_buf, rec->num_src, rec->src_mask, src_addr);
  visit(rec->rt_dst_buf, rec->num_dst, rec->dst_mask, dst_addr);
  return first;
}

// Same walk as rtCopyExecAddresses, but it stops at the first failure and logs which side failed.
// The indexed flags add the operand's number to that line, for operations with several buffers on
// a side. Destinations are not visited once a source has failed.
cl_int rtCopyExecAddressLines(cl_device_id device_id, _cl_device* device, _rt_cmd_copy_buffer_universal* rec,
                              uint32_t* src_addr, uint32_t* dst_addr, const char* fn, bool src_indexed,
                              bool dst_indexed) {
  auto visit = [&](_rt_cmd_buffer_shape_info* shapes, uint8_t count, uint8_t mask, uint32_t* addr, const char* side,
                   bool indexed) {
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      if (!(mask & (1u << i))) continue;
      cl_int err = rtGetBufferPhyAddress(device_id, device, &shapes[i], addr[i]);
      if (err == CL_SUCCESS) continue;
      if (indexed) return RT_FAIL_AS(fn, err, "Address calculation of %s buffer%u failed.\n", side, i);
      return RT_FAIL_AS(fn, err, "Address calculation of %s buffer failed.\n", side);
    }
    return CL_SUCCESS;
  };
  cl_int err = visit(rec->rt_src_buf, rec->num_src, rec->src_mask, src_addr, "source", src_indexed);
  if (err != CL_SUCCESS) return err;
  return visit(rec->rt_dst_buf, rec->num_dst, rec->dst_mask, dst_addr, "destination", dst_indexed);
}

// Common path for operations with one source and one destination: take the record from the event,
// work out the addresses, let fill write the EDMA descriptor, then choose the engine. Only the
// descriptor writer differs between them, so it is passed in.
cl_int rtCopyExecPixelOp(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync,
                         uint32_t cmd_type, const char* type_name, const char* fn, rt_edma_pixel_fill_fn fill) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, cmd_type, cmd_type, type_name, fn, &rec);
  if (err != CL_SUCCESS) return err;
  // Zeroed because unused operands are not written, and fill is given entry 0 of both arrays.
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  err = rtCopyExecAddresses(device_id, device, rec, src_addr, dst_addr);
  if (err == CL_SUCCESS) err = fill(rec->edma_desc_info, rec, src_addr[0], dst_addr[0]);
  if (err != CL_SUCCESS) return err;
  // Marked only after fill has succeeded, so a failed attempt does not leave the record looking
  // complete.
  rec->filled = 1;
  // Must be set before the next line, because rtCopyExecEngine reads dma_type from the record.
  rec->dma_type = CL_DMA_EDMA;
  engine = rtCopyExecEngine(rec);
  return CL_SUCCESS;
}

// The EDMA engine is chosen only when the record asks for EDMA and no used operand is a LOM range.
// One such range on either side is enough to send the whole command to OZ_IKU_KRX_OZEL.
uint32_t rtCopyExecEngine(const _rt_cmd_copy_buffer_universal* rec) {
  if (rec->dma_type != CL_DMA_EDMA) return OZ_IKU_KRX_OZEL;
  for (uint32_t i = 0; i < rec->num_src && i < 8; ++i)
    if ((rec->src_mask & (1u << i)) && rec->rt_src_buf[i].type == HDL_TYPE_LOM_RANGE) return OZ_IKU_KRX_OZEL;
  for (uint32_t i = 0; i < rec->num_dst && i < 8; ++i)
    if ((rec->dst_mask & (1u << i)) && rec->rt_dst_buf[i].type == HDL_TYPE_LOM_RANGE) return OZ_IKU_KRX_OZEL;
  return OZ_IKU_KRX_EDMA;
}

// Prepares the operands' device memory and works out whether the command has to be synchronous.
// The flag is raised by an operand in application memory or by the event, and is not lowered here,
// so the caller sets its starting value.
cl_int rtCopyExecSetupMem(cl_device_id device_id, _cl_device* device, const _rt_event* event,
                          _rt_cmd_copy_buffer_universal* rec, bool& sync) {
  cl_int first = CL_SUCCESS;
  auto visit = [&](_rt_cmd_buffer_shape_info* shapes, uint8_t count, uint8_t mask) {
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      // LOM ranges and TCM objects are skipped: they have fixed base addresses and need no
      // allocation.
      if (!(mask & (1u << i)) || shapes[i].type != HDL_TYPE_MEM_OBJ) continue;
      cl_int err = rtSetupMemPtr(shapes[i].mem, device_id, device, sync);
      if (first == CL_SUCCESS) first = err;
    }
  };
  visit(rec->rt_src_buf, rec->num_src, rec->src_mask);
  visit(rec->rt_dst_buf, rec->num_dst, rec->dst_mask);
  if (event && event->sync_flag) sync = true;
  return first;
}

cl_int rtCopyExecUnbuilt(const _rt_event* event, uint32_t type_a, uint32_t type_b, const char* type_name,
                         const char* fn) {
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  // The event is still checked first, so a wrong command type or argument block gives
  // CL_INVALID_VALUE and only a proper event reaches the refusal below.
  cl_int err = rtCopyExecBegin(event, type_a, type_b, type_name, fn, &rec);
  if (err != CL_SUCCESS) return err;
  return RT_FAIL_AS(fn, CL_INVALID_OPERATION, "%s descriptors cannot be filled yet\n", type_name);
}

// ---- The kernel command ------------------------------------------------------------------------
cl_int rtCmdEventKernel(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  if (!event || event->cmd_type != CL_COMMAND_NDRANGE_KERNEL)
    return RT_FAIL(CL_INVALID_VALUE, "CL_COMMAND_NDRANGE_KERNEL != _cmd_event->cmd_type\n");
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(event->args);
  if (!cmd) return RT_FAIL(CL_INVALID_VALUE, "cmd_ndrange_kernel == NULL\n");
  // Lives on the stack and is passed to the callbacks by address, so they must not keep the
  // pointer beyond this call.
  SetupPtrInfo info{device_id, device, event};
  // The slot's position is the argument kind, so the order must follow that enumeration. The
  // middle kind has no callback here.
  const rt_ndr_arg_callback callbacks[RT_NDR_ARG_KINDS] = {_rtProcArgSetupMemPtr, nullptr, _rtProcArgSetupMap};
  if (rtTraverseCmdNDRArgWithCallback(cmd, callbacks, &info) != CL_SUCCESS)
    RT_ERROR_AS("_rtSetupKnlArgMemPtr", "rtTraverseCmdNDRArgWithCallback with setup kernel argument failed\n");
  // Only raises the flag, so a value set earlier by the caller is kept.
  if (event->sync_flag) sync = true;
  engine = OZ_IKU_KRX_OZEL;
  return CL_SUCCESS;
}

// ---- The family table --------------------------------------------------------------------------
namespace {

// Gives every builder class the same plain function type, so that the table can hold it as a
// pointer. If the memory cannot be had, nothrow new yields an empty pointer instead of an
// exception, and the caller has to test for it.
template <typename T>
std::unique_ptr<RtCmdSetupCopyBufferBase> _rtMake(const void* desc, _rt_batch* batch,
                                                  _rt_cmd_copy_buffer_universal** out) {
  return std::unique_ptr<RtCmdSetupCopyBufferBase>(new (std::nothrow) T(desc, batch, out));
}

// Fixes the extra constructor argument at compile time, so one class can serve two commands while
// the factory keeps the signature the table needs. The rect copy uses RtCmdSetupCopyBuffer4D with
// false and the 4D copy uses it with true.
template <typename T, bool Is4D>
std::unique_ptr<RtCmdSetupCopyBufferBase> _rtMake4D(const void* desc, _rt_batch* batch,
                                                    _rt_cmd_copy_buffer_universal** out) {
  return std::unique_ptr<RtCmdSetupCopyBufferBase>(new (std::nothrow) T(desc, batch, out, Is4D));
}

// The table's executor type has no room for the extra flag of rtCmdExecColorCVT, so this wrapper
// and the next one each bind one value of it.
cl_int _rtExecColorCVT(cl_device_id d, _cl_device* dev, _rt_event* ev, uint32_t& engine, bool& sync) {
  return rtCmdExecColorCVT(d, dev, ev, engine, sync, false);
}
cl_int _rtExecColorCVTAdvance(cl_device_id d, _cl_device* dev, _rt_event* ev, uint32_t& engine, bool& sync) {
  return rtCmdExecColorCVT(d, dev, ev, engine, sync, true);
}

// These flags are tested as 1u << dma_type in rtCheckCopyCmdDmaType, so each must sit at the bit
// numbered by its CL_DMA value.
constexpr uint8_t kBoth = RT_COPY_DMA_EDMA | RT_COPY_DMA_GLSU;

// The argument is turned into text before any macro expansion, so the message shows the constant's
// name and not its value.
#define RT_DESC_LINE(name) "cmd_desc_type != " #name " \n"
// One row per command: its type, the descriptor type it expects, log texts, permitted engines,
// builder factory, executor and host routine. The values are positional, so a change to the
// struct's field order has to be repeated in every row. Only the copy and fill rows have a host
// routine; the others hold nullptr, which must be tested before a call. The strings go to the log
// and need not match the constants' spelling.
const rt_copy_family_entry kFamily[] = {
    {CL_COMMAND_COPY_BUFFER, CL_COPY_CMD_DESC_COPY_BUF_ZRV, "CL_COMMAND_COPY_BUFFER", "CL_COPY_CMD_DESC_COPY_BUF_ZRV",
     "CL_COPY_CMD_DESC_COPY_BUF_ZRV", "cl_copy_buffer_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_ZRV \n",
     kBoth, _rtMake<RtCmdSetupCopyBuffer>, rtCmdExecCopyBuffer, rtCmdHostCopyBuffer},
    {CL_COMMAND_COPY_BUFFER_RECT, CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, "CL_COMMAND_COPY_BUFFER_4D_ZRV",
     "CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV", "CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV",
     "cl_copy_buffer_4D_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV \n", kBoth,
     _rtMake4D<RtCmdSetupCopyBuffer4D, false>, rtCmdExecCopyBuffer4D, rtCmdHostCopyBuffer},
    {CL_COMMAND_FILL_BUFFER, CL_COPY_CMD_DESC_FILL_ZRV, "CL_COMMAND_FILL_BUFFER_4D_ZRV", "CL_COPY_CMD_DESC_FILL_ZRV",
     "CL_COPY_CMD_DESC_FILL_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_FILL_ZRV), kBoth, _rtMake<RtCmdSetupFillBuffer>,
     rtCmdExecFillBuffer4D, rtCmdHostFillBuffer},
    {CL_COMMAND_COPY_BUFFER_4D_ZRV, CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV, "CL_COMMAND_COPY_BUFFER_4D_ZRV",
     "CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV", "CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV",
     "cl_copy_buffer_4D_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV \n", kBoth,
     _rtMake4D<RtCmdSetupCopyBuffer4D, true>, rtCmdExecCopyBuffer4D, rtCmdHostCopyBuffer},
    {CL_COMMAND_FILL_BUFFER_4D_ZRV, CL_COPY_CMD_DESC_FILL_4D_ZRV, "CL_COMMAND_FILL_BUFFER_4D_ZRV",
     "CL_COPY_CMD_DESC_FILL_4D_ZRV", "CL_COPY_CMD_DESC_FILL_4D_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_FILL_4D_ZRV), kBoth,
     _rtMake4D<RtCmdSetupFillBuffer4D, true>, rtCmdExecFillBuffer4D, rtCmdHostFillBuffer},
    {CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, CL_COPY_CMD_DESC_COLORCVT_ZRV, "CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV",
     "CL_COPY_CMD_DESC_COLORCVT_ZRV", "CL_COPY_CMD_DESC_COLORCVT_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_COLORCVT_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupColorCVT>, _rtExecColorCVT, nullptr},
    {CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, CL_COPY_CMD_DESC_ROTATE_ZRV, "CL_COMMAND_COPY_BUFFER_ROTATE_ZRV",
     "CL_COPY_CMD_DESC_ROTATE_ZRV", "CL_COPY_CMD_DESC_Rotation_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_ROTATE_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupRotate>, rtCmdExecRotate, nullptr},
    {CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, CL_COPY_CMD_DESC_SPLIT_ZRV, "CL_COMMAND_COPY_BUFFER_SPLIT_ZRV",
     "CL_COPY_CMD_DESC_SPLIT_ZRV", "CL_COPY_CMD_DESC_Split_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_SPLIT_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupSplit>, rtCmdExecSplit, nullptr},
    {CL_COMMAND_COPY_BUFFER_MERGE_ZRV, CL_COPY_CMD_DESC_MERGE_ZRV, "CL_COMMAND_COPY_BUFFER_MERGE_ZRV",
     "CL_COPY_CMD_DESC_MERGE_ZRV", "CL_COPY_CMD_DESC_MERGE_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_MERGE_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupMerge>, rtCmdExecMerge, nullptr},
    {CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, CL_COPY_CMD_DESC_FMTCVT_ZRV, "CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV",
     "CL_COPY_CMD_DESC_FMTCVT_ZRV", "CL_COPY_CMD_DESC_FMTCVT_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_FMTCVT_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupFmtCVT>, rtCmdExecFmtCVT, nullptr},
    {CL_COMMAND_COPY_BUFFER_SWAP_ZRV, CL_COPY_CMD_DESC_SWAP_ZRV, "CL_COMMAND_COPY_BUFFER_SWAP_ZRV",
     "CL_COPY_CMD_DESC_SWAP_ZRV", "CL_COPY_CMD_DESC_SWAP_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_SWAP_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupSwap>, rtCmdExecSwap, nullptr},
    {CL_COMMAND_COPY_BUFFER_FLIP_ZRV, CL_COPY_CMD_DESC_FLIP_ZRV, "CL_COMMAND_COPY_BUFFER_FLIP_ZRV",
     "CL_COPY_CMD_DESC_FLIP_ZRV", "CL_COPY_CMD_DESC_FLIP_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_FLIP_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupFlip>, rtCmdExecFlip, nullptr},
    {CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV, CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV,
     "CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV", "CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV", "CL_COPY_CMD_DESC_COLORCVT_ZRV",
     RT_DESC_LINE(CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV), RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupColorCVTAdvance>,
     _rtExecColorCVTAdvance, nullptr},
    {CL_COMMAND_COPY_BUFFER_PAD_ZRV, CL_COPY_CMD_DESC_PAD_ZRV, "CL_COMMAND_COPY_BUFFER_PAD_ZRV",
     "CL_COPY_CMD_DESC_PAD_ZRV", "CL_COPY_CMD_DESC_PAD_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_PAD_ZRV), kBoth,
     _rtMake<RtCmdSetupPad>, rtCmdExecPad, nullptr},
    {CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, CL_COPY_CMD_DESC_TRANSPOSE_ZRV, "CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV",
     "CL_COPY_CMD_DESC_TRANSPOSE_ZRV", "CL_COPY_CMD_DESC_TRANSPOSE_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_TRANSPOSE_ZRV),
     RT_COPY_DMA_GLSU, _rtMake<RtCmdSetupTranspose>, rtCmdExecTranspose, nullptr},
    {CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, CL_COPY_CMD_DESC_USERDEF_ZRV, "CL_COMMAND_COPY_BUFFER_USERDEF_ZRV",
     "CL_COPY_CMD_DESC_USERDEF_ZRV", "CL_COPY_CMD_DESC_USEDEF_ZRV", RT_DESC_LINE(CL_COPY_CMD_DESC_USERDEF_ZRV),
     RT_COPY_DMA_EDMA, _rtMake<RtCmdSetupUserDef>, rtCmdExecUserDef, nullptr},
};
#undef RT_DESC_LINE

}  // namespace

// A plain search that returns the first match, so a command type should appear once. The entry
// belongs to the static table: it stays valid for the whole run and must not be freed. Null means
// the command is not in the copy family.
const rt_copy_family_entry* rtCopyFamilyEntry(uint32_t cmd_type) {
  for (const rt_copy_family_entry& e : kFamily)
    if (e.cmd_type == cmd_type) return &e;
  return nullptr;
}

// The DMA type is limited to the two known values before it is used as a shift count. A transpose
// permits GLSU alone, so asking for EDMA is refused, while a pad accepts both. An unknown command
// gives the same error.
cl_int rtCheckCopyCmdDmaType(uint32_t cmd_type, uint8_t dma_type) {
  const rt_copy_family_entry* e = rtCopyFamilyEntry(cmd_type);
  // The main descriptor's size follows the DMA type: an operation may only get a block for an
  // engine it runs on.
  if ((dma_type != CL_DMA_EDMA && dma_type != CL_DMA_GLSU) || !e || !(e->dma_mask & (1u << dma_type)))
    return RT_FAIL_AS("rtBatchCopyBufferAdvance", CL_INVALID_DMA_TYPE_ZRV, "dma type invalid.\n");
  return CL_SUCCESS;
}
