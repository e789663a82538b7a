// Batch and pattern arguments: setting them and listing them for the information queries.
#include "rt_batch_arg.h"

#include <string.h>

#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_mem.h"

namespace {

// A null value needs no reference. A failing retain is only logged, because the copy constructor
// that calls this has no way to return an error.
void _rtRetainArgMem(void* mem) {
  if (mem && rtRetainMemObject(static_cast<cl_mem>(mem)) != CL_SUCCESS)
    RT_ERROR("rtRetainMemObject return fail for batch arg %p\n", mem);
}

void _rtReleaseArgMem(void* mem) {
  if (mem && rtReleaseMemObject(static_cast<cl_mem>(mem)) != CL_SUCCESS)
    RT_ERROR("rtReleaseMemObject return fail for batch arg %p\n", mem);
}

// The region a batch argument of kind 2 or 3 must stay inside, from the modify information of
// the batch's finalization; false when none was recorded.
bool _rtArgRegion(const _rt_batch* batch, uint32_t arg_id, uint64_t* base, uint64_t* length) {
  // Two lookups lead to the region: the argument id gives a dma_info_index, and that index selects
  // the entry with base and length. An index past the end of the list counts as not recorded, and
  // the outputs are left untouched whenever the result is false.
  const _rt_batch_buffer_info& info = batch->buffer_info;
  auto it = info.arg_modify_info_list.find(arg_id);
  if (it == info.arg_modify_info_list.end()) return false;
  const uint64_t index = it->second.dma_info_index;
  if (index >= info.dma_info_list.size()) return false;
  *base = info.dma_info_list[index].region_base;
  *length = info.dma_info_list[index].region_length;
  return true;
}

}  // namespace

// ---- The argument record ---------------------------------------------------------------------
_rt_batch_arg_info::_rt_batch_arg_info(const _rt_batch_arg_info& other)
    : name(other.name),
      size(other.size),
      type(other.type),
      value(other.value),
      state(other.state),
      arg_need_release(0),
      bytes(other.bytes) {
  // A copied memory argument takes its own reference, because each record releases one in its
  // destructor. For a byte argument, value must point into this record's own bytes; the pointer
  // copied from other would dangle once other changes or goes away.
  if (holdsMem()) _rtRetainArgMem(value);
  if (state == RT_BATCH_ARG_BYTES_SET) value = bytes.data();
}

_rt_batch_arg_info& _rt_batch_arg_info::operator=(const _rt_batch_arg_info& other) {
  if (this == &other) return *this;
  // The copy takes the new reference before the old one is released. If both records hold the same
  // memory object, releasing first could drop its last reference while it is still needed.
  _rt_batch_arg_info copy(other);
  if (holdsMem()) _rtReleaseArgMem(value);
  name = std::move(copy.name);
  size = copy.size;
  type = copy.type;
  state = copy.state;
  arg_need_release = 0;
  bytes = std::move(copy.bytes);
  // Set after the bytes have moved, so that the pointer refers to the buffer this record now owns.
  value = state == RT_BATCH_ARG_BYTES_SET ? bytes.data() : copy.value;
  // The copy's reference now belongs to this record.
  copy.value = nullptr;
  return *this;
}

_rt_batch_arg_info::~_rt_batch_arg_info() {
  if (holdsMem()) _rtReleaseArgMem(value);
}

// Takes over a reference the caller already holds and does not retain by itself. The old value is
// read before value and state change, and is released last. Setting the same object again leaves
// its count as it was: 2 rises to 3 by the caller's retain and returns to 2 here.
void _rt_batch_arg_info::setMem(cl_mem mem) {
  void* old = holdsMem() ? value : nullptr;
  value = mem;
  state = mem ? RT_BATCH_ARG_MEM_SET : RT_BATCH_ARG_NULL_MEM;
  _rtReleaseArgMem(old);
}

