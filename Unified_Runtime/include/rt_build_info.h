// Build records of a program (per device) and of its kernels, and the argument type words.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "oz_err_code.h"

struct OzDevMem;  // a device memory block (device code instances are held as these)

// ---- Little-endian byte access ----------------------------------------------------------------
// The kernel record and the program binary container are byte layouts with unaligned fields.
inline uint64_t rtLoadLE(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline void rtStoreLE(uint8_t* p, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint32_t rtLoadLE32(const uint8_t* p) { return static_cast<uint32_t>(rtLoadLE(p, 4)); }
inline uint64_t rtLoadLE64(const uint8_t* p) { return rtLoadLE(p, 8); }
inline void rtStoreLE32(uint8_t* p, uint32_t v) { rtStoreLE(p, 4, v); }
inline void rtStoreLE64(uint8_t* p, uint64_t v) { rtStoreLE(p, 8, v); }

// ---- Tool chains -------------------------------------------------------------------------------
enum _toolchain_type : uint32_t {
  RT_TOOLCHAIN_OPENCL_C = 0,
  RT_TOOLCHAIN_CODELINE = 1,  // CI
};

// ---- Kernel build record -----------------------------------------------------------------------
constexpr uint32_t KBI_RECORD_SIZE = 562;
constexpr uint32_t KBI_RECORD_VERSION = 0x0C902C24;

// Byte offsets of the kernel record. "Pointer" fields hold 8-byte addresses in memory and byte
// offsets from the start of the container inside a container.
enum kbi_offset : uint32_t {
  KBI_NAME_LEN = 0,             // u64, counts the NUL
  KBI_NAME = 8,                 // char*
  KBI_RESERVED_16 = 16,         // u32, 0
  KBI_ARG_COUNT = 20,           // u32
  KBI_ARG_SIZES = 24,           // u64[], runtime sizes (8 for pointers and samplers)
  KBI_CO_ARG_SIZES = 32,        // u64[], compiler sizes, CI only; owned, not in a container
  KBI_ARG_TYPES = 40,           // u64[], runtime type words
  KBI_TOOLCHAIN_ARRAY = 48,     // owned, not in a container
  KBI_CODE_SIZE = 56,           // u64
  KBI_CODE = 64,                // code bytes
  KBI_WG_SIZE = 72,             // u64, CL_KERNEL_WORK_GROUP_SIZE
  KBI_PREF_WG_MULTIPLE = 80,    // u64
  KBI_COMPILE_WG_SIZE = 88,     // 3 x u64
  KBI_RESERVED_112 = 112,       // 24 bytes, 0
  KBI_LOCAL_MEM_SIZE = 136,     // u64, the kernel's own
  KBI_LOCAL_ARG_MEM_SIZE = 144, // u64, summed by argument setting
  KBI_PRIVATE_MEM_SIZE = 152,   // u32
  KBI_CO_WORDS_156 = 156,       // 3 x u32 from the compiler output
  KBI_CO_BYTES_168 = 168,       // 24 bytes from the compiler output
  KBI_RESERVED_192 = 192,       // 40 bytes, 0
  KBI_CPOOL_SIZE = 232,         // u64
  KBI_CPOOL_SIZE2 = 240,        // u64, second copy
  KBI_CPOOL = 248,              // constant pool bytes
  KBI_CO_WORDS_256 = 256,       // 4 x u32 from the compiler output
  KBI_ARG_TYPE_NAME_LENS = 272, // u64[], without NUL
  KBI_ARG_TYPE_NAMES = 280,     // char*[]
  KBI_ARG_NAME_LENS = 288,      // u64[], without NUL
  KBI_ARG_NAMES = 296,          // char*[]
  KBI_ARG_VALUES = 304,         // u32[]
  KBI_CI_WORD_312 = 312,        // u32
  KBI_CI_ARGTBL_WORD = 316,     // u32, enters the argument-table size
  KBI_ARG_AREA_SIZE = 320,      // u32
  KBI_RESERVED_324 = 324,       // u16, 0
  KBI_ARGTBL_SIZE0 = 326,       // u32
  KBI_ARGTBL_SIZE1 = 330,       // u32
  KBI_LOG_LEN = 334,            // u64
  KBI_LOG = 342,                // char*
  KBI_CO_OUT_WORD = 350,        // u32
  KBI_CO_OUT_WORD2 = 354,       // u32
  KBI_CI_WORD_358 = 358,        // u32
  KBI_FLAGS = 362,              // u64
  KBI_OWNED_370 = 370,          // owned, not in a container
  KBI_PID = 378,                // u32
  KBI_TID = 382,                // u32
  KBI_KERNEL_ID = 386,          // u32
  KBI_CPOOL_DIGEST = 390,       // 16 bytes
  KBI_ELF = 406,                // ELF image
  KBI_ELF_SIZE = 414,           // u64
  KBI_STACK_SIZE = 422,         // u64
  KBI_CI_WORD_430 = 430,        // u64, 0
  KBI_CI_WORD_438 = 438,        // u64, 0
  KBI_TOOLCHAIN = 446,          // u32 _toolchain_type
  KBI_LOCAL_INIT_DATA = 450,    // owned, not in a container
  KBI_PROGRAM_BINARY = 458,     // serialized program binary, 0 in a container
  KBI_PROGRAM_BINARY_SIZE = 466,// u32
  KBI_DEV_CODE_INST = 470,      // OzDevMem*, 0 in a container
  KBI_DEV_CODE_SIZE = 478,      // u32
  KBI_LOCAL_DATA_SIZE = 482,    // u32
  KBI_RESERVED_486 = 486,       // u32
  KBI_OWNED_490 = 490,          // owned, not in a container
  KBI_RESERVED_498 = 498,       // u64, 0
  KBI_AUX_TEXT = 506,           // char*
  KBI_AUX_TEXT_LEN = 514,       // u64
  KBI_AUX_DATA = 522,           // bytes
  KBI_AUX_DATA_SIZE = 530,      // u64
  KBI_GEN_STATUS = 538,         // i32
  KBI_MUTEX = 542,              // pthread_mutex_t*
  KBI_COND = 550,               // pthread_cond_t*
  KBI_VERSION = 558,            // u32
};

// The packed 562-byte record. Every field is read and written through the accessors: the layout
// is a stored format, and many fields are unaligned.
struct _kernel_build_info {
  uint8_t raw[KBI_RECORD_SIZE];

  uint64_t u64(uint32_t off) const { return rtLoadLE64(raw + off); }
  uint32_t u32(uint32_t off) const { return rtLoadLE32(raw + off); }
  int32_t i32(uint32_t off) const { return static_cast<int32_t>(u32(off)); }
  void setU64(uint32_t off, uint64_t v) { rtStoreLE64(raw + off, v); }
  void setU32(uint32_t off, uint32_t v) { rtStoreLE32(raw + off, v); }
  void setI32(uint32_t off, int32_t v) { setU32(off, static_cast<uint32_t>(v)); }
  template <typename T = void>
  T* ptr(uint32_t off) const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(u64(off)));
  }
  void setPtr(uint32_t off, const void* p) { setU64(off, reinterpret_cast<uintptr_t>(p)); }

  uint64_t nameLength() const { return u64(KBI_NAME_LEN); }
  char* name() const { return ptr<char>(KBI_NAME); }
  uint32_t argCount() const { return u32(KBI_ARG_COUNT); }
  uint64_t* argSizes() const { return ptr<uint64_t>(KBI_ARG_SIZES); }
  uint64_t* coArgSizes() const { return ptr<uint64_t>(KBI_CO_ARG_SIZES); }
  uint64_t* argTypes() const { return ptr<uint64_t>(KBI_ARG_TYPES); }
  uint64_t codeSize() const { return u64(KBI_CODE_SIZE); }
  void* code() const { return ptr(KBI_CODE); }
  uint64_t cpoolSize() const { return u64(KBI_CPOOL_SIZE); }
  void* cpool() const { return ptr(KBI_CPOOL); }
  uint64_t* argTypeNameLens() const { return ptr<uint64_t>(KBI_ARG_TYPE_NAME_LENS); }
  char** argTypeNames() const { return ptr<char*>(KBI_ARG_TYPE_NAMES); }
  uint64_t* argNameLens() const { return ptr<uint64_t>(KBI_ARG_NAME_LENS); }
  char** argNames() const { return ptr<char*>(KBI_ARG_NAMES); }
  uint32_t* argValues() const { return ptr<uint32_t>(KBI_ARG_VALUES); }
  uint64_t logLength() const { return u64(KBI_LOG_LEN); }
  char* log() const { return ptr<char>(KBI_LOG); }
  void* elf() const { return ptr(KBI_ELF); }
  uint64_t elfSize() const { return u64(KBI_ELF_SIZE); }
  uint32_t kernelId() const { return u32(KBI_KERNEL_ID); }
  void setKernelId(uint32_t id) { setU32(KBI_KERNEL_ID, id); }
  _toolchain_type toolchain() const { return static_cast<_toolchain_type>(u32(KBI_TOOLCHAIN)); }
  void setToolchain(_toolchain_type t) { setU32(KBI_TOOLCHAIN, t); }
  OzDevMem* devCodeInst() const { return ptr<OzDevMem>(KBI_DEV_CODE_INST); }
  void setDevCodeInst(OzDevMem* m) { setPtr(KBI_DEV_CODE_INST, m); }
  uint32_t devCodeSize() const { return u32(KBI_DEV_CODE_SIZE); }
  void setDevCodeSize(uint32_t s) { setU32(KBI_DEV_CODE_SIZE, s); }
  int32_t genStatus() const { return i32(KBI_GEN_STATUS); }
  void setGenStatus(int32_t s) { setI32(KBI_GEN_STATUS, s); }
  pthread_mutex_t* mutex() const { return ptr<pthread_mutex_t>(KBI_MUTEX); }
  pthread_cond_t* cond() const { return ptr<pthread_cond_t>(KBI_COND); }
  uint32_t version() const { return u32(KBI_VERSION); }
};
// The generation status of a kernel whose code generation has not run yet (a build or link sets
// it on every kernel it made; code generation clears it).
constexpr int32_t KBI_GEN_PENDING = -1;

