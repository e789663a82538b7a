// The platform and the device through the exported API: every device-information value with its
// size, the platform texts, the order of the device-list checks, wrong-kind handles, extension
// lookup, the entry and error lines, and the device-operation table with its memory operations.
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>
#include <ozel_pattern_control.h>

#include "cl_fixture.h"
#include "log_capture.h"
#include "oz_memory.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_platform.h"

namespace {

// Formats an address with %p, the same way the expected log lines show one. Null pointers are
// written out as (nil) in those lines instead of going through here.
std::string hex(const void* p) { return android_string_format("%p", p); }

// Copies the raw object bytes, so a comparison checks the width of an answer as well as its value:
// a 32-bit 0 gives four bytes and a 64-bit 0 gives eight. T must be plain data without padding,
// since padding bytes would be compared too.
template <typename T>
std::vector<uint8_t> bytesOf(const T& v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(b, b + sizeof(T));
}
// The parameter type fixes the width. A bare literal such as 1 is converted on the way in, so the
// helper chosen in a table row is what states the expected size.
std::vector<uint8_t> u32(uint32_t v) { return bytesOf(v); }
std::vector<uint8_t> u64(uint64_t v) { return bytesOf(v); }
std::vector<uint8_t> sz(size_t v) { return bytesOf(v); }
// bytesOf takes its argument by reference, so the array does not decay to a pointer and sizeof
// covers all three elements: 24 bytes with a 64-bit size_t.
std::vector<uint8_t> sz3(size_t a, size_t b, size_t c) {
  const size_t v[3] = {a, b, c};
  return bytesOf(v);
}
// The + 1 takes in the terminating NUL, which the API counts as part of a text. "IKU" becomes 4
// bytes and an empty text becomes 1, never 0.
std::vector<uint8_t> text(const char* t) { return std::vector<uint8_t>(t, t + strlen(t) + 1); }
// Yields the bytes of the pointer itself, not of what it points to. A null argument therefore
// gives a full-width run of zero bytes.
std::vector<uint8_t> ptr(const void* p) { return bytesOf(p); }

// One row of expected answers. The value must hold at least one byte, because expectAnswer
// computes value.size() - 1 and would wrap round on an empty vector.
struct InfoCase {
  cl_device_info param;
  const char* name;
  std::vector<uint8_t> value;
};

// Size query, exact buffer, and one byte short (which leaves the buffer untouched).
void expectAnswer(cl_device_id d, const InfoCase& c) {
  // The same checks run for a whole table, so the trace is what tells which parameter failed.
  SCOPED_TRACE(c.name);
  size_t size = 0;
  // A fatal assertion returns only from this helper. The calling loop goes on with its next row,
  // so one bad parameter does not hide the results of the others.
  ASSERT_EQ(clGetDeviceInfo(d, c.param, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, c.value.size());
  // The 0xAB fill makes a byte that was left unwritten visible. A zeroed buffer would match the
  // many answers that consist of zeros.
  std::vector<uint8_t> buf(c.value.size(), 0xAB);
  size_t ret = 0;
  ASSERT_EQ(clGetDeviceInfo(d, c.param, buf.size(), buf.data(), &ret), CL_SUCCESS);
  EXPECT_EQ(ret, c.value.size());
  EXPECT_EQ(buf, c.value);
  // For a one-byte answer such as an empty text the short size is 0 with a non-null buffer. That
  // must fail as well; it is not taken as a size query.
  std::vector<uint8_t> shortBuf(c.value.size(), 0xAB);
  // 7 is a marker: the refused call must leave the returned size alone, just as it leaves the
  // buffer alone.
  ret = 7;
  EXPECT_EQ(clGetDeviceInfo(d, c.param, shortBuf.size() - 1, shortBuf.data(), &ret), CL_INVALID_VALUE);
  EXPECT_EQ(shortBuf, std::vector<uint8_t>(c.value.size(), 0xAB));
  EXPECT_EQ(ret, 7u);
}

// The three flags are bits 2, 3 and 4, so the value is 4 + 8 + 16 = 0x1C, the number the
// single-precision row spells out directly.
constexpr uint64_t kFpRounding = CL_FP_ROUND_TO_NEAREST | CL_FP_ROUND_TO_ZERO | CL_FP_ROUND_TO_INF;

}  // namespace

// Every value of the device record, with the configuration keys the record reads set first.
TEST(DeviceInfo, EveryParameterAnswersItsValueAndSize) {
  // The keys have to be set before the platform is obtained below, because the record copies them
  // when it is filled. A quarter of 256 MiB is 64 MiB, so the allocation limit comes out as the
  // 128 MiB floor.
  ozCfgSetU32(0x4b, 256u << 20);  // global memory 256 MiB: a quarter is below 128 MiB
  // This one key answers two parameters, the local memory size and the L1 memory size.
  ozCfgSetU32(0x55, 0x30000);
  ozCfgSetU32(0x4c, 0x80000);
  // The two keys run opposite to the parameters they feed: 0x50 answers INFO_2311 and 0x4f answers
  // INFO_2312. Distinct values make a swap show up.
  ozCfgSetU32(0x50, 0x2311abcd);
  ozCfgSetU32(0x4f, 0x2312abcd);
  const cl_platform_id p = ozTestPlatform();
  const cl_device_id d = ozTestDevice();
  // PATTERN_VERSION_ZRV and BUILT_IN_KERNEL_STRING_ZRV have tests of their own below, the latter
  // because it answers size 0, which expectAnswer cannot take. Trailing spaces in the texts are
  // part of the answer. The queue properties value 3 is out-of-order execution (1) plus profiling
  // (2).
  const std::vector<InfoCase> cases = {
      {CL_DEVICE_TYPE, "TYPE", u64(CL_DEVICE_TYPE_ACCELERATOR)},
      {CL_DEVICE_VENDOR_ID, "VENDOR_ID", u32(1)},
      {CL_DEVICE_MAX_COMPUTE_UNITS, "MAX_COMPUTE_UNITS", u32(1)},
      {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "MAX_WORK_ITEM_DIMENSIONS", u32(3)},
      {CL_DEVICE_MAX_WORK_ITEM_SIZES, "MAX_WORK_ITEM_SIZES", sz3(64, 64, 64)},
      {CL_DEVICE_MAX_WORK_GROUP_SIZE, "MAX_WORK_GROUP_SIZE", sz(64)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR, "PREFERRED_VECTOR_WIDTH_CHAR", u32(1)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT, "PREFERRED_VECTOR_WIDTH_SHORT", u32(1)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT, "PREFERRED_VECTOR_WIDTH_INT", u32(1)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG, "PREFERRED_VECTOR_WIDTH_LONG", u32(0)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT, "PREFERRED_VECTOR_WIDTH_FLOAT", u32(0)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, "PREFERRED_VECTOR_WIDTH_DOUBLE", u32(0)},
      {CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF, "PREFERRED_VECTOR_WIDTH_HALF", u32(0)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, "NATIVE_VECTOR_WIDTH_CHAR", u32(1)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, "NATIVE_VECTOR_WIDTH_SHORT", u32(1)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_INT, "NATIVE_VECTOR_WIDTH_INT", u32(1)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG, "NATIVE_VECTOR_WIDTH_LONG", u32(0)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, "NATIVE_VECTOR_WIDTH_FLOAT", u32(0)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, "NATIVE_VECTOR_WIDTH_DOUBLE", u32(0)},
      {CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF, "NATIVE_VECTOR_WIDTH_HALF", u32(0)},
      {CL_DEVICE_MAX_CLOCK_FREQUENCY, "MAX_CLOCK_FREQUENCY", u32(1100)},
      {CL_DEVICE_ADDRESS_BITS, "ADDRESS_BITS", u32(32)},
      {CL_DEVICE_MAX_MEM_ALLOC_SIZE, "MAX_MEM_ALLOC_SIZE", u64(128u << 20)},
      {CL_DEVICE_IMAGE_SUPPORT, "IMAGE_SUPPORT", u32(0)},
      {CL_DEVICE_MAX_READ_IMAGE_ARGS, "MAX_READ_IMAGE_ARGS", u32(0)},
      {CL_DEVICE_MAX_WRITE_IMAGE_ARGS, "MAX_WRITE_IMAGE_ARGS", u32(0)},
      {CL_DEVICE_IMAGE2D_MAX_WIDTH, "IMAGE2D_MAX_WIDTH", sz(0)},
      {CL_DEVICE_IMAGE2D_MAX_HEIGHT, "IMAGE2D_MAX_HEIGHT", sz(0)},
      {CL_DEVICE_IMAGE3D_MAX_WIDTH, "IMAGE3D_MAX_WIDTH", sz(0)},
      {CL_DEVICE_IMAGE3D_MAX_HEIGHT, "IMAGE3D_MAX_HEIGHT", sz(0)},
      {CL_DEVICE_IMAGE3D_MAX_DEPTH, "IMAGE3D_MAX_DEPTH", sz(0)},
      {CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, "IMAGE_MAX_BUFFER_SIZE", sz(0)},
      {CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, "IMAGE_MAX_ARRAY_SIZE", sz(0)},
      {CL_DEVICE_MAX_SAMPLERS, "MAX_SAMPLERS", u32(0)},
      {CL_DEVICE_MAX_PARAMETER_SIZE, "MAX_PARAMETER_SIZE", sz(1024)},
      {CL_DEVICE_MEM_BASE_ADDR_ALIGN, "MEM_BASE_ADDR_ALIGN", u32(128)},
      {CL_DEVICE_HALF_FP_CONFIG, "HALF_FP_CONFIG", u64(kFpRounding)},
      {CL_DEVICE_SINGLE_FP_CONFIG, "SINGLE_FP_CONFIG", u64(0x1C)},
      {CL_DEVICE_DOUBLE_FP_CONFIG, "DOUBLE_FP_CONFIG", u64(0)},
      {CL_DEVICE_GLOBAL_MEM_CACHE_TYPE, "GLOBAL_MEM_CACHE_TYPE", u32(CL_NONE)},
      {CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, "GLOBAL_MEM_CACHELINE_SIZE", u32(0)},
      {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, "GLOBAL_MEM_CACHE_SIZE", u64(0)},
      {CL_DEVICE_GLOBAL_MEM_SIZE, "GLOBAL_MEM_SIZE", u64(256u << 20)},
      {CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, "MAX_CONSTANT_BUFFER_SIZE", u64(128u << 20)},
      {CL_DEVICE_MAX_CONSTANT_ARGS, "MAX_CONSTANT_ARGS", u32(8)},
      {CL_DEVICE_LOCAL_MEM_TYPE, "LOCAL_MEM_TYPE", u32(CL_LOCAL)},
      {CL_DEVICE_LOCAL_MEM_SIZE, "LOCAL_MEM_SIZE", u64(0x30000)},
      {CL_DEVICE_ERROR_CORRECTION_SUPPORT, "ERROR_CORRECTION_SUPPORT", u32(0)},
      {CL_DEVICE_HOST_UNIFIED_MEMORY, "HOST_UNIFIED_MEMORY", u32(1)},
      {CL_DEVICE_PROFILING_TIMER_RESOLUTION, "PROFILING_TIMER_RESOLUTION", sz(1000000)},
      {CL_DEVICE_ENDIAN_LITTLE, "ENDIAN_LITTLE", u32(1)},
      {CL_DEVICE_AVAILABLE, "AVAILABLE", u32(1)},
      {CL_DEVICE_COMPILER_AVAILABLE, "COMPILER_AVAILABLE", u32(1)},
      {CL_DEVICE_LINKER_AVAILABLE, "LINKER_AVAILABLE", u32(1)},
      {CL_DEVICE_EXECUTION_CAPABILITIES, "EXECUTION_CAPABILITIES", u64(CL_EXEC_KERNEL)},
      {CL_DEVICE_QUEUE_PROPERTIES, "QUEUE_PROPERTIES", u64(3)},
      {CL_DEVICE_PLATFORM, "PLATFORM", ptr(p)},
      {CL_DEVICE_NAME, "NAME", text("IKU")},
      {CL_DEVICE_VENDOR, "VENDOR", text("Zorvane Inc.")},
      {CL_DRIVER_VERSION, "DRIVER_VERSION", text("1.0")},
      {CL_DEVICE_PROFILE, "PROFILE", text("EMBEDDED_PROFILE")},
      {CL_DEVICE_VERSION, "VERSION", text("OpenCL 1.2 ")},
      {CL_DEVICE_OPENCL_C_VERSION, "OPENCL_C_VERSION", text("OpenCL C 1.2 ")},
      {CL_DEVICE_EXTENSIONS, "EXTENSIONS",
       text("cl_khr_byte_addressable_store cl_zrv_buffer cl_zrv_batch cl_zrv_mem cl_zrv_enqueue_ndr "
            "cl_zrv_query_kernel_work_group ")},
      {CL_DEVICE_PRINTF_BUFFER_SIZE, "PRINTF_BUFFER_SIZE", sz(0x100000)},
      {CL_DEVICE_PREFERRED_INTEROP_USER_SYNC, "PREFERRED_INTEROP_USER_SYNC", u32(1)},
      {CL_DEVICE_PARENT_DEVICE, "PARENT_DEVICE", ptr(nullptr)},
      {CL_DEVICE_PARTITION_MAX_SUB_DEVICES, "PARTITION_MAX_SUB_DEVICES", u32(0)},
      {CL_DEVICE_PARTITION_PROPERTIES, "PARTITION_PROPERTIES", u64(0)},
      {CL_DEVICE_PARTITION_AFFINITY_DOMAIN, "PARTITION_AFFINITY_DOMAIN", u64(0)},
      {CL_DEVICE_PARTITION_TYPE, "PARTITION_TYPE", u64(0)},
      {CL_DEVICE_REFERENCE_COUNT, "REFERENCE_COUNT", u32(1)},
      {CL_DEVICE_TCM_MEM_SIZE_ZRV, "TCM_MEM_SIZE_ZRV", u64(0x80000)},
      {CL_DEVICE_L1_MEM_SIZE_ZRV, "L1_MEM_SIZE_ZRV", u64(0x30000)},
      {CL_DEVICE_L1_MEM_ALIGN_ZRV, "L1_MEM_ALIGN_ZRV", u32(16)},
      {CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV, "MAX_GLOBAL_WORK_SIZE_ZRV", sz3(65535, 65535, 65535)},
      {CL_DEVICE_INFO_2311_ZRV, "INFO_2311_ZRV", u32(0x2311abcd)},
      {CL_DEVICE_INFO_2312_ZRV, "INFO_2312_ZRV", u32(0x2312abcd)},
      {CL_DEVICE_BUILT_IN_KERNELS, "BUILT_IN_KERNELS", text("")},
  };
  for (const InfoCase& c : cases) expectAnswer(d, c);
}

// Counterpart to the 256 MiB case above: with 1 GiB a quarter is 256 MiB, which exceeds the 128
// MiB floor and is used as it is. The constant buffer limit follows the allocation limit in both
// cases.
TEST(DeviceInfo, MaxMemAllocIsAQuarterOfGlobalMemoryAboveTheFloor) {
  // Comes before ozTestDevice, since a later change of the key would no longer reach the record.
  ozCfgSetU32(0x4b, 1u << 30);
  const cl_device_id d = ozTestDevice();
  cl_ulong alloc = 0, constant = 0, global = 0;
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(alloc), &alloc, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, sizeof(constant), &constant, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(global), &global, nullptr), CL_SUCCESS);
  EXPECT_EQ(alloc, 256u << 20);
  EXPECT_EQ(constant, 256u << 20);
  EXPECT_EQ(global, 1u << 30);
}

