// Kernel information queries: kernel, work-group and argument information.
#include <string.h>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_info.h"
#include "rt_kernel.h"
#include "rt_program.h"

namespace {

// Answers queries about a kernel object, its build for one device and its arguments. Each query
// resolves the kernel record first, picks or computes a value by the parameter name, and hands it
// to rtAnswerInfo or rtAnswerInfoText together with the caller's buffer, size and size-return
// pointer. Work-group answers come from the build record of one device, while argument qualifiers
// are decoded from a 64-bit type word by the small helpers at the top. An unknown parameter name
// ends in CL_INVALID_VALUE.
constexpr uint64_t bit(unsigned n) { return 1ull << n; }

// The first match wins, so a word with both bit 25 and bit 26 set reports global. With none of the
// three bits set the argument counts as private.
cl_kernel_arg_address_qualifier _rtAddressQualifier(uint64_t t) {
  if (t & bit(25)) return CL_KERNEL_ARG_ADDRESS_GLOBAL;
  if (t & bit(26)) return CL_KERNEL_ARG_ADDRESS_LOCAL;
  if (t & bit(27)) return CL_KERNEL_ARG_ADDRESS_CONSTANT;
  return CL_KERNEL_ARG_ADDRESS_PRIVATE;
}

cl_kernel_arg_access_qualifier _rtAccessQualifier(uint64_t t) {
  const bool b17 = t & bit(17), b18 = t & bit(18);
  // Bits 17 and 18 together mean read-write, so this test must come before the two below: with
  // both set, the next line would already answer write-only because of bit 18. Bit 17 alone falls
  // through to read-only.
  if ((t & bit(16)) || (b17 && b18)) return CL_KERNEL_ARG_ACCESS_READ_WRITE;
  if ((t & bit(15)) || b18) return CL_KERNEL_ARG_ACCESS_WRITE_ONLY;
  if ((t & bit(14)) || b17) return CL_KERNEL_ARG_ACCESS_READ_ONLY;
  return CL_KERNEL_ARG_ACCESS_NONE;
}

// Unlike the address and access qualifiers these combine: bits 29 and 31 together give CONST |
// VOLATILE.
cl_kernel_arg_type_qualifier _rtTypeQualifier(uint64_t t) {
  cl_kernel_arg_type_qualifier q = CL_KERNEL_ARG_TYPE_NONE;
  if (t & bit(29)) q |= CL_KERNEL_ARG_TYPE_CONST;
  if (t & bit(30)) q |= CL_KERNEL_ARG_TYPE_RESTRICT;
  if (t & bit(31)) q |= CL_KERNEL_ARG_TYPE_VOLATILE;
  return q;
}

// The i-th string of a per-argument string array of the build record; NULL when there is none.
const char* _rtArgText(const _kernel_build_info* rec, uint32_t array_off, uint32_t i) {
  char** texts = rec ? rec->ptr<char*>(array_off) : nullptr;
  // The index is not checked here; rtGetKernelArgInfo has already refused an arg_index at or past
  // arg_count.
  return texts ? texts[i] : nullptr;
}

}  // namespace

cl_int rtGetKernelInfo(cl_kernel kernel, cl_kernel_info param_name, size_t param_value_size, void* param_value,
                       size_t* param_value_size_ret) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  const bool fromBinary = rtIsKernelFromBinary(k);
  cl_context context = k->context;
  // A kernel from a binary carries its own context. For the others the context is taken from the
  // program, so a program that no longer resolves fails every query here, even one for the name.
  if (!fromBinary) {
    _rt_program* p = rtGetProgramRecord(k->program);
    if (!p) return CL_INVALID_PROGRAM;
    context = p->context;
  }
  // Shared by the fixed-size cases; v points at a local or a record field that outlives the call.
  auto answer = [&](const void* v, size_t n) {
    return rtAnswerInfo(v, n, param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_KERNEL_FUNCTION_NAME:
      if (!k->name) return CL_INVALID_VALUE;
      return rtAnswerInfoText(k->name, param_value_size, param_value, param_value_size_ret);
    case CL_KERNEL_NUM_ARGS: {
      const cl_uint n = k->arg_count;
      return answer(&n, sizeof(n));
    }
    case CL_KERNEL_REFERENCE_COUNT: {
      const cl_uint n = k->ref_count;
      return answer(&n, sizeof(n));
    }
    case CL_KERNEL_CONTEXT:
      return answer(&context, sizeof(context));
    case CL_KERNEL_PROGRAM:
      // The program was not looked up for such a kernel, so its handle is not given out.
      if (fromBinary) return RT_FAIL(CL_INVALID_VALUE, "the program of c+i kernel is unqueriable.\n");
      return answer(&k->program, sizeof(k->program));
    case CL_KERNEL_ATTRIBUTES:
      // No kernel carries attributes the runtime knows of.
      return rtAnswerInfoText("", param_value_size, param_value, param_value_size_ret);
    default:
      return CL_INVALID_VALUE;
  }
}

