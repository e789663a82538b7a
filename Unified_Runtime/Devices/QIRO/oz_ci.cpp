// CI kernels through the CI compiler library (linked at load time) and the ELF library (opened
// on first use).
#include "oz_ci.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oz_compiler.h"
#include "oz_kernel_inst.h"
#include "oz_workgroup.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_dl.h"
#include "rt_os.h"

namespace {

// ---- CI compiler context ------------------------------------------------------------------------

// Made on the first CI link or build and kept until the process ends. Callers hold the API mutex.
ciCompContext* g_ciContext = nullptr;

// ---- ELF library ----------------------------------------------------------------------------

constexpr const char* kElfLibrary = "libozel_clc_ozel_elf.so";

// State of the ELF library: its handle, the four entry points found so far and the number of
// wrapper calls under way. An entry point is NULL until cl_elf_load_func has bound it. The mutex
// guards the count and the first store of each pointer.
struct OzElfLoader {
  pthread_mutex_t mutex;
  void* handle;
  uint32_t users;
  void* load;
  void* free_elf;
  void* save;
  void* free_bin;
};

OzElfLoader g_elf = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr, 0, nullptr, nullptr, nullptr,
                     nullptr};

// Acquire and release pair up so that the pointers can be tested without the mutex: a thread that
// sees a non-null pointer also sees everything done before it was stored.
void* loadPtr(void* const* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void storePtr(void** p, void* v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The count is unsigned and delta is converted to it: -1 becomes 4294967295, and adding that wraps
// round to one less. Each +1 must therefore be matched by a -1.
void elfUsersAdd(int delta) {
  RT_MUTEX_LOCK(&g_elf.mutex);
  g_elf.users += delta;
  RT_MUTEX_UNLOCK(&g_elf.mutex);
}

// The ELF object of a link output is taken only when the library can free it again: without
// the library nothing could, and the object would be lost.
bool elfLibraryUsable() {
  // Besides answering the question, this binds the three entry points, so that the wrappers
  // storeElf calls afterwards find them ready.
  cl_elf_load_func("ozelELFSave", &g_elf.save);
  cl_elf_load_func("ozelELFFreeBin", &g_elf.free_bin);
  cl_elf_load_func("ozelELFFree", &g_elf.free_elf);
  return loadPtr(&g_elf.save) && loadPtr(&g_elf.free_bin) && loadPtr(&g_elf.free_elf);
}

void* kptr(const _kernel_build_info* k, uint32_t off) { return k->ptr<void>(off); }
// Frees an owned pointer field and clears it.
void kfree(_kernel_build_info* k, uint32_t off) {
  free(kptr(k, off));
  k->setPtr(off, nullptr);
}

// The same for the library's information records.
template <typename T>
T iget(const uint8_t* info, size_t off) {
  // The records are plain byte arrays, so the value is copied out instead of read through a cast
  // pointer. That keeps the read valid whatever the alignment of the offset.
  T v;
  memcpy(&v, info + off, sizeof v);
  return v;
}

// A record without a mutex is used unlocked. unlockRecord reads the same field again, so the mutex
// pointer must not change between the two calls.
void lockRecord(_kernel_build_info* k) {
  pthread_mutex_t* m = k->ptr<pthread_mutex_t>(KBI_MUTEX);
  if (m) RT_MUTEX_LOCK(m);
}
void unlockRecord(_kernel_build_info* k) {
  pthread_mutex_t* m = k->ptr<pthread_mutex_t>(KBI_MUTEX);
  if (m) RT_MUTEX_UNLOCK(m);
}

// 5 becomes 8, while 0 and 8 stay as they are. The result is cut to 32 bits.
uint32_t roundUp4(uint64_t v) { return static_cast<uint32_t>((v + 3) & ~uint64_t(3)); }

// A NUL-terminated copy; NULL when out of memory.
char* copyText(const char* text) {
  // The caller owns the copy and gives it back with free, as kfree does for record fields. The
  // text itself must not be NULL.
  size_t n = strlen(text);
  char* p = static_cast<char*>(rtMemAlloc(n + 1));
  if (p) memcpy(p, text, n + 1);
  return p;
}

// Replaces the record's kernel log.
bool setKernelLog(_kernel_build_info* k, const char* text) {
  // The copy is made before the old log is freed, so running out of memory leaves the old log in
  // place. The stored length does not count the terminating NUL.
  char* copy = copyText(text);
  if (!copy) return false;
  kfree(k, KBI_LOG);
  k->setPtr(KBI_LOG, copy);
  k->setU64(KBI_LOG_LEN, strlen(copy));
  return true;
}

// Copies the link output's code into the record and uploads it (record mutex held meanwhile).
cl_int storeAndUploadCode(const char* func, uint32_t ctx_id, _kernel_build_info* k,
                          const ciLinkOut* lo) {
  // Takes the record's mutex and gives it back on every return path. A link output without code is
  // logged and stored as NULL with size 0, and the upload call then decides the result. If the
  // upload fails, the host copy stays in the record and the caller has to clear it.
  lockRecord(k);
  ciBuffer code = ciGetLinkOutInstrBuf(lo);
  void* bytes = nullptr;
  if (code.size == 0 || !code.data) {
    RT_ERROR_AS(func, "bin_size is 0\n");
    code.size = 0;
  } else {
    bytes = rtMemAlloc(code.size);
    if (!bytes) {
      unlockRecord(k);
      return CL_OUT_OF_HOST_MEMORY;
    }
    memcpy(bytes, code.data, code.size);
  }
  // The old code is freed only now that its replacement exists, so a failed allocation above
  // leaves the record unchanged.
  kfree(k, KBI_CODE);
  k->setPtr(KBI_CODE, bytes);
  k->setU64(KBI_CODE_SIZE, code.size);
  cl_int ret = ozCopyKernelToDevice(ctx_id, k, bytes, static_cast<uint32_t>(code.size));
  if (ret != CL_SUCCESS) {
    unlockRecord(k);
    return ret;
  }
  k->setU64(KBI_OWNED_370, 0);
  unlockRecord(k);
  return CL_SUCCESS;
}

// Constant pool, local data and memory sizes, CI words, private-memory size and the flags bit.
cl_int storeLinkFields(_kernel_build_info* k, const ciLinkOut* lo, const uint8_t* info) {
  // Replaces the record's pool and local data with copies, since the link output is freed at the
  // end of the calling function. The offsets into info are those of the library's link information
  // record.
  ciBuffer cpool = ciGetLinkOutConstPool(lo);
  void* pool = nullptr;
  if (cpool.size && cpool.data) {
    pool = rtMemAlloc(cpool.size);
    if (!pool) return CL_OUT_OF_HOST_MEMORY;
    memcpy(pool, cpool.data, cpool.size);
  } else {
    // A size without data is treated as no pool, so the record never claims bytes it does not
    // hold.
    cpool.size = 0;
  }
  kfree(k, KBI_CPOOL);
  k->setPtr(KBI_CPOOL, pool);
  k->setU64(KBI_CPOOL_SIZE, cpool.size);
  k->setU64(KBI_CPOOL_SIZE2, cpool.size);

  const uint32_t localSize = iget<uint32_t>(info, 20);
  ciBuffer local = ciGetLinkOutLocal(lo);
  // Freed and cleared before the size is looked at, so a kernel without local data ends with NULL
  // here.
  kfree(k, KBI_LOCAL_INIT_DATA);
  // The recorded local data size never exceeds the buffer that holds the data.
  uint64_t held = 0;
  if (localSize) {
    uint8_t* data = static_cast<uint8_t*>(rtMemAlloc(localSize));
    if (!data) return CL_OUT_OF_HOST_MEMORY;
    memset(data, 0, localSize);
    // With a local size of 64 and 16 bytes of data, the 16 bytes are copied, the other 48 stay
    // zero, the data size becomes 16 and the memory size 64. Data longer than the local size is
    // cut to it.
    held = local.data ? (local.size < localSize ? local.size : localSize) : 0;
    if (held) memcpy(data, local.data, held);
    k->setPtr(KBI_LOCAL_INIT_DATA, data);
  }
  k->setU32(KBI_LOCAL_DATA_SIZE, static_cast<uint32_t>(held));
  k->setU64(KBI_LOCAL_MEM_SIZE, localSize);

  k->setU32(KBI_CI_WORD_312, iget<uint32_t>(info, 4));
  k->setU32(KBI_CI_ARGTBL_WORD, iget<uint32_t>(info, 8));
  k->setU32(KBI_PRIVATE_MEM_SIZE, iget<uint32_t>(info, 16));
  k->setU32(KBI_CI_WORD_358, iget<uint32_t>(info, 32));
  // The bit is only ever added: a link output without it leaves the record's flags as they are.
  if (info[40] & 0x2) k->setU64(KBI_FLAGS, k->u64(KBI_FLAGS) | 0x2);
  return CL_SUCCESS;
}

// Argument area: the compiler argument sizes rounded up to 4 each; the argument table adds the
// second CI word and one word.
void storeArgTableSizes(_kernel_build_info* k) {
  // Needs the argument count, the compiler sizes and the CI argument-table word in place, so it
  // runs after storeLinkFields. Sizes 4, 8 and 2 give an area of 4 + 8 + 4 = 16, and with a table
  // word of 32 the body is 32 + 16 + 4 = 52. Without a size array the area is 0. CI tables have no
  // header, hence size 0 for the first part.
  const uint32_t argc = k->u32(KBI_ARG_COUNT);
  const uint64_t* coSizes = k->ptr<uint64_t>(KBI_CO_ARG_SIZES);
  uint32_t area = 0;
  for (uint32_t i = 0; coSizes && i < argc; ++i) area += roundUp4(coSizes[i]);
  k->setU32(KBI_ARG_AREA_SIZE, area);
  rtStoreLE(k->raw + KBI_RESERVED_324, 2, 0);
  k->setU32(KBI_ARGTBL_SIZE0, 0);
  k->setU32(KBI_ARGTBL_SIZE1, k->u32(KBI_CI_ARGTBL_WORD) + area + 4);
}

// The saved ELF of the link output becomes the record's ELF image.
cl_int storeElf(_kernel_build_info* k, const ciLinkOut* lo) {
  // The ELF image is optional: without the library or without an ELF in the link output the record
  // keeps what it had and the kernel still succeeds.
  if (!elfLibraryUsable()) return CL_SUCCESS;
  OZELELF* elf = ciGetLinkOutELF(lo);
  if (!elf) return CL_SUCCESS;
  // The saved bytes belong to the library, so the record gets its own copy. Both the saved bytes
  // and the ELF object are given back below, even when that copy cannot be allocated.
  OZELELFBin bin = ozelELFSave(elf);
  cl_int ret = CL_SUCCESS;
  if (bin.data && bin.size) {
    void* image = rtMemAlloc(bin.size);
    if (image) {
      memcpy(image, bin.data, bin.size);
      kfree(k, KBI_ELF);
      k->setPtr(KBI_ELF, image);
      k->setU64(KBI_ELF_SIZE, bin.size);
    } else {
      ret = CL_OUT_OF_HOST_MEMORY;
    }
  }
  ozelELFFreeBin(bin);
  ozelELFFree(elf);
  return ret;
}

// The size must go to 0 together with the pointer: _ozLinkForCiKernel takes a non-zero code size
// as a sign that the kernel is already linked.
void clearCode(_kernel_build_info* k) {
  kfree(k, KBI_CODE);
  k->setU64(KBI_CODE_SIZE, 0);
}

void clearElf(_kernel_build_info* k) {
  kfree(k, KBI_ELF);
  k->setU64(KBI_ELF_SIZE, 0);
}

}  // namespace

// NULL until ozLoadCiCompiler has succeeded once.
ciCompContext* ozCiCompContext() { return g_ciContext; }

// Repeated calls are cheap once the context exists. After a failure the context is finalized and
// set back to NULL, so the next call tries again.
cl_int ozLoadCiCompiler() {
  if (g_ciContext) return CL_SUCCESS;
  if (ciParseOptionAndInitializeCompiler(&g_ciContext) != 1) {
    RT_ERROR("-> Fail to initialize compiler!\n");
    ciFinalizeCompiler(&g_ciContext);
    g_ciContext = nullptr;
    return CL_COMPILER_NOT_AVAILABLE;
  }
  return CL_SUCCESS;
}

// Links the kernel from the compile outputs stored in the build information's binaries; the binary
// passed in is not used. Each input is read into a list, its outputs are moved into one merged
// list, and that list goes to the linker.
cl_int ozCICreateKernelWithELF(uint32_t ctx_id, _kernel_build_info* kernel_info,
                               _cl_build_info* build_info, const void* binary, size_t binary_size,
                               uint32_t kernel_id) {
  (void)binary;
  (void)binary_size;
  // In this dry-run mode, or when the record's word is set, success is returned with nothing
  // linked, so the record may hold no code afterwards.
  if (rtCfgU32(CFG_KEY_DEVICE_DRY_RUN) == 2 || kernel_info->u32(KBI_CO_OUT_WORD2) != 0)
    return CL_SUCCESS;
  if (ozLoadCiCompiler() != CL_SUCCESS) return CL_COMPILER_NOT_AVAILABLE;

  // Compile outputs that have left their own list but are not yet in the merged one. The early
  // returns must call freeCollected, since nothing else owns them in that time.
  std::vector<ciCompileOut*> collected;
  auto freeCollected = [&collected]() {
    for (ciCompileOut*& co : collected) ciFreeCompileOut(&co);
    collected.clear();
  };
  const uint32_t inputs = build_info ? build_info->binary_count : 0;
  for (uint32_t i = 0; i < inputs; ++i) {
    const void* bytes = build_info->binaries ? build_info->binaries[i] : nullptr;
    const uint32_t size = build_info->binary_sizes ? build_info->binary_sizes[i] : 0;
    ciStream* stream = ciCreateReadStream(bytes, size);
    ciCompileOutList* list = ciNewCompileOutList(0);
    // Both objects were created before this test, so whichever one exists has to be freed here,
    // along with the outputs of earlier inputs.
    if (!stream || !list) {
      if (!list) {
        if (stream) ciFreeReadWriteStream(stream);
        RT_ERROR("ciNewCompileOutList return null.\n");
      } else {
        RT_ERROR("ciCreateReadStream return null.\n");
        ciFreeCompileOutList(&list);
      }
      freeCollected();
      return CL_INVALID_COMPILER_OPTIONS;
    }
    char* msg = nullptr;
    // On a read stream the call works in the reading direction: it fills the list from the input's
    // bytes.
    if (!ciSerializeCompileOutList(stream, g_ciContext, list, &msg) && msg) {
      RT_ERROR("-> [rtCreateKernel] Error: %s\n", msg);
    }
    free(msg);
    const uint32_t count = ciGetCompileOutCount(list);
    for (uint32_t j = 0; j < count; ++j) {
      ciCompileOut* co = ciGetCompileOut(list, j);
      if (!co) continue;
      collected.push_back(co);
      // Clearing the slot passes ownership to the vector. Otherwise freeing the list below would
      // free an output that is still to be linked.
      ciSetCompileOut(list, j, nullptr);
    }
    ciFreeCompileOutList(&list);
    ciFreeReadWriteStream(stream);
  }

  ciCompileOutList* merged = ciNewCompileOutList(static_cast<uint32_t>(collected.size()));
  if (!merged) {
    freeCollected();
    return static_cast<cl_int>(OZ_COMPILER_OUT_OF_MEMORY);
  }
  for (size_t i = 0; i < collected.size(); ++i)
    ciSetCompileOut(merged, static_cast<uint32_t>(i), collected[i]);
  // The merged list owns the outputs from here on, and freeing that list after the link frees them
  // too.
  collected.clear();
  cl_int ret = _ozLinkForCiKernel(ctx_id, kernel_info, merged, kernel_id);
  ciFreeCompileOutList(&merged);
  return ret;
}

// Links the outputs into a kernel and fills the record from the result. The code is stored and
// uploaded first, then come the link fields, then the argument-table sizes that depend on them,
// then the log and the ELF image. The link output stays alive until the end, because each of these
// steps reads from it.
cl_int _ozLinkForCiKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                          ciCompileOutList* col, uint32_t kernel_id) {
  if (!kernel_info) return RT_FAIL(CL_LINK_PROGRAM_FAILURE, "kernel_info is NULL!!!\n");
  if (!col) return RT_FAIL(CL_LINK_PROGRAM_FAILURE, "col is NULL!!!\n");
  _kernel_build_info* k = kernel_info;
  // A record that already has code is left alone, so linking the same kernel twice is harmless.
  // This is also why the failure paths must clear the code.
  if (k->u64(KBI_CODE_SIZE) != 0) return CL_SUCCESS;

  ciLinkOut* lo = nullptr;
  const int linked = ciLink(&col, k->ptr<char>(KBI_NAME), 0, nullptr, &lo);
  // Read before the result is checked, because a failed link carries its message here too. The
  // array starts zeroed, so fields that are not filled in read as 0 or NULL.
  uint8_t info[CI_LINK_INFO_SIZE] = {};
  ciGetLinkOutInfo(info, lo);
  const char* message = iget<const char*>(info, 48);

  cl_int ret = CL_SUCCESS;
  if (linked != 1) {
    // The failure log stays with the record: kernel creation hands it to the build log.
    const size_t cap = message ? strlen(message) + 60 : 30;
    // The buffer fits either text: the message needs its length plus 2 for the newline and the
    // NUL, and the fixed text needs 22 of the 30 bytes.
    char* log = static_cast<char*>(rtMemAlloc(cap));
    if (!log) {
      ret = CL_OUT_OF_HOST_MEMORY;
    } else {
      int n = message ? snprintf(log, cap, "%s\n", message)
                      : snprintf(log, cap, "Error: fail to link!\n");
      if (n < 0) {
        RT_ERROR("[%s:%d] snprintf return fail.\n", __FILE__, __LINE__);
        log[0] = '\0';
      }
      kfree(k, KBI_LOG);
      k->setPtr(KBI_LOG, log);
      k->setU64(KBI_LOG_LEN, strlen(log));
      ret = CL_LINK_PROGRAM_FAILURE;
    }
    // The record must not look linked after a failure. Its log is kept, unlike on the later
    // failure path.
    clearCode(k);
    clearElf(k);
    ciFreeLinkOut(&lo);
    return ret;
  }

  ret = storeAndUploadCode(__func__, ctx_id, k, lo);
  if (ret == CL_SUCCESS) ret = storeLinkFields(k, lo, info);
  if (ret == CL_SUCCESS) {
    storeArgTableSizes(k);
    k->setU64(KBI_STACK_SIZE, iget<uint32_t>(info, 28));
    k->setU32(KBI_PID, 0);
    k->setU32(KBI_TID, 0);
    // A link without a message stores an empty log, so after success the log is non-null and does
    // not come from an earlier attempt.
    if (!setKernelLog(k, message ? message : "")) ret = CL_OUT_OF_HOST_MEMORY;
  }
  if (ret == CL_SUCCESS) ret = storeElf(k, lo);
  if (ret == CL_SUCCESS) {
    // The dump functions read the link output, so they run before it is freed.
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_ASM)) ozPrintCiShaderCodeAsmWithKnlID(k, kernel_id, lo);
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_SOURCE)) ozPrintCiShaderCodeStrWithKnlID(k, kernel_id, lo);
  } else {
    // A failure after the link takes back what the steps above stored. With the code size at 0
    // again, a later call starts a fresh link instead of returning at once.
    clearCode(k);
    kfree(k, KBI_LOG);
    k->setU64(KBI_LOG_LEN, 0);
    clearElf(k);
    kfree(k, KBI_CPOOL);
    k->setU64(KBI_CPOOL_SIZE, 0);
    k->setU64(KBI_CPOOL_SIZE2, 0);
    kfree(k, KBI_LOCAL_INIT_DATA);
    k->setU32(KBI_LOCAL_DATA_SIZE, 0);
  }
  ciFreeLinkOut(&lo);
  return ret;
}