static_assert(sizeof(_kernel_build_info) == KBI_RECORD_SIZE, "the kernel record is 562 bytes");
static_assert(alignof(_kernel_build_info) == 1, "the kernel record is packed");

// A zeroed record with its own mutex and condition variable; NULL when memory runs out.
_kernel_build_info* rtAllocKernelInfo();
// Frees one kernel record with everything it owns and its device code (NULL does nothing).
void rtFreeKernelInfo(uint32_t device, _kernel_build_info* kernel);
// Frees an array of kernel records (NULL entries are skipped), their device code through the
// device hook, and the array.
void rtFreeKernelInfos(uint32_t device, _kernel_build_info** kernels, uint32_t count);

// ---- Program build record (one per device) -----------------------------------------------------
struct ParsedOptions {
  std::vector<std::string> options;
  std::vector<std::string> defines;
  std::deque<std::string> pending;
};

struct _cl_build_info {
  cl_device_id device;
  cl_int build_status;      // CL_BUILD_NONE at creation; clBuildProgram copies recorded_status
  uint32_t build_step;      // 0 none, 1 object, 2 library, 3..5 executable, 6 bitcode
  char* options;            // NUL-terminated; NULL when none
  ParsedOptions* parsed_options;
  uint32_t pair_count;      // words in pairs (two per pair)
  void** pairs;             // the first member of each pair is owned
  uint64_t log_length;      // without the NUL
  char* log;
  uint32_t binary_count;
  void** binaries;
  uint32_t* binary_sizes;
  void* source_list;        // filled by the link path
  uint32_t kernel_count;
  pthread_cond_t cond;
  _kernel_build_info** kernels;
  uint64_t packed_size;     // creation length, then the size of the last sizes query
  uint64_t cleared_words[2];
  pthread_mutex_t mutex;
  pthread_cond_t cond2;
  cl_int recorded_status;
  uint64_t compile_result;
  uint32_t source_count;
  char** sources;
  uint32_t gen_count;       // kernels code generation has counted since the last build or link
};

