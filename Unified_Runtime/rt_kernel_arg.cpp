// Kernel arguments: clSetKernelArg under the OpenCL C and the CI rules, and the type-word
// predicates the back end shares.
#include <stdio.h>
#include <string.h>

#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {



// The object value an argument points to (a cl_mem, cl_sampler, ...): the caller has checked that
// arg_size covers it.
const void* _rtObjectAt(const void* arg_value) {
  const void* obj;
  memcpy(&obj, arg_value, sizeof(obj));
  return obj;
}

// The type of a registered handle behind an object value; false when the value is NULL or not
// registered.
bool _rtObjectType(const void* obj, _hdl_obj_type_* type) {
  return obj && rtIsHandleValidWithType(rtHandleOf(obj), type, nullptr);
}

uint64_t _rtBuildArgSize(const _rt_kernel* k, uint32_t i) {
  const uint64_t* sizes = k->build_info ? k->build_info->argSizes() : nullptr;
  return sizes ? sizes[i] : 0;
}

// Stores an accepted value: copy bytes from value (zeros when value is NULL), the rest of the
// buffer cleared so that no byte of an earlier, longer value stays behind.
void _rtStoreArg(_rt_kernel* k, uint32_t i, size_t arg_size, const void* value, size_t copy) {
  uint8_t* buf = k->arg_values[i];
  const size_t cap = k->arg_capacity[i];
  if (!value) copy = 0;
  if (copy) memcpy(buf, value, copy);
  if (copy < cap) memset(buf + copy, 0, cap - copy);
  k->arg_sizes[i] = arg_size;
  k->arg_set[i] = 1;
}

// Accelerator and parameter-map arguments: the value is the object, which must be of its kind.
cl_int _rtSetKindedObjectArg(_rt_kernel* k, uint32_t i, size_t arg_size, const void* arg_value,
                             _hdl_obj_type_ want, const char* kind) {
  if (!arg_value) return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
  if (arg_size < sizeof(void*) || arg_size > k->arg_capacity[i])
    return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  if (!_rtObjectType(_rtObjectAt(arg_value), &type))
    return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
  if (type != want)
    return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_ARG_VALUE, "Invalid Arg Value: mem type should be %s.\n",
                      kind);
  _rtStoreArg(k, i, arg_size, arg_value, arg_size);
  return CL_SUCCESS;
}

// The memory class of a pointer argument decides which kinds of object it takes.
cl_int _rtCheckPointerObject(uint64_t t, _hdl_obj_type_ type) {
  const bool mem = rtIsMemHandleType(type);
  const bool lom = type == HDL_TYPE_LOM_RANGE;
  if (ozIsKernelArgGlobalAndNotImplicit(t)) {
    if (!mem)
      return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_ARG_VALUE,
                        "Invalid Arg Value: global mem type should be DRAM/TCMRANGE/NULL/(Pointer to NULL).\n");
  } else if (ozIsKernelArgFastGlobalOrImplicit(t)) {
    if (!lom)
      return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_ARG_VALUE,
                        "Invalid Arg Value: fast global mem type should be LOMRANGE/NULL/(Pointer to NULL).\n");
  } else if (ozIsKernelArgConstant(t)) {
    if (!mem && !lom)
      return RT_FAIL_AS(
          "_rtClSetKernelArg", CL_INVALID_ARG_VALUE,
          "Invalid Arg Value: constant mem type should be DRAM/TCMRANGE/LOMRANGE/NULL/(Pointer to NULL).\n");
  } else if (!mem && !lom) {
    // A pointer of no memory class still names memory: any other kind of object is refused.
    return RT_FAIL_AS("_rtClSetKernelArg", CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
  }
  return CL_SUCCESS;
}

