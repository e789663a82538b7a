/* Vendor ZRV extensions of the OZEL runtime: types, codes and functions beyond OpenCL 1.2. */
#ifndef OZEL_CL_EXT_ZRV_H
#define OZEL_CL_EXT_ZRV_H

#include <CL/cl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes --------------------------------------------------------------------------- */
#define CL_INVALID_BATCH_OBJECT_ZRV -500
#define CL_INVALID_SCHEDULER_ZRV -501
#define CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV -502
#define CL_INVALID_BATCH_GROUP_OBJECT_ZRV -504
#define CL_KERNEL_SIZE_OVER_LIMIT_ZRV -505
#define CL_HSE_CMD_PACK_FAIL_ZRV -507
#define CL_BINARY_VERSION_MISMATCH_ZRV -508
#define CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV -509
#define CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV -510
#define CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV -511
/* A memory object's device memory could not be allocated or its dma-buf imported; it stays as it
   was and the next use tries again. */
#define CL_DEVICE_MEM_PREPARE_FAIL_ZRV -516
#define CL_INVALID_DMA_TYPE_ZRV -520
#define CL_COPY_OUT_OF_BUFFER_ZRV -521
#define CL_EDMA_ENGINE_FAIL_ZRV -530
#define CL_ENGINE_FAIL_ZRV -531
/* The pattern library does not accept the bytes given as a pattern binary. */
#define CL_INVALID_PATTERN_BINARY_ZRV -540
#define CL_INVALID_BATCH_ARG_TYPE_ZRV -541
#define CL_INVALID_BATCH_ARG_ID_ZRV -542
#define CL_INVALID_BATCH_ARG_VALUE_ZRV -543
#define CL_BATCH_ARG_OUT_OF_RANGE_ZRV -544
/* A transform's mode is not one of its operation's modes. */
#define CL_INVALID_COPY_MODE_ZRV -560
#define CL_INVALID_COPY_PITCH_ZRV -561
/* Colour conversion: a plane's width breaks its pixel format's alignment (-562), planes of one
   image that do not fit together (-563), planar chroma widths (-564) and heights (-565). */
#define CL_INVALID_COLOR_PLANE_ALIGN_ZRV -562
#define CL_INVALID_COLOR_PLANE_SHAPE_ZRV -563
#define CL_INVALID_COLOR_PLANE_WIDTH_ZRV -564
#define CL_INVALID_COLOR_PLANE_HEIGHT_ZRV -565
/* A transform's pixel size (or swap unit) is not one its operation takes. */
#define CL_INVALID_PIXEL_SIZE_ZRV -566
#define CL_INVALID_COLOR_FORMAT_ZRV -570
#define CL_UNSUPPORTED_COLOR_CONVERSION_ZRV -571
#define CL_INVALID_MEM_MODE_ZRV -701
#define CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV -702
#define CL_MUTEX_LOCK_FAIL -720
#define CL_MUTEX_UNLOCK_FAIL -721
#define CL_INVALID_OPERAND_OP_ZRV -750
#define CL_INVALID_ACCELERATOR_ZRV -800
#define CL_INVALID_PARAM_MAP_ZRV -801

/* ---- Version and self-test ----------------------------------------------------------------- */
/* Does nothing; found by symbol lookup under the version node OZEL_RUNTIME_ZRV_1.1.3. */
extern CL_API_ENTRY void CL_API_CALL clVersionZRV(void);
/* Self-test of the engine and pattern libraries; returns 0. */
extern CL_API_ENTRY cl_int CL_API_CALL clTest(void);

/* ---- Platform and device ------------------------------------------------------------------- */
/* cl_device_info */
#define CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV 0x2080   /* size_t[3] */
#define CL_DEVICE_PATTERN_VERSION_ZRV 0x2081        /* text: the pattern library's version */
#define CL_DEVICE_L1_MEM_SIZE_ZRV 0x2230            /* cl_ulong */
#define CL_DEVICE_L1_MEM_ALIGN_ZRV 0x2231           /* cl_uint */
#define CL_DEVICE_TCM_MEM_SIZE_ZRV 0x2310           /* cl_ulong */
#define CL_DEVICE_INFO_2311_ZRV 0x2311              /* cl_uint, passed on from the configuration */
#define CL_DEVICE_INFO_2312_ZRV 0x2312              /* cl_uint, passed on from the configuration */
#define CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV 0x3020 /* text: the supported built-in kernels */

/* ---- Ring buffers -------------------------------------------------------------------------- */
typedef cl_uint cl_ring_buffer_type_zrv;
typedef cl_uint cl_ring_buffer_info_zrv;

/* Ring buffers whose size clSetRingBufferSizeZRV sets (before any context exists). */
#define CL_RING_BUFFER_TYPE_CPOOL_ZRV 0x2280
#define CL_RING_BUFFER_TYPE_ARGTBL_ZRV 0x2281
#define CL_RING_BUFFER_TYPE_PRIVATE_ZRV 0x2282