// An empty record: status and recorded status -1, step 0, an empty ParsedOptions, its mutex and
// both conditions. NULL when memory runs out.
_cl_build_info* rtCreateBuildInfo();
// Frees what a binary put into the record (options, embedded binaries, kernel records with their
// device code, log) and leaves those fields empty; the record itself stays.
void rtBuildInfoReleaseContents(uint32_t device, _cl_build_info* info);
// Frees everything the record owns, then the record.
void rtFreeBuildInfo(uint32_t device, _cl_build_info* info);

// ---- Compiler output of one kernel function ----------------------------------------------------
struct _oz_kernel {
  uint64_t name_len;  // with the NUL
  char* name;
  uint32_t arg_count;
  uint64_t* arg_sizes;
  uint64_t* co_arg_sizes;
  uint64_t* arg_types;
  void* toolchain_array;
  uint64_t code_size;
  void* code;
  uint64_t wg_size;
  uint64_t pref_wg_multiple;
  uint64_t compile_wg_size[3];
  uint64_t local_mem_size;
  uint64_t local_arg_mem_size;
  uint32_t private_mem_size;
  uint32_t co_words_156[3];
  uint8_t co_bytes_168[24];
  uint64_t cpool_size;
  void* cpool;
  uint32_t co_words_256[4];
  uint64_t* arg_type_name_lens;
  char** arg_type_names;
  uint64_t* arg_name_lens;
  char** arg_names;
  uint32_t* arg_values;
  uint32_t co_word;  // goes to record offset 354
  char* log;
  uint32_t co_out_word;  // goes to record offset 350

