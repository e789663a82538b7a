// The records of the optimized command list free what they own.
#include "rt_opted_cmd.h"

#include <stdlib.h>

// Releases the heap blocks that these records own. clear() frees each entry's strings before the
// arrays holding them and then nulls the fields, so a second call finds nothing to free. A move
// hands both strings over and nulls the source, whose destructor then frees nothing.
void _descs_info::clear() {
  for (uint32_t i = 0; i < count; ++i) {
    if (names) free(names[i]);
    if (dst_addrs) free(dst_addrs[i]);
  }
  free(sizes);
  free(src_types);
  free(dst_types);
  free(names);
  free(dst_addrs);
  count = 0;
  sizes = nullptr;
  src_types = nullptr;
  dst_types = nullptr;
  names = nullptr;
  dst_addrs = nullptr;
}

_rt_opted_arg& _rt_opted_arg::operator=(_rt_opted_arg&& o) noexcept {
  // Moving an argument onto itself would otherwise free its strings and then keep the freed
  // pointers.
  if (this != &o) {
    free(arg_name);
    free(buf_name);
    arg_name = o.arg_name;
    buf_name = o.buf_name;
    offset = o.offset;
    size = o.size;
    buf_id = o.buf_id;
    o.arg_name = nullptr;
    o.buf_name = nullptr;
  }
  return *this;
}

_rt_opted_arg::~_rt_opted_arg() {
  free(arg_name);
  free(buf_name);
}

_rt_opted_kernel::~_rt_opted_kernel() {
  free(name);
  free(kernel_name);
}

_rt_opted_cmd::~_rt_opted_cmd() { free(name); }