/* clGetRingBufferInfoZRV: configured sizes and bytes in use, each a cl_uint. */
#define CL_RING_BUFFER_CPOOL_SIZE_ZRV 0x2284
#define CL_RING_BUFFER_ARGTBL_SIZE_ZRV 0x2285
#define CL_RING_BUFFER_PRIVATE_SIZE_ZRV 0x2286
#define CL_RING_BUFFER_CPOOL_USED_ZRV 0x2287
#define CL_RING_BUFFER_ARGTBL_USED_ZRV 0x2288
#define CL_RING_BUFFER_PRIVATE_USED_ZRV 0x2289

extern CL_API_ENTRY cl_int CL_API_CALL clSetRingBufferSizeZRV(cl_device_id device, cl_ring_buffer_type_zrv type,
                                                              cl_uint size);
extern CL_API_ENTRY cl_int CL_API_CALL clGetRingBufferInfoZRV(cl_device_id device,
                                                              cl_ring_buffer_info_zrv param_name,
                                                              size_t param_value_size, void* param_value,
                                                              size_t* param_value_size_ret);

/* ---- Contexts ------------------------------------------------------------------------------ */

/* ---- Memory objects and LOM ranges --------------------------------------------------------- */
/* Memory flags beyond OpenCL 1.2 (cl_mem_flags). */
/* LOM range at an application-given L1 offset. */
#define CL_MEM_MANUAL_ADDR_MODE_ZRV ((cl_mem_flags)1 << 10)
/* A batch input or output buffer. */
#define CL_MEM_BATCH_INPUT_OUTPUT_ZRV ((cl_mem_flags)1 << 11)
/* A buffer that a batch only allocates. */
#define CL_MEM_BATCH_MALLOC_ONLY_ZRV ((cl_mem_flags)1 << 12)
/* host_ptr points to an int dma-buf file descriptor, imported on first use. */
#define CL_IMPORT_DMA_BUF_ZRV ((cl_mem_flags)1 << 16)
/* host_ptr points to an int hardware-buffer file descriptor, imported the same way. */
#define CL_IMPORT_AHARDWARE_BUF_ZRV ((cl_mem_flags)1 << 17)
/* The buffer lives in the IKU's TCM. */
#define CL_MEM_ALLOC_ON_IKU_TCM_ZRV ((cl_mem_flags)1 << 20)
/* The create-buffer functions make a LOM range (a range of the device's L1) instead. */
#define CL_MEM_ALLOC_ON_IKU_L1_ZRV ((cl_mem_flags)1 << 21)
/* A TCM buffer shared between batches; needs CL_MEM_ALLOC_ON_IKU_TCM_ZRV. */
#define CL_MEM_ATTR_SHARED_ZRV ((cl_mem_flags)1 << 25)
/* Lifts the 16-byte origin check of a sub-buffer or LOM range. */
#define CL_MEM_BYPASS_ALIGN_CHECK_ZRV ((cl_mem_flags)1 << 30)
/* L1 alignment of a LOM range: 2 to the power (bit - 30); at most one of them. */
#define CL_MEM_ALIGNMENT_2_ZRV ((cl_mem_flags)1 << 31)
#define CL_MEM_ALIGNMENT_4_ZRV ((cl_mem_flags)1 << 32)
#define CL_MEM_ALIGNMENT_8_ZRV ((cl_mem_flags)1 << 33)
#define CL_MEM_ALIGNMENT_16_ZRV ((cl_mem_flags)1 << 34)
#define CL_MEM_ALIGNMENT_32_ZRV ((cl_mem_flags)1 << 35)
#define CL_MEM_ALIGNMENT_64_ZRV ((cl_mem_flags)1 << 36)
#define CL_MEM_ALIGNMENT_128_ZRV ((cl_mem_flags)1 << 37)
#define CL_MEM_ALIGNMENT_256_ZRV ((cl_mem_flags)1 << 38)
#define CL_MEM_ALIGNMENT_512_ZRV ((cl_mem_flags)1 << 39)
#define CL_MEM_ALIGNMENT_1024_ZRV ((cl_mem_flags)1 << 40)

/* clGetMemObjectInfo parameters (cl_mem_info). */
/* The object's name with its terminating NUL. */
#define CL_MEM_NAME_ZRV 0x2200
/* LOM ranges: the u32 L1 offset chosen when a batch using the range was last finalized. */
#define CL_MEM_L1_OFFSET_ZRV 0x2201

/* Like clCreateBuffer, with the buffer's name (NULL: an automatic name). */
extern CL_API_ENTRY cl_mem CL_API_CALL clCreateBufferZRV(cl_context context, cl_mem_flags flags, size_t size,
                                                         void* host_ptr, cl_int* errcode_ret, const char* name);
/* Like clCreateSubBuffer, with the sub-buffer's name (NULL: an automatic name). */
extern CL_API_ENTRY cl_mem CL_API_CALL clCreateSubBufferZRV(cl_mem buffer, cl_mem_flags flags,
                                                            cl_buffer_create_type buffer_create_type,
                                                            const void* buffer_create_info, cl_int* errcode_ret,
                                                            const char* name);

/* ---- Images -------------------------------------------------------------------------------- */
/* Channel order of two-plane YUV 4:2:0 images (a Y plane, then an interleaved UV plane of half
 * the height): no format table, total size width x height x 3 / 2. */