  // Frees every array the record owns and clears the pointers.
  void kernel_mem_free();
};

void ozFreeKernels(_oz_kernel** kernels, uint32_t count);
// Moves the compiler records into new kernel records; the compiler records and their array are
// freed in every case.
OZ_ERR_CODE _ozTranslateKernelInfo(uint32_t count, _oz_kernel** in, _kernel_build_info** out);

// ---- Argument type words -----------------------------------------------------------------------
// Runtime type-word bits.
enum rt_arg_type_bits : uint64_t {
  RT_ARG_UNSIGNED = 1ull << 0,
  RT_ARG_CHAR = (1ull << 2) | (1ull << 3),
  RT_ARG_SHORT = 1ull << 4,
  RT_ARG_LONG = 1ull << 6,
  RT_ARG_MEM_OBJ = 1ull << 10,
  RT_ARG_BY_VALUE = 1ull << 11,
  // The kind field: (word & RT_ARG_KIND_MASK) == RT_ARG_KIND_POINTER is a pointer, all three
  // bits of RT_ARG_KIND_STRUCT a structure.
  RT_ARG_KIND_MASK = 0xC00,
  RT_ARG_KIND_POINTER = 0x400,
  RT_ARG_KIND_STRUCT = 0xE00,
  RT_ARG_SAMPLER = 1ull << 12,
  RT_ARG_IMAGE = 1ull << 13,
  RT_ARG_ACCESS_READ = 1ull << 14,
  RT_ARG_ACCESS_WRITE = 1ull << 15,
  RT_ARG_ACCESS_READ_WRITE = 1ull << 16,
  RT_ARG_ACCESS_NONE = 1ull << 19,
  RT_ARG_GLOBAL = 1ull << 25,
  RT_ARG_LOCAL = 1ull << 26,
  RT_ARG_CONSTANT = 1ull << 27,
  RT_ARG_FAST_GLOBAL_OR_IMPLICIT = 1ull << 28,
  RT_ARG_ACCELERATOR = 1ull << 35,
  RT_ARG_PARAM_MAP = 1ull << 36,
};

// ORs the runtime bits of a compiler mask into *word.
void ozTranslateArgType(uint64_t co_mask, uint64_t* word);
// ORs the compiler bits of a runtime word into *co_mask (for the CI compiler's type sizes).
void ozTranslateRtArgTypeToCo(uint64_t word, uint64_t* co_mask);
// The size the runtime keeps for an argument: 8 for pointers and samplers.
void ozTranslateArgSize(uint64_t size, uint64_t word, uint64_t* out_size);

