// The program binary container: sizes, writing and reading, and the ASM binary.
//
// Containers come from the application, so the reader checks every count, size and offset
// against the given length before it touches the bytes, and never takes a pointer from the file.
#include "rt_program_binary.h"

#include <stdlib.h>

#include <CL/cl_ext_zrv.h>

#include "rt_debug.h"
#include "rt_os.h"

namespace {

// Pointer fields that are owned by the record but are not parts of the container.
constexpr uint32_t kUnstoredPointers[] = {KBI_CO_ARG_SIZES,    KBI_TOOLCHAIN_ARRAY, KBI_OWNED_370,
                                          KBI_LOCAL_INIT_DATA, KBI_OWNED_490,       KBI_PROGRAM_BINARY,
                                          KBI_DEV_CODE_INST,   KBI_MUTEX,           KBI_COND};
// Pointer fields that hold a part's offset inside a container.
constexpr uint32_t kPartPointers[] = {KBI_NAME,      KBI_ARG_SIZES,          KBI_ARG_TYPES,
                                      KBI_CODE,      KBI_CPOOL,              KBI_ARG_TYPE_NAME_LENS,
                                      KBI_ARG_TYPE_NAMES, KBI_ARG_NAME_LENS, KBI_ARG_NAMES,
                                      KBI_ARG_VALUES, KBI_LOG,               KBI_ELF,
                                      KBI_AUX_TEXT,  KBI_AUX_DATA};

// Adding 3 and clearing the low two bits gives the next multiple of 4: 13 becomes 16, while 16
// stays 16.
uint64_t _rtRoundUp4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Steps 3, 4 and 5 all produce an executable container. The reader cannot tell them apart
// afterwards and restores any of them as step 4.
bool _rtIsExecutableStep(uint32_t step) { return step >= 3 && step <= 5; }

uint32_t _rtOptionLength(const _cl_build_info* info) {
  // The count excludes the terminating NUL, which is not stored in the container; the reader adds
  // one back when it copies the text. Capping the scan at UINT32_MAX keeps the result within the
  // 32-bit header field.
  return info->options ? static_cast<uint32_t>(strnlen(info->options, UINT32_MAX)) : 0;
}

// Lays out a container. With no destination it only counts, so the size query and the writer
// walk the same code and cannot disagree.
class BinWriter {
 public:
  explicit BinWriter(uint8_t* dst) : dst_(dst) {}
  uint64_t pos() const { return pos_; }
  // n bytes from src; NULL src leaves zeros (the destination is zero-filled first).
  void put(const void* src, uint64_t n) {
    // The position advances even when nothing is copied, so a NULL source with a nonzero length
    // still reserves its space and the offsets of later parts stay the same in both passes.
    if (dst_ && src && n) memcpy(dst_ + pos_, src, n);
    pos_ += n;
  }
  void skip(uint64_t n) { pos_ += n; }
  void u32(uint32_t v) {
    if (dst_) rtStoreLE32(dst_ + pos_, v);
    pos_ += 4;
  }
  // The position of the next part, stored in the record copy at `rec`.
  void mark(uint8_t* rec, uint32_t field) {
    // Must be called before the part is written, since it records the current position. The offset
    // counts from the start of the container, not from the record. It replaces the host pointer
    // that was copied into the same field.
    if (rec) rtStoreLE64(rec + field, pos_);
  }

