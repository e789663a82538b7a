// The kernel debug-information list. The debug-information library is not bound yet, so no list
// is made; freeing accepts the NULL that start-up keeps.
#include "oz_debuginfo.h"

OZELDbgList* ozAllocDbgList() { return nullptr; }

void ozFreeDbgList(OZELDbgList* /*list*/) {}