// Depends on a process in which no earlier test has filled the record; otherwise the first key
// value set here would come too late.
TEST(DeviceInfo, KeysAreReadOnceWhenTheRecordIsFilled) {
  ozCfgSetU32(0x4c, 0x1000);
  const cl_device_id d = ozTestDevice();
  // Changed after the record was filled, so 0x2000 must not appear in the answer.
  ozCfgSetU32(0x4c, 0x2000);
  cl_ulong tcm = 0;
  cl_uint n = 0;
  // A platform query is what fills the record the first time. Repeating it here shows that it does
  // not read the keys again.
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, &n), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_TCM_MEM_SIZE_ZRV, sizeof(tcm), &tcm, nullptr), CL_SUCCESS);
  EXPECT_EQ(tcm, 0x1000u);
}

TEST(DeviceInfo, PatternVersionComesFromThePatternLibrary) {
  // Set before the device is obtained, so the result does not depend on whether the text is
  // fetched when the record is filled or when it is queried.
  ozPatternSetVersion("PT-7.4.1");
  expectAnswer(ozTestDevice(), {CL_DEVICE_PATTERN_VERSION_ZRV, "PATTERN_VERSION_ZRV", text("PT-7.4.1")});
}

TEST(DeviceInfo, BuiltInKernelsAnswerOneNulByte) {
  const cl_device_id d = ozTestDevice();
  char c = 'x';
  // Size 0 counts as a size query only with a null buffer. With a real buffer it is one byte too
  // small for the NUL, and the buffer stays as it was.
  EXPECT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNELS, 0, &c, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(c, 'x');
  size_t size = 0;
  EXPECT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNELS, 1, &c, &size), CL_SUCCESS);
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(size, 1u);
}