 private:
  uint8_t* dst_;
  uint64_t pos_ = 0;
};

// The kernel's variable parts, in container order.
void _rtPutKernelParts(BinWriter& w, const _kernel_build_info* k, uint8_t* rec, bool thin) {
  // The counting pass calls this with a NULL rec, so the marks do nothing while the positions
  // still advance. A new part needs a mark here, an entry in kPartPointers and a matching copy in
  // _rtUnpackKernel.
  const uint64_t n = k->argCount();
  const uint64_t* type_name_lens = k->argTypeNameLens();
  const uint64_t* name_lens = k->argNameLens();
  char** type_names = k->argTypeNames();
  char** names = k->argNames();

  w.mark(rec, KBI_NAME);
  w.put(k->name(), k->nameLength());
  // Leaves one zero byte after the name. The stored name length does not include it, and the
  // reader terminates its own copy rather than relying on this byte.
  w.skip(1);
  w.mark(rec, KBI_ARG_SIZES);
  w.put(k->argSizes(), 8 * n);
  w.mark(rec, KBI_ARG_TYPES);
  w.put(k->argTypes(), 8 * n);
  w.mark(rec, KBI_CODE);
  w.put(k->code(), k->codeSize());
  w.mark(rec, KBI_CPOOL);
  w.put(k->cpool(), k->cpoolSize());
  w.mark(rec, KBI_ARG_TYPE_NAME_LENS);
  w.put(type_name_lens, 8 * n);
  w.mark(rec, KBI_ARG_TYPE_NAMES);
  // The strings lie back to back with no separators, so only the length table can split them:
  // lengths 3 and 5 put the second string 3 bytes after the first. With no length table the loop
  // is skipped, and the table written above is all zeros, which agrees with the absent strings.
  for (uint64_t j = 0; type_name_lens && j < n; ++j)
    w.put(type_names ? type_names[j] : nullptr, type_name_lens[j]);
  w.mark(rec, KBI_ARG_NAME_LENS);
  w.put(name_lens, 8 * n);
  w.mark(rec, KBI_ARG_NAMES);
  for (uint64_t j = 0; name_lens && j < n; ++j) w.put(names ? names[j] : nullptr, name_lens[j]);
  w.mark(rec, KBI_ARG_VALUES);
  w.put(k->argValues(), 4 * n);
  w.mark(rec, KBI_LOG);
  // A thin container has neither the log text nor its terminator. The offset is still marked, but
  // _rtLayout sets the record's log length to 0, so the reader makes no copy.
  if (!thin) {
    w.put(k->log(), k->logLength());
    w.skip(1);
  }
  w.mark(rec, KBI_ELF);
  w.put(k->elf(), k->elfSize());
  w.mark(rec, KBI_AUX_TEXT);
  w.put(k->ptr(KBI_AUX_TEXT), k->u64(KBI_AUX_TEXT_LEN));
  w.mark(rec, KBI_AUX_DATA);
  w.put(k->ptr(KBI_AUX_DATA), k->u64(KBI_AUX_DATA_SIZE));
}

// Lays out the whole container; returns its unrounded length. dst may be NULL (counting only).
uint64_t _rtLayout(const _cl_build_info* info, bool thin, uint8_t* dst) {
  // The order is header, option text, embedded binaries, then for executables a table of
  // fixed-size kernel records followed by each kernel's variable parts. _rtUnpackContainer walks
  // the same order, so a change here must be mirrored there.
  BinWriter w(dst);
  const uint32_t opt_len = _rtOptionLength(info);
  const bool exe = _rtIsExecutableStep(info->build_step);
  // With 3 binaries and 2 kernels, a full executable stores counts 3 and 2, and a thin one 0 and
  // 2. An object or library stores 1 and 0 whatever its binary_count is, because only its first
  // binary is written.
  const uint32_t binaries = exe ? (thin ? 0 : info->binary_count) : 1;
  const uint32_t kernels = exe ? info->kernel_count : 0;
  int32_t status;
  if (exe)
    status = (info->build_status == CL_BUILD_SUCCESS || info->build_status == CL_BUILD_IN_PROGRESS) ? 0 : -1;
  else
    status = info->build_status == CL_BUILD_IN_PROGRESS ? 0 : -1;

  // These fields go to fixed header offsets directly, not through the writer. That is why the
  // header is skipped below in both passes, with or without a destination.
  if (dst) {
    memcpy(dst + RT_BIN_MAGIC, exe ? "QKEE" : (info->build_step == 1 ? "QKOJ" : "QKLB"), 4);
    rtStoreLE32(dst + RT_BIN_DEVICE, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->device)));
    rtStoreLE32(dst + RT_BIN_STATUS, static_cast<uint32_t>(status));
    rtStoreLE32(dst + RT_BIN_OPTION_LEN, opt_len);
    rtStoreLE32(dst + RT_BIN_BINARY_COUNT, binaries);
    rtStoreLE32(dst + RT_BIN_KERNEL_COUNT, kernels);
  }
  w.skip(RT_BIN_HEADER_SIZE);
  w.put(info->options, opt_len);

  if (!exe) {
    w.u32(info->binary_sizes[0]);
    w.put(info->binaries[0], info->binary_sizes[0]);
    return w.pos();
  }
  // All sizes come first as one table and the data follows, so the reader can find the first
  // binary from the count alone.
  for (uint32_t i = 0; i < binaries; ++i) w.u32(info->binary_sizes ? info->binary_sizes[i] : 0);
  for (uint32_t i = 0; i < binaries; ++i)
    w.put(info->binaries ? info->binaries[i] : nullptr, info->binary_sizes ? info->binary_sizes[i] : 0);

  const uint64_t rec_base = w.pos();
  // Reserves the whole record table before any variable part. Each record is filled in later, once
  // the offsets of its parts are known.
  w.skip(uint64_t{KBI_RECORD_SIZE} * kernels);
  for (uint32_t i = 0; i < kernels; ++i) {
    // A missing kernel is written as an all-zero record with empty parts, so it keeps its slot and
    // the later kernels keep their indexes.
    _kernel_build_info empty{};
    const _kernel_build_info* k = (info->kernels && info->kernels[i]) ? info->kernels[i] : &empty;
    uint8_t* rec = dst ? dst + rec_base + uint64_t{KBI_RECORD_SIZE} * i : nullptr;
    if (rec) {
      // The raw copy brings host pointers with it. The unstored ones are zeroed here, and the part
      // pointers are replaced by offsets when _rtPutKernelParts marks them. The order matters: a
      // later copy would undo both.
      memcpy(rec, k->raw, KBI_RECORD_SIZE);
      for (uint32_t f : kUnstoredPointers) rtStoreLE64(rec + f, 0);
      rtStoreLE32(rec + KBI_VERSION, KBI_RECORD_VERSION);
      if (thin) rtStoreLE64(rec + KBI_LOG_LEN, 0);
    }
    _rtPutKernelParts(w, k, rec, thin);
  }
  return w.pos();
}

