// An OpenCL information tool over the OZEL runtime: enumerates the platforms and their devices
// and prints every platform and device-information value; then creates a context on the first
// device with a few kinds of buffer, prints what each one reports and releases them; and checks
// that buffer data moves: it writes a buffer, copies it on the host through a read and a write
// into a second buffer, and reads that back.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <CL/cl_ext_zrv.h>

namespace {

// Write, host copy and read-back on the device; 0 when the bytes came back unchanged.
int bufferRoundTrip(cl_device_id device) {
  // The data goes from in to src, staging, dst and out, so the final comparison covers two writes
  // and two reads.
  const size_t n = 4096;
  cl_int err = CL_SUCCESS;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    printf("  clCreateContext failed: %d\n", err);
    return 1;
  }
  cl_command_queue queue = clCreateCommandQueue(ctx, device, 0, &err);
  cl_mem src = nullptr, dst = nullptr;
  std::vector<unsigned char> in(n), staging(n, 0), out(n, 0);
  // The factor 31 is odd, so each run of 256 bytes holds every byte value once: 7, 38, 69 and so
  // on, with index 8 giving 255 and index 9 wrapping to 30. The receiving vectors start as zeros,
  // so a read that moves nothing shows up as a difference.
  for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 31 + 7);
  // Starts as failure, and only a matching comparison turns it to 0.
  int result = 1;
  // Each step runs only while err is still CL_SUCCESS, including the result of creating the queue.
  // The first error therefore skips the rest and is the one printed below.
  if (err == CL_SUCCESS) src = clCreateBuffer(ctx, CL_MEM_READ_WRITE, n, nullptr, &err);
  if (err == CL_SUCCESS) dst = clCreateBuffer(ctx, CL_MEM_READ_WRITE, n, nullptr, &err);
  // The transfers are blocking (CL_TRUE), so each has finished before the next begins and the
  // vectors can be used at once, with no events or clFinish.
  if (err == CL_SUCCESS) err = clEnqueueWriteBuffer(queue, src, CL_TRUE, 0, n, in.data(), 0, nullptr, nullptr);
  if (err == CL_SUCCESS) err = clEnqueueReadBuffer(queue, src, CL_TRUE, 0, n, staging.data(), 0, nullptr, nullptr);
  if (err == CL_SUCCESS) err = clEnqueueWriteBuffer(queue, dst, CL_TRUE, 0, n, staging.data(), 0, nullptr, nullptr);
  if (err == CL_SUCCESS) err = clEnqueueReadBuffer(queue, dst, CL_TRUE, 0, n, out.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) {
    printf("  Buffer round trip failed: %d\n", err);
  } else {
    result = memcmp(in.data(), out.data(), n) == 0 ? 0 : 1;
    printf("  Buffer round trip of %zu bytes: %s\n", n, result == 0 ? "ok" : "data differs");
  }
  // Reached on success and failure alike. A handle that was never made is still null and is
  // skipped, and the context goes last.
  if (dst) clReleaseMemObject(dst);
  if (src) clReleaseMemObject(src);
  if (queue) clReleaseCommandQueue(queue);
  clReleaseContext(ctx);
  return result;
}

// Tells format how to decode the raw bytes of a value. The kind has to match the type OpenCL
// returns for the parameter: an eight-byte value marked Uint would be cut to its first four bytes
// without any error.
enum class Kind { Text, Uint, Bool, Ulong, Size, Size3, Bytes, Hex, Pointer, DeviceType, FpConfig, QueueProps,
                  ExecCaps, CacheType, LocalMemType };

// One row of the tables below: the code to query, the label to print, which may carry a unit, and
// the way to decode the answer.
struct Param {
  cl_uint code;
  const char* name;
  Kind kind;
};

// Printed from top to bottom, once for each platform.
const Param kPlatformParams[] = {
    {CL_PLATFORM_PROFILE, "CL_PLATFORM_PROFILE", Kind::Text},
    {CL_PLATFORM_VERSION, "CL_PLATFORM_VERSION", Kind::Text},
    {CL_PLATFORM_NAME, "CL_PLATFORM_NAME", Kind::Text},
    {CL_PLATFORM_VENDOR, "CL_PLATFORM_VENDOR", Kind::Text},
    {CL_PLATFORM_EXTENSIONS, "CL_PLATFORM_EXTENSIONS", Kind::Text},
};