#define CL_YUV420_SEMIPLANAR_ZRV 0x2FB0
/* Channel data type: 32 raw bits per channel. */
#define CL_CHANNEL_DATA_32BIT_ZRV 0x2FD1

/* ---- Programs ------------------------------------------------------------------------------ */
/* clGetProgramInfo: the binary sizes and binaries in the thin form (no embedded binaries, no
 * kernel logs); answered once a kernel of the program has been created. */
#define CL_PROGRAM_THIN_BINARY_SIZES_ZRV 0x2260
#define CL_PROGRAM_THIN_BINARIES_ZRV 0x2261

/* CL_PROGRAM_THIN_BINARY_SIZES_ZRV and CL_PROGRAM_THIN_BINARIES_ZRV of clGetProgramInfo. */
extern CL_API_ENTRY cl_int CL_API_CALL clGetProgramThinBinarySizesZRV(cl_program program,
                                                                      size_t param_value_size,
                                                                      void* param_value,
                                                                      size_t* param_value_size_ret);
extern CL_API_ENTRY cl_int CL_API_CALL clGetProgramThinBinariesZRV(cl_program program,
                                                                   size_t param_value_size,
                                                                   void* param_value,
                                                                   size_t* param_value_size_ret);

/* ---- Kernels ------------------------------------------------------------------------------- */
/* cl_kernel_work_group_info, each a cl_ulong */
#define CL_KERNEL_ARG_TABLE_SIZE_ZRV 0x2500  /* bytes of the kernel's argument table */
#define CL_KERNEL_CONST_POOL_SIZE_ZRV 0x2501 /* bytes of the kernel's constant pool */

/* A CI kernel from a linked CI binary, without a program. */
extern CL_API_ENTRY cl_kernel CL_API_CALL ciCreateKernelWithBinaryZRV(cl_context context, cl_device_id device,
                                                                      const char* kernel_name,
                                                                      const unsigned char* binary,
                                                                      size_t binary_size, cl_int* errcode_ret);

/* ---- Events -------------------------------------------------------------------------------- */
/* Vendor command types reported by clGetEventInfo(CL_EVENT_COMMAND_TYPE). */
#define CL_COMMAND_BATCH_GROUP_ZRV 0x2140
#define CL_COMMAND_BATCH_ZRV 0x2141
#define CL_COMMAND_PATTERN_ZRV 0x2142

/* Hardware-sync (HSE) event properties: set with clSetEventPropertyZRV, read with
   clGetEventInfo. */
typedef cl_uint cl_event_property_type_zrv;
#define CL_EVENT_PROPERTY_WAIT_ZRV 0x2200
#define CL_EVENT_PROPERTY_WAKE_ZRV 0x2201
#define CL_EVENT_PROPERTY_CLEAR_ZRV 0x2210

typedef struct _cl_event_wait_properties_zrv {
  cl_uint num_wait;   /* 1 to 4 */
  cl_uint* vid_ready; /* num_wait entries; non-zero when the sync id is given */
  cl_uint* vid;       /* num_wait sync ids */
} cl_event_wait_properties_zrv;

typedef struct _cl_event_wake_properties_zrv {
  cl_uint num_wake; /* exactly 1 */
  cl_uint* vid_ready;
  cl_uint* vid;
} cl_event_wake_properties_zrv;


/* ---- Batches and batch groups -------------------------------------------------------------- */
typedef struct _cl_batch_zrv* cl_batch_zrv;
typedef struct _cl_batch_group_zrv* cl_batch_group_zrv;
/* Commands recorded in a batch, and batch or pattern instances of a group, are events. */
typedef cl_event cl_batch_event_zrv;
typedef cl_event cl_batch_group_event_zrv;

/* Sets a wait (a cl_event_wait_properties_zrv), wake (a cl_event_wake_properties_zrv) or clear
   property on *event; with *event NULL a user event is made first and returned there (released
   by the application). The batch form does the same for batch events, making a user batch event
   of `batch`; a wait property only goes to such user batch events, and commands that wait for
   one take it over. */
extern CL_API_ENTRY cl_int CL_API_CALL clSetEventPropertyZRV(cl_context context, cl_event* event,
                                                             cl_event_property_type_zrv type, void* property);
extern CL_API_ENTRY cl_int CL_API_CALL clSetBatchEventPropertyZRV(cl_context context, cl_batch_zrv batch,
                                                                  cl_batch_event_zrv* event,
                                                                  cl_event_property_type_zrv type,
                                                                  void* property);