// 0 when the record cannot be packed.
uint64_t _rtPackSize(const _cl_build_info* info, bool thin) {
  if (!info) return 0;
  if (info->build_step == 1 || info->build_step == 2) {
    // The layout of an object or library reads the first binary and its size without a check, so
    // both arrays must exist here. An executable may lack them, since its layout tests for NULL.
    if (info->binary_count == 0 || !info->binaries || !info->binary_sizes) return 0;
  } else if (!_rtIsExecutableStep(info->build_step)) {
    return 0;
  }
  // Measures with a counting pass. A container of 1001 bytes is reported as 1004, and the writer's
  // zero fill covers the 3 padding bytes.
  return _rtRoundUp4(_rtLayout(info, thin, nullptr));
}

// ---- Reading -------------------------------------------------------------------------------------

// The given binary, with bounds checks that cannot overflow.
struct BinReader {
  const uint8_t* p;
  size_t len;
  // Testing off first keeps len - off from wrapping. With len 100 and off 96, n = 8 fails because
  // only 4 bytes remain. The sum off + n is never formed, so a huge n cannot wrap round to a small
  // value and pass.
  bool fits(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
};

int _rtRefuse(const char* what, uint64_t off, uint64_t n, size_t len) {
  return RT_FAIL_AS("rt_sw_unpack_bin", CL_INVALID_BINARY,
                    "[Binary] %s at offset %llu (%llu bytes) lies outside the %zu-byte binary\n",
                    what, static_cast<unsigned long long>(off), static_cast<unsigned long long>(n),
                    len);
}

// A fresh copy of the part [off, off + n) with `extra` zero bytes after it. An empty part gives
// NULL unless keep_empty is set.
int _rtCopyPart(const BinReader& r, const char* what, uint64_t off, uint64_t n, unsigned extra,
                bool keep_empty, void** out) {
  *out = nullptr;
  if (n == 0 && !keep_empty) return 0;
  if (n != 0 && !r.fits(off, n)) return _rtRefuse(what, off, n, r.len);
  // Nothing here writes the extra bytes, so the terminator depends on rtMemAlloc returning zeroed
  // memory.
  void* copy = rtMemAlloc(n + extra);
  if (!copy) return CL_OUT_OF_HOST_MEMORY;
  if (n) memcpy(copy, r.p + off, n);
  *out = copy;
  return 0;
}

// Per-argument strings stored back to back: one NUL-terminated copy each.
int _rtCopyStrings(const BinReader& r, const char* what, uint64_t off, const uint64_t* lens,
                   uint32_t n, char*** out) {
  *out = nullptr;
  if (n == 0) return 0;
  auto** arr = static_cast<char**>(rtMemAlloc(sizeof(char*) * uint64_t{n}));
  if (!arr) return CL_OUT_OF_HOST_MEMORY;
  *out = arr;
  // The array already belongs to the caller at this point. If a later string fails, the earlier
  // copies stay reachable through it and can be released with the record.
  uint64_t cur = off;
  for (uint32_t j = 0; j < n; ++j) {
    // Checked before cur advances, so cur never passes the end of the binary and the running sum
    // cannot overflow whatever lengths the file gives.
    if (!r.fits(cur, lens[j])) return _rtRefuse(what, cur, lens[j], r.len);
    void* s = nullptr;
    const int rc = _rtCopyPart(r, what, cur, lens[j], 1, true, &s);
    if (rc) return rc;
    arr[j] = static_cast<char*>(s);
    cur += lens[j];
  }
  return 0;
}

// One kernel record at `rec_off`: the fixed fields, then fresh copies of its parts, then the code
// upload. The new record is stored in *out before anything can fail, so the caller's clean-up
// frees whatever was made.
int _rtUnpackKernel(uint32_t device, const BinReader& r, uint64_t rec_off, RtKernelUploadFn upload,
                    _kernel_build_info** out) {
  // The caller must already have checked that a whole record fits at rec_off, because the fixed
  // fields are read without another bounds check.
  const uint8_t* src = r.p + rec_off;
  const uint32_t version = rtLoadLE32(src + KBI_VERSION);
  if (version != KBI_RECORD_VERSION)
    return RT_FAIL_AS("rt_sw_unpack_bin", CL_BINARY_VERSION_MISMATCH_ZRV,
                      "[CL Program] Binary version 0x%x mismatch with host version 0x%x\n", version,
                      KBI_RECORD_VERSION);
  RT_INFO("[CL Program] Unpack Binary Version: 0x%x\n", version);

  _kernel_build_info* k = rtAllocKernelInfo();
  if (!k) return CL_OUT_OF_HOST_MEMORY;
  *out = k;
  // The copy below overwrites the entire record, including the mutex and condition pointers that
  // came with the new allocation. They are saved here and put back afterwards; otherwise they
  // would be lost.
  pthread_mutex_t* m = k->mutex();
  pthread_cond_t* c = k->cond();
  memcpy(k->raw, src, KBI_RECORD_SIZE);
  // Nothing the file says is ever used as a pointer.
  for (uint32_t f : kUnstoredPointers) k->setPtr(f, nullptr);
  // At this point these fields hold offsets from the file. Clearing them first means an early
  // return leaves NULL in the parts not yet copied, so the clean-up does not take an offset for an
  // allocation.
  for (uint32_t f : kPartPointers) k->setPtr(f, nullptr);
  k->setPtr(KBI_MUTEX, m);
  k->setPtr(KBI_COND, c);

  // Offsets and sizes come from the file's record, never from the copy being filled.
  auto off = [&](uint32_t field) { return rtLoadLE64(src + field); };
  auto size = off;
  const uint32_t n = k->argCount();
  // The count is widened to 64 bits before multiplying. Even the largest 32-bit count gives a size
  // below 2^35, which the bounds check can then compare properly.
  const uint64_t arr8 = 8 * uint64_t{n};
  void* p = nullptr;
  int rc;

#define RT_UNPACK_PART(field, what, o, len, extra, keep) \
  do {                                                   \
    rc = _rtCopyPart(r, what, (o), (len), (extra), (keep), &p); \
    if (rc) return rc;                                   \
    k->setPtr((field), p);                               \
  } while (0)

  // An empty name still becomes a one-byte empty string, because keep_empty is set and one extra
  // byte is requested.
  RT_UNPACK_PART(KBI_NAME, "kernel name", off(KBI_NAME), size(KBI_NAME_LEN), 1, true);
  RT_UNPACK_PART(KBI_ARG_SIZES, "argument sizes", off(KBI_ARG_SIZES), arr8, 0, false);
  RT_UNPACK_PART(KBI_ARG_TYPES, "argument type words", off(KBI_ARG_TYPES), arr8, 0, false);
  RT_UNPACK_PART(KBI_ARG_TYPE_NAME_LENS, "argument type-name lengths", off(KBI_ARG_TYPE_NAME_LENS),
                 arr8, 0, false);
  char** strings = nullptr;
  // The lengths are read from the record's own copy, so the length table must be unpacked before
  // its strings. The same holds for the argument names below.
  rc = _rtCopyStrings(r, "argument type names", off(KBI_ARG_TYPE_NAMES), k->argTypeNameLens(), n,
                      &strings);
  // Stored before the result is tested, so that a partly filled array belongs to the record and is
  // released with it.
  k->setPtr(KBI_ARG_TYPE_NAMES, strings);
  if (rc) return rc;
  RT_UNPACK_PART(KBI_ARG_NAME_LENS, "argument name lengths", off(KBI_ARG_NAME_LENS), arr8, 0, false);
  rc = _rtCopyStrings(r, "argument names", off(KBI_ARG_NAMES), k->argNameLens(), n, &strings);
  k->setPtr(KBI_ARG_NAMES, strings);
  if (rc) return rc;
  RT_UNPACK_PART(KBI_ARG_VALUES, "argument values", off(KBI_ARG_VALUES), 4 * uint64_t{n}, 0, false);

  const uint64_t code_size = size(KBI_CODE_SIZE);
  // The upload takes a 32-bit size. A larger value is refused here instead of being cut down by
  // the cast below.
  if (code_size > UINT32_MAX) return _rtRefuse("kernel code", off(KBI_CODE), code_size, r.len);
  RT_UNPACK_PART(KBI_CODE, "kernel code", off(KBI_CODE), code_size, 0, false);
  // A binary whose code finds no room on the device is not an invalid one: the upload's code.
  if (code_size != 0) {
    const cl_int up = upload(device, k, k->code(), static_cast<uint32_t>(code_size));
    // Negative codes from the upload pass through unchanged; a positive failure code becomes -1,
    // so callers see a negative value for every failed upload.
    if (up != CL_SUCCESS) return up < 0 ? up : -1;
  }

  RT_UNPACK_PART(KBI_CPOOL, "constant pool", off(KBI_CPOOL), size(KBI_CPOOL_SIZE), 0, false);
  RT_UNPACK_PART(KBI_AUX_DATA, "auxiliary data", off(KBI_AUX_DATA), size(KBI_AUX_DATA_SIZE), 0, false);
  // A zero length gives NULL here, not an empty string, even though a terminator is requested.
  // Every thin container takes this path.
  RT_UNPACK_PART(KBI_LOG, "kernel log", off(KBI_LOG), size(KBI_LOG_LEN), 1, false);
  RT_UNPACK_PART(KBI_ELF, "ELF image", off(KBI_ELF), size(KBI_ELF_SIZE), 0, false);
  RT_UNPACK_PART(KBI_AUX_TEXT, "auxiliary text", off(KBI_AUX_TEXT), size(KBI_AUX_TEXT_LEN), 1, true);
#undef RT_UNPACK_PART
  return 0;
}

int _rtUnpackContainer(uint32_t device, _cl_build_info* info, const BinReader& r,
                       RtKernelUploadFn upload) {
  // Fills info as it goes and does no clean-up of its own; rt_sw_unpack_bin releases the contents
  // on any nonzero result. The magic may be read before the header length is checked, because
  // rt_verify_bin has already required at least 4 bytes.
  const uint8_t* b = r.p;
  uint32_t step;
  if (memcmp(b + 2, "EE", 2) == 0)
    step = 4;
  else if (memcmp(b + 2, "LB", 2) == 0)
    step = 2;
  else
    step = 1;
  if (r.len < RT_BIN_HEADER_SIZE)
    return RT_FAIL_AS("rt_sw_unpack_bin", CL_INVALID_BINARY,
                      "[Binary] binary of %zu bytes is shorter than its header\n", r.len);

  info->cleared_words[0] = info->cleared_words[1] = 0;
  RT_WARN("[Binary] binary checksum 0x%x (non-protected)\n", rtLoadLE32(b + RT_BIN_CHECKSUM));
  info->build_step = step;

  uint64_t pos = RT_BIN_HEADER_SIZE;
  const uint32_t opt_len = rtLoadLE32(b + RT_BIN_OPTION_LEN);
  if (!r.fits(pos, opt_len)) return _rtRefuse("option text", pos, opt_len, r.len);
  if (opt_len != 0) {
    void* opt = nullptr;
    // The range was checked above, so a failure here means the allocation failed. That is not
    // fatal: the options stay NULL, and the position still moves past the text so the following
    // parts are found.
    if (_rtCopyPart(r, "option text", pos, opt_len, 1, true, &opt) != 0)
      RT_WARN("option is nulled.\n");
    info->options = static_cast<char*>(opt);
  }
  pos += opt_len;

  // An object or library holds a single 32-bit size followed by that many bytes. The header's
  // counts and status are not consulted on this path.
  if (step != 4) {
    if (!r.fits(pos, 4)) return _rtRefuse("binary size", pos, 4, r.len);
    const uint32_t s = rtLoadLE32(b + pos);
    pos += 4;
    if (!r.fits(pos, s)) return _rtRefuse("embedded binary", pos, s, r.len);
    if (s < 8) return -1;
    info->binaries = static_cast<void**>(rtMemAlloc(sizeof(void*)));
    info->binary_sizes = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t)));
    if (!info->binaries || !info->binary_sizes) return CL_OUT_OF_HOST_MEMORY;
    info->binary_count = 1;
    void* bin = nullptr;
    if (int rc = _rtCopyPart(r, "embedded binary", pos, s, 0, true, &bin)) return rc;
    info->binaries[0] = bin;
    info->binary_sizes[0] = s;
    info->kernel_count = 0;
    return 0;
  }

  const uint32_t binaries = rtLoadLE32(b + RT_BIN_BINARY_COUNT);
  const uint32_t kernels = rtLoadLE32(b + RT_BIN_KERNEL_COUNT);
  // Dividing the remaining length avoids a multiplication that could overflow, and pos is known to
  // lie within the binary. With 10 bytes left, at most 2 sizes fit, so a count of 3 is refused
  // before anything is allocated.
  if (binaries > (r.len - pos) / 4) return _rtRefuse("binary sizes", pos, 4ull * binaries, r.len);
  if (binaries != 0) {
    info->binaries = static_cast<void**>(rtMemAlloc(sizeof(void*) * uint64_t{binaries}));
    info->binary_sizes = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * uint64_t{binaries}));
    if (!info->binaries || !info->binary_sizes) return CL_OUT_OF_HOST_MEMORY;
    info->binary_count = binaries;
    // pos stays at the size table while data moves through the contents. With pos at 100 and 3
    // binaries, sizes are read at 100, 104 and 108 and the first binary starts at 112.
    uint64_t data = pos + 4ull * binaries;
    for (uint32_t i = 0; i < binaries; ++i) {
      const uint32_t s = rtLoadLE32(b + pos + 4ull * i);
      if (!r.fits(data, s)) return _rtRefuse("embedded binary", data, s, r.len);
      if (s < 8) return -1;
      void* bin = nullptr;
      if (int rc = _rtCopyPart(r, "embedded binary", data, s, 0, true, &bin)) return rc;
      info->binaries[i] = bin;
      info->binary_sizes[i] = s;
      data += s;
    }
    // Moves past the last binary to the kernel record table. A container without binaries, such as
    // a thin one, has its records directly after the option text.
    pos = data;
  }

  const int32_t status = static_cast<int32_t>(rtLoadLE32(b + RT_BIN_STATUS));
  // Proves that the whole record table lies inside the binary, which is the precondition of
  // _rtUnpackKernel, and limits the pointer array allocated below to what the file could really
  // hold.
  if (kernels > (r.len - pos) / KBI_RECORD_SIZE)
    return _rtRefuse("kernel records", pos, uint64_t{KBI_RECORD_SIZE} * kernels, r.len);
  if (kernels != 0) {
    info->kernels = static_cast<_kernel_build_info**>(rtMemAlloc(sizeof(void*) * uint64_t{kernels}));
    if (!info->kernels) return CL_OUT_OF_HOST_MEMORY;
    // Set before the loop so that, if a kernel fails, the release can reach the ones already made,
    // including the one that failed halfway.
    info->kernel_count = kernels;
    for (uint32_t i = 0; i < kernels; ++i) {
      const int rc =
          _rtUnpackKernel(device, r, pos + uint64_t{KBI_RECORD_SIZE} * i, upload, &info->kernels[i]);
      if (rc) return rc;
    }
  }
  // Reached only when every kernel has been unpacked and its code uploaded, so a failed load does
  // not pick up the status from the file.
  info->recorded_status = status;
  return 0;
}

}  // namespace