cl_int _rtClSetKernelArg(_rt_kernel* k, uint32_t i, size_t arg_size, const void* arg_value) {
  const uint64_t t = k->arg_types[i];
  RT_INFO("ARG%u, size is %zu.\n", i, arg_size);

  if (t & RT_ARG_ACCELERATOR)
    return _rtSetKindedObjectArg(k, i, arg_size, arg_value, HDL_TYPE_ACCELERATOR, "ACCELERATOR");
  if (t & RT_ARG_PARAM_MAP) return _rtSetKindedObjectArg(k, i, arg_size, arg_value, HDL_TYPE_PARAM_MAP, "PARAM_MAP");

  if (ozIsKernelArgLocal(t)) {
    if (arg_value) return RT_FAIL(CL_INVALID_ARG_VALUE, "Invalid Arg Value: local mem arg_value must be NULL.\n");
    if (arg_size == 0) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size: local mem arg_size must not be 0.\n");
    if (k->arg_set[i]) k->local_arg_mem -= k->arg_sizes[i];
    k->local_arg_mem += arg_size;
    // The buffer holds the local size as a 32-bit number.
    const uint32_t size32 = static_cast<uint32_t>(arg_size);
    _rtStoreArg(k, i, arg_size, &size32, sizeof(size32));
    return CL_SUCCESS;
  }

  // Against the build's size, not the last set's: a short set must not lock out the real size.
  const uint64_t built = _rtBuildArgSize(k, i);
  // A set of no bytes would mark the argument set without giving it a value.
  if (arg_size == 0) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
  if (arg_size != built) {
    RT_WARN("Argument index(%d) arg_size(%zu) is diff with compiler output size(%zu)!\n", static_cast<int>(i),
            arg_size, static_cast<size_t>(built));
    if (!(arg_size <= 3 && built == 4)) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
  }

  if (ozIsKernelArgPtr(t) || ozIsKernelArgImage(t)) {
    if (!arg_value) {
      if (arg_size != sizeof(cl_mem))
        return RT_FAIL(CL_INVALID_ARG_VALUE,
                       "Invalid Arg Value: arg_value is NULL and arg_size should be sizeof(cl_mem).\n");
    } else {
      // The value is read as a cl_mem: it must be one.
      if (arg_size != sizeof(cl_mem)) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
      const void* obj = _rtObjectAt(arg_value);
      if (obj) {
        _hdl_obj_type_ type = HDL_TYPE_NONE;
        if (!_rtObjectType(obj, &type)) return RT_FAIL(CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
        cl_int ret = _rtCheckPointerObject(t, type);
        if (ret != CL_SUCCESS) return ret;
      }
    }
  }

  if (ozIsKernelArgClSampler(t) && arg_value) {
    if (arg_size != sizeof(cl_sampler)) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
    _hdl_obj_type_ type = HDL_TYPE_NONE;
    if (!_rtObjectType(_rtObjectAt(arg_value), &type) || type != HDL_TYPE_SAMPLER)
      return RT_FAIL(CL_INVALID_SAMPLER, "Invalid Sampler\n");
  }

  if (t & RT_ARG_MEM_OBJ) {
    // A set again replaces the argument's earlier share of the totals.
    const uint32_t old = k->arg_set[i] ? k->arg_total_share[i] : 0;
    const uint32_t now = static_cast<uint32_t>(arg_size);
    if (ozIsKernelArgFastGlobalOrImplicit(t)) k->fast_global_total = k->fast_global_total - old + now;
    if (ozIsKernelArgConstant(t)) k->constant_total = k->constant_total - old + now;
    k->arg_total_share[i] = now;
  }
  _rtStoreArg(k, i, arg_size, arg_value, arg_size);
  return CL_SUCCESS;
}

// CI arguments without a compiler name are named "arg<index>" in the build record.
cl_int _rtCiDefaultArgName(_rt_kernel* k, uint32_t i) {
  _kernel_build_info* rec = k->build_info;
  if (!rec) return CL_SUCCESS;
  char** names = rec->argNames();
  uint64_t* lens = rec->argNameLens();
  if (names && names[i]) return CL_SUCCESS;
  const uint32_t n = rec->argCount();
  if (i >= n) return CL_SUCCESS;
  if (!names) {
    names = static_cast<char**>(rtMemAlloc(sizeof(char*) * n));
    if (!names) return CL_OUT_OF_HOST_MEMORY;
    rec->setPtr(KBI_ARG_NAMES, names);
  }
  if (!lens) {
    lens = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t) * n));
    if (!lens) return CL_OUT_OF_HOST_MEMORY;
    rec->setPtr(KBI_ARG_NAME_LENS, lens);
  }
  char text[16];
  snprintf(text, sizeof(text), "arg%u", i);
  const size_t len = strlen(text);
  char* name = static_cast<char*>(rtMemAlloc(len + 1));
  if (!name) return CL_OUT_OF_HOST_MEMORY;
  memcpy(name, text, len + 1);
  names[i] = name;
  lens[i] = len;
  return CL_SUCCESS;
}

// Sets the argument's memory class from the kind of object it was given.
cl_int _rtUpdateCiKernelArgType(_rt_kernel* k, uint32_t i, _hdl_obj_type_ type) {
  uint64_t& word = k->arg_types[i];
  word &= ~(RT_ARG_GLOBAL | RT_ARG_FAST_GLOBAL_OR_IMPLICIT);
  if (rtIsMemHandleType(type)) {
    word |= RT_ARG_GLOBAL;
  } else if (type == HDL_TYPE_LOM_RANGE) {
    word |= RT_ARG_FAST_GLOBAL_OR_IMPLICIT;
  } else {
    return RT_FAIL(CL_INVALID_ARG_VALUE, "Invalid Arg Value: mem type should be DRAM/TCMRANGE/LOMRANGE.\n");
  }
  return CL_SUCCESS;
}