// Printed from top to bottom for each device. A new parameter needs only a row here, plus a Kind
// and a case in format if its type is new. A parameter the runtime refuses prints its error and
// does not affect the exit status. The partition values are shown as raw bytes, because their
// length may vary and no decoder exists for them.
const Param kDeviceParams[] = {
    {CL_DEVICE_NAME, "CL_DEVICE_NAME", Kind::Text},
    {CL_DEVICE_VENDOR, "CL_DEVICE_VENDOR", Kind::Text},
    {CL_DRIVER_VERSION, "CL_DRIVER_VERSION", Kind::Text},
    {CL_DEVICE_PROFILE, "CL_DEVICE_PROFILE", Kind::Text},
    {CL_DEVICE_VERSION, "CL_DEVICE_VERSION", Kind::Text},
    {CL_DEVICE_OPENCL_C_VERSION, "CL_DEVICE_OPENCL_C_VERSION", Kind::Text},
    {CL_DEVICE_EXTENSIONS, "CL_DEVICE_EXTENSIONS", Kind::Text},
    {CL_DEVICE_BUILT_IN_KERNELS, "CL_DEVICE_BUILT_IN_KERNELS", Kind::Text},
    {CL_DEVICE_TYPE, "CL_DEVICE_TYPE", Kind::DeviceType},
    {CL_DEVICE_VENDOR_ID, "CL_DEVICE_VENDOR_ID", Kind::Hex},
    {CL_DEVICE_PLATFORM, "CL_DEVICE_PLATFORM", Kind::Pointer},
    {CL_DEVICE_AVAILABLE, "CL_DEVICE_AVAILABLE", Kind::Bool},
    {CL_DEVICE_COMPILER_AVAILABLE, "CL_DEVICE_COMPILER_AVAILABLE", Kind::Bool},
    {CL_DEVICE_LINKER_AVAILABLE, "CL_DEVICE_LINKER_AVAILABLE", Kind::Bool},
    {CL_DEVICE_MAX_COMPUTE_UNITS, "CL_DEVICE_MAX_COMPUTE_UNITS", Kind::Uint},
    {CL_DEVICE_MAX_CLOCK_FREQUENCY, "CL_DEVICE_MAX_CLOCK_FREQUENCY (MHz)", Kind::Uint},
    {CL_DEVICE_ADDRESS_BITS, "CL_DEVICE_ADDRESS_BITS", Kind::Uint},
    {CL_DEVICE_ENDIAN_LITTLE, "CL_DEVICE_ENDIAN_LITTLE", Kind::Bool},
    {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS", Kind::Uint},
    {CL_DEVICE_MAX_WORK_ITEM_SIZES, "CL_DEVICE_MAX_WORK_ITEM_SIZES", Kind::Size3},
    {CL_DEVICE_MAX_WORK_GROUP_SIZE, "CL_DEVICE_MAX_WORK_GROUP_SIZE", Kind::Size},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE", Kind::Uint},
    {CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF, "CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, "CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, "CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_INT, "CL_DEVICE_NATIVE_VECTOR_WIDTH_INT", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG, "CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, "CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, "CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE", Kind::Uint},
    {CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF, "CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF", Kind::Uint},
    {CL_DEVICE_HALF_FP_CONFIG, "CL_DEVICE_HALF_FP_CONFIG", Kind::FpConfig},
    {CL_DEVICE_SINGLE_FP_CONFIG, "CL_DEVICE_SINGLE_FP_CONFIG", Kind::FpConfig},
    {CL_DEVICE_DOUBLE_FP_CONFIG, "CL_DEVICE_DOUBLE_FP_CONFIG", Kind::FpConfig},
    {CL_DEVICE_GLOBAL_MEM_SIZE, "CL_DEVICE_GLOBAL_MEM_SIZE", Kind::Ulong},
    {CL_DEVICE_MAX_MEM_ALLOC_SIZE, "CL_DEVICE_MAX_MEM_ALLOC_SIZE", Kind::Ulong},
    {CL_DEVICE_HOST_UNIFIED_MEMORY, "CL_DEVICE_HOST_UNIFIED_MEMORY", Kind::Bool},
    {CL_DEVICE_ERROR_CORRECTION_SUPPORT, "CL_DEVICE_ERROR_CORRECTION_SUPPORT", Kind::Bool},
    {CL_DEVICE_MEM_BASE_ADDR_ALIGN, "CL_DEVICE_MEM_BASE_ADDR_ALIGN (bits)", Kind::Uint},
    {CL_DEVICE_GLOBAL_MEM_CACHE_TYPE, "CL_DEVICE_GLOBAL_MEM_CACHE_TYPE", Kind::CacheType},
    {CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, "CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE", Kind::Uint},
    {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, "CL_DEVICE_GLOBAL_MEM_CACHE_SIZE", Kind::Ulong},
    {CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, "CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE", Kind::Ulong},
    {CL_DEVICE_MAX_CONSTANT_ARGS, "CL_DEVICE_MAX_CONSTANT_ARGS", Kind::Uint},
    {CL_DEVICE_LOCAL_MEM_TYPE, "CL_DEVICE_LOCAL_MEM_TYPE", Kind::LocalMemType},
    {CL_DEVICE_LOCAL_MEM_SIZE, "CL_DEVICE_LOCAL_MEM_SIZE", Kind::Ulong},
    {CL_DEVICE_MAX_PARAMETER_SIZE, "CL_DEVICE_MAX_PARAMETER_SIZE", Kind::Size},
    {CL_DEVICE_PRINTF_BUFFER_SIZE, "CL_DEVICE_PRINTF_BUFFER_SIZE", Kind::Size},
    {CL_DEVICE_PROFILING_TIMER_RESOLUTION, "CL_DEVICE_PROFILING_TIMER_RESOLUTION (ns)", Kind::Size},
    {CL_DEVICE_QUEUE_PROPERTIES, "CL_DEVICE_QUEUE_PROPERTIES", Kind::QueueProps},
    {CL_DEVICE_EXECUTION_CAPABILITIES, "CL_DEVICE_EXECUTION_CAPABILITIES", Kind::ExecCaps},
    {CL_DEVICE_PREFERRED_INTEROP_USER_SYNC, "CL_DEVICE_PREFERRED_INTEROP_USER_SYNC", Kind::Bool},
    {CL_DEVICE_IMAGE_SUPPORT, "CL_DEVICE_IMAGE_SUPPORT", Kind::Bool},
    {CL_DEVICE_MAX_READ_IMAGE_ARGS, "CL_DEVICE_MAX_READ_IMAGE_ARGS", Kind::Uint},
    {CL_DEVICE_MAX_WRITE_IMAGE_ARGS, "CL_DEVICE_MAX_WRITE_IMAGE_ARGS", Kind::Uint},
    {CL_DEVICE_MAX_SAMPLERS, "CL_DEVICE_MAX_SAMPLERS", Kind::Uint},
    {CL_DEVICE_IMAGE2D_MAX_WIDTH, "CL_DEVICE_IMAGE2D_MAX_WIDTH", Kind::Size},
    {CL_DEVICE_IMAGE2D_MAX_HEIGHT, "CL_DEVICE_IMAGE2D_MAX_HEIGHT", Kind::Size},
    {CL_DEVICE_IMAGE3D_MAX_WIDTH, "CL_DEVICE_IMAGE3D_MAX_WIDTH", Kind::Size},
    {CL_DEVICE_IMAGE3D_MAX_HEIGHT, "CL_DEVICE_IMAGE3D_MAX_HEIGHT", Kind::Size},
    {CL_DEVICE_IMAGE3D_MAX_DEPTH, "CL_DEVICE_IMAGE3D_MAX_DEPTH", Kind::Size},
    {CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, "CL_DEVICE_IMAGE_MAX_BUFFER_SIZE", Kind::Size},
    {CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, "CL_DEVICE_IMAGE_MAX_ARRAY_SIZE", Kind::Size},
    {CL_DEVICE_PARENT_DEVICE, "CL_DEVICE_PARENT_DEVICE", Kind::Pointer},
    {CL_DEVICE_PARTITION_MAX_SUB_DEVICES, "CL_DEVICE_PARTITION_MAX_SUB_DEVICES", Kind::Uint},
    {CL_DEVICE_PARTITION_PROPERTIES, "CL_DEVICE_PARTITION_PROPERTIES", Kind::Bytes},
    {CL_DEVICE_PARTITION_AFFINITY_DOMAIN, "CL_DEVICE_PARTITION_AFFINITY_DOMAIN", Kind::Bytes},
    {CL_DEVICE_PARTITION_TYPE, "CL_DEVICE_PARTITION_TYPE", Kind::Bytes},
    {CL_DEVICE_REFERENCE_COUNT, "CL_DEVICE_REFERENCE_COUNT", Kind::Uint},
    {CL_DEVICE_TCM_MEM_SIZE_ZRV, "CL_DEVICE_TCM_MEM_SIZE_ZRV", Kind::Ulong},
    {CL_DEVICE_L1_MEM_SIZE_ZRV, "CL_DEVICE_L1_MEM_SIZE_ZRV", Kind::Ulong},
    {CL_DEVICE_L1_MEM_ALIGN_ZRV, "CL_DEVICE_L1_MEM_ALIGN_ZRV", Kind::Uint},
    {CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV, "CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV", Kind::Size3},
    {CL_DEVICE_INFO_2311_ZRV, "CL_DEVICE_INFO_2311_ZRV", Kind::Hex},
    {CL_DEVICE_INFO_2312_ZRV, "CL_DEVICE_INFO_2312_ZRV", Kind::Hex},
    {CL_DEVICE_PATTERN_VERSION_ZRV, "CL_DEVICE_PATTERN_VERSION_ZRV", Kind::Text},
    {CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV, "CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV", Kind::Text},
};

// Pairs a bit with its name for flags, which tests for overlap and not for equality, so each entry
// should be a single bit.
struct Flag {
  cl_ulong bit;
  const char* name;
};

// Names the set bits in the order of the list and appends whatever is left as one hex number, so
// unknown bits stay visible. With the queue property names, 0x6 gives "CL_QUEUE_PROFILING_ENABLE |
// 0x4"; a value with no bits set gives "0".
std::string flags(cl_ulong v, const std::vector<Flag>& names) {
  std::string out;
  for (const Flag& f : names) {
    if (!(v & f.bit)) continue;
    if (!out.empty()) out += " | ";
    out += f.name;
    // Clearing each named bit leaves only the unnamed ones for the hex part.
    v &= ~f.bit;
  }
  if (v) {
    // Large enough for the longest remainder: the separator and prefix take 5 characters, a 64-bit
    // value 16 digits, and the terminator one more.
    char rest[32];
    snprintf(rest, sizeof(rest), "%s0x%" PRIx64, out.empty() ? "" : " | ", static_cast<uint64_t>(v));
    out += rest;
  }
  return out.empty() ? "0" : out;
}

// Reads the value's first bytes as a T. A value shorter than T keeps zeros in the remaining bytes,
// an empty one gives zero, and a longer one is cut. Copying with memcpy avoids the alignment and
// aliasing trouble of casting the byte pointer.
template <typename T>
T as(const std::vector<unsigned char>& b) {
  T v{};
  memcpy(&v, b.data(), b.size() < sizeof(T) ? b.size() : sizeof(T));
  return v;
}

// Turns the bytes of one value into text by its kind. It reports no errors: a value of unexpected
// length is zero-filled or cut by the helper above, or handled by length in the Text, Size3 and
// Bytes cases.
std::string format(Kind kind, const std::vector<unsigned char>& b) {
  char buf[128];
  switch (kind) {
    case Kind::Text:
      // Stops at the first NUL, or at the end of the bytes if there is none, so the terminator is
      // neither required nor printed. The string is built directly and not through buf, since an
      // extension list can exceed 128 characters.
      return "\"" + std::string(reinterpret_cast<const char*>(b.data()), strnlen(reinterpret_cast<const char*>(b.data()), b.size())) + "\"";
    case Kind::Uint:
      snprintf(buf, sizeof(buf), "%u", as<cl_uint>(b));
      return buf;
    case Kind::Hex:
      snprintf(buf, sizeof(buf), "0x%x", as<cl_uint>(b));
      return buf;
    case Kind::Bool:
      return as<cl_bool>(b) ? "CL_TRUE" : "CL_FALSE";
    case Kind::Ulong: {
      const cl_ulong v = as<cl_ulong>(b);
      // Adds KiB only for whole multiples: 65536 prints as "65536 (64 KiB)", while 1536 and 0
      // print as plain numbers.
      if (v >= 1024 && v % 1024 == 0)
        snprintf(buf, sizeof(buf), "%" PRIu64 " (%" PRIu64 " KiB)", static_cast<uint64_t>(v), static_cast<uint64_t>(v / 1024));
      else
        snprintf(buf, sizeof(buf), "%" PRIu64, static_cast<uint64_t>(v));
      return buf;
    }
    case Kind::Size:
      snprintf(buf, sizeof(buf), "%zu", as<size_t>(b));
      return buf;
    case Kind::Size3: {
      std::string out;
      // The number of entries comes from the length of the value, not from the name of the kind,
      // so a device with more or fewer dimensions prints correctly. Trailing bytes too few for a
      // size_t are ignored.
      for (size_t i = 0; i + sizeof(size_t) <= b.size(); i += sizeof(size_t)) {
        size_t v;
        memcpy(&v, b.data() + i, sizeof(v));
        out += (out.empty() ? "" : ", ") + std::to_string(v);
      }
      return out;
    }
    case Kind::Bytes: {
      std::string out = "0x";
      // Goes from the last byte to the first, so a little-endian integer reads as ordinary hex:
      // the bytes 01 02 00 00 print as 0x00000201. Testing before the decrement lets the unsigned
      // index stop at zero, and an empty value prints just "0x".
      for (size_t i = b.size(); i-- > 0;) {
        snprintf(buf, sizeof(buf), "%02x", b[i]);
        out += buf;
      }
      return out;
    }
    case Kind::Pointer:
      snprintf(buf, sizeof(buf), "%p", as<void*>(b));
      return buf;
    case Kind::DeviceType:
      // The type is a bit field, so a device may show several names, such as the default bit
      // together with its real type.
      return flags(as<cl_device_type>(b), {{CL_DEVICE_TYPE_DEFAULT, "CL_DEVICE_TYPE_DEFAULT"},
                                           {CL_DEVICE_TYPE_CPU, "CL_DEVICE_TYPE_CPU"},
                                           {CL_DEVICE_TYPE_GPU, "CL_DEVICE_TYPE_GPU"},
                                           {CL_DEVICE_TYPE_ACCELERATOR, "CL_DEVICE_TYPE_ACCELERATOR"},
                                           {CL_DEVICE_TYPE_CUSTOM, "CL_DEVICE_TYPE_CUSTOM"}});
    case Kind::FpConfig:
      return flags(as<cl_device_fp_config>(b), {{CL_FP_DENORM, "CL_FP_DENORM"},
                                                {CL_FP_INF_NAN, "CL_FP_INF_NAN"},
                                                {CL_FP_ROUND_TO_NEAREST, "CL_FP_ROUND_TO_NEAREST"},
                                                {CL_FP_ROUND_TO_ZERO, "CL_FP_ROUND_TO_ZERO"},
                                                {CL_FP_ROUND_TO_INF, "CL_FP_ROUND_TO_INF"},
                                                {CL_FP_FMA, "CL_FP_FMA"},
                                                {CL_FP_SOFT_FLOAT, "CL_FP_SOFT_FLOAT"}});
    case Kind::QueueProps:
      return flags(as<cl_command_queue_properties>(b),
                   {{CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, "CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE"},
                    {CL_QUEUE_PROFILING_ENABLE, "CL_QUEUE_PROFILING_ENABLE"}});
    case Kind::ExecCaps:
      return flags(as<cl_device_exec_capabilities>(b),
                   {{CL_EXEC_KERNEL, "CL_EXEC_KERNEL"}, {CL_EXEC_NATIVE_KERNEL, "CL_EXEC_NATIVE_KERNEL"}});
    case Kind::CacheType:
      // These are plain enumeration values, not bits, so they are matched whole. CL_NONE is 0,
      // which means an empty value also prints as CL_NONE.
      switch (as<cl_device_mem_cache_type>(b)) {
        case CL_NONE: return "CL_NONE";
        case CL_READ_ONLY_CACHE: return "CL_READ_ONLY_CACHE";
        case CL_READ_WRITE_CACHE: return "CL_READ_WRITE_CACHE";
        default: return "?";
      }
    case Kind::LocalMemType:
      switch (as<cl_device_local_mem_type>(b)) {
        case CL_LOCAL: return "CL_LOCAL";
        case CL_GLOBAL: return "CL_GLOBAL";
        default: return "?";
      }
  }
  // Reached only by a kind outside the enumeration, as every enumerator has a case that returns.
  return "?";
}

// One value: its size first, then the bytes. A refused parameter prints its error code.
template <typename Query>
void printParam(const Param& p, Query query) {
  // The query is passed in as a callable, so the same two steps serve platforms and devices. The
  // size starts at 0 so that a refused first call leaves nothing to format.
  size_t size = 0;
  cl_int err = query(p.code, 0, nullptr, &size);
  // The spare byte keeps the buffer non-empty, and its pointer usable, when the reported size is
  // 0.
  std::vector<unsigned char> value(size + 1, 0);
  if (err == CL_SUCCESS) err = query(p.code, value.size(), value.data(), nullptr);
  // Drops the spare byte again. Without this the Bytes kind, which prints everything it is given,
  // would show an extra leading 00.
  value.resize(size);
  if (err != CL_SUCCESS)
    printf("  %-44s (error %d)\n", p.name, err);
  else
    printf("  %-44s %s\n", p.name, format(p.kind, value).c_str());
}


// Names only the buffer and the plain 2D and 3D image types; anything else, including the 0 left
// by a failed query, prints as "?".
const char* memTypeName(cl_mem_object_type t) {
  switch (t) {
    case CL_MEM_OBJECT_BUFFER: return "CL_MEM_OBJECT_BUFFER";
    case CL_MEM_OBJECT_IMAGE2D: return "CL_MEM_OBJECT_IMAGE2D";
    case CL_MEM_OBJECT_IMAGE3D: return "CL_MEM_OBJECT_IMAGE3D";
    default: return "?";
  }
}

// Flags missing from this list are not lost, because the shared helper prints them as a hex
// remainder.
std::string memFlags(cl_mem_flags f) {
  return flags(f, {{CL_MEM_READ_WRITE, "CL_MEM_READ_WRITE"},
                   {CL_MEM_WRITE_ONLY, "CL_MEM_WRITE_ONLY"},
                   {CL_MEM_READ_ONLY, "CL_MEM_READ_ONLY"},
                   {CL_MEM_USE_HOST_PTR, "CL_MEM_USE_HOST_PTR"},
                   {CL_MEM_ALLOC_HOST_PTR, "CL_MEM_ALLOC_HOST_PTR"},
                   {CL_MEM_COPY_HOST_PTR, "CL_MEM_COPY_HOST_PTR"},
                   {CL_MEM_HOST_WRITE_ONLY, "CL_MEM_HOST_WRITE_ONLY"},
                   {CL_MEM_HOST_READ_ONLY, "CL_MEM_HOST_READ_ONLY"},
                   {CL_MEM_HOST_NO_ACCESS, "CL_MEM_HOST_NO_ACCESS"},
                   {CL_MEM_ALLOC_ON_IKU_TCM_ZRV, "CL_MEM_ALLOC_ON_IKU_TCM_ZRV"}});
}

// Everything clGetMemObjectInfo reports about one memory object.
void printMemObject(const char* what, cl_mem m) {
  // The return codes of the queries below are not looked at. These starting values are what gets
  // printed for a query that fails without writing anything, so a zero or null line may mean
  // either a real zero or a refusal.
  cl_mem_object_type type = 0;
  cl_mem_flags f = 0;
  size_t size = 0, offset = 0;
  void* host = nullptr;
  cl_uint refs = 0, maps = 0;
  cl_context context = nullptr;
  cl_mem parent = nullptr;
  clGetMemObjectInfo(m, CL_MEM_TYPE, sizeof(type), &type, nullptr);
  clGetMemObjectInfo(m, CL_MEM_FLAGS, sizeof(f), &f, nullptr);
  clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(size), &size, nullptr);
  clGetMemObjectInfo(m, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr);
  clGetMemObjectInfo(m, CL_MEM_MAP_COUNT, sizeof(maps), &maps, nullptr);
  clGetMemObjectInfo(m, CL_MEM_REFERENCE_COUNT, sizeof(refs), &refs, nullptr);
  clGetMemObjectInfo(m, CL_MEM_CONTEXT, sizeof(context), &context, nullptr);
  // For a sub-buffer this is the buffer it was cut from, and the offset asked for next is its
  // origin there. An ordinary buffer reports null and 0.
  clGetMemObjectInfo(m, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr);
  clGetMemObjectInfo(m, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr);
  size_t name_size = 0;
  std::string name = "(none)";
  // The name has no fixed length, so its size is asked for first. If the parameter is refused or
  // the size is 0, the text stays "(none)".
  if (clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, 0, nullptr, &name_size) == CL_SUCCESS && name_size > 0) {
    // Filled with zeros, so if the second call writes nothing the name prints as an empty pair of
    // quotes.
    std::vector<char> text(name_size, '\0');
    clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, text.size(), text.data(), nullptr);
    name = std::string("\"") + text.data() + "\"";
  }
  printf("\n    %s (%p)\n", what, static_cast<void*>(m));
  printf("      %-28s %s\n", "CL_MEM_NAME_ZRV", name.c_str());
  printf("      %-28s %s\n", "CL_MEM_TYPE", memTypeName(type));
  printf("      %-28s %s\n", "CL_MEM_FLAGS", memFlags(f).c_str());
  printf("      %-28s %zu\n", "CL_MEM_SIZE", size);
  printf("      %-28s %p\n", "CL_MEM_HOST_PTR", host);
  printf("      %-28s %u\n", "CL_MEM_MAP_COUNT", maps);
  printf("      %-28s %u\n", "CL_MEM_REFERENCE_COUNT", refs);
  printf("      %-28s %p\n", "CL_MEM_CONTEXT", static_cast<void*>(context));
  printf("      %-28s %p\n", "CL_MEM_ASSOCIATED_MEMOBJECT", static_cast<void*>(parent));
  printf("      %-28s %zu\n", "CL_MEM_OFFSET", offset);
}