// This parameter reports size 0 yet still terminates the buffer, unlike
// CL_DEVICE_BUILT_IN_KERNELS, which counts its NUL and reports 1. A caller cannot take the size
// reported here as the number of bytes written.
TEST(DeviceInfo, BuiltInKernelStringComesFromTheDeviceOperations) {
  const cl_device_id d = ozTestDevice();
  // Starting from 99 shows that the 0 was really stored by the call.
  size_t size = 99;
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, 0u);
  char buf[8];
  // With the buffer full of 'x', the empty string below can only come from a NUL written by the
  // call.
  memset(buf, 'x', sizeof(buf));
  size = 99;
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV, sizeof(buf), buf, &size), CL_SUCCESS);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(size, 0u);
}

TEST(DeviceInfo, UnknownParametersAreRefused) {
  const cl_device_id d = ozTestDevice();
  // 0x0FFF lies just below CL_DEVICE_TYPE (0x1000), the first standard parameter. The list also
  // has numbers between and after the supported ones, so a lookup that accepts a whole range would
  // fail here.
  for (cl_device_info param : {0x101Au /* deprecated MIN_DATA_TYPE_ALIGN_SIZE */, 0x0FFFu, 0x104Au, 0x1050u,
                               0x2082u, 0x2232u, 0x2313u, 0x3021u, 0xFFFFFFFFu}) {
    // The size must keep its 5: a refused parameter does not report a size of 0.
    size_t size = 5;
    EXPECT_EQ(clGetDeviceInfo(d, param, 0, nullptr, &size), CL_INVALID_VALUE) << std::hex << param;
    EXPECT_EQ(size, 5u);
  }
}