// Fills the record from a finished CI binary: the link output supplies code, pool and sizes, and
// the compile output inside it describes the arguments. Unlike the link path, this one also sets
// the toolchain, the work-group size and the argument arrays, because no build step has supplied
// them.
cl_int ozCICreateKernelWithBinary(uint32_t ctx_id, _kernel_build_info* kernel_info,
                                  const void* binary, size_t binary_size, uint32_t kernel_id) {
  _kernel_build_info* k = kernel_info;
  ciLinkOut* lo = nullptr;
  if (!k || _ciCreateKernelWithBinary(binary, binary_size, &lo) != 1 || !lo) {
    ciFreeLinkOut(&lo);
    return CL_INVALID_BINARY;
  }
  uint8_t info[CI_LINK_INFO_SIZE] = {};
  ciGetLinkOutInfo(info, lo);
  ciCompileOut* co = ciGetBinaryCompileOut(lo);
  if (!co) {
    ciFreeLinkOut(&lo);
    return RT_FAIL(CL_INVALID_BINARY, "ci's lo == NULL\n");
  }
  uint8_t coInfo[CI_COMPILE_OUT_INFO_SIZE] = {};
  uint8_t fnInfo[CI_FUNC_INFO_SIZE] = {};
  ciGetCompileOutInfo(coInfo, co);
  const void* functions = iget<const void*>(coInfo, 8);
  // Only the first function is read. If there is none, fnInfo stays zeroed and the kernel is
  // recorded with 0 arguments.
  if (functions) ciGetFuncOutInfo(fnInfo, functions, 0);

  cl_int ret = storeAndUploadCode(__func__, ctx_id, k, lo);
  if (ret == CL_SUCCESS) ret = storeLinkFields(k, lo, info);
  if (ret == CL_SUCCESS) {
    const uint32_t stackCfg = rtCfgU32(CFG_KEY_CI_STACK_SIZE);
    // The configured size replaces the binary's own only when the override is exactly 1 and the
    // size is not 0; a configured size of 0 falls back to the binary's value.
    const bool override = rtCfgU32(CFG_KEY_CI_STACK_SIZE_OVERRIDE) == 1 && stackCfg != 0;
    k->setU64(KBI_STACK_SIZE, override ? stackCfg : iget<uint32_t>(info, 28));

    const uint32_t argc = iget<uint32_t>(fnInfo, 20);
    const void* args = iget<const void*>(fnInfo, 24);
    k->setU32(KBI_ARG_COUNT, argc);
    k->setU32(KBI_TOOLCHAIN, RT_TOOLCHAIN_CODELINE);
    k->setU64(KBI_COMPILE_WG_SIZE, 64);
    k->setU64(KBI_COMPILE_WG_SIZE + 8, 1);
    k->setU64(KBI_COMPILE_WG_SIZE + 16, 1);
    k->setU32(KBI_CO_OUT_WORD2, 0);
    if (argc) {
      uint64_t* types = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
      uint64_t* sizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
      uint64_t* coSizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
      uint64_t* nameLens = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
      char** names = static_cast<char**>(calloc(argc, sizeof(char*)));
      // The arrays go into the record before they are checked, so that when one allocation fails
      // the others are owned by the record and not lost. Names and their lengths stay zero, and
      // ozKbiArgName then returns an empty name.
      k->setPtr(KBI_ARG_TYPES, types);
      k->setPtr(KBI_ARG_SIZES, sizes);
      k->setPtr(KBI_CO_ARG_SIZES, coSizes);
      k->setPtr(KBI_ARG_NAME_LENS, nameLens);
      k->setPtr(KBI_ARG_NAMES, names);
      if (!types || !sizes || !coSizes || !nameLens || !names) {
        ret = CL_OUT_OF_HOST_MEMORY;
      } else {
        for (uint32_t i = 0; i < argc; ++i) {
          uint8_t argInfo[CI_ARG_INFO_SIZE] = {};
          ciGetArgOutInfo(argInfo, args, i);
          const uint64_t coType = iget<uint64_t>(argInfo, 16);
          uint64_t word = 0;
          ozTranslateArgType(coType, &word);
          // Three type bits together mark a structure: 0x600 & 0xE00 is 0x600 and does not count.
          // The size of a structure depends on its declaration, so it comes from the argument's
          // record; other sizes follow from the type.
          const bool isStruct = (coType & 0xE00) == 0xE00;
          const int64_t tySize = isStruct ? int64_t(iget<uint32_t>(argInfo, 24)) : ciGetTySize(coType);
          // A negative size is stored as 0 and does not wrap to a huge unsigned value.
          const uint64_t size = tySize > 0 ? static_cast<uint64_t>(tySize) : 0;
          types[i] = word;
          coSizes[i] = size;
          ozTranslateArgSize(size, word, &sizes[i]);
        }
      }
    }
    // Has to follow the loop, since it adds up the compiler sizes filled in there.
    storeArgTableSizes(k);
  }
  if (ret == CL_SUCCESS) ret = storeElf(k, lo);
  if (ret == CL_SUCCESS) {
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_ASM)) ozPrintCiShaderCodeAsmWithKnlID(k, kernel_id, lo);
  } else {
    // The code size returns to 0 here as well, so the record does not pass for a usable kernel.
    clearCode(k);
    clearElf(k);
  }
  ciFreeLinkOut(&lo);
  return ret;
}

