// Adds two vectors with a kernel launched through clEnqueueNDRangeKernel and checks every element.
// The program binary's kernel "vadd" names the host function below: on the device model it runs
// once per work item with the kernel's arguments.
//
//   ozel_vadd [PROGRAM_BINARY]
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include <CL/cl.h>
#include <ozel_engine_control.h>

#include "sample_support.h"

#ifndef OZEL_VADD_BINARY
// Runs one addition from host memory to device buffers and back, and compares the result with sums
// computed on the host. main prepares the context, queue, program and kernel, then hands them to
// run, which owns the vectors and buffers. run writes a and b, binds the three buffers in the
// order the host function reads them, launches the kernel and reads c. ozel_sample_vadd does the
// adding, one element per call. Any failed step leaves the exit code at 1.
#define OZEL_VADD_BINARY "ozel_vadd.bin"
#endif

// Each call handles the single element picked by its global id: the call with gid[0] = 5 stores
// a[5] + b[5] in c[5]. No two work items write the same element, so their order doesn't matter.
OZ_HOST_KERNEL void ozel_sample_vadd(void* const* args, const uint32_t*, uint32_t num_args, const size_t* gid,
                                     const size_t*, const size_t*, const size_t*, const size_t*) {
  // Checked before args is indexed, since the code below needs entries 0 to 2.
  if (num_args != 3) return;
  const auto* a = static_cast<const int32_t*>(args[0]);
  const auto* b = static_cast<const int32_t*>(args[1]);
  static_cast<int32_t*>(args[2])[gid[0]] = a[gid[0]] + b[gid[0]];
}

namespace {

constexpr size_t kCount = 1024;
// Must divide kCount evenly: 1024 / 64 gives 16 work groups.
constexpr size_t kLocal = 64;

// Runs the kernel once; 0 when every element of c is a + b.
int run(cl_context context, cl_command_queue queue, cl_kernel kernel) {
  std::vector<int32_t> a(kCount), b(kCount), c(kCount, -1);
  for (size_t i = 0; i < kCount; ++i) {
    a[i] = static_cast<int32_t>(i);
    // Makes the expected sum i + 3i + 7 = 4i + 7, different for every element: c[0] is 7 and
    // c[1023] is 4099.
    b[i] = static_cast<int32_t>(3 * i + 7);
  }
  const size_t bytes = kCount * sizeof(int32_t);
  cl_int err = CL_SUCCESS;
  cl_mem mems[3] = {};
  for (cl_mem& m : mems) {
    m = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
    if (!ozSampleCheck(err, "clCreateBuffer")) return 1;
  }
  int rc = 1;
  const size_t global = kCount, local = kLocal;
  // The chain stops at the first call that fails, leaving rc at 1. The blocking read at the end
  // means c is filled before the comparison starts.
  if (ozSampleCheck(clEnqueueWriteBuffer(queue, mems[0], CL_TRUE, 0, bytes, a.data(), 0, nullptr, nullptr), "write a") &&
      ozSampleCheck(clEnqueueWriteBuffer(queue, mems[1], CL_TRUE, 0, bytes, b.data(), 0, nullptr, nullptr), "write b") &&
      ozSampleCheck(clSetKernelArg(kernel, 0, sizeof(cl_mem), &mems[0]), "clSetKernelArg a") &&
      ozSampleCheck(clSetKernelArg(kernel, 1, sizeof(cl_mem), &mems[1]), "clSetKernelArg b") &&
      ozSampleCheck(clSetKernelArg(kernel, 2, sizeof(cl_mem), &mems[2]), "clSetKernelArg c") &&
      ozSampleCheck(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr),
            "clEnqueueNDRangeKernel") &&
      ozSampleCheck(clFinish(queue), "clFinish") &&
      ozSampleCheck(clEnqueueReadBuffer(queue, mems[2], CL_TRUE, 0, bytes, c.data(), 0, nullptr, nullptr), "read c")) {
    // Counts every mismatch but prints only the first four, because the counter is stepped inside
    // the condition.
    size_t wrong = 0;
    for (size_t i = 0; i < kCount; ++i)
      if (c[i] != a[i] + b[i] && wrong++ < 4)
        fprintf(stderr, "c[%zu] = %d, expected %d\n", i, c[i], a[i] + b[i]);
    printf("vadd: %zu elements in work groups of %zu, c[0] = %d, c[%zu] = %d: %s\n", kCount, kLocal, c[0],
           kCount - 1, c[kCount - 1], wrong ? "WRONG" : "checked");
    rc = wrong ? 1 : 0;
  }
  // Reached whether or not the chain succeeded, so all three buffers are released on both paths.
  for (cl_mem m : mems) clReleaseMemObject(m);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : OZEL_VADD_BINARY;
  std::vector<unsigned char> binary;
  if (!ozSampleReadFile(path, &binary)) return 1;
  cl_device_id device = nullptr;
  cl_context context = ozSampleContext(&device);
  if (!context) return 1;
  cl_int err = CL_SUCCESS;
  // No properties means an in-order queue, so the writes, the kernel and the read run in the order
  // run enqueues them.
  cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
  int rc = 1;
  if (ozSampleCheck(err, "clCreateCommandQueue")) {
    cl_program program = nullptr;
    if (ozSampleProgram(context, device, binary, &program)) {
      cl_kernel kernel = clCreateKernel(program, "vadd", &err);
      if (ozSampleCheck(err, "clCreateKernel")) {
        rc = run(context, queue, kernel);
        clReleaseKernel(kernel);
      }
    }
    if (program) clReleaseProgram(program);
    clReleaseCommandQueue(queue);
  }
  clReleaseContext(context);
  return rc;
}
