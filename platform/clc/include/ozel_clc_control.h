// Test control surface of the OpenCL C compiler stand-in. The library is opened with dlopen,
// so tests reach these through dlsym as well.
#pragma once

#include <stdint.h>

#define OZCLC_EXPORT __attribute__((visibility("default")))

#define OZCLC_LIST_MAGIC "QKCL"
#define OZCLC_FORMAT_VERSION 1u

#ifdef __cplusplus
extern "C" {
#endif
// The nth call from now (1: the next one) of the named library function fails:
// qkParseOptionAndInitializeCompiler (with the context's error text set), qkCompile,
// qkCompileBitcode, qkCreateReadStream, qkCreateWriteStream, qkSerializeCompileOutList,
// qkFlushWriteStream, qkNewCompileOutList.
OZCLC_EXPORT void ozClcFailCall(const char* function, uint32_t nth);
// Calls of the named function since the library was loaded or the last ozClcReset.
OZCLC_EXPORT uint32_t ozClcCallCount(const char* function);
// Contexts, streams, lists, compile outputs and messages not yet freed.
OZCLC_EXPORT int ozClcLiveObjects(void);
OZCLC_EXPORT void ozClcReset(void);
#ifdef __cplusplus
}
#endif
