// The graph optimizer object of a context. Until the optimizer exists a context holds an empty
// stand-in object, so context creation can rely on getting one.
#include "oz_gopt.h"

namespace {
struct OzGoptPlaceholder {
  char unused;
};
}  // namespace

void* ozCreateGOPT() { return new OzGoptPlaceholder(); }

void ozReleaseGOPT(void** optimizer) {
  if (!optimizer || !*optimizer) return;
  delete static_cast<OzGoptPlaceholder*>(*optimizer);
}