TEST(Platform, InfoTextsAndTheirSizes) {
  const cl_platform_id p = ozTestPlatform();
  struct Case {
    cl_platform_info param;
    const char* text;
  };
  // The space at the end of the version text is required by the OpenCL format, in which
  // platform-specific information, empty here, follows it.
  const Case cases[] = {{CL_PLATFORM_PROFILE, "EMBEDDED_PROFILE"},
                        {CL_PLATFORM_VERSION, "OpenCL 1.2 "},
                        {CL_PLATFORM_NAME, "ZRV"},
                        {CL_PLATFORM_VENDOR, "Zorvane Inc."},
                        {CL_PLATFORM_EXTENSIONS, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Counts the NUL. For the empty extensions text this is 1, so the short-buffer call further
    // down passes size 0 with a non-null pointer and must still be refused.
    const size_t want = strlen(c.text) + 1;
    size_t size = 0;
    ASSERT_EQ(clGetPlatformInfo(p, c.param, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, want);
    std::vector<char> buf(want, 'x');
    ASSERT_EQ(clGetPlatformInfo(p, c.param, want, buf.data(), nullptr), CL_SUCCESS);
    // Both strings are built with an explicit length, so the comparison includes the terminating
    // NUL. Building them from a bare char pointer would stop before it.
    EXPECT_EQ(std::string(buf.data(), want), std::string(c.text, want));
    std::vector<char> shortBuf(want, 'x');
    size = 0;
    EXPECT_EQ(clGetPlatformInfo(p, c.param, want - 1, shortBuf.data(), &size), CL_INVALID_VALUE);
    EXPECT_EQ(std::string(shortBuf.begin(), shortBuf.end()), std::string(want, 'x'));
    EXPECT_EQ(size, 0u);
  }
  // The five platform parameters run from 0x900 to 0x904. These two calls probe the numbers
  // directly outside that range.
  EXPECT_EQ(clGetPlatformInfo(p, 0x905, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetPlatformInfo(p, 0x8FF, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

TEST(Platform, OnlyThePlatformIdIsAPlatform) {
  const cl_platform_id p = ozTestPlatform();
  // Three ways to be wrong: null, an address 8 bytes past the real id, and a valid id of another
  // kind. The offset is added as an integer so that it means bytes, not elements.
  const cl_platform_id others[] = {nullptr, reinterpret_cast<cl_platform_id>(reinterpret_cast<uintptr_t>(p) + 8),
                                   reinterpret_cast<cl_platform_id>(ozTestDevice())};
  for (cl_platform_id other : others) {
    size_t size = 0;
    EXPECT_EQ(clGetPlatformInfo(other, CL_PLATFORM_NAME, 0, nullptr, &size), CL_INVALID_PLATFORM);
    cl_device_id d = nullptr;
    EXPECT_EQ(clGetDeviceIDs(other, CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_INVALID_PLATFORM);
    EXPECT_FALSE(rtIsValidPlatformID(other));
  }
  EXPECT_TRUE(rtIsValidPlatformID(p));
}

// Needs a process in which the device record has not been filled yet, because the first half
// checks that refused calls leave it unfilled.
TEST(Platform, GetPlatformIDsChecksAndAnswers) {
  cl_platform_id p = nullptr;
  cl_uint n = 0;
  // A buffer with room for 0 entries is refused, and so is a call with nowhere to put any answer.
  // Neither touches its outputs.
  EXPECT_EQ(clGetPlatformIDs(0, &p, &n), CL_INVALID_VALUE);
  EXPECT_EQ(clGetPlatformIDs(1, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(rtIsDeviceInitialized());
  // A count alone fills the device record.
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(rtIsDeviceInitialized());
  // Room for two, but there is one platform: the second entry has to stay null and the count is 1,
  // not the capacity.
  cl_platform_id ps[2] = {nullptr, nullptr};
  ASSERT_EQ(clGetPlatformIDs(2, ps, &n), CL_SUCCESS);
  EXPECT_EQ(ps[0], rtPlatformID());
  EXPECT_EQ(ps[1], nullptr);
  EXPECT_EQ(n, 1u);
  // Asked again, the same record: one device handle.
  const uint64_t handle = rtHandleOf(rtDeviceID());
  ASSERT_EQ(clGetPlatformIDs(1, ps, nullptr), CL_SUCCESS);
  EXPECT_EQ(rtHandleOf(rtDeviceID()), handle);
  EXPECT_EQ(rtGetHandleType(handle), HDL_TYPE_DEVICE);
  EXPECT_EQ(rtDeviceRecord()->handle, handle);
  EXPECT_EQ(rtDeviceRecord()->ref_count, 1u);
  // The name in the record is a different text from the "IKU" that CL_DEVICE_NAME answers, so the
  // two cannot stand in for each other.
  EXPECT_STREQ(rtDeviceRecord()->name, "ZRVVPU VPU ");
}

// A fresh process: the checks come in their order, and the record does not exist yet.
TEST(DeviceIDs, ChecksInTheirOrderBeforeAnyPlatformQuery) {
  // Takes the id directly. ozTestPlatform would fill the record, and the last checks of this test
  // need it unfilled.
  const cl_platform_id p = rtPlatformID();
  cl_device_id d = nullptr;
  cl_uint n = 0;
  // The calls carry several faults at once, and the code returned tells which check runs first:
  // platform, then device type, then the entries and pointers, then the record. Here all of the
  // first three are wrong and the platform wins.
  EXPECT_EQ(clGetDeviceIDs(nullptr, 16, 0, &d, nullptr), CL_INVALID_PLATFORM);
  EXPECT_EQ(clGetDeviceIDs(p, 16, 0, &d, nullptr), CL_INVALID_DEVICE_TYPE);
  // This is CL_DEVICE_TYPE_ALL without its lowest bit. Only the exact ALL value gets past the
  // check for unknown type bits.
  EXPECT_EQ(clGetDeviceIDs(p, 0xFFFFFFFEull, 1, &d, nullptr), CL_INVALID_DEVICE_TYPE);
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, &d, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, nullptr, nullptr), CL_INVALID_VALUE);
  // A GPU would not be found anyway, but the missing record is reported first. Once the record is
  // filled, the same request answers CL_DEVICE_NOT_FOUND.
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &d, &n), CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, &n), CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(n, 0u);
  size_t size = 0;
  // The id has an address before the record is filled, but it does not count as a device until
  // then.
  EXPECT_EQ(clGetDeviceInfo(rtDeviceID(), CL_DEVICE_NAME, 0, nullptr, &size), CL_INVALID_DEVICE);
}

TEST(DeviceIDs, TypesThatFindTheAccelerator) {
  const cl_platform_id p = ozTestPlatform();
  struct Case {
    cl_device_type type;
    cl_int code;
  };
  // A mask matches if it contains the accelerator or default bit, so CPU | ACCELERATOR succeeds
  // although there is no CPU. A mask of 0 is well formed and finds nothing, whereas CUSTOM is
  // refused as a type.
  const Case cases[] = {
      {CL_DEVICE_TYPE_ALL, CL_SUCCESS},
      {CL_DEVICE_TYPE_DEFAULT, CL_SUCCESS},
      {CL_DEVICE_TYPE_ACCELERATOR, CL_SUCCESS},
      {CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_ACCELERATOR, CL_SUCCESS},
      {CL_DEVICE_TYPE_GPU, CL_DEVICE_NOT_FOUND},
      {CL_DEVICE_TYPE_CPU, CL_DEVICE_NOT_FOUND},
      {0, CL_DEVICE_NOT_FOUND},
      {CL_DEVICE_TYPE_CUSTOM, CL_INVALID_DEVICE_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Two slots for one device: the second must stay null on success, and both must stay null on
    // failure.
    cl_device_id d[2] = {nullptr, nullptr};
    cl_uint n = 0;
    EXPECT_EQ(clGetDeviceIDs(p, c.type, 2, d, &n), c.code);
    EXPECT_EQ(d[0], c.code == CL_SUCCESS ? rtDeviceID() : nullptr);
    EXPECT_EQ(d[1], nullptr);
    EXPECT_EQ(n, c.code == CL_SUCCESS ? 1u : 0u);
  }
  cl_uint n = 0;
  // A count without a buffer is allowed with 0 entries; the call after it asks for the device
  // without a count.
  ASSERT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ACCELERATOR, 0, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 1u);
  cl_device_id d = nullptr;
  ASSERT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ACCELERATOR, 1, &d, nullptr), CL_SUCCESS);
  EXPECT_EQ(d, rtDeviceID());
}

// Registered objects of other kinds passed as the device are refused, as is an unknown handle.
TEST(DeviceHandle, OnlyTheDeviceHandleIsADevice) {
  const cl_device_id d = ozTestDevice();
  EXPECT_TRUE(rtIsValidDeviceID(d));
  EXPECT_TRUE(rtIsDeviceAvailable(d));
  EXPECT_EQ(rtGetDevice(d), rtDeviceRecord());

  // Has the shape the runtime expects behind a device id: the id points to memory that begins with
  // a 64-bit handle. That lets the test pass any handle it likes as a device.
  struct Cell {
    uint64_t handle;
  };
  // The registry links a handle to an address, so each handle gets its own element. The contents
  // are not looked at here.
  uint64_t record[2] = {0, 0};
  Cell context{rtAllocateHandle(&record[0], HDL_TYPE_CONTEXT)};
  Cell buffer{rtAllocateHandle(&record[1], HDL_TYPE_MEM_OBJ)};
  // Was not handed out by rtAllocateHandle, so the lookup itself fails. The context and buffer
  // handles are found and then fail on their type, hence the two different messages.
  Cell unknown{0x5151};
  // A zero handle stands for an object that carries none. It is reported as not found and printed
  // as (nil).
  Cell platformCell{0};
  struct Wrong {
    const char* what;
    cl_device_id id;
    std::string line;
  };
  const Wrong wrong[] = {
      {"context", reinterpret_cast<cl_device_id>(&context),
       "[RT_ERROR][rtIsValidDeviceID] handle " + hex(&context) + " is not a device (type 1)\n"},
      {"buffer", reinterpret_cast<cl_device_id>(&buffer),
       "[RT_ERROR][rtIsValidDeviceID] handle " + hex(&buffer) + " is not a device (type 7)\n"},
      {"unknown", reinterpret_cast<cl_device_id>(&unknown),
       "[RT_ERROR][rtIsHandleValid] HandleValid: handle 0x5151 cannot be found.\n"},
      {"platform", reinterpret_cast<cl_device_id>(&platformCell),
       "[RT_ERROR][rtIsHandleValid] HandleValid: handle (nil) cannot be found.\n"},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.what);
    // Created inside the loop so that the lines of one case do not run into the next. Mask 0x1
    // lets only error lines through.
    LogCapture log(0x1);
    EXPECT_FALSE(rtIsValidDeviceID(w.id));
    // Read right after the first check, because the calls below test the same bad id again and may
    // add lines of their own.
    EXPECT_EQ(log.texts(), std::vector<std::string>{w.line});
    EXPECT_FALSE(rtIsDeviceAvailable(w.id));
    EXPECT_EQ(rtGetDevice(w.id), nullptr);
    cl_uint v = 7;
    EXPECT_EQ(clGetDeviceInfo(w.id, CL_DEVICE_VENDOR_ID, sizeof(v), &v, nullptr), CL_INVALID_DEVICE);
    EXPECT_EQ(v, 7u);
  }
  // A null id has no handle to read, so it must be turned away before it is followed.
  EXPECT_FALSE(rtIsValidDeviceID(nullptr));
  EXPECT_EQ(clGetDeviceInfo(nullptr, CL_DEVICE_VENDOR_ID, 0, nullptr, nullptr), CL_INVALID_DEVICE);
  // The registered addresses belong to a local array. Releasing the handles keeps the registry
  // from pointing at it after the test ends.
  rtReleaseHandle(context.handle);
  rtReleaseHandle(buffer.handle);
}

// Lookups return null even for clCreateBatchZRV, although the device lists cl_zrv_batch among its
// extensions. A null name or platform is accepted and gives the same answer.
TEST(ExtensionLookup, FindsNoFunction) {
  const cl_platform_id p = ozTestPlatform();
  LogCapture log(0x1);
  EXPECT_EQ(clGetExtensionFunctionAddress(nullptr), nullptr);
  EXPECT_EQ(clGetExtensionFunctionAddress("clCreateBatchZRV"), nullptr);
  EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(p, "clIcdGetPlatformIDsKHR"), nullptr);
  EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(nullptr, nullptr), nullptr);
  // A pointer function writes no error line.
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

TEST(DeviceLog, EntryElapsedAndErrorLines) {
  const cl_platform_id p = ozTestPlatform();
  const cl_device_id d = ozTestDevice();
  // Adds bit 0x4, which admits the entry and elapsed lines, to the error bit 0x1. Capturing starts
  // after the platform and device are set up, so their calls are not in the log.
  LogCapture log(0x5);
  // One byte short of "IKU" with its NUL, which forces the error line.
  char name[3];
  size_t size = 0;
  EXPECT_EQ(clGetDeviceInfo(d, CL_DEVICE_NAME, sizeof(name), name, &size), CL_INVALID_VALUE);
  ASSERT_EQ(log.texts().size(), 3u) << log.dump();
  // The parameter is printed in decimal: CL_DEVICE_NAME is 0x102B, which is 4139.
  EXPECT_EQ(log.texts()[0], "[RT_API] clGetDeviceInfo(" + hex(d) + ", 4139, 3, " + hex(name) + ", " + hex(&size) + ")\n");
  // rfind with position 0 tests for a prefix. The rest of the line is a measured time and differs
  // from run to run.
  EXPECT_EQ(log.texts()[1].rfind("[RT_API] clGetDeviceInfo elapsed ", 0), 0u) << log.texts()[1];
  EXPECT_EQ(log.texts()[2], "[RT_ERROR][clGetDeviceInfo] Error code : CL_INVALID_VALUE(-30)\n");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_INFO);
  EXPECT_EQ(log.lines()[2].priority, ANDROID_LOG_ERROR);

  struct Case {
    std::string entry;
    std::string error;  // empty: none
  };
  cl_device_id out = nullptr;
  cl_uint n = 0;
  std::vector<Case> cases;
  // Drops the three lines checked above, so that the walk further down starts at the first call
  // made from here on.
  log.clear();
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &n), CL_SUCCESS);
  cases.push_back({"[RT_API] clGetPlatformIDs(0, (nil), " + hex(&n) + ")\n", ""});
  EXPECT_EQ(clGetPlatformInfo(nullptr, CL_PLATFORM_NAME, 0, nullptr, nullptr), CL_INVALID_PLATFORM);
  // -32 has no name of its own.
  cases.push_back({"[RT_API] clGetPlatformInfo((nil), 2306, 0, (nil), (nil))\n",
                   "[RT_ERROR][clGetPlatformInfo] Error code : (unknown)(-32)\n"});
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &out, nullptr), CL_DEVICE_NOT_FOUND);
  // Device types are printed in hexadecimal, while the platform parameter above is in decimal
  // (0x902 as 2306).
  cases.push_back({"[RT_API] clGetDeviceIDs(" + hex(p) + ", 0x4, 1, " + hex(&out) + ", (nil))\n",
                   "[RT_ERROR][clGetDeviceIDs] Error code : CL_DEVICE_NOT_FOUND(-1)\n"});
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &out, nullptr), CL_SUCCESS);
  cases.push_back({"[RT_API] clGetDeviceIDs(" + hex(p) + ", 0xffffffff, 1, " + hex(&out) + ", (nil))\n", ""});
  EXPECT_EQ(clGetExtensionFunctionAddress("clFooZRV"), nullptr);
  cases.push_back({"[RT_API] clGetExtensionFunctionAddress(clFooZRV)\n", ""});
  EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(p, nullptr), nullptr);
  // A null name is printed as a string, (null), and not as a pointer, (nil).
  cases.push_back({"[RT_API] clGetExtensionFunctionAddressForPlatform(" + hex(p) + ", (null))\n", ""});
  EXPECT_EQ(clRetainDevice(d), CL_SUCCESS);
  EXPECT_EQ(clReleaseDevice(d), CL_SUCCESS);

  std::vector<std::string> texts = log.texts();
  // Index of the next unread line. A case uses two lines, entry and elapsed, plus one more if it
  // expects an error. With six cases and two errors that is 14 lines, and the retain and release
  // lines must be all that remains.
  size_t at = 0;
  for (const Case& c : cases) {
    ASSERT_LT(at + 1, texts.size()) << log.dump();
    EXPECT_EQ(texts[at++], c.entry);
    EXPECT_NE(texts[at++].find(" elapsed "), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_EQ(texts[at++], c.error);
    }
  }
  // Retain and release write their entry line only.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + at, texts.end()),
            (std::vector<std::string>{"[RT_API] clRetainDevice(" + hex(d) + ")\n",
                                      "[RT_API] clReleaseDevice(" + hex(d) + ")\n"}));
}

