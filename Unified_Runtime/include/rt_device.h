// The one device: its API cell, its record with every device-information value and the table of
// device operations, and the device queries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_handle.h"
#include "zrv_vpu.h"

// The cell behind the cl_device_id given to applications.
struct _cl_device_id {
  uint64_t handle;
};

// Every device-information value, in field order, then the device operations.
struct _cl_device {
  cl_device_type type;
  cl_uint vendor_id;
  cl_uint max_compute_units;
  cl_uint max_work_item_dimensions;
  size_t max_work_item_sizes[3];
  size_t max_work_group_size;
  cl_uint preferred_vector_width_char;
  cl_uint preferred_vector_width_short;
  cl_uint preferred_vector_width_int;
  cl_uint preferred_vector_width_long;
  cl_uint preferred_vector_width_float;
  cl_uint preferred_vector_width_double;
  cl_uint preferred_vector_width_half;
  cl_uint native_vector_width_char;
  cl_uint native_vector_width_short;
  cl_uint native_vector_width_int;
  cl_uint native_vector_width_long;
  cl_uint native_vector_width_float;
  cl_uint native_vector_width_double;
  cl_uint native_vector_width_half;
  cl_uint max_clock_frequency;
  cl_uint address_bits;
  cl_ulong max_mem_alloc_size;
  cl_bool image_support;
  cl_uint max_read_image_args;
  cl_uint max_write_image_args;
  size_t image2d_max_width;
  size_t image2d_max_height;
  size_t image3d_max_width;
  size_t image3d_max_height;
  size_t image3d_max_depth;
  size_t image_max_buffer_size;
  size_t image_max_array_size;
  cl_uint max_samplers;
  size_t max_parameter_size;
  cl_uint mem_base_addr_align;
  cl_device_fp_config half_fp_config;
  cl_device_fp_config single_fp_config;
  cl_device_fp_config double_fp_config;
  cl_device_mem_cache_type global_mem_cache_type;
  cl_uint global_mem_cacheline_size;
  cl_ulong global_mem_cache_size;
  cl_ulong global_mem_size;
  cl_ulong max_constant_buffer_size;
  cl_uint max_constant_args;
  cl_device_local_mem_type local_mem_type;
  cl_ulong local_mem_size;
  cl_bool error_correction_support;
  cl_bool host_unified_memory;
  size_t profiling_timer_resolution;
  cl_bool endian_little;
  cl_bool available;
  cl_bool compiler_available;
  cl_bool linker_available;
  cl_device_exec_capabilities execution_capabilities;
  cl_command_queue_properties queue_properties;
  cl_platform_id platform;
  const char* name;
  const char* vendor;
  const char* driver_version;
  const char* profile;
  const char* version;
  const char* opencl_c_version;
  const char* extensions;
  size_t printf_buffer_size;
  cl_bool preferred_interop_user_sync;
  cl_device_id parent_device;
  cl_uint partition_max_sub_devices;
  cl_device_partition_property partition_properties;
  cl_device_affinity_domain partition_affinity_domain;
  cl_device_partition_property partition_type;
  cl_uint reference_count;
  cl_ulong tcm_mem_size;
  cl_ulong l1_mem_size;
  cl_uint l1_mem_align;
  size_t max_global_work_size[3];
  cl_uint info_2311;
  cl_uint info_2312;
  _cl_device_ops ops;
};

// The device record, registered with handle type 2.
struct _rt_device {
  uint64_t handle;
  uint32_t ref_count;  // 1, never changed
  const char* name;
  _cl_device* info;
};

// The device's API value and its record (valid once rtInitDevice has run).
cl_device_id rtDeviceID();
_rt_device* rtDeviceRecord();
// The record behind a valid device, else NULL.
_rt_device* rtGetDevice(cl_device_id device);
// True once the first clGetPlatformIDs has filled the record.
bool rtIsDeviceInitialized();

cl_int rtInitDevice();
cl_int rtGetDeviceIDs(cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                      cl_device_id* devices, cl_uint* num_devices);
// Non-NULL, registered and of the device handle type.
// The line for a registered handle of another kind passed as a device; false.
bool rtRefuseNonDevice(cl_device_id device, _hdl_obj_type_ type);
// Every exported device call checks its device first, so the check is inline.
inline bool rtIsValidDeviceID(cl_device_id device) {
  if (!device) return false;
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  if (!rtIsHandleValidWithType(rtHandleOf(device), &type, nullptr)) return false;
  // Any other registered object passed as a device is refused too.
  if (__builtin_expect(type != HDL_TYPE_DEVICE, 0)) return rtRefuseNonDevice(device, type);
  return true;
}
bool rtIsDeviceAvailable(cl_device_id device);
cl_int rtGetDeviceInfo(cl_device_id device, cl_device_info param_name, size_t param_value_size,
                       void* param_value, size_t* param_value_size_ret);
