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
#define CL_BINARY_VERSION_MISMATCH_ZRV -508
#define CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV -509
#define CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV -510
#define CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV -511
#define CL_INVALID_MEM_MODE_ZRV -701
#define CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV -702
#define CL_MUTEX_LOCK_FAIL -720
#define CL_MUTEX_UNLOCK_FAIL -721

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
#define CL_MEM_ALLOC_ON_IKU_TCM_ZRV ((cl_mem_flags)1 << 20)
/* Lifts the 16-byte origin check of a sub-buffer or LOM range. */
#define CL_MEM_BYPASS_ALIGN_CHECK_ZRV ((cl_mem_flags)1 << 30)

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

/* ---- Events -------------------------------------------------------------------------------- */

/* ---- Batches and batch groups -------------------------------------------------------------- */

/* ---- Copy commands ------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* OZEL_CL_EXT_ZRV_H */