TEST(DeviceLog, MaskZeroWritesNothing) {
  const cl_device_id d = ozTestDevice();
  // The mask affects only the log; both calls still return their error codes.
  LogCapture log(0);
  char name[3];
  EXPECT_EQ(clGetDeviceInfo(d, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetPlatformInfo(nullptr, CL_PLATFORM_NAME, 0, nullptr, nullptr), CL_INVALID_PLATFORM);
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

// ---- The device-operation table -------------------------------------------------------------

// Every slot is filled: no operation a caller reaches through the table is missing. What each
// slot does is checked by calling it (the device-memory slots below, the compiler and kernel
// slots with their families).
TEST(DeviceOps, EverySlotIsFilledAndTheRecordEndsInTheTable) {
  ozTestDevice();
  const _cl_device_ops& ops = rtDeviceRecord()->info->ops;
  // The slots have different function types, so the table is copied bytewise into plain pointers
  // and checked in one loop. Adding or removing a slot breaks the static_assert, and then the
  // array size and the loop bound must change together.
  const void* slots[32];
  static_assert(sizeof(slots) == sizeof(_cl_device_ops), "32 slots");
  memcpy(slots, &ops, sizeof(slots));
  for (int i = 0; i < 32; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  // The table must be the last member with no padding after it. A field added behind it would fail
  // here.
  EXPECT_EQ(offsetof(_cl_device, ops) + sizeof(_cl_device_ops), sizeof(_cl_device));
}

// The work-group slots apply the device's rule of at most 64 work-items.
TEST(DeviceOps, WorkGroupOperationsApplyTheDeviceLimit) {
  ozTestDevice();
  const _cl_device_ops& ops = rtDeviceRecord()->info->ops;
  // The pairs fit this rule: a global size up to 64 is taken whole, and a larger one gets the
  // largest power of two up to 64 that divides it. 96 gives 32, although 48 also divides it, and
  // 65 gives 1.
  for (auto [global, local] : {std::pair<size_t, size_t>{48, 48}, {128, 64}, {96, 32}, {65, 1}, {0, 0}})
    EXPECT_EQ(ops.GetLocalSize0(global), local) << global;
  // The limit applies to the product: 8 * 8 * 1 = 64 just fits, 8 * 8 * 2 = 128 does not, although
  // no single dimension is over 64.
  size_t fits[3] = {8, 8, 1}, over[3] = {8, 8, 2};
  EXPECT_EQ(ops.CheckLocalSizeConstraint(fits, 3, nullptr), CL_SUCCESS);
  EXPECT_EQ(ops.CheckLocalSizeConstraint(over, 3, nullptr), CL_INVALID_WORK_GROUP_SIZE);
}

TEST(DeviceOps, MemoryOperationsReachDeviceMemory) {
  ozTestDevice();
  const _cl_device_ops& ops = rtDeviceRecord()->info->ops;
  // A baseline rather than 0, since the setup may hold allocations of its own. The last check
  // compares against it to show that everything made here was given back.
  const size_t liveBefore = ozEngineLiveMems();
  ozEngineClearCalls();
  // 100 is rounded up to 112, which is 7 * 16. CL_MEM_READ_WRITE leaves no trace in the
  // descriptor: its flags stay 0.
  auto* plain = static_cast<OzDevMem*>(ops.AllocDevMem(100, CL_MEM_READ_WRITE));
  auto* tcm = static_cast<OzDevMem*>(ops.AllocDevMem(16, CL_MEM_ALLOC_ON_IKU_TCM_ZRV));
  auto* mapped = static_cast<OzDevMem*>(ops.AllocMappedDevMem(1, 0));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tcm, nullptr);
  ASSERT_NE(mapped, nullptr);
  // Sizes rounded up to 16; the TCM flag is recorded; the mapped one asks for a host mapping.
  EXPECT_EQ(ozDevMemGetSize(plain), 112u);
  EXPECT_EQ(plain->flags, 0u);
  EXPECT_EQ(ozDevMemGetSize(tcm), 16u);
  EXPECT_EQ(tcm->flags, 2u);
  EXPECT_EQ(ozDevMemGetSize(mapped), 16u);
  std::vector<std::string> calls;
  // Other engine calls may be recorded as well, so only the allocations are compared. The TCM
  // request looks like a plain one at this level; its flag is kept in the descriptor, and only the
  // mapped request changes the last argument, to 4.
  for (const OzEngineCall& c : ozEngineCalls())
    if (c.op == "allocMem") calls.push_back(c.text());
  EXPECT_EQ(calls, (std::vector<std::string>{"IPatternEngine(OzelEngine)::allocMem(112, 128, 0)",
                                             "IPatternEngine(OzelEngine)::allocMem(16, 128, 0)",
                                             "IPatternEngine(OzelEngine)::allocMem(16, 128, 4)"}));

  EXPECT_EQ(ops.GetDevMemPtr(plain), reinterpret_cast<void*>(static_cast<uintptr_t>(ozDevMemGetVa(plain))));
  const char src[] = "device operations";
  char back[sizeof(src)] = {};
  auto* host = static_cast<char*>(ops.GetDevMemPtr(plain));
  // Arguments are destination, source, destination offset, source offset and size. The result is
  // the destination advanced by its offset, hence host + 4.
  EXPECT_EQ(ops.CpyMemToDev(plain, src, 4, 0, sizeof(src)), host + 4);
  EXPECT_EQ(memcmp(host + 4, src, sizeof(src)), 0);
  // The text was stored at offset 4 and "operations" starts 7 characters into it, so 4 + 7 picks
  // out the 9 bytes of "operation". They fit the 16 bytes of the mapped block.
  EXPECT_EQ(ops.CpyMemDev2Dev(mapped, plain, 0, 4 + 7, 9), ops.GetDevMemPtr(mapped));
  EXPECT_EQ(ops.CpyMemFromDev(back, mapped, 0, 0, 9), back);
  EXPECT_EQ(std::string(back, 9), "operation");
  // Missing descriptors copy nothing.
  EXPECT_EQ(ops.CpyMemToDev(nullptr, src, 0, 0, 1), nullptr);
  EXPECT_EQ(ops.CpyMemFromDev(back, nullptr, 0, 0, 1), nullptr);
  EXPECT_EQ(ops.GetDevMemPtr(nullptr), nullptr);

  OzDevMem* imported = static_cast<OzDevMem*>(ops.MapDmaBuffer(42, 300));
  ASSERT_NE(imported, nullptr);
  // An imported buffer keeps the size it was given; 300 is not rounded up to a multiple of 16.
  EXPECT_EQ(ozDevMemGetSize(imported), 300u);
  // Imported memory is given back through its own operation and the allocated blocks through
  // FreeDevMem. Both accept null and do nothing.
  ops.UnmapDmaBuffer(imported);
  ops.FreeDevMem(0, plain);
  ops.FreeDevMem(0, tcm);
  ops.FreeDevMem(0, mapped);
  ops.FreeDevMem(0, nullptr);
  ops.UnmapDmaBuffer(nullptr);
  EXPECT_EQ(ozEngineLiveMems(), liveBefore);
}

// A size_t request that does not fit the 32-bit device size is refused, not cut down.
TEST(DeviceOps, AllocationSizesThatDoNotFitFail) {
  ozTestDevice();
  const _cl_device_ops& ops = rtDeviceRecord()->info->ops;
  // Cut to 32 bits, the first size would become 16 and the second 0. 0xFFFFFFF1 fits by itself but
  // rounds up to 2^32, and SIZE_MAX would wrap during the rounding.
  const size_t sizes[] = {(size_t(1) << 32) + 16, size_t(1) << 32, 0xFFFFFFF1u, SIZE_MAX};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ozEngineClearCalls();
    LogCapture log(0x1);
    EXPECT_EQ(ops.AllocDevMem(size, 0), nullptr);
    EXPECT_EQ(ops.AllocMappedDevMem(size, 0), nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               android_string_format("[RT_ERROR][zrvVpuAllocDevMem] size %zu does not fit device memory\n", size),
                               android_string_format("[RT_ERROR][zrvVpuAllocMappedDevMem] size %zu does not fit device memory\n", size)}));
    // The refusal must come before the engine is asked, so no call at all is recorded.
    EXPECT_EQ(ozEngineCalls().size(), 0u);
  }
  // The largest size that still fits reaches the engine whole (which refuses it here, so nothing
  // that large is allocated).
  ozEngineClearCalls();
  // Armed before the request it is meant for. 0xFFFFFFF0 is already a multiple of 16, so the
  // engine must see it unchanged as 4294967280.
  ozEngineFailNext("allocMem", 12, "no memory");
  EXPECT_EQ(ops.AllocDevMem(0xFFFFFFF0u, 0), nullptr);
  std::vector<std::string> calls;
  for (const OzEngineCall& c : ozEngineCalls())
    if (c.op == "allocMem") calls.push_back(c.text());
  EXPECT_EQ(calls, std::vector<std::string>{"IPatternEngine(OzelEngine)::allocMem(4294967280, 128, 0)"});
}

