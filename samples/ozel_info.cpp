// A small OpenCL application over the OZEL runtime. It grows with the runtime: for now it checks
// that the library loads and starts.
#include <stdio.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

int main() {
  // Resolved under its own version node: the library that answered is this runtime.
  clVersionZRV();
  printf("OZEL runtime loaded (vendor extensions: CL_INVALID_BATCH_OBJECT_ZRV = %d)\n",
         CL_INVALID_BATCH_OBJECT_ZRV);
  return 0;
}
