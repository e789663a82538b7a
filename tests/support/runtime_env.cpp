#include "runtime_env.h"

#include "rt_global.h"

void ozTestEnsureRuntime() {
  // Normally the load-time start-up has made it already.
  if (!pRtGbl) rtRuntimeInit();
}
