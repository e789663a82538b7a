// The copy-command record: one copy, fill or DMA transform recorded in a batch, with a checked
// shape per operand, and the operand functions: checks, resource lists, references, offsets,
// host references and device addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_batch;
struct _rt_mem;
struct _cl_device;
struct GLSUDesc;
struct edmaUnifyInfo;
struct _edmaTaskInfo_;

// One checked operand.
struct _rt_cmd_buffer_shape_info {
  cl_mem mem;  // a fill keeps its pattern copy in source slot 0 instead
  uint32_t type;  // handle type: 7, 19 or 12
  uint64_t origin[4];
  uint64_t region[4];
  uint64_t pitch[3];  // strides of dimensions 1, 2 and 3
  uint64_t offset;    // of the first byte
  uint64_t size;      // bytes from the first to the last byte
};

// The argument block of a copy-family command event.
struct _rt_cmd_copy_buffer_universal {
  char* name;
  uint32_t id;
  uint8_t mode;
  uint8_t pixel_size;
  uint8_t pos_flag;
  uint8_t src_mask;  // bit i: source i is used
  uint8_t dst_mask;
  uint32_t value;
  uint8_t src_color_fmt;
  uint8_t src_pixel_fmt;
  uint8_t dst_color_fmt;
  uint8_t dst_pixel_fmt;
  uint32_t border[4];  // top, bottom, left, right
  uint16_t coef[12];
  uint8_t num_src;
  uint8_t num_dst;
  _rt_cmd_buffer_shape_info* rt_src_buf;  // at least one entry
  _rt_cmd_buffer_shape_info* rt_dst_buf;
  uint32_t* param;
  uint8_t filled;  // descriptors filled at finalization
  uint8_t dma_type;  // CL_DMA_EDMA or CL_DMA_GLSU
  uint32_t num_edma_desc;
  union {
    GLSUDesc* glsu_desc_info;
    edmaUnifyInfo* edma_desc_info;
  };
  edmaUnifyInfo* edma_hse_wait;
  edmaUnifyInfo* edma_hse_wake;
  _edmaTaskInfo_* edma_task;
};

enum rt_operand_op : uint32_t {
  RT_OPERAND_RETAIN = 0,
  RT_OPERAND_RELEASE = 1,
  RT_OPERAND_RELEASE_AND_FREE = 2,
};

// ---- The record ----------------------------------------------------------------------------------
// A zeroed record with both masks 0xFF and max(num_src, 1) source and num_dst destination shapes;
// NULL (and a line) when memory runs out.
_rt_cmd_copy_buffer_universal* rtCreateCopyBufferRtDesc(uint8_t num_src, uint8_t num_dst);
// Frees the name, the shapes, the parameters and the record; descriptors are the back end's.
void rtMemFreeCopyBufferRtDesc(_rt_cmd_copy_buffer_universal* rec);
// Retains (op 0) or releases (1, 2) every used operand; op 2 also frees the record. A retain that
// fails gives back what it took, so the record holds all its references or none. The first
// failure is returned; -750 for an op above 2, -30 for a missing record or a size that is not
// the record's.
cl_int rtOperandBuffers(_rt_cmd_copy_buffer_universal* rec, size_t args_size, uint32_t op);
cl_int rtOperandCopyBuffer(_rt_cmd_copy_buffer_universal* rec, size_t args_size, uint32_t op);
// Frees a copy command's record: a fill's pattern copy, then the operand references when held.
cl_int rtFreeCopyCmdRecord(uint32_t cmd_type, _rt_cmd_copy_buffer_universal* rec, bool retained);
cl_int _rtOperandRetain(cl_mem mem, uint32_t type);
cl_int _rtOperandRelease(cl_mem mem, uint32_t type);

// ---- Operand checks and resource lists -------------------------------------------------------
// Checks every used operand against the batch and its bounds and adds it to the batch's resource
// lists; the first failure is returned (all operands are still visited).
cl_int rtAddBuffers(_rt_batch* batch, cl_device_id device, _rt_cmd_copy_buffer_universal* rec);
cl_int _rtCheckOneBuffer(_rt_batch* batch, cl_device_id device, const _rt_cmd_buffer_shape_info* shape);
// -38 for an object that is not a memory object or LOM range, -34 for one of another context, the
// sub-object alignment check's code; the object's size and parent on success.
cl_int _rtCheckValidOperand(_rt_batch* batch, cl_device_id device, cl_mem mem, uint32_t* type, uint64_t* size,
                            cl_mem* parent);
// The outermost object an operand lives in and the operand's byte offset inside it (sub-buffers
// and sub-ranges are resolved to their parents).
void rtOperandRoot(cl_mem mem, uint32_t type, cl_mem* root, uint64_t* origin);

// ---- Shapes ----------------------------------------------------------------------------------------
// The shape of one operand of a transform from the application's description; every product and
// sum is checked (-30 when one does not fit), NULL arrays give -30.
cl_int _rtGetOneBufferShapeInfo(const cl_buf_info* info, _rt_cmd_buffer_shape_info* shape, uint32_t num_dim);
// The byte offset of a box's first byte (origin . (1, pitch)) and the bytes it spans
// (region[0] + (region - 1) . pitch); false when either does not fit 64 bits.
bool rtShapeSpan(const uint64_t origin[4], const uint64_t region[4], const uint64_t pitch[3], uint64_t* offset,
                 uint64_t* size);
// The pitch rule of rectangular and 4-D copies and fills: 0 takes previous region x previous pitch.
cl_int _rtCheckPitch(uint64_t prev_pitch, uint64_t pitch, uint64_t prev_region, uint64_t* out);

// ---- Addresses ---------------------------------------------------------------------------------
uint64_t rtGetBufferOffset(uint32_t type, const _rt_cmd_buffer_shape_info* shape);
cl_int rtGetBufferPtr(cl_device_id device_id, _cl_device* device, uint32_t type, cl_mem mem, void** ref);
cl_int rtSetupMemPtr(cl_mem mem, cl_device_id device_id, _cl_device* device, bool& sync);
cl_int rtGetBufferPhyAddress(cl_device_id device_id, _cl_device* device, const _rt_cmd_buffer_shape_info* shape,
                             uint32_t& address);
void rtSetDeviceId(_rt_mem* mem, cl_device_id device_id);
// A DRAM or TCM operand made with CL_MEM_USE_HOST_PTR: its bytes are the application's.
bool rtOperandUsesHostPtr(const _rt_cmd_buffer_shape_info* shape);
// Whether a plain copy can run on a DMA engine: not when one side lives in host memory.
cl_int rtCheckDMACopy(const _rt_cmd_buffer_shape_info* src, const _rt_cmd_buffer_shape_info* dst,
                      bool& dma_possible);
// The guard value a user-defined copy descriptor carries.
uint32_t rtGetUserKey(uint32_t which);