int rt_verify_bin(size_t length, const void* bytes) {
  // Looks at the four magic bytes only: -1 means no data, -2 too short or not a known container. A
  // result of 0 does not promise that even the header is complete.
  if (!bytes) return -1;
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (length < 4 || b[0] != 'Q' || b[1] != 'K') return -2;
  if (memcmp(b + 2, "EE", 2) == 0 || memcmp(b + 2, "OJ", 2) == 0 || memcmp(b + 2, "LB", 2) == 0)
    return 0;
  return -2;
}

int rt_verify_asm_bin(size_t length, const void* bytes) {
  // Requires the full header, so callers may read the size field and subtract the header size from
  // the length without wrapping.
  if (!bytes || length < RT_ASM_HEADER_SIZE) return -1;
  return memcmp(bytes, "ASM\0", 4) == 0 ? 0 : -2;
}

uint64_t rt_sw_get_pack_bin_size(const _cl_build_info* info, bool thin) {
  // Step 0 is only logged here; the size then comes back as 0, as for any other record that cannot
  // be packed.
  if (info && info->build_step == 0) RT_ERROR("Wrong build step: %d\n", 0);
  return _rtPackSize(info, thin);
}

int rt_sw_pack_bin(_cl_build_info* info, unsigned char** dst, bool thin) {
  // The caller provides the buffer and *dst is not changed. A record that cannot be packed leaves
  // the buffer untouched and returns 0.
  if (!dst || !*dst || !info) return -1;
  if (info->build_step == 0) RT_ERROR("Wrong build step: %d\n", 0);
  const uint64_t size = _rtPackSize(info, thin);
  if (size == 0) return 0;
  // The destination was sized by the last sizes query; that may have been for the other form.
  if (size > info->packed_size)
    return RT_FAIL(CL_INVALID_VALUE,
                   "[Binary] the %s binary needs %llu bytes, the destination holds %llu\n",
                   thin ? "thin" : "full", static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(info->packed_size));
  uint8_t* out = *dst;
  // Must come before the layout, which does not write bytes for NULL sources, terminators or the
  // final padding and counts on them being zero.
  memset(out, 0, size);
  _rtLayout(info, thin, out);
  // The stored total is the rounded size, padding included, and equals what the size query reports
  // for the same form.
  rtStoreLE64(out + RT_BIN_TOTAL_SIZE, size);
  rtStoreLE32(out + RT_BIN_CHECKSUM, 0);
  RT_INFO("[Binary] Checksum is 0x%x\n", 0u);
  return 0;
}