/* clGetBatchInfoZRV parameters. */
#define CL_BATCH_NAME_ZRV 0x2100            /* text */
#define CL_BATCH_CONTEXT_ZRV 0x2101         /* cl_context */
#define CL_BATCH_REFERENCE_COUNT_ZRV 0x2102 /* cl_uint */
#define CL_BATCH_DEVICE_ZRV 0x2103          /* cl_device_id */
#define CL_BATCH_NUM_NODES_ZRV 0x2104       /* cl_uint: recorded commands */
#define CL_BATCH_FINALIZED_ZRV 0x2105       /* cl_uint: 1 once finalized */
#define CL_BATCH_OPTIMIZE_ZRV 0x2108        /* cl_ulong: the optimize flag of the creation */
/* L1 peak of the schedule (finalized batches only), each a cl_ulong. */
#define CL_BATCH_L1_PEAK_INFO_0_ZRV 0x2109
#define CL_BATCH_L1_PEAK_INFO_1_ZRV 0x210A
#define CL_BATCH_L1_PEAK_INFO_2_ZRV 0x210B
#define CL_BATCH_L1_PEAK_INFO_3_ZRV 0x210C
#define CL_BATCH_PATTERN_BINARY_ZRV 0x210D /* bytes (finalized batches only) */
#define CL_BATCH_NUM_ARGS_ZRV 0x210E       /* cl_uint */
#define CL_BATCH_ARG_NAMES_ZRV 0x210F      /* names by ascending id, ';'-separated, NUL-ended */
#define CL_BATCH_ARG_TYPES_ZRV 0x2110      /* cl_uint per argument */
#define CL_BATCH_ARG_IDS_ZRV 0x2111        /* cl_uint per argument */
#define CL_BATCH_ARG_SIZES_ZRV 0x2112      /* cl_ulong per argument */
#define CL_BATCH_SCHEDULE_INFO_ZRV 0x2113  /* text (finalized batches only) */
/* Memory totals gathered while the batch was scheduled, each a cl_uint. */
#define CL_BATCH_MEM_TOTAL_0_ZRV 0x2114
#define CL_BATCH_MEM_TOTAL_1_ZRV 0x2115
#define CL_BATCH_MEM_TOTAL_2_ZRV 0x2116

/* clSetBatchPropertyZRV properties, handed to the engine when the batch runs. */
#define CL_BATCH_BOOST_VALUE_ZRV 0x2220 /* 0 to 100 */
#define CL_BATCH_SUBCMD_PARAM_1_ZRV 0x2221
#define CL_BATCH_SUBCMD_PARAM_2_ZRV 0x2222
#define CL_BATCH_SUBCMD_PARAM_4_ZRV 0x2223

/* clSetBatchGroupPropertyZRV properties, handed to the engine when the group runs. */
#define CL_BATCH_GROUP_PRIORITY_ZRV 0x2240 /* 0 to 31 */
#define CL_BATCH_GROUP_CMD_PARAM_1_ZRV 0x2241
#define CL_BATCH_GROUP_CMD_PARAM_2_ZRV 0x2242
#define CL_BATCH_GROUP_CMD_PARAM_4_ZRV 0x2243

/* Batches, batch groups and their events. Functions taking a cl_batch_zrv also take a pattern
   (a batch made from a pattern binary), except the recording functions. */
extern CL_API_ENTRY cl_batch_zrv CL_API_CALL clCreateBatchZRV(cl_context context, cl_device_id device, const char* name,
                                                              const cl_ulong* optimize, cl_int* errcode_ret);
extern CL_API_ENTRY cl_int CL_API_CALL clSetBatchPropertyZRV(cl_batch_zrv batch, cl_uint property, size_t value);
extern CL_API_ENTRY cl_batch_group_zrv CL_API_CALL clCreateBatchGroupZRV(cl_context context, const char* name,
                                                                         const cl_ulong* properties,
                                                                         cl_int* errcode_ret);
extern CL_API_ENTRY cl_int CL_API_CALL clSetBatchGroupPropertyZRV(cl_batch_group_zrv batch_group, cl_uint property,
                                                                  size_t value);
extern CL_API_ENTRY cl_int CL_API_CALL clAddBatchToBatchGroupZRV(cl_batch_group_zrv batch_group, cl_batch_zrv batch,
                                                                 cl_uint num_events_in_wait_list,
                                                                 const cl_batch_group_event_zrv* event_wait_list,
                                                                 cl_batch_group_event_zrv* event);
/* A CI kernel launch of num_groups[0] groups of 64 work-items in one dimension (work_dim is not
   used). name: the suffix of the command's execution name (NULL: an automatic one). */
extern CL_API_ENTRY cl_int CL_API_CALL ciBatchNDRangeKernelZRV(cl_batch_zrv batch, cl_kernel kernel, cl_uint work_dim,
                                                               const size_t* num_groups,
                                                               cl_uint num_events_in_wait_list,
                                                               const cl_batch_event_zrv* event_wait_list,
                                                               cl_batch_event_zrv* event, const char* name);
extern CL_API_ENTRY cl_int CL_API_CALL clBatchNDRangeKernelZRV(cl_batch_zrv batch, cl_kernel kernel, cl_uint work_dim,
                                                               const size_t* global_work_offset,
                                                               const size_t* global_work_size,
                                                               const size_t* local_work_size,
                                                               cl_uint num_events_in_wait_list,
                                                               const cl_batch_event_zrv* event_wait_list,
                                                               cl_batch_event_zrv* event, const char* name);
extern CL_API_ENTRY cl_int CL_API_CALL clBatchCopyBufferZRV(cl_batch_zrv batch, cl_mem src_buffer, cl_mem dst_buffer,
                                                            size_t src_offset, size_t dst_offset, size_t size,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_batch_event_zrv* event_wait_list,
                                                            cl_batch_event_zrv* event, const char* name);
