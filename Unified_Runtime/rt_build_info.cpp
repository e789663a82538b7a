// Build records of programs and kernels, and the translation of argument type words.
#include "rt_build_info.h"

#include <stdlib.h>

#include <new>

#include "rt_debug.h"
#include "rt_global.h"
#include "rt_os.h"

namespace {

// Builds and tears down the heap records that describe programs and kernels, and turns compiler
// output into them. Translation hands the arrays of a compiler kernel record to a new kernel
// record by pointer, and from then on that record frees them along with its mutex, condition and
// device resources. A program record owns an array of kernel records next to its binaries, log and
// options. No function here takes a lock, so a record must not be in use elsewhere while it is
// released. The last functions convert argument type words between two bit layouts and settle
// argument sizes.
void _rtFreePtrArray(char** arr, uint32_t count) {
  if (!arr) return;
  for (uint32_t i = 0; i < count; ++i) free(arr[i]);
  free(arr);
}

// Frees the owned block at a pointer field and clears the field.
void _rtFreeField(_kernel_build_info* k, uint32_t off) {
  free(k->ptr(off));
  k->setPtr(off, nullptr);
}

}  // namespace

// ---- Kernel records ------------------------------------------------------------------------------

_kernel_build_info* rtAllocKernelInfo() {
  auto* k = static_cast<_kernel_build_info*>(rtMemAlloc(sizeof(_kernel_build_info)));
  if (!k) return nullptr;
  auto* m = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  auto* c = static_cast<pthread_cond_t*>(rtMemAlloc(sizeof(pthread_cond_t)));
  if (!m || !c) {
    free(m);
    free(c);
    free(k);
    return nullptr;
  }
  RT_MUTEX_INIT(m);
  RT_COND_INIT(c);
  k->setPtr(KBI_MUTEX, m);
  k->setPtr(KBI_COND, c);
  return k;
}

void rtFreeKernelInfo(uint32_t device, _kernel_build_info* k) {
  if (!k) return;
  // Read before anything is freed, because the two string arrays below need it to know how many
  // strings they hold.
  const uint32_t n = k->argCount();
  for (uint32_t off : {KBI_NAME, KBI_ARG_SIZES, KBI_ARG_TYPES, KBI_TOOLCHAIN_ARRAY, KBI_CODE,
                       KBI_CPOOL, KBI_LOCAL_INIT_DATA, KBI_OWNED_370, KBI_CO_ARG_SIZES})
    _rtFreeField(k, off);
  _rtFreePtrArray(k->argNames(), n);
  k->setPtr(KBI_ARG_NAMES, nullptr);
  _rtFreePtrArray(k->argTypeNames(), n);
  k->setPtr(KBI_ARG_TYPE_NAMES, nullptr);
  for (uint32_t off : {KBI_ARG_NAME_LENS, KBI_ARG_TYPE_NAME_LENS, KBI_ARG_VALUES, KBI_LOG,
                       KBI_OWNED_490, KBI_AUX_TEXT, KBI_AUX_DATA, KBI_ELF, KBI_PROGRAM_BINARY})
    _rtFreeField(k, off);
  // By now the host blocks listed above are freed and their fields null. The mutex and condition
  // outlive this call, and the record goes last because their pointers are read from it.
  rtFreeKnlDeviceResource(device, k);
  if (pthread_mutex_t* m = k->mutex()) {
    RT_MUTEX_DESTROY(m);
    free(m);
  }
  if (pthread_cond_t* c = k->cond()) {
    RT_COND_DESTROY(c);
    free(c);
  }
  free(k);
}

void rtFreeKernelInfos(uint32_t device, _kernel_build_info** kernels, uint32_t count) {
  if (!kernels) return;
  // Null entries are fine, since rtFreeKernelInfo returns at once on them. The array goes too, so
  // the caller must drop its own pointer, as rtBuildInfoReleaseContents does.
  for (uint32_t i = 0; i < count; ++i) {
    rtFreeKernelInfo(device, kernels[i]);
    kernels[i] = nullptr;
  }
  free(kernels);
}

// ---- Program build records -----------------------------------------------------------------------

_cl_build_info* rtCreateBuildInfo() {
  auto* info = static_cast<_cl_build_info*>(rtMemAlloc(sizeof(_cl_build_info)));
  if (!info) return nullptr;
  // The option lists allocate as they are made (a deque always does): their failure is the
  // record's.
  try {
    info->parsed_options = new ParsedOptions();
  } catch (const std::bad_alloc&) {
    info->parsed_options = nullptr;
  }
  if (!info->parsed_options) {
    free(info);
    return nullptr;
  }
  info->build_status = CL_BUILD_NONE;
  info->recorded_status = CL_BUILD_NONE;
  RT_MUTEX_INIT(&info->mutex);
  RT_COND_INIT(&info->cond);
  RT_COND_INIT(&info->cond2);
  return info;
}