cl_int rtGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param_name,
                                size_t param_value_size, void* param_value, size_t* param_value_size_ret) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  // Refused before the program lookup, so these kernels get CL_INVALID_VALUE whatever the state of
  // their program.
  if (k->toolchain == RT_TOOLCHAIN_CODELINE)
    return RT_FAIL(CL_INVALID_VALUE,
                   "clGetKernelWorkGroupInfo doesn't support kernel built from RT_TOOLCHAIN_CODELINE.");
  _rt_program* p = rtGetProgramRecord(k->program);
  if (!p || !p->devices) return CL_INVALID_KERNEL;
  // All devices of the program are checked, not just the one asked about: a single device that is
  // invalid or outside the context fails the query.
  for (uint32_t d = 0; d < p->num_devices; ++d) {
    cl_device_id dev = p->devices[d];
    if (!rtIsValidDeviceID(dev) || !rtCheckDeviceInContext(p->context, &dev, nullptr)) return CL_INVALID_DEVICE;
  }
  uint32_t index = 0;
  if (device) {
    if (!rtCheckDeviceInContext(p->context, &device, &index)) return CL_INVALID_DEVICE;
  } else {
    // A null device is accepted only when the program has exactly one, as the choice would
    // otherwise be ambiguous.
    if (p->num_devices != 1) return CL_INVALID_DEVICE;
    cl_device_id only = p->devices[0];
    if (!rtCheckDeviceInContext(p->context, &only, &index)) return CL_INVALID_DEVICE;
  }
  // A kernel without build records, or an index at or past num_devices, yields null and so
  // CL_INVALID_KERNEL below.
  const _kernel_build_info* rec =
      k->device_build_info && index < p->num_devices ? k->device_build_info[index] : nullptr;
  if (!rec) return CL_INVALID_KERNEL;

  auto answer = [&](const void* v, size_t n) {
    return rtAnswerInfo(v, n, param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_KERNEL_WORK_GROUP_SIZE: {
      const size_t v = rec->u64(KBI_WG_SIZE);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_COMPILE_WORK_GROUP_SIZE: {
      size_t v[3];
      // Three consecutive 64-bit values, at byte offsets 0, 8 and 16 from KBI_COMPILE_WG_SIZE.
      for (int d = 0; d < 3; ++d) v[d] = rec->u64(KBI_COMPILE_WG_SIZE + 8 * d);
      return answer(v, sizeof(v));
    }
    case CL_KERNEL_LOCAL_MEM_SIZE: {
      // What the build recorded, plus the local arguments this kernel object has set.
      const cl_ulong v = rec->u64(KBI_LOCAL_MEM_SIZE) + rec->u64(KBI_LOCAL_ARG_MEM_SIZE) + k->local_arg_mem;
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE: {
      const size_t v = rec->u64(KBI_PREF_WG_MULTIPLE);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_PRIVATE_MEM_SIZE: {
      // Stored as 32 bits but answered as a 64-bit cl_ulong; the widening happens before the size
      // is taken.
      const cl_ulong v = rec->u32(KBI_PRIVATE_MEM_SIZE);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_ARG_TABLE_SIZE_ZRV: {
      const cl_ulong v = rec->u32(KBI_ARGTBL_SIZE1);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_CONST_POOL_SIZE_ZRV: {
      const cl_ulong v = rec->u64(KBI_CPOOL_SIZE2);
      return answer(&v, sizeof(v));
    }
    default:
      return CL_INVALID_VALUE;
  }
}

cl_int rtGetKernelArgInfo(cl_kernel kernel, cl_uint arg_index, cl_kernel_arg_info param_name,
                          size_t param_value_size, void* param_value, size_t* param_value_size_ret) {
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!k) return CL_INVALID_KERNEL;
  // With three arguments the valid indexes are 0 to 2; a kernel without arguments refuses every
  // index.
  if (arg_index >= k->arg_count) return CL_INVALID_ARG_INDEX;
  if (k->program_kind == RT_PROGRAM_KIND_BUILT_IN) return CL_KERNEL_ARG_INFO_NOT_AVAILABLE;
  // May be null: only the two text queries read it here, and _rtArgText turns a null record into a
  // null text.
  const _kernel_build_info* rec = k->build_info;
  const uint64_t t = rtKernelArgType(k, arg_index);
  auto answer = [&](const void* v, size_t n) {
    return rtAnswerInfo(v, n, param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_KERNEL_ARG_ADDRESS_QUALIFIER: {
      const cl_kernel_arg_address_qualifier v = _rtAddressQualifier(t);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_ARG_ACCESS_QUALIFIER: {
      const cl_kernel_arg_access_qualifier v = _rtAccessQualifier(t);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_ARG_TYPE_NAME: {
      const char* text = _rtArgText(rec, KBI_ARG_TYPE_NAMES, arg_index);
      // A missing text is an error, not an empty string.
      if (!text) return CL_INVALID_VALUE;
      return rtAnswerInfoText(text, param_value_size, param_value, param_value_size_ret);
    }
    case CL_KERNEL_ARG_TYPE_QUALIFIER: {
      const cl_kernel_arg_type_qualifier v = _rtTypeQualifier(t);
      return answer(&v, sizeof(v));
    }
    case CL_KERNEL_ARG_NAME: {
      const char* text = _rtArgText(rec, KBI_ARG_NAMES, arg_index);
      if (!text) return CL_INVALID_VALUE;
      return rtAnswerInfoText(text, param_value_size, param_value, param_value_size_ret);
    }
    default:
      return CL_INVALID_VALUE;
  }
}
