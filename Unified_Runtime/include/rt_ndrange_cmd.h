// ND-range kernel commands recorded in a batch: the argument record of the command event and the
// functions that record, reference and destroy it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _kernel_build_info;
struct _rt_batch;

struct _rt_cmd_ndrange_kernel {
  cl_kernel kernel;  // retained while the command exists
  uint32_t cmd_id;
  uint32_t arg_count;
  uint8_t** arg_values;  // one private copy per argument
  _kernel_build_info* build_info;
  uint32_t work_dim;
  size_t offset[3];
  size_t global[3];
  size_t local[3];
  char* exec_name;  // kernel name ':' suffix
};

cl_int rtBatchNDRangeKernel(cl_batch_zrv batch, cl_kernel kernel, uint32_t work_dim, const size_t* global_work_offset,
                            const size_t* global_work_size, const size_t* local_work_size,
                            uint32_t num_events_in_wait_list, const cl_batch_event_zrv* event_wait_list,
                            cl_batch_event_zrv* event, const char* suffix);

// "<kernel>:<suffix>", or "<kernel>:auto_suffix_name_<n>" from the batch's counter; unique among
// the batch's kernel commands. On 0 *out owns the name.
cl_int _rtPrepareKnlExecName(_rt_batch* batch, const char* kernel_name, const char* suffix, char** out);
// False (and logged) when a kernel command of the batch has this execution name.
bool _rtCheckExecKnlNameInBatch(_rt_batch* batch, const char* name);
// Every memory, accelerator and parameter-map argument of the command into the batch's lists.
cl_int _rtAddNDRResources(_rt_batch* batch, _rt_cmd_ndrange_kernel* cmd);
// Every range is accepted.
cl_int rtCheckAgainstBatchLOMAddrMode(_rt_batch* batch, cl_mem range);

// The command's references: its kernel, the kernel's program and every object among its
// arguments. A retain that fails gives back what it took.
cl_int rtRetainNDRCmd(_rt_cmd_ndrange_kernel* cmd);
cl_int rtReleaseNDRCmd(_rt_cmd_ndrange_kernel* cmd);
// Releases the command and frees its argument copies, name and record.
cl_int rtDestroyNDRCmd(_rt_cmd_ndrange_kernel* cmd, size_t args_size);

// The per-argument callbacks of the kernel-argument walk (value: the argument's value copy).
cl_int _rtRetainProcPtrArg(void* value, void* context);
cl_int _rtRetainProcAccArg(void* value, void* context);
cl_int _rtRetainProcMapArg(void* value, void* context);
cl_int _rtReleaseProcPtrArg(void* value, void* context);
cl_int _rtReleaseProcAccArg(void* value, void* context);
cl_int _rtReleaseProcMapArg(void* value, void* context);