TEST(DeviceOps, CopyRangesBeyondThirtyTwoBitsAreRefused) {
  ozTestDevice();
  const _cl_device_ops& ops = rtDeviceRecord()->info->ops;
  auto* mem = static_cast<OzDevMem*>(ops.AllocDevMem(64, 0));
  ASSERT_NE(mem, nullptr);
  char host[64] = {};
  const size_t far = (size_t(1) << 32) + 8;  // would wrap to offset 8
  LogCapture log(0x1);
  // The oversized number takes the place of the destination offset, the source offset and the size
  // in turn. Cut to 32 bits it would be 8, which lies inside the 64-byte block, so a truncating
  // copy would succeed unnoticed.
  EXPECT_EQ(ops.CpyMemToDev(mem, host, far, 0, 8), nullptr);
  EXPECT_EQ(ops.CpyMemFromDev(host, mem, 0, far, 8), nullptr);
  EXPECT_EQ(ops.CpyMemDev2Dev(mem, mem, 0, 0, far), nullptr);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                android_string_format("[RT_ERROR][zrvVpuCpyMemToDev] copy range (%zu, 0, 8) does not fit device memory\n", far),
                android_string_format("[RT_ERROR][zrvVpuCpyMemFromDev] copy range (0, %zu, 8) does not fit device memory\n", far),
                android_string_format("[RT_ERROR][zrvVpuCpyMemDev2Dev] copy range (0, 0, %zu) does not fit device memory\n", far)}));
  ops.FreeDevMem(0, mem);
}