// Empties the record but keeps it usable: parsed options, pairs, sources, mutex and conditions
// stay until rtFreeBuildInfo. Pointers are nulled and counts zeroed along the way, so a second
// call finds nothing to free.
void rtBuildInfoReleaseContents(uint32_t device, _cl_build_info* info) {
  if (!info) return;
  free(info->options);
  info->options = nullptr;
  free(info->log);
  info->log = nullptr;
  info->log_length = 0;
  if (info->binaries) {
    for (uint32_t i = 0; i < info->binary_count; ++i) free(info->binaries[i]);
  }
  free(info->binaries);
  info->binaries = nullptr;
  free(info->binary_sizes);
  info->binary_sizes = nullptr;
  info->binary_count = 0;
  rtFreeKernelInfos(device, info->kernels, info->kernel_count);
  info->kernels = nullptr;
  info->kernel_count = 0;
}

void rtFreeBuildInfo(uint32_t device, _cl_build_info* info) {
  if (!info) return;
  rtBuildInfoReleaseContents(device, info);
  delete info->parsed_options;
  if (info->pairs) {
    // pair_count counts slots rather than pairs, and the blocks freed here sit in the even ones: a
    // count of 4 frees entries 0 and 2.
    for (uint32_t i = 0; i < info->pair_count; i += 2) free(info->pairs[i]);
  }
  free(info->pairs);
  free(info->source_list);
  _rtFreePtrArray(info->sources, info->source_count);
  RT_MUTEX_DESTROY(&info->mutex);
  RT_COND_DESTROY(&info->cond);
  RT_COND_DESTROY(&info->cond2);
  free(info);
}

// ---- Compiler output -----------------------------------------------------------------------------

void _oz_kernel::kernel_mem_free() {
  _rtFreePtrArray(arg_names, arg_count);
  _rtFreePtrArray(arg_type_names, arg_count);
  for (void* p : {static_cast<void*>(name), static_cast<void*>(arg_sizes),
                  static_cast<void*>(co_arg_sizes), static_cast<void*>(arg_types), toolchain_array,
                  code, cpool, static_cast<void*>(arg_type_name_lens),
                  static_cast<void*>(arg_name_lens), static_cast<void*>(arg_values),
                  static_cast<void*>(log)})
    free(p);
  // Clearing the pointers makes a repeated call harmless; arg_count may keep its value because
  // _rtFreePtrArray returns on a null array before using the count.
  name = nullptr;
  arg_sizes = co_arg_sizes = arg_types = nullptr;
  toolchain_array = code = cpool = nullptr;
  arg_type_name_lens = arg_name_lens = nullptr;
  arg_type_names = arg_names = nullptr;
  arg_values = nullptr;
  log = nullptr;
}

void ozFreeKernels(_oz_kernel** kernels, uint32_t count) {
  if (!kernels) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (!kernels[i]) continue;
    kernels[i]->kernel_mem_free();
    free(kernels[i]);
  }
  free(kernels);
}

