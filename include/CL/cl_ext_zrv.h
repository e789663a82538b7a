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

/* ---- Ring buffers -------------------------------------------------------------------------- */

/* ---- Contexts ------------------------------------------------------------------------------ */

/* ---- Memory objects and LOM ranges --------------------------------------------------------- */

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