// Runtime and compiler use different type words, so the type is translated before the compiler
// library is asked for its size.
int32_t ozCiGetTySize(uint64_t rt_type) {
  uint64_t co = 0;
  ozTranslateRtArgTypeToCo(rt_type, &co);
  return ciGetTySize(co);
}

// ---- CI build -------------------------------------------------------------------------------

namespace {

// A compile-output text cut to 2047 characters ("" when absent).
std::string cutText(const char* text) {
  if (!text) return std::string();
  // strnlen stops at the limit, so a very long text is not read to its end.
  return std::string(text, strnlen(text, 2047));
}

// One compiler record per function of the compile output.
OZ_ERR_CODE makeCiKernel(const void* functions, uint32_t index, _oz_kernel** out) {
  // Makes a kernel that owns all its arrays and its name, so it can outlive the compile output it
  // is read from. The argument handling matches that of ozCICreateKernelWithBinary.
  uint8_t fn[CI_FUNC_INFO_SIZE] = {};
  ciGetFuncOutInfo(fn, functions, index);
  _oz_kernel* k = static_cast<_oz_kernel*>(calloc(1, sizeof(_oz_kernel)));
  if (!k) return OZ_COMPILER_OUT_OF_MEMORY;
  *out = k;
  const char* name = iget<const char*>(fn, 0);
  // *out is already set at this point: on any later failure the caller receives the half-filled
  // kernel and must free it.
  k->name = copyText(name ? name : "");
  if (!k->name) return OZ_COMPILER_OUT_OF_MEMORY;
  // Counts the terminating NUL, unlike the log length in a build record.
  k->name_len = strlen(k->name) + 1;
  for (int d = 0; d < 3; ++d) {
    // The three dimensions lie 4 bytes apart, at offsets 8, 12 and 16. A negative value is stored
    // as 0.
    const int32_t wg = iget<int32_t>(fn, 8 + 4 * d);
    k->compile_wg_size[d] = wg < 0 ? 0 : static_cast<uint64_t>(wg);
  }
  k->wg_size = static_cast<uint64_t>(ozMaxWorkgroupSize());
  k->pref_wg_multiple = static_cast<uint64_t>(ozMaxWorkgroupSize());
  const uint32_t argc = iget<uint32_t>(fn, 20);
  const void* args = iget<const void*>(fn, 24);
  k->arg_count = argc;
  if (!argc) return OZ_OK;
  k->arg_types = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->arg_sizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->co_arg_sizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  if (!k->arg_types || !k->arg_sizes || !k->co_arg_sizes) return OZ_COMPILER_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < argc; ++i) {
    uint8_t arg[CI_ARG_INFO_SIZE] = {};
    ciGetArgOutInfo(arg, args, i);
    const uint64_t coType = iget<uint64_t>(arg, 16);
    ozTranslateArgType(coType, &k->arg_types[i]);
    const int64_t size = (coType & 0xE00) == 0xE00 ? int64_t(iget<uint32_t>(arg, 24))
                                                   : int64_t(ciGetTySize(coType));
    k->co_arg_sizes[i] = size > 0 ? static_cast<uint64_t>(size) : 0;
    ozTranslateArgSize(k->co_arg_sizes[i], k->arg_types[i], &k->arg_sizes[i]);
  }
  return OZ_OK;
}

}  // namespace