// Called by the runtime when a memory object is about to be deleted, which can be later than the
// release call that led to it. The user data is the label, so it must still exist then; bufferTour
// passes string literals, which last for the whole run.
void CL_CALLBACK announceRelease(cl_mem m, void* what) {
  printf("    destructor callback: %s (%p) is going\n", static_cast<const char*>(what), static_cast<void*>(m));
}

// A context on the device and a few buffers: plain, with a copy of host data, a named one and a
// sub-buffer of it. Returns false when something could not be made.
bool bufferTour(cl_device_id device) {
  printf("\nBuffers on device %p\n", static_cast<void*>(device));
  cl_int err = CL_SUCCESS;
  cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) {
    printf("  clCreateContext failed: %d\n", err);
    return false;
  }
  printf("  context %p\n", static_cast<void*>(context));

  // Keeps each handle with its label. The order of creation in the list is also the order of
  // printing and of release.
  struct Made {
    const char* what;
    cl_mem mem;
  };
  std::vector<Made> made;
  bool ok = true;
  // Adds a buffer to the list only when the code is CL_SUCCESS and the handle is not null.
  // Otherwise it prints the code and clears ok, and the tour goes on with the remaining buffers,
  // so one failure does not hide the others.
  auto keep = [&](const char* what, cl_mem m, cl_int code) {
    if (code != CL_SUCCESS || !m) {
      printf("  %s: creation failed: %d\n", what, code);
      ok = false;
      return;
    }
    printf("  created %s\n", what);
    made.push_back({what, m});
  };

  keep("plain buffer (1024 bytes)", clCreateBuffer(context, CL_MEM_READ_WRITE, 1024, nullptr, &err), err);
  // Host data for the copying buffer, the values 0 to 255. CL_MEM_COPY_HOST_PTR takes its copy
  // during creation, so the buffer does not depend on this vector afterwards.
  std::vector<unsigned char> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  keep("CL_MEM_COPY_HOST_PTR buffer (256 bytes)",
       clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, data.size(), data.data(), &err), err);
  // The handle is held in its own variable because the sub-buffer below needs it as its parent;
  // without it the sub-buffer is not attempted.
  cl_mem named = clCreateBufferZRV(context, CL_MEM_READ_WRITE, 4096, nullptr, &err, "ozel_info_named");
  keep("named buffer \"ozel_info_named\" (4096 bytes)", named, err);
  if (named) {
    // Covers bytes 1024 to 1535 of the 4096. OpenCL wants the origin aligned to
    // CL_DEVICE_MEM_BASE_ADDR_ALIGN, which is given in bits, so 1024 bytes satisfies any
    // power-of-two alignment up to 8192 bits.
    cl_buffer_region region{1024, 512};
    keep("sub-buffer of the named buffer {origin 1024, size 512}",
         clCreateSubBuffer(named, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err), err);
  }

  for (const Made& m : made) {
    printMemObject(m.what, m.mem);
    // Registered before any release, so that each deletion can be announced. The cast is needed
    // because the API takes a plain void pointer; the callback only reads the label.
    clSetMemObjectDestructorCallback(m.mem, announceRelease, const_cast<char*>(m.what));
  }

  printf("\n  releasing the buffers, the parent of the sub-buffer first\n");
  // Goes in creation order, so the named buffer is released before its sub-buffer. OpenCL does not
  // delete a buffer while it still has sub-buffers, so the parent's callback is due only once the
  // sub-buffer is gone too, not at the parent's own release.
  for (const Made& m : made) {
    err = clReleaseMemObject(m.mem);
    printf("  clReleaseMemObject(%s) = %d\n", m.what, err);
    // A failed release is remembered, but the loop carries on so the other buffers are still
    // released.
    if (err != CL_SUCCESS) ok = false;
  }
  err = clReleaseContext(context);
  printf("  clReleaseContext = %d\n", err);
  // Here err holds only the result of releasing the context; earlier failures reach the caller
  // through ok.
  return ok && err == CL_SUCCESS;
}
}  // namespace