// ---- Setting -----------------------------------------------------------------------------------
cl_int rtSetBatchOrPatternArg(rt_batch_arg_map& args, uint32_t arg_id, size_t arg_size, const void* arg_value,
                              _rt_batch* batch) {
  // Only arguments already in the map can be set; an unknown id is an error and adds no entry.
  auto it = args.find(arg_id);
  if (it == args.end()) return RT_FAIL(CL_INVALID_BATCH_ARG_ID_ZRV, "Invalid Arg ID(%u)\n", arg_id);
  _rt_batch_arg_info& arg = it->second;

  if (arg.type == RT_BATCH_ARG_TYPE_MEM) {
    if (arg_size != sizeof(cl_mem))
      return RT_FAIL(CL_INVALID_BATCH_ARG_VALUE_ZRV, "Arg ID(%u) Arg Size should be sizeof(cl_mem)\n", arg_id);
    // arg_value points to a cl_mem and is not the object itself. A null pointer and a pointer to a
    // null cl_mem both mean that the argument has no memory object.
    cl_mem mem = arg_value ? *static_cast<const cl_mem*>(arg_value) : nullptr;
    if (!mem) {
      arg.setMem(nullptr);
      return CL_SUCCESS;
    }
    if (rtGetHandleType(rtHandleOf(mem)) != HDL_TYPE_MEM_OBJ || !rtValidMemobj(mem))
      return RT_FAIL(CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
    // This is the reference that setMem takes over. If it cannot be obtained, the argument keeps
    // its earlier value.
    cl_int err = rtRetainMemObject(mem);
    if (err != CL_SUCCESS) return err;
    arg.setMem(mem);
    return CL_SUCCESS;
  }

  if (arg.type >= 1 && arg.type <= 3) {
    // A larger arg_size is accepted, but only the first arg.size bytes are read and kept.
    if (arg_size < arg.size)
      return RT_FAIL(CL_INVALID_BATCH_ARG_VALUE_ZRV, "Arg ID(%u) Arg Size(%zu) should >= %zu\n", arg_id, arg_size,
                     static_cast<size_t>(arg.size));
    if (!arg_value)
      return RT_FAIL(CL_BATCH_ARG_OUT_OF_RANGE_ZRV, "Arg ID(%u) Arg arg_value should not be NULL\n", arg_id);
    const uint8_t* src = static_cast<const uint8_t*>(arg_value);
    // Type 1 values and calls without a batch skip the range check; there the bytes are stored as
    // given.
    if (batch && arg.type != 1) {
      // An address the device will use: it must stay inside the region finalization recorded.
      uint64_t base = 0, length = 0;
      // The value is gathered in 64 bits, so an argument of more than 8 bytes cannot be checked
      // and is refused, as is one with no recorded region.
      if (arg.size > sizeof(uint64_t) || !_rtArgRegion(batch, arg_id, &base, &length))
        return RT_FAIL(CL_BATCH_ARG_OUT_OF_RANGE_ZRV, "Arg ID(%u) has no recorded address range\n", arg_id);
      uint64_t v = 0;
      // Lowest byte first: the bytes 00 10 give 0x1000.
      for (uint64_t i = 0; i < arg.size; ++i) v |= static_cast<uint64_t>(src[i]) << (8 * i);
      // Testing v < base first keeps the subtraction from wrapping, and comparing the offset
      // avoids an overflow in base + length. With base 0x1000 and length 0x200, 0x1200 passes and
      // 0x1201 is refused.
      if (v < base || v - base > length)
        return RT_FAIL(CL_BATCH_ARG_OUT_OF_RANGE_ZRV, "Arg ID(%u) Arg arg_value should in %zu ~ %zu range\n", arg_id,
                       static_cast<size_t>(base), static_cast<size_t>(base + length));
    }
    // The bytes are copied, so the caller's buffer may go after the call. value is set again
    // afterwards because assign can move the storage.
    arg.bytes.assign(src, src + arg.size);
    arg.value = arg.bytes.data();
    arg.state = RT_BATCH_ARG_BYTES_SET;
    return CL_SUCCESS;
  }

  return RT_FAIL(CL_INVALID_BATCH_ARG_TYPE_ZRV, "Invalid Batch Arg Type\n");
}

cl_int rtSetBatchArg(cl_batch_zrv batch, uint32_t arg_id, size_t arg_size, const void* arg_value) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  return rtSetBatchOrPatternArg(b->args, arg_id, arg_size, arg_value, b);
}