// Compiles one source and leaves log, program binary, kernels and status in result. The log is
// replaced on success and on a failed compile; the kernel array is handed over only when all steps
// succeed. The values returned are OZ codes, while result->status holds a CL code.
uint32_t ozBuildCI(const char* prefix, const char* source, const char** options,
                   const void* spir, size_t spir_size, oz_build_result* result) {
  if (ozLoadCiCompiler() != CL_SUCCESS) {
    free(result->log);
    result->log = copyText("Failed to load compiler when building program!");
    if (!result->log) RT_ERROR("Failed to allocate memory for error message!\n");
    return OZ_COMPILER_LOAD_ERROR;
  }
  // Only the first string of options is used. Prefix and options are joined with a space, so the
  // split keeps them apart.
  std::string joined = std::string(prefix ? prefix : "") + " " + (options && *options ? *options : "");
  const std::vector<std::string> args = ozSplitBuildOptions(joined.c_str());
  if (spir || spir_size) {
    // The CI build takes no SPIR input.
    result->status = CL_BUILD_ERROR;
    return OZ_COMPILER_BUILD_ERROR;
  }
  if (rtCfgU32(CFG_KEY_DUMP_KERNEL_SOURCE)) ozPrintShaderSrc(source, "c");

  std::vector<const char*> argv;
  // The pointers refer to the strings in args, so that vector must stay unchanged until ciCompile
  // has returned.
  for (const std::string& a : args) argv.push_back(a.c_str());
  ciCompileOutList* list = nullptr;
  const bool compiled = ciCompile(g_ciContext, source, static_cast<uint32_t>(argv.size()),
                                  argv.data(), 0, nullptr, &list) == 1;
  if (!compiled) RT_ERROR("-> Fail to compile!\n");

  uint8_t coInfo[CI_COMPILE_OUT_INFO_SIZE] = {};
  // The log texts come from the first compile output only. They are copied into strings here,
  // because the list is freed before the function ends.
  ciGetCompileOutInfo(coInfo, ciGetCompileOut(list, 0));
  const std::string err = cutText(iget<const char*>(coInfo, 48));
  std::string msg = cutText(iget<const char*>(coInfo, 40));
  const std::string out = cutText(iget<const char*>(coInfo, 32));
  if (compiled && msg.empty()) msg = "Built success";
  const char* fmt = "\n[Err] : %s \n[Msg] : %s \n[Out] : %s\n";
  // The fixed parts of the format take 30 characters and the NUL one more, so 32 extra bytes are
  // enough for any three texts.
  const size_t cap = err.size() + msg.size() + out.size() + 32;
  char* log = static_cast<char*>(rtMemAlloc(cap));
  if (log && snprintf(log, cap, fmt, err.c_str(), msg.c_str(), out.c_str()) < 0) {
    RT_ERROR("[%s:%d] snprintf return fail.\n", __FILE__, __LINE__);
    log[0] = '\0';
  }
  free(result->log);
  result->log = log;

  // The log is already in result here, so a failed compile still reports its messages.
  if (!compiled) {
    ciFreeCompileOutList(&list);
    result->status = CL_BUILD_ERROR;
    return OZ_COMPILER_BUILD_ERROR;
  }

  uint32_t ret = OZ_OK;
  // The stream allocates with rtMemAlloc, so the flushed bytes can be handed to result and later
  // released with free.
  ciStream* ws = ciCreateWriteStream(rtMemAlloc);
  char* serializeMsg = nullptr;
  if (!ws || !ciSerializeCompileOutList(ws, g_ciContext, list, &serializeMsg)) {
    ret = 0x10306;  // serializing the compile output failed
  } else {
    uint32_t size = 0;
    void* bytes = ciFlushWriteStream(ws, &size);
    if (!bytes) {
      ret = OZ_COMPILER_OUT_OF_MEMORY;
    } else {
      free(result->program_binary);
      result->program_binary = bytes;
      result->program_binary_size = size;
    }
  }
  free(serializeMsg);
  if (ws) ciFreeReadWriteStream(ws);

  std::vector<_oz_kernel*> kernels;
  const uint32_t outputs = ciGetCompileOutCount(list);
  // Collects the kernels of every compile output in order. The loops stop at the first error, and
  // after a failed serialization they do not start.
  for (uint32_t o = 0; ret == OZ_OK && o < outputs; ++o) {
    uint8_t info[CI_COMPILE_OUT_INFO_SIZE] = {};
    ciGetCompileOutInfo(info, ciGetCompileOut(list, o));
    const void* functions = iget<const void*>(info, 8);
    const uint32_t count = functions ? iget<uint32_t>(info, 0) : 0;
    for (uint32_t f = 0; ret == OZ_OK && f < count; ++f) {
      _oz_kernel* k = nullptr;
      ret = makeCiKernel(functions, f, &k);
      // The kernel is kept even if it is incomplete, so that the cleanup below reaches it too.
      if (k) kernels.push_back(k);
    }
  }
  ciFreeCompileOutList(&list);

  _oz_kernel** array = nullptr;
  // A source without kernels is a success with a NULL array and a count of 0.
  if (ret == OZ_OK && !kernels.empty()) {
    array = static_cast<_oz_kernel**>(calloc(kernels.size(), sizeof(_oz_kernel*)));
    if (!array) ret = OZ_COMPILER_OUT_OF_MEMORY;
  }
  if (ret != OZ_OK) {
    // One entry more than needed, so that the request is not for zero bytes when no kernel was
    // collected. If even this array cannot be had, the kernels are freed one by one.
    _oz_kernel** all = static_cast<_oz_kernel**>(calloc(kernels.size() + 1, sizeof(_oz_kernel*)));
    if (all) {
      std::copy(kernels.begin(), kernels.end(), all);
      ozFreeKernels(all, static_cast<uint32_t>(kernels.size()));
    } else {
      for (_oz_kernel* k : kernels) {
        k->kernel_mem_free();
        free(k);
      }
    }
    result->status = CL_BUILD_ERROR;
    return ret;
  }
  std::copy(kernels.begin(), kernels.end(), array);
  result->kernels = array;
  result->kernel_count = static_cast<uint32_t>(kernels.size());
  result->status = CL_SUCCESS;
  return OZ_OK;
}