// Moves records index by index and consumes the input array whatever the result. If allocation
// fails at index 1 of 3, out[0] holds a finished record, out[1] is null and out[2] is left
// unwritten; the closing ozFreeKernels skips the cleared in[0] and frees in[1], in[2] and the
// array.
OZ_ERR_CODE _ozTranslateKernelInfo(uint32_t count, _oz_kernel** in, _kernel_build_info** out) {
  OZ_ERR_CODE result = OZ_OK;
  for (uint32_t i = 0; in && out && i < count; ++i) {
    _oz_kernel* src = in[i];
    if (!src) {
      out[i] = nullptr;
      continue;
    }
    // The mutex and condition come with the record: code upload locks them.
    _kernel_build_info* k = rtAllocKernelInfo();
    out[i] = k;
    if (!k) {
      result = OZ_ERROR;
      break;
    }
    k->setU64(KBI_NAME_LEN, src->name_len);
    k->setPtr(KBI_NAME, src->name);
    k->setU32(KBI_ARG_COUNT, src->arg_count);
    k->setPtr(KBI_ARG_SIZES, src->arg_sizes);
    k->setPtr(KBI_CO_ARG_SIZES, src->co_arg_sizes);
    k->setPtr(KBI_ARG_TYPES, src->arg_types);
    k->setPtr(KBI_TOOLCHAIN_ARRAY, src->toolchain_array);
    k->setU64(KBI_CODE_SIZE, src->code_size);
    k->setPtr(KBI_CODE, src->code);
    k->setU64(KBI_WG_SIZE, src->wg_size);
    k->setU64(KBI_PREF_WG_MULTIPLE, src->pref_wg_multiple);
    for (uint32_t d = 0; d < 3; ++d) k->setU64(KBI_COMPILE_WG_SIZE + 8 * d, src->compile_wg_size[d]);
    k->setU64(KBI_LOCAL_MEM_SIZE, src->local_mem_size);
    k->setU64(KBI_LOCAL_ARG_MEM_SIZE, src->local_arg_mem_size);
    k->setU32(KBI_PRIVATE_MEM_SIZE, src->private_mem_size);
    for (uint32_t w = 0; w < 3; ++w) k->setU32(KBI_CO_WORDS_156 + 4 * w, src->co_words_156[w]);
    memcpy(k->raw + KBI_CO_BYTES_168, src->co_bytes_168, sizeof(src->co_bytes_168));
    k->setU64(KBI_CPOOL_SIZE, src->cpool_size);
    k->setPtr(KBI_CPOOL, src->cpool);
    for (uint32_t w = 0; w < 4; ++w) k->setU32(KBI_CO_WORDS_256 + 4 * w, src->co_words_256[w]);
    k->setPtr(KBI_ARG_TYPE_NAME_LENS, src->arg_type_name_lens);
    k->setPtr(KBI_ARG_TYPE_NAMES, src->arg_type_names);
    k->setPtr(KBI_ARG_NAME_LENS, src->arg_name_lens);
    k->setPtr(KBI_ARG_NAMES, src->arg_names);
    k->setPtr(KBI_ARG_VALUES, src->arg_values);
    k->setU32(KBI_CO_OUT_WORD, src->co_out_word);
    k->setU32(KBI_CO_OUT_WORD2, src->co_word);
    k->setPtr(KBI_LOG, src->log);
    // The arrays now belong to the kernel record; only the compiler record itself is freed.
    free(src);
    in[i] = nullptr;
  }
  if (in) {
    // After a failure the records not yet moved still own their arrays.
    ozFreeKernels(in, count);
  }
  return result;
}

// ---- Argument type words -------------------------------------------------------------------------

void ozTranslateArgType(uint64_t co, uint64_t* word) {
  if (!word) return;
  // The low 12 bits keep their place and the others move. For co = 0x108001 (bits 0, 15 and 20),
  // bit 0 stays, bit 15 becomes bit 12, bit 20 sets bit 13, and bit 20 without bit 21 selects read
  // access, giving 0x3001 | RT_ARG_ACCESS_READ.
  uint64_t w = co & 0xFFFull;
  if (co & (1ull << 15)) w |= 1ull << 12;
  if (co & (0x3Full << 16)) w |= 1ull << 13;
  // Three fields move as groups: bits 22-30 go to 20-28, 32-34 to 29-31 and 36-38 to 32-34. The
  // result is ORed into *word, so bits already set there survive.
  w |= ((co >> 22) & 0x1FFull) << 20;
  w |= ((co >> 32) & 0x7ull) << 29;
  w |= ((co >> 36) & 0x7ull) << 32;
  const bool b20 = (co >> 20) & 1, b21 = (co >> 21) & 1;
  if (!b20 && !b21)
    w |= RT_ARG_ACCESS_NONE;
  else if (b20 && !b21)
    w |= RT_ARG_ACCESS_READ;
  else if (!b20 && b21)
    w |= RT_ARG_ACCESS_WRITE;
  else
    w |= RT_ARG_ACCESS_READ_WRITE;
  *word |= w;
}

void ozTranslateRtArgTypeToCo(uint64_t word, uint64_t* co_mask) {
  if (!co_mask) return;
  // The way back, also ORed into its target. The word 0x21001 (bits 0, 12 and 17) gives 0x1 |
  // 0x8000 | 0x100000 = 0x108001. Bit 13 is not carried over, because it cannot tell which of six
  // source bits set it.
  uint64_t m = word & 0xFFFull;
  if (word & (1ull << 12)) m |= 1ull << 15;
  if (word & (1ull << 17)) m |= 1ull << 20;
  if (word & (1ull << 18)) m |= 1ull << 21;
  m |= ((word >> 20) & 0x1FFull) << 22;
  m |= ((word >> 29) & 0x7ull) << 32;
  m |= ((word >> 32) & 0x7ull) << 36;
  *co_mask |= m;
}

void ozTranslateArgSize(uint64_t size, uint64_t word, uint64_t* out_size) {
  if (!out_size) return;
  // Pointers and samplers take 8 bytes whatever size came in; a plain 4-byte value keeps its 4.
  const bool is_ptr = (word & RT_ARG_KIND_MASK) == RT_ARG_KIND_POINTER;
  *out_size = (is_ptr || (word & RT_ARG_SAMPLER)) ? 8 : size;
}
