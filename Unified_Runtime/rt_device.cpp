// The one device: its record, filled once by the first platform query, and the device queries.
#include "rt_device.h"

#include <stddef.h>

#include <array>
#include <string>

#include <CL/cl_ext.h>
#include <CL/cl_ext_zrv.h>

#include "rt_config.h"
#include "rt_debug.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_platform.h"
#include "zrv_vpu_engine.h"

namespace {

_cl_device_id g_deviceId = {0};
_cl_device g_deviceInfo = {};
_rt_device g_device = {0, 0, nullptr, nullptr};
bool g_deviceInitialized = false;

constexpr cl_ulong kMinMaxMemAlloc = 0x8000000;  // 128 MiB

// ---- The device-information table ----------------------------------------------------------
enum class Answer : uint8_t { Bytes, Text };

struct InfoField {
  cl_device_info param;
  uint16_t offset;
  uint8_t size;
  Answer answer;
};

#define RT_DEV_VALUE(param, field) \
  InfoField { param, offsetof(_cl_device, field), sizeof(_cl_device::field), Answer::Bytes }
#define RT_DEV_TEXT(param, field) \
  InfoField { param, offsetof(_cl_device, field), 0, Answer::Text }

constexpr InfoField kInfoFields[] = {
    RT_DEV_VALUE(CL_DEVICE_TYPE, type),
    RT_DEV_VALUE(CL_DEVICE_VENDOR_ID, vendor_id),
    RT_DEV_VALUE(CL_DEVICE_MAX_COMPUTE_UNITS, max_compute_units),
    RT_DEV_VALUE(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, max_work_item_dimensions),
    RT_DEV_VALUE(CL_DEVICE_MAX_WORK_ITEM_SIZES, max_work_item_sizes),
    RT_DEV_VALUE(CL_DEVICE_MAX_WORK_GROUP_SIZE, max_work_group_size),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR, preferred_vector_width_char),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT, preferred_vector_width_short),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT, preferred_vector_width_int),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG, preferred_vector_width_long),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT, preferred_vector_width_float),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, preferred_vector_width_double),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF, preferred_vector_width_half),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, native_vector_width_char),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, native_vector_width_short),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_INT, native_vector_width_int),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG, native_vector_width_long),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, native_vector_width_float),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, native_vector_width_double),
    RT_DEV_VALUE(CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF, native_vector_width_half),
    RT_DEV_VALUE(CL_DEVICE_MAX_CLOCK_FREQUENCY, max_clock_frequency),
    RT_DEV_VALUE(CL_DEVICE_ADDRESS_BITS, address_bits),
    RT_DEV_VALUE(CL_DEVICE_MAX_MEM_ALLOC_SIZE, max_mem_alloc_size),
    RT_DEV_VALUE(CL_DEVICE_IMAGE_SUPPORT, image_support),
    RT_DEV_VALUE(CL_DEVICE_MAX_READ_IMAGE_ARGS, max_read_image_args),
    RT_DEV_VALUE(CL_DEVICE_MAX_WRITE_IMAGE_ARGS, max_write_image_args),
    RT_DEV_VALUE(CL_DEVICE_IMAGE2D_MAX_WIDTH, image2d_max_width),
    RT_DEV_VALUE(CL_DEVICE_IMAGE2D_MAX_HEIGHT, image2d_max_height),
    RT_DEV_VALUE(CL_DEVICE_IMAGE3D_MAX_WIDTH, image3d_max_width),
    RT_DEV_VALUE(CL_DEVICE_IMAGE3D_MAX_HEIGHT, image3d_max_height),
    RT_DEV_VALUE(CL_DEVICE_IMAGE3D_MAX_DEPTH, image3d_max_depth),
    RT_DEV_VALUE(CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, image_max_buffer_size),
    RT_DEV_VALUE(CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, image_max_array_size),
    RT_DEV_VALUE(CL_DEVICE_MAX_SAMPLERS, max_samplers),
    RT_DEV_VALUE(CL_DEVICE_MAX_PARAMETER_SIZE, max_parameter_size),
    RT_DEV_VALUE(CL_DEVICE_MEM_BASE_ADDR_ALIGN, mem_base_addr_align),
    RT_DEV_VALUE(CL_DEVICE_HALF_FP_CONFIG, half_fp_config),
    RT_DEV_VALUE(CL_DEVICE_SINGLE_FP_CONFIG, single_fp_config),
    RT_DEV_VALUE(CL_DEVICE_DOUBLE_FP_CONFIG, double_fp_config),
    RT_DEV_VALUE(CL_DEVICE_GLOBAL_MEM_CACHE_TYPE, global_mem_cache_type),
    RT_DEV_VALUE(CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, global_mem_cacheline_size),
    RT_DEV_VALUE(CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, global_mem_cache_size),
    RT_DEV_VALUE(CL_DEVICE_GLOBAL_MEM_SIZE, global_mem_size),
    RT_DEV_VALUE(CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, max_constant_buffer_size),
    RT_DEV_VALUE(CL_DEVICE_MAX_CONSTANT_ARGS, max_constant_args),
    RT_DEV_VALUE(CL_DEVICE_LOCAL_MEM_TYPE, local_mem_type),
    RT_DEV_VALUE(CL_DEVICE_LOCAL_MEM_SIZE, local_mem_size),
    RT_DEV_VALUE(CL_DEVICE_ERROR_CORRECTION_SUPPORT, error_correction_support),
    RT_DEV_VALUE(CL_DEVICE_HOST_UNIFIED_MEMORY, host_unified_memory),
    RT_DEV_VALUE(CL_DEVICE_PROFILING_TIMER_RESOLUTION, profiling_timer_resolution),
    RT_DEV_VALUE(CL_DEVICE_ENDIAN_LITTLE, endian_little),
    RT_DEV_VALUE(CL_DEVICE_AVAILABLE, available),
    RT_DEV_VALUE(CL_DEVICE_COMPILER_AVAILABLE, compiler_available),
    RT_DEV_VALUE(CL_DEVICE_LINKER_AVAILABLE, linker_available),
    RT_DEV_VALUE(CL_DEVICE_EXECUTION_CAPABILITIES, execution_capabilities),
    RT_DEV_VALUE(CL_DEVICE_QUEUE_PROPERTIES, queue_properties),
    RT_DEV_VALUE(CL_DEVICE_PLATFORM, platform),
    RT_DEV_TEXT(CL_DEVICE_NAME, name),
    RT_DEV_TEXT(CL_DEVICE_VENDOR, vendor),
    RT_DEV_TEXT(CL_DRIVER_VERSION, driver_version),
    RT_DEV_TEXT(CL_DEVICE_PROFILE, profile),
    RT_DEV_TEXT(CL_DEVICE_VERSION, version),
    RT_DEV_TEXT(CL_DEVICE_OPENCL_C_VERSION, opencl_c_version),
    RT_DEV_TEXT(CL_DEVICE_EXTENSIONS, extensions),
    RT_DEV_VALUE(CL_DEVICE_PRINTF_BUFFER_SIZE, printf_buffer_size),
    RT_DEV_VALUE(CL_DEVICE_PREFERRED_INTEROP_USER_SYNC, preferred_interop_user_sync),
    RT_DEV_VALUE(CL_DEVICE_PARENT_DEVICE, parent_device),
    RT_DEV_VALUE(CL_DEVICE_PARTITION_MAX_SUB_DEVICES, partition_max_sub_devices),
    RT_DEV_VALUE(CL_DEVICE_PARTITION_PROPERTIES, partition_properties),
    RT_DEV_VALUE(CL_DEVICE_PARTITION_AFFINITY_DOMAIN, partition_affinity_domain),
    RT_DEV_VALUE(CL_DEVICE_PARTITION_TYPE, partition_type),
    RT_DEV_VALUE(CL_DEVICE_REFERENCE_COUNT, reference_count),
    RT_DEV_VALUE(CL_DEVICE_TCM_MEM_SIZE_ZRV, tcm_mem_size),
    RT_DEV_VALUE(CL_DEVICE_L1_MEM_SIZE_ZRV, l1_mem_size),
    RT_DEV_VALUE(CL_DEVICE_L1_MEM_ALIGN_ZRV, l1_mem_align),
    RT_DEV_VALUE(CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV, max_global_work_size),
    RT_DEV_VALUE(CL_DEVICE_INFO_2311_ZRV, info_2311),
    RT_DEV_VALUE(CL_DEVICE_INFO_2312_ZRV, info_2312),
};
#undef RT_DEV_VALUE
#undef RT_DEV_TEXT