extern CL_API_ENTRY cl_int CL_API_CALL clBatchCopyBufferRectZRV(
    cl_batch_zrv batch, cl_mem src_buffer, cl_mem dst_buffer, const size_t* src_origin, const size_t* dst_origin,
    const size_t* region, size_t src_row_pitch, size_t src_slice_pitch, size_t dst_row_pitch, size_t dst_slice_pitch,
    cl_uint num_events_in_wait_list, const cl_batch_event_zrv* event_wait_list, cl_batch_event_zrv* event,
    const char* name);
extern CL_API_ENTRY cl_int CL_API_CALL clBatchFillBufferZRV(cl_batch_zrv batch, cl_mem buffer, const void* pattern,
                                                            size_t pattern_size, size_t offset, size_t size,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_batch_event_zrv* event_wait_list,
                                                            cl_batch_event_zrv* event, const char* name);
/* Any command of the copy family with its descriptor (the cl_*_desc_zrv below). */
extern CL_API_ENTRY cl_int CL_API_CALL clBatchCopyBufferAdvanceZRV(cl_batch_zrv batch, cl_uint command_type,
                                                                   const void* cmd_desc,
                                                                   cl_uint num_events_in_wait_list,
                                                                   const cl_batch_event_zrv* event_wait_list,
                                                                   cl_batch_event_zrv* event, const char* name);
extern CL_API_ENTRY cl_int CL_API_CALL clFinalizeBatchZRV(cl_batch_zrv batch);
extern CL_API_ENTRY cl_int CL_API_CALL clFinalizeBatchGroupZRV(cl_batch_group_zrv batch_group);
extern CL_API_ENTRY cl_int CL_API_CALL clGetBatchInfoZRV(cl_batch_zrv batch, cl_uint param_name,
                                                         size_t param_value_size, void* param_value,
                                                         size_t* param_value_size_ret);
extern CL_API_ENTRY cl_int CL_API_CALL clSetBatchArgZRV(cl_batch_zrv batch, cl_uint arg_id, size_t arg_size,
                                                        const void* arg_value);
extern CL_API_ENTRY cl_int CL_API_CALL clGetBatchEventInfoZRV(cl_batch_event_zrv event, cl_uint param_name,
                                                              size_t param_value_size, void* param_value,
                                                              size_t* param_value_size_ret);
extern CL_API_ENTRY cl_int CL_API_CALL clRetainBatchZRV(cl_batch_zrv batch);
extern CL_API_ENTRY cl_int CL_API_CALL clReleaseBatchZRV(cl_batch_zrv batch);
extern CL_API_ENTRY cl_int CL_API_CALL clRetainBatchGroupZRV(cl_batch_group_zrv batch_group);
extern CL_API_ENTRY cl_int CL_API_CALL clReleaseBatchGroupZRV(cl_batch_group_zrv batch_group);
extern CL_API_ENTRY cl_int CL_API_CALL clRetainBatchEventZRV(cl_batch_event_zrv event);
extern CL_API_ENTRY cl_int CL_API_CALL clReleaseBatchEventZRV(cl_batch_event_zrv event);
extern CL_API_ENTRY cl_int CL_API_CALL clRetainBatchGroupEventZRV(cl_batch_group_event_zrv event);
extern CL_API_ENTRY cl_int CL_API_CALL clReleaseBatchGroupEventZRV(cl_batch_group_event_zrv event);
/* A batch or a pattern as one batch-group command of the queue. */
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueBatchZRV(cl_command_queue command_queue, cl_batch_zrv batch,
                                                         cl_uint num_events_in_wait_list,
                                                         const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueBatchGroupZRV(cl_command_queue command_queue,
                                                              cl_batch_group_zrv batch_group,
                                                              cl_uint num_events_in_wait_list,
                                                              const cl_event* event_wait_list, cl_event* event);
/* A pattern from a pattern binary the pattern library recorded. The secure form needs the system
   property ro.vendor.zrv_ozel_security_support at 1 (else NULL and -540); its two pointers carry
   no meaning here, and the binary is checked no further than by the plain form. */
extern CL_API_ENTRY cl_batch_zrv CL_API_CALL clCreateBatchWithBinaryZRV(cl_context context, size_t size,
                                                                        const void* binary, const char* name,
                                                                        cl_int* errcode_ret);
extern CL_API_ENTRY cl_batch_zrv CL_API_CALL clCreateBatchWithSecureBinaryZRV(cl_context context, const void* reserved0,
                                                                              const void* reserved1, size_t size,
                                                                              const void* binary, const char* name,
                                                                              cl_int* errcode_ret);

/* ---- Copy commands ------------------------------------------------------------------------- */
/* Command types of the copy family beyond OpenCL's copy, rectangular copy and fill. */
#define CL_COMMAND_COPY_BUFFER_4D_ZRV 0x214E
#define CL_COMMAND_FILL_BUFFER_4D_ZRV 0x214F
#define CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV 0x2150
#define CL_COMMAND_COPY_BUFFER_ROTATE_ZRV 0x2151
#define CL_COMMAND_COPY_BUFFER_SPLIT_ZRV 0x2152
#define CL_COMMAND_COPY_BUFFER_MERGE_ZRV 0x2153
#define CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV 0x2154
#define CL_COMMAND_COPY_BUFFER_SWAP_ZRV 0x2155
#define CL_COMMAND_COPY_BUFFER_FLIP_ZRV 0x2156
#define CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV 0x2157
#define CL_COMMAND_COPY_BUFFER_PAD_ZRV 0x2158
#define CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV 0x2159
#define CL_COMMAND_COPY_BUFFER_USERDEF_ZRV 0x215A

/* The first word of every copy descriptor. */
#define CL_COPY_CMD_DESC_COPY_BUF_ZRV 0x2170
#define CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV 0x2171
#define CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV 0x2172
#define CL_COPY_CMD_DESC_FILL_ZRV 0x2173
#define CL_COPY_CMD_DESC_FILL_4D_ZRV 0x2174
#define CL_COPY_CMD_DESC_COLORCVT_ZRV 0x217C
#define CL_COPY_CMD_DESC_ROTATE_ZRV 0x2180
#define CL_COPY_CMD_DESC_SPLIT_ZRV 0x2181
#define CL_COPY_CMD_DESC_MERGE_ZRV 0x2182
#define CL_COPY_CMD_DESC_FMTCVT_ZRV 0x2183
#define CL_COPY_CMD_DESC_SWAP_ZRV 0x2184
#define CL_COPY_CMD_DESC_FLIP_ZRV 0x2185
#define CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV 0x2186
#define CL_COPY_CMD_DESC_PAD_ZRV 0x2187
#define CL_COPY_CMD_DESC_TRANSPOSE_ZRV 0x2188
#define CL_COPY_CMD_DESC_USERDEF_ZRV 0x2189

/* The DMA engine a copy descriptor asks for (its second word). */
#define CL_DMA_EDMA 1
#define CL_DMA_GLSU 2

/* One operand of a transform: a memory object and its box. origin and region have four entries
   (dimension 0 in bytes), pitch three (entry k: bytes between successive steps of dimension
   k + 1; 0 for tightly packed). */
typedef struct _cl_buf_info {
  cl_mem mem;
  size_t* origin;
  size_t* region;
  size_t* pitch;
} cl_buf_info;

/* A byte-range copy (CL_COMMAND_COPY_BUFFER). */
typedef struct _cl_copy_buffer_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_COPY_BUF_ZRV */
  cl_uint dma_type;
  cl_mem src_buf;
  cl_mem dst_buf;
  size_t src_offset;
  size_t dst_offset;
  size_t size;
} cl_copy_buffer_desc_zrv;