int rt_sw_unpack_bin(uint32_t device, _cl_build_info* info, const void* bytes, size_t length,
                     RtKernelUploadFn upload) {
  if (!info) return -1;
  if (!bytes)
    return RT_FAIL(CL_INVALID_BINARY, "[Binary] binary is NULL\n");
  const auto* b = static_cast<const uint8_t*>(bytes);
  // Data starting with these two bytes is only marked as step 6. Nothing is copied, so the bytes
  // remain the caller's to keep.
  if (length >= 2 && b[0] == 'B' && b[1] == 'C') {
    info->build_step = 6;
    return 0;
  }
  if (rt_verify_bin(length, bytes) != 0) return -2;
  if (!upload) upload = rtSetupDeviceKernelInst;
  const int rc = _rtUnpackContainer(device, info, BinReader{b, length}, upload);
  // Everything unpacked so far is released and the step returns to 0, so a failed load does not
  // leave a half-filled record behind. The earlier returns above have not changed info and need no
  // release.
  if (rc != 0) {
    rtBuildInfoReleaseContents(device, info);
    info->build_step = 0;
  }
  return rc;
}

int rt_sw_unpack_asm_bin(_cl_build_info* info, const void* bytes, size_t length) {
  if (!info) return -1;
  if (rt_verify_asm_bin(length, bytes) != 0)
    return RT_FAIL(CL_INVALID_BINARY, "[Binary] not an ASM binary (%zu bytes)\n", length);
  const auto* b = static_cast<const uint8_t*>(bytes);
  const uint32_t size = rtLoadLE32(b + 4);
  // The check above guarantees a full header, so the subtraction cannot wrap. Bytes beyond the
  // stated size are allowed and ignored.
  if (size > length - RT_ASM_HEADER_SIZE)
    return RT_FAIL(CL_INVALID_BINARY, "[Binary] ASM size %u exceeds the %zu-byte binary\n", size,
                   length);
  void** bins = static_cast<void**>(rtMemAlloc(sizeof(void*)));
  auto* sizes = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t)));
  // Asks for at least one byte, so that NULL can only mean a failed allocation, even when the
  // stated size is 0.
  void* copy = rtMemAlloc(size ? size : 1);
  // info is not touched until all three allocations have succeeded, so this path only has to free
  // the locals; free accepts those that are NULL.
  if (!bins || !sizes || !copy) {
    free(bins);
    free(sizes);
    free(copy);
    return CL_OUT_OF_HOST_MEMORY;
  }
  memcpy(copy, b + RT_ASM_HEADER_SIZE, size);
  bins[0] = copy;
  sizes[0] = size;
  info->build_step = 1;
  info->kernel_count = 0;
  info->binary_count = 1;
  info->binaries = bins;
  info->binary_sizes = sizes;
  info->recorded_status = CL_SUCCESS;
  return 0;
}

int rtUnpackProgramBinary(uint32_t device, _cl_build_info* info, const void* bytes, size_t length,
                          cl_int* binary_status, RtKernelUploadFn upload) {
  // binary_status is decided by the magic alone, so a container that is damaged further in is
  // reported through the return value. Callers need to look at both.
  if (rt_verify_bin(length, bytes) == 0) {
    if (binary_status) *binary_status = CL_SUCCESS;
    return rt_sw_unpack_bin(device, info, bytes, length, upload);
  }
  if (rt_verify_asm_bin(length, bytes) == 0) {
    if (binary_status) *binary_status = CL_SUCCESS;
    return rt_sw_unpack_asm_bin(info, bytes, length);
  }
  if (binary_status) *binary_status = CL_INVALID_BINARY;
  // Data matching neither magic still goes through the container reader, which picks the return
  // code: CL_INVALID_BINARY for NULL bytes, -2 for an unknown magic.
  return rt_sw_unpack_bin(device, info, bytes, length, upload);
}