constexpr size_t kFieldCount = sizeof(kInfoFields) / sizeof(kInfoFields[0]);
static_assert(kFieldCount < 0xFF, "field indices fit a byte");

// The standard parameters are dense from 0x1000: one index byte each, 0xFF for none.
constexpr cl_device_info kStdFirst = 0x1000;
constexpr size_t kStdCount = 0x50;
constexpr uint8_t kNoField = 0xFF;

constexpr std::array<uint8_t, kStdCount> makeStdIndex() {
  std::array<uint8_t, kStdCount> index{};
  for (size_t i = 0; i < kStdCount; ++i) index[i] = kNoField;
  for (size_t i = 0; i < kFieldCount; ++i) {
    cl_device_info p = kInfoFields[i].param;
    if (p >= kStdFirst && p - kStdFirst < kStdCount) index[p - kStdFirst] = static_cast<uint8_t>(i);
  }
  return index;
}
constexpr std::array<uint8_t, kStdCount> kStdIndex = makeStdIndex();

constexpr size_t firstVendorField() {
  for (size_t i = 0; i < kFieldCount; ++i)
    if (kInfoFields[i].param - kStdFirst >= kStdCount) return i;
  return kFieldCount;
}
constexpr size_t kVendorFirst = firstVendorField();
static_assert(kInfoFields[kVendorFirst].param == CL_DEVICE_TCM_MEM_SIZE_ZRV, "vendor fields come last");