/* A rectangular (CL_COMMAND_COPY_BUFFER_RECT, three entries read) or four-dimensional copy. */
typedef struct _cl_copy_buffer_4D_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV or CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV */
  cl_uint dma_type;
  cl_mem src_buf;
  cl_mem dst_buf;
  const size_t* src_origin;
  const size_t* dst_origin;
  const size_t* region;
  size_t src_row_pitch;
  size_t src_slice_pitch;
  size_t dst_row_pitch;
  size_t dst_slice_pitch;
  size_t src_cube_pitch;
  size_t dst_cube_pitch;
} cl_copy_buffer_4D_desc_zrv;

/* A fill of a byte range with a repeated pattern (CL_COMMAND_FILL_BUFFER). pattern_size is a
   power of two from 1 to 128; the GLSU needs buf_size to be a multiple of it. */
typedef struct _cl_copy_buffer_fill_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_FILL_ZRV */
  cl_uint dma_type;
  cl_mem buf;
  size_t buf_offset;
  size_t buf_size;
  const void* pattern;
  size_t pattern_size;
} cl_copy_buffer_fill_desc_zrv;

/* A fill of a four-dimensional box (CL_COMMAND_FILL_BUFFER_4D_ZRV): origin and region have four
   entries, dimension 0 in bytes; the pattern restarts at every row. pattern_size is a power of
   two from 1 to 32. */
typedef struct _cl_copy_buffer_fill_4D_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_FILL_4D_ZRV */
  cl_uint dma_type;
  cl_mem buf;
  const size_t* buf_offset; /* origin */
  const size_t* buf_size;   /* region */
  size_t buf_row_pitch;
  size_t buf_slice_pitch;
  size_t buf_cube_pitch;
  const void* pattern;
  size_t pattern_size;
} cl_copy_buffer_fill_4D_desc_zrv;

/* Colour formats of a colour conversion. */
#define CL_COLORFMT_GRAY 0
#define CL_COLORFMT_RGB_565 1
#define CL_COLORFMT_RGB 2
#define CL_COLORFMT_RGBA 3
#define CL_COLORFMT_YUV420 4
#define CL_COLORFMT_YUV422 5
#define CL_COLORFMT_YUV444 6
#define CL_COLORFMT_YUV444_16 7
#define CL_COLORFMT_RGB_16 8

/* Pixel formats (plane layouts): interleaved formats have one plane, semi-planar ones two (luma,
   then interleaved chroma), planar ones three (four for RGBA). */