// ---- ELF library bindings -------------------------------------------------------------------

void cl_elf_load_func(const char* symbol, void** entry) {
  if (loadPtr(entry)) return;
  if (!loadPtr(&g_elf.handle)) {
    RT_MUTEX_LOCK(&g_elf.mutex);
    if (!g_elf.handle) storePtr(&g_elf.handle, rtLoadLibraryBesideRuntime(kElfLibrary, RTLD_LAZY));
    RT_MUTEX_UNLOCK(&g_elf.mutex);
  }
  if (!loadPtr(&g_elf.handle)) return;
  RT_MUTEX_LOCK(&g_elf.mutex);
  if (!*entry) storePtr(entry, dlsym(g_elf.handle, symbol));
  RT_MUTEX_UNLOCK(&g_elf.mutex);
}

// Returns NULL when the library or the symbol is absent. The count goes up before binding and down
// after the call, and the library function itself runs without the mutex held.
OZELELF* ozelELFLoad(const void* data, size_t size) {
  OZELELF* elf = nullptr;
  elfUsersAdd(1);
  cl_elf_load_func("ozelELFLoad", &g_elf.load);
  if (void* fn = loadPtr(&g_elf.load))
    elf = reinterpret_cast<OZELELF* (*)(const void*, size_t)>(fn)(data, size);
  elfUsersAdd(-1);
  return elf;
}