const InfoField* findField(cl_device_info param) {
  if (param - kStdFirst < kStdCount) {
    uint8_t i = kStdIndex[param - kStdFirst];
    return i == kNoField ? nullptr : &kInfoFields[i];
  }
  // The vendor parameters follow the standard ones in the table.
  for (size_t i = kVendorFirst; i < kFieldCount; ++i)
    if (kInfoFields[i].param == param) return &kInfoFields[i];
  return nullptr;
}

void fillDeviceInfo(_cl_device* d) {
  const uint32_t global_mem = rtCfgU32(CFG_KEY_GLOBAL_MEM_SIZE);
  const uint32_t l1_size = rtCfgU32(CFG_KEY_MAX_L1_SIZE);
  const uint32_t tcm_size = rtCfgU32(CFG_KEY_TCM_SIZE);
  const uint32_t info_2311 = rtCfgU32(CFG_KEY_DEVICE_INFO_2311);
  const uint32_t info_2312 = rtCfgU32(CFG_KEY_DEVICE_INFO_2312);
  // A quarter of the global memory, but never below 128 MiB.
  const cl_ulong quarter = static_cast<cl_ulong>(global_mem >> 2);
  const cl_ulong max_alloc = quarter > kMinMaxMemAlloc ? quarter : kMinMaxMemAlloc;

  d->type = CL_DEVICE_TYPE_ACCELERATOR;
  d->vendor_id = 1;
  d->max_compute_units = 1;
  d->max_work_item_dimensions = 3;
  d->max_work_item_sizes[0] = d->max_work_item_sizes[1] = d->max_work_item_sizes[2] = 64;
  d->max_work_group_size = 64;
  d->preferred_vector_width_char = d->preferred_vector_width_short = d->preferred_vector_width_int = 1;
  d->preferred_vector_width_long = d->preferred_vector_width_float = 0;
  d->preferred_vector_width_double = d->preferred_vector_width_half = 0;
  d->native_vector_width_char = d->native_vector_width_short = d->native_vector_width_int = 1;
  d->native_vector_width_long = d->native_vector_width_float = 0;
  d->native_vector_width_double = d->native_vector_width_half = 0;
  d->max_clock_frequency = 1100;
  d->address_bits = 32;
  d->max_mem_alloc_size = max_alloc;
  d->image_support = CL_FALSE;
  d->max_read_image_args = d->max_write_image_args = 0;
  d->image2d_max_width = d->image2d_max_height = 0;
  d->image3d_max_width = d->image3d_max_height = d->image3d_max_depth = 0;
  d->image_max_buffer_size = d->image_max_array_size = 0;
  d->max_samplers = 0;
  d->max_parameter_size = 1024;
  d->mem_base_addr_align = 128;
  d->half_fp_config = CL_FP_ROUND_TO_NEAREST | CL_FP_ROUND_TO_ZERO | CL_FP_ROUND_TO_INF;
  d->single_fp_config = CL_FP_ROUND_TO_NEAREST | CL_FP_ROUND_TO_ZERO | CL_FP_ROUND_TO_INF;
  d->double_fp_config = 0;
  d->global_mem_cache_type = CL_NONE;
  d->global_mem_cacheline_size = 0;
  d->global_mem_cache_size = 0;
  d->global_mem_size = global_mem;
  d->max_constant_buffer_size = max_alloc;
  d->max_constant_args = 8;
  d->local_mem_type = CL_LOCAL;
  d->local_mem_size = l1_size;
  d->error_correction_support = CL_FALSE;
  d->host_unified_memory = CL_TRUE;
  d->profiling_timer_resolution = 1000000;
  d->endian_little = d->available = d->compiler_available = d->linker_available = CL_TRUE;
  d->execution_capabilities = CL_EXEC_KERNEL;
  d->queue_properties = CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE;
  d->platform = rtPlatformID();
  d->name = "IKU";
  d->vendor = "Zorvane Inc.";
  d->driver_version = "1.0";
  d->profile = "EMBEDDED_PROFILE";
  d->version = "OpenCL 1.2 ";
  d->opencl_c_version = "OpenCL C 1.2 ";
  d->extensions =
      "cl_khr_byte_addressable_store cl_zrv_buffer cl_zrv_batch cl_zrv_mem cl_zrv_enqueue_ndr "
      "cl_zrv_query_kernel_work_group ";
  d->printf_buffer_size = 0x100000;
  d->preferred_interop_user_sync = CL_TRUE;
  d->parent_device = nullptr;
  d->partition_max_sub_devices = 0;
  d->partition_properties = 0;
  d->partition_affinity_domain = 0;
  d->partition_type = 0;
  d->reference_count = 1;
  d->tcm_mem_size = tcm_size;
  d->l1_mem_size = l1_size;
  d->l1_mem_align = 16;
  d->max_global_work_size[0] = d->max_global_work_size[1] = d->max_global_work_size[2] = 65535;
  d->info_2311 = info_2311;
  d->info_2312 = info_2312;
  d->ops = g_zrvVpuDeviceOps;
}

// CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV: the length from operation 1, the text from operation 2.
cl_int answerBuiltInKernelString(const _cl_device_ops& ops, size_t param_value_size, void* param_value,
                                 size_t* param_value_size_ret) {
  size_t length = 0;
  if (ops.GetSupportedBuiltInKernelStringLen(&length) != CL_SUCCESS) return CL_INVALID_VALUE;
  if (param_value) {
    if (length > param_value_size) return CL_INVALID_VALUE;
    if (ops.GetSupportedBuiltInKernelString(param_value_size, static_cast<char*>(param_value)) != CL_SUCCESS)
      return CL_INVALID_VALUE;
  }
  if (param_value_size_ret) *param_value_size_ret = length;
  return CL_SUCCESS;
}

}  // namespace

cl_device_id rtDeviceID() { return &g_deviceId; }
_rt_device* rtDeviceRecord() { return &g_device; }
bool rtIsDeviceInitialized() { return g_deviceInitialized; }

_rt_device* rtGetDevice(cl_device_id device) {
  // There is one device record: a valid device is it.
  return rtIsValidDeviceID(device) ? &g_device : nullptr;
}

cl_int rtInitDevice() {
  if (g_deviceInitialized) return CL_SUCCESS;
  rtInitHwResLock();
  fillDeviceInfo(&g_deviceInfo);
  g_device.handle = rtAllocateHandle(&g_device, HDL_TYPE_DEVICE);
  g_deviceId.handle = g_device.handle;
  g_device.ref_count = 1;
  g_device.name = "ZRVVPU VPU ";
  g_device.info = &g_deviceInfo;
  g_deviceInitialized = true;
  return CL_SUCCESS;
}