#define CL_PIXELFMT_ITLV_RGB 0
#define CL_PIXELFMT_ITLV_BGR 1
#define CL_PIXELFMT_ITLV_RGBA 2
#define CL_PIXELFMT_ITLV_ARGB 3
#define CL_PIXELFMT_ITLV_BGRA 4
#define CL_PIXELFMT_ITLV_ABGR 5
#define CL_PIXELFMT_ITLV_YUV422_YUYV 6
#define CL_PIXELFMT_ITLV_YUV422_UYVY 7
#define CL_PIXELFMT_ITLV_YUV422_YVYU 8
#define CL_PIXELFMT_ITLV_YUV444_AYUV 9
#define CL_PIXELFMT_SEMI_YUV420_NV12 10
#define CL_PIXELFMT_SEMI_YUV420_NV21 11
#define CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV 12
#define CL_PIXELFMT_SEMI_YUV444_ZRV 13
#define CL_PIXELFMT_PLAN_YUV420 14
#define CL_PIXELFMT_PLAN_YUV422 15
#define CL_PIXELFMT_PLAN_YUV444 16
#define CL_PIXELFMT_PLAN_RGB 17

/* A colour conversion (CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV) on the EDMA. Each used plane of
   either side is described in src_buf / dst_buf with num_dim dimensions; region[0] is the
   plane's width in bytes, region[1] its height. alpha_value fills the alpha of RGBA outputs. */
typedef struct _cl_copy_buffer_color_cvt_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_COLORCVT_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint src_color_fmt;
  cl_uint dst_color_fmt;
  cl_uint src_pixel_fmt;
  cl_uint dst_pixel_fmt;
  cl_uint alpha_value;
  size_t num_dim;
  cl_buf_info src_buf[4];
  cl_buf_info dst_buf[4];
} cl_copy_buffer_color_cvt_desc_zrv;

/* The same with the application's 3x3 matrix (signed, 256 = 1.0) row by row in coef[0..8] and
   three signed offsets added after it in coef[9..11] (CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV). */
typedef struct _cl_copy_buffer_color_cvt_adv_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint src_color_fmt;
  cl_uint dst_color_fmt;
  cl_uint src_pixel_fmt;
  cl_uint dst_pixel_fmt;
  cl_uint alpha_value;
  size_t num_dim;
  cl_buf_info src_buf[4];
  cl_buf_info dst_buf[4];
  cl_ushort coef[12];
} cl_copy_buffer_color_cvt_adv_desc_zrv;

/* Format conversion (CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV) on the EDMA: packed 8-, 10-, 12- and
   14-bit samples into 16-bit ones (unpack), or 16-bit samples into packed 10- or 12-bit ones
   (pack). pos_flag (0 or 1) places the samples in their 16 bits. */
#define FMTCVT_U8_TO_U16 0
#define FMTCVT_U10_TO_U16 1
#define FMTCVT_U12_TO_U16 2
#define FMTCVT_U14_TO_U16 3
#define FMTCVT_U16_TO_U10 4
#define FMTCVT_U16_TO_U12 5
typedef struct _cl_copy_buffer_fmtcvt_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_FMTCVT_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint mode;
  cl_uint pos_flag;
  size_t num_dim;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_fmtcvt_desc_zrv;

/* Channel merge (CL_COMMAND_COPY_BUFFER_MERGE_ZRV) on the EDMA: mode + 2 single-channel sources
   interleaved into one destination; pixel_size is the bytes of one channel sample, 1 or 2. */
#define MERGE_2_CHANNELS 0
#define MERGE_3_CHANNELS 1
#define MERGE_4_CHANNELS 2
typedef struct _cl_copy_buffer_merge_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_MERGE_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint mode;
  size_t pixel_size;
  size_t num_dim;
  cl_buf_info src_buf[4];
  cl_buf_info dst_buf;
} cl_copy_buffer_merge_desc_zrv;

/* Channel split (CL_COMMAND_COPY_BUFFER_SPLIT_ZRV) on the EDMA: a source of c = mode + 2
   channels into one destination per channel; pixel_size is the bytes of a source pixel, c or 2c.
   Bit i of channel_mask writes channel i to dst_buf[i] (0: every channel). */
#define SPLIT_2_CHANNELS 0
#define SPLIT_3_CHANNELS 1
#define SPLIT_4_CHANNELS 2
typedef struct _cl_copy_buffer_split_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_SPLIT_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint mode;
  size_t pixel_size;
  size_t num_dim;
  cl_uint channel_mask;
  cl_buf_info src_buf;
  cl_buf_info dst_buf[4];
} cl_copy_buffer_split_desc_zrv;

/* Rotation (CL_COMMAND_COPY_BUFFER_ROTATE_ZRV) of pixel_size-byte pixels (1 to 4) on the EDMA. */
#define ROTATE_90_CLOCKWISE 0
#define ROTATE_180 1
#define ROTATE_90_COUNTERCLOCKWISE 2
typedef struct _cl_copy_buffer_rotate_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_ROTATE_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint mode;
  size_t pixel_size;
  size_t num_dim;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_rotate_desc_zrv;