// Exits with 1 if the platforms cannot be counted, a round trip fails on some device, or the
// buffer tour fails. Refused parameters and a platform whose devices cannot be listed are printed
// but leave the status as it was.
int main() {
  cl_uint num_platforms = 0;
  // The usual OpenCL pair of calls: the first asks only for the count, the second fills a vector
  // of that size. The devices are fetched the same way below.
  cl_int err = clGetPlatformIDs(0, nullptr, &num_platforms);
  if (err != CL_SUCCESS) {
    fprintf(stderr, "clGetPlatformIDs failed: %d\n", err);
    return 1;
  }
  std::vector<cl_platform_id> platforms(num_platforms);
  clGetPlatformIDs(num_platforms, platforms.data(), nullptr);
  printf("Number of platforms: %u\n", num_platforms);
  int status = 0;

  for (cl_uint i = 0; i < num_platforms; ++i) {
    cl_platform_id platform = platforms[i];
    printf("\nPlatform #%u (%p)\n", i, static_cast<void*>(platform));
    for (const Param& p : kPlatformParams)
      printParam(p, [&](cl_uint code, size_t size, void* value, size_t* ret) {
        // The lambda supplies the platform, which leaves printParam with just the code and the
        // buffer arguments. The device loop does the same with its device.
        return clGetPlatformInfo(platform, code, size, value, ret);
      });

    cl_uint num_devices = 0;
    err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &num_devices);
    // OpenCL also reports a platform without matching devices as an error, CL_DEVICE_NOT_FOUND, so
    // this skips to the next platform and does not end the program.
    if (err != CL_SUCCESS) {
      printf("  clGetDeviceIDs failed: %d\n", err);
      continue;
    }
    std::vector<cl_device_id> devices(num_devices);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, num_devices, devices.data(), nullptr);
    printf("  Number of devices: %u\n", num_devices);
    for (cl_uint j = 0; j < num_devices; ++j) {
      cl_device_id device = devices[j];
      printf("\n  Device #%u (%p)\n", j, static_cast<void*>(device));
      for (const Param& p : kDeviceParams)
        printParam(p, [&](cl_uint code, size_t size, void* value, size_t* ret) {
          return clGetDeviceInfo(device, code, size, value, ret);
        });
      // A failure is recorded and the loop goes on, so every listed device gets its own check.
      if (bufferRoundTrip(device) != 0) status = 1;
    }
    // The tour runs once at most, on the first device of the first platform. If that platform has
    // no devices it is left out, not moved to a later platform; the count is tested first so that
    // devices[0] exists.
    if (i == 0 && num_devices > 0 && !bufferTour(devices[0])) status = 1;
  }
  return status;
}