cl_int rtGetDeviceIDs(cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                      cl_device_id* devices, cl_uint* num_devices) {
  if (!rtIsValidPlatformID(platform)) return CL_INVALID_PLATFORM;
  if (device_type != CL_DEVICE_TYPE_ALL && device_type >= 16) return CL_INVALID_DEVICE_TYPE;
  if ((num_entries == 0 && devices) || (!devices && !num_devices)) return CL_INVALID_VALUE;
  if (!g_deviceInitialized) return CL_OUT_OF_HOST_MEMORY;
  if (!(device_type & (CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_ACCELERATOR))) return CL_DEVICE_NOT_FOUND;
  if (num_entries && devices) devices[0] = &g_deviceId;
  if (num_devices) *num_devices = 1;
  return CL_SUCCESS;
}

bool rtRefuseNonDevice(cl_device_id device, _hdl_obj_type_ type) {
  RT_ERROR_AS("rtIsValidDeviceID", "handle %p is not a device (type %u)\n", static_cast<void*>(device),
              static_cast<unsigned>(type));
  return false;
}

bool rtIsDeviceAvailable(cl_device_id device) {
  return rtIsValidDeviceID(device) && g_deviceInfo.available != CL_FALSE;
}

namespace {
// The queries answered from no field of the device record, kept off the path of the others.
__attribute__((noinline)) cl_int _rtAnswerFieldlessInfo(cl_device_info param_name, size_t param_value_size,
                                                         void* param_value, size_t* param_value_size_ret) {
  switch (param_name) {
    case CL_DEVICE_BUILT_IN_KERNELS: {
      static const char kNone = '\0';
      return rtAnswerInfo(&kNone, 1, param_value_size, param_value, param_value_size_ret);
    }
    case CL_DEVICE_PATTERN_VERSION_ZRV: {
      if (!g_patternManager) return CL_INVALID_VALUE;
      const std::string version = g_patternManager->GetVersion();
      return rtAnswerInfoText(version.c_str(), param_value_size, param_value, param_value_size_ret);
    }
    case CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV:
      return answerBuiltInKernelString(g_deviceInfo.ops, param_value_size, param_value, param_value_size_ret);
    default:
      return CL_INVALID_VALUE;
  }
}
}  // namespace

cl_int rtGetDeviceInfo(cl_device_id device, cl_device_info param_name, size_t param_value_size,
                       void* param_value, size_t* param_value_size_ret) {
  if (!rtIsValidDeviceID(device)) return CL_INVALID_DEVICE;
  const InfoField* f = findField(param_name);
  if (!f) return _rtAnswerFieldlessInfo(param_name, param_value_size, param_value, param_value_size_ret);
  const char* at = reinterpret_cast<const char*>(&g_deviceInfo) + f->offset;
  if (f->answer == Answer::Text)
    return rtAnswerInfoText(*reinterpret_cast<const char* const*>(at), param_value_size, param_value,
                            param_value_size_ret);
  return rtAnswerInfo(at, f->size, param_value_size, param_value, param_value_size_ret);
}