/* Flip (CL_COMMAND_COPY_BUFFER_FLIP_ZRV) on the EDMA: mode 0 mirrors the columns, any other mode
   the rows. pixel_size is taken modulo 256 and must not be 0 there. */
typedef struct _cl_copy_buffer_flip_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_FLIP_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  cl_uint mode;
  size_t pixel_size;
  size_t num_dim;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_flip_desc_zrv;

/* Swap (CL_COMMAND_COPY_BUFFER_SWAP_ZRV) of adjacent swap_size-byte units on the EDMA;
   swap_size is taken modulo 256 and must not be 0 there. */
typedef struct _cl_copy_buffer_swap_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_SWAP_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA */
  size_t swap_size;
  size_t num_dim;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_swap_desc_zrv;

/* Pad (CL_COMMAND_COPY_BUFFER_PAD_ZRV) on the EDMA (one slice) or the GLSU (borders below 64):
   the source copied into a destination of region {left + region[0] + right, top + region[1] +
   bottom}, the borders filled with the constant's low pixel_size bytes or the edge pixels. */
#define CL_BORDER_CONSTANT 0
#define CL_BORDER_REPLICATE 1
typedef struct _cl_copy_buffer_pad_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_PAD_ZRV */
  cl_uint dma_type;      /* CL_DMA_EDMA or CL_DMA_GLSU */
  cl_uint mode;
  cl_uint constant;
  size_t pixel_size; /* 1, 2 or 4 */
  size_t num_dim;
  size_t top;
  size_t bottom;
  size_t left;
  size_t right;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_pad_desc_zrv;

/* Transpose (CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV) of a block of at least 128 x 16 (multiples of
   those) on the GLSU, from DRAM into a LOM range or between LOM ranges. */
typedef struct _cl_copy_buffer_transpose_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_TRANSPOSE_ZRV */
  cl_uint dma_type;      /* CL_DMA_GLSU */
  size_t pixel_size;     /* 1, 2 or 4 */
  size_t num_dim;
  cl_buf_info src_buf;
  cl_buf_info dst_buf;
} cl_copy_buffer_transpose_desc_zrv;

/* A user-defined EDMA mode (CL_COMMAND_COPY_BUFFER_USERDEF_ZRV). key must be the runtime's guard
   value, CL_COPY_USERDEF_KEY_ZRV unless the device's configuration gives another; each mode takes
   exactly its counts of sources, destinations and parameters: mode 0 5/3/3, 1 7/4/3, 2 1/2/2,
   3 1/3/2. */
#define CL_COPY_USERDEF_KEY_ZRV 0x4F5A454Cu
typedef struct _cl_copy_buffer_userdef_desc_zrv {
  cl_uint cmd_desc_type; /* CL_COPY_CMD_DESC_USERDEF_ZRV */
  cl_uint mode;
  cl_uint key;
  cl_uint dma_type; /* CL_DMA_EDMA */
  cl_uint num_src_buffer;
  cl_uint num_dst_buffer;
  cl_buf_info* src_buffer;
  cl_buf_info* dst_buffer;
  cl_uint num_para;
  cl_uint* para;
} cl_copy_buffer_userdef_desc_zrv;

/* Each records one DMA transform in the queue's implicit batch and enqueues it. */
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferColorCVTZRV(cl_command_queue command_queue, const cl_copy_buffer_color_cvt_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferColorCVTAdvanceZRV(cl_command_queue command_queue, const cl_copy_buffer_color_cvt_adv_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferFlipZRV(cl_command_queue command_queue, const cl_copy_buffer_flip_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferFmtCVTZRV(cl_command_queue command_queue, const cl_copy_buffer_fmtcvt_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferMergeZRV(cl_command_queue command_queue, const cl_copy_buffer_merge_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferRotateZRV(cl_command_queue command_queue, const cl_copy_buffer_rotate_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferSplitZRV(cl_command_queue command_queue, const cl_copy_buffer_split_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferSwapZRV(cl_command_queue command_queue, const cl_copy_buffer_swap_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferPadZRV(cl_command_queue command_queue, const cl_copy_buffer_pad_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferTransposeZRV(cl_command_queue command_queue, const cl_copy_buffer_transpose_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBufferUserDefZRV(cl_command_queue command_queue, const cl_copy_buffer_userdef_desc_zrv* descriptor,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);

/* clEnqueueNDRangeKernel with the suffix of the command's execution name (kernel name ':'
   suffix). */
extern CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernelWithSuffixZRV(cl_command_queue command_queue, cl_kernel kernel,
    cl_uint work_dim, const size_t* global_work_offset, const size_t* global_work_size, const size_t* local_work_size,
    cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event, const char* suffix);
/* A CI kernel launch of num_groups[0] groups of 64 work-items in one dimension (work_dim is not
   used). */
extern CL_API_ENTRY cl_int CL_API_CALL ciEnqueueNDRangeKernelZRV(cl_command_queue command_queue, cl_kernel kernel,
    cl_uint work_dim, const size_t* num_groups, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
    cl_event* event);

#ifdef __cplusplus
}
#endif

#endif /* OZEL_CL_EXT_ZRV_H */
