/*
 * Builds a kernel launch command and splits its ND-range name from the full name.
 */
#include "gopt_cmd.h"

namespace gopt {

// Without a ':' find returns npos, npos + 1 wraps to 0, and ndrName becomes the whole name.
NDR::NDR(uint32_t id, Dependencies deps, const std::string& fullName, Kernel& kernel, CmdInfo info)
    : EnqueueCmd(id, std::move(deps)),
      ndrId(id),
      fullName(fullName),
      ndrName(fullName.substr(fullName.find(':') + 1)),
      kernel(kernel),
      info(info) {}

}  // namespace gopt