// ---- Listing -----------------------------------------------------------------------------------
void rtGetBatchOrPatternArgInfo(uint32_t param, const rt_batch_arg_map& args, uint32_t* count,
                                std::vector<char>* names, std::vector<uint32_t>* types, std::vector<uint32_t>* ids,
                                std::vector<uint64_t>* sizes) {
  // Fills only the output that belongs to param and skips one that is null. Names, types, ids and
  // sizes walk the same map in the same order, so entry i of each list describes the same argument
  // as long as the map is unchanged.
  switch (param) {
    case CL_BATCH_NUM_ARGS_ZRV:
      if (count) *count = static_cast<uint32_t>(args.size());
      break;
    case CL_BATCH_ARG_NAMES_ZRV:
      if (!names) break;
      for (const auto& kv : args) {
        names->insert(names->end(), kv.second.name.begin(), kv.second.name.end());
        names->push_back(';');
      }
      // The last separator becomes the terminator: arguments a and b give "a;b;" and then "a;b"
      // with its zero, 4 bytes in all. The test guards back(), which may not be called on an empty
      // vector.
      if (!names->empty()) names->back() = '\0';
      break;
    case CL_BATCH_ARG_TYPES_ZRV:
      if (types)
        for (const auto& kv : args) types->push_back(kv.second.type);
      break;
    case CL_BATCH_ARG_IDS_ZRV:
      if (ids)
        for (const auto& kv : args) ids->push_back(kv.first);
      break;
    case CL_BATCH_ARG_SIZES_ZRV:
      if (sizes)
        for (const auto& kv : args) sizes->push_back(kv.second.size);
      break;
    default:
      break;
  }
}

cl_int rtAnswerBatchOrPatternArgInfo(uint32_t param, const rt_batch_arg_map& args, size_t value_size, void* value,
                                     size_t* value_size_ret) {
  uint32_t count = 0;
  std::vector<char> names;
  std::vector<uint32_t> words;
  std::vector<uint64_t> sizes;
  // words can stand for both types and ids because one call fills only the list that param
  // selects.
  rtGetBatchOrPatternArgInfo(param, args, &count, &names, &words, &words, &sizes);
  switch (param) {
    case CL_BATCH_NUM_ARGS_ZRV: return rtAnswerInfo(&count, sizeof count, value_size, value, value_size_ret);
    case CL_BATCH_ARG_NAMES_ZRV:
      // A batch without arguments has no list to return and gets an error here, while the count
      // query still answers 0.
      if (names.empty()) return CL_INVALID_VALUE;
      return rtAnswerInfo(names.data(), names.size(), value_size, value, value_size_ret);
    case CL_BATCH_ARG_TYPES_ZRV:
    case CL_BATCH_ARG_IDS_ZRV:
      if (words.empty()) return CL_INVALID_VALUE;
      // Sizes are passed in bytes: three arguments give 12 bytes of types or ids, and 24 bytes for
      // the 64-bit sizes below.
      return rtAnswerInfo(words.data(), words.size() * sizeof(uint32_t), value_size, value, value_size_ret);
    case CL_BATCH_ARG_SIZES_ZRV:
      if (sizes.empty()) return CL_INVALID_VALUE;
      return rtAnswerInfo(sizes.data(), sizes.size() * sizeof(uint64_t), value_size, value, value_size_ret);
    default: return CL_INVALID_VALUE;
  }
}