// Gives a NULL, zero-sized result without the library, which storeElf treats as no image. A real
// result has to go back through ozelELFFreeBin.
OZELELFBin ozelELFSave(OZELELF* elf) {
  OZELELFBin bin = {nullptr, 0};
  elfUsersAdd(1);
  cl_elf_load_func("ozelELFSave", &g_elf.save);
  if (void* fn = loadPtr(&g_elf.save)) bin = reinterpret_cast<OZELELFBin (*)(OZELELF*)>(fn)(elf);
  elfUsersAdd(-1);
  return bin;
}

// Does nothing when the function cannot be bound, in which case the bytes are not released.
void ozelELFFreeBin(OZELELFBin bin) {
  elfUsersAdd(1);
  cl_elf_load_func("ozelELFFreeBin", &g_elf.free_bin);
  if (void* fn = loadPtr(&g_elf.free_bin)) reinterpret_cast<void (*)(OZELELFBin)>(fn)(bin);
  elfUsersAdd(-1);
}

// Separate from ozelELFFreeBin: freeing the saved bytes does not free the object they came from,
// so storeElf calls both.
void ozelELFFree(OZELELF* elf) {
  elfUsersAdd(1);
  cl_elf_load_func("ozelELFFree", &g_elf.free_elf);
  if (void* fn = loadPtr(&g_elf.free_elf)) reinterpret_cast<void (*)(OZELELF*)>(fn)(elf);
  elfUsersAdd(-1);
}