cl_int _rtCiSetKernelArg(_rt_kernel* k, uint32_t i, size_t arg_size, const void* arg_value) {
  cl_int ret = _rtCiDefaultArgName(k, i);
  if (ret != CL_SUCCESS) return RT_FAIL(ret, "CL_OUT_OF_HOST_MEMORY\n");
  const uint64_t t = k->arg_types[i];
  const size_t cap = k->arg_capacity[i];
  // Structures carry bit 10 too, but are passed by value.
  const bool isStruct = ozIsKernelArgStruct(t);

  if ((t & RT_ARG_MEM_OBJ) && !isStruct) {
    RT_INFO("arg %u is set as a memory object.\n", i);
    if (!arg_value) return RT_FAIL(CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
    if (arg_size < sizeof(cl_mem) || arg_size > cap) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");
    _hdl_obj_type_ type = HDL_TYPE_NONE;
    if (!_rtObjectType(_rtObjectAt(arg_value), &type)) return RT_FAIL(CL_INVALID_MEM_OBJECT, "Invalid Mem Object\n");
    ret = _rtUpdateCiKernelArgType(k, i, type);
    if (ret != CL_SUCCESS) return ret;
    _rtStoreArg(k, i, arg_size, arg_value, arg_size);
    return CL_SUCCESS;
  }

  if (!(t & RT_ARG_BY_VALUE))
    return RT_FAIL(CL_INVALID_ARG_VALUE, "Invalid Kernel Arg Type: not ptr also not byValue.\n");

  const bool isChar = !isStruct && (t & RT_ARG_CHAR);
  const bool isShort = !isStruct && !isChar && (t & RT_ARG_SHORT);
  if (!isStruct && !isChar && !isShort && (t & RT_ARG_LONG))
    return RT_FAIL(CL_INVALID_ARG_VALUE, "un-supported type 0x%llx (long) of CI kernel.\n",
                   static_cast<unsigned long long>(t));
  if (!arg_value) return RT_FAIL(CL_INVALID_ARG_VALUE, "Invalid Arg Value: arg_value is NULL.\n");
  // Values are stored in whole words.
  const size_t rounded = (arg_size + 3) & ~size_t{3};
  const size_t least = isChar ? 1 : isShort ? 2 : 1;
  if (arg_size < least || arg_size > cap || rounded > cap) return RT_FAIL(CL_INVALID_ARG_SIZE, "Invalid Arg Size\n");

  const bool isUnsigned = (t & RT_ARG_UNSIGNED) != 0;
  if (isChar || isShort) {
    uint32_t word;
    if (isChar) {
      const uint8_t b = *static_cast<const uint8_t*>(arg_value);
      word = isUnsigned ? b : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    } else {
      uint16_t h;
      memcpy(&h, arg_value, sizeof(h));
      word = isUnsigned ? h : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)));
    }
    _rtStoreArg(k, i, arg_size, &word, sizeof(word));
  } else {
    _rtStoreArg(k, i, arg_size, arg_value, arg_size);
  }
  return CL_SUCCESS;
}

}  // namespace

// ---- Predicates ----------------------------------------------------------------------------------

bool ozIsKernelArgPtr(uint64_t type) { return (type & RT_ARG_KIND_MASK) == RT_ARG_KIND_POINTER; }
bool ozIsKernelArgClSampler(uint64_t type) { return (type & RT_ARG_SAMPLER) != 0; }
bool ozIsKernelArgStruct(uint64_t type) { return (type & RT_ARG_KIND_STRUCT) == RT_ARG_KIND_STRUCT; }
bool ozIsKernelArgImage(uint64_t type) { return (type & RT_ARG_IMAGE) != 0; }
bool ozIsKernelArgGlobalAndNotImplicit(uint64_t type) { return (type & RT_ARG_GLOBAL) != 0; }
bool ozIsKernelArgLocal(uint64_t type) { return (type & RT_ARG_LOCAL) != 0; }
bool ozIsKernelArgConstant(uint64_t type) { return (type & RT_ARG_CONSTANT) != 0; }
bool ozIsKernelArgFastGlobalOrImplicit(uint64_t type) { return (type & RT_ARG_FAST_GLOBAL_OR_IMPLICIT) != 0; }

bool ozIsValidKernelArgDramOrTcm(uint64_t handle) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  return rtIsHandleValidWithType(handle, &type, nullptr) && rtIsMemHandleType(type);
}

bool ozIsValidKernelArgLomrange(uint64_t handle) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  return rtIsHandleValidWithType(handle, &type, nullptr) && type == HDL_TYPE_LOM_RANGE;
}

// ---- clSetKernelArg ------------------------------------------------------------------------------

uint64_t rtKernelArgType(const _rt_kernel* kernel, uint32_t arg_index) {
  return kernel && kernel->arg_types && arg_index < kernel->arg_count ? kernel->arg_types[arg_index] : 0;
}

cl_int rtSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  if (k->toolchain != RT_TOOLCHAIN_OPENCL_C && k->toolchain != RT_TOOLCHAIN_CODELINE)
    return RT_FAIL(CL_INVALID_KERNEL, "Unknown Toolchain Type.\n");
  if (arg_index >= k->arg_count)
    return RT_FAIL(CL_INVALID_ARG_INDEX, "CL_INVALID_ARG_INDEX idx%u >= %u\n", arg_index, k->arg_count);
  if (k->toolchain == RT_TOOLCHAIN_OPENCL_C) return _rtClSetKernelArg(k, arg_index, arg_size, arg_value);
  return _rtCiSetKernelArg(k, arg_index, arg_size, arg_value);
}
