// The maker's OpenCL C compiler library: a compiler context, compiling OpenCL C source (or its
// bitcode form) into compile outputs, reading and writing compile-output lists, and querying the
// kernel functions and arguments of an output.
//
// Information records are filled into caller memory in the library's layout (offsets below,
// little-endian, 64-bit pointers); every pointer in them is owned by the object described and
// lives until that object is freed.
//
//   context information (qkGetCompContextInfo, 24 bytes)
//     0 char* output text   8 char* message text   16 char* error text   (each may be NULL)
//   compile-output information (qkGetCompileOutInfo, 40 bytes)
//     0 char* error text    8 char* message text   16 char* output text  (each may be NULL)
//    24 u32 function count  32 function table (NULL without functions)
//   function information (qkGetFuncOutInfo, 40 bytes)
//     0 char* name   8 u32 argument count   16 argument table   24 i32[3] compile work-group size
//   argument information (qkGetArgOutInfo, 32 bytes)
//     0 char* name   8 char* type name   16 u64 type mask   24 u32 structure size
//    28 u32 structure word
//
// Type mask: bits 0-3 scalar kind (1 char, 2 short, 3 int, 4 long, 5 float, 6 half, 7 double,
// 8 bool), bit 8 unsigned, bits 4-6 vector width (0..5: 1, 2, 3, 4, 8, 16 elements), bits 9-11
// kind (0x400 pointer, 0xE00 structure), bit 15 sampler, bits 16-19 image dimension (16 1D,
// 17 2D, 18 3D, 19 2D array), bit 20 read access, bit 21 write access, bit 27 global, bit 28
// local, bit 29 constant, bit 32 const, bit 33 restrict, bit 34 volatile.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CompContext CompContext;
typedef struct qkStream qkStream;
typedef struct qkCompileOut qkCompileOut;
typedef struct qkCompileOutList qkCompileOutList;

typedef void* (*qkAllocFunc)(uint64_t size);

#define QK_CONTEXT_INFO_SIZE 24
#define QK_COMPILE_OUT_INFO_SIZE 40
#define QK_FUNC_INFO_SIZE 40
#define QK_ARG_INFO_SIZE 32

// 1 and *ctx set on success. On failure *ctx may still hold a context whose information says
// why; it must be freed.
int qkParseOptionAndInitializeCompiler(CompContext** ctx);
void qkFreeCompContext(CompContext* ctx);
int qkGetCompContextInfo(void* info, const CompContext* ctx);

// Compiles OpenCL C source. 1 on success; *out receives a list of one compile output also on
// failure (its error text says why), NULL only when nothing could be made.
int qkCompile(CompContext* ctx, const char* source, uint32_t arg_count, const char* const* args,
              uint32_t header_count, const char* const* headers, qkCompileOutList** out);
// The same from bitcode bytes ("BC" 0xC0 0xDE, then the source text).
int qkCompileBitcode(CompContext* ctx, const void* bitcode, size_t size, uint32_t arg_count,
                     const char* const* args, qkCompileOutList** out);

// A stream reading size bytes at data (not copied: they must outlive the stream).
qkStream* qkCreateReadStream(const void* data, uint32_t size);
// A stream collecting bytes; its flushed bytes are allocated with alloc.
qkStream* qkCreateWriteStream(qkAllocFunc alloc);
// The bytes written so far, in a buffer from the stream's allocator that the caller owns.
void* qkFlushWriteStream(qkStream* stream, uint32_t* size);
void qkFreeReadWriteStream(qkStream* stream);
// A read stream: its compile outputs are appended to the list. A write stream: the list is
// written to it. Nonzero on success; on failure *msg (when msg is given) is a text to be freed
// with qkFreeMsg.
int qkSerializeCompileOutList(qkStream* stream, CompContext* ctx, qkCompileOutList* list,
                              char** msg);
void qkFreeMsg(char* msg);

// A list of count empty entries.
qkCompileOutList* qkNewCompileOutList(uint32_t count);
uint32_t qkGetCompileOutCount(const qkCompileOutList* list);
// NULL past the last entry.
qkCompileOut* qkGetCompileOut(const qkCompileOutList* list, uint32_t index);
// Replaces an entry without freeing the one it held (NULL detaches it). 1 on success.
int qkSetCompileOut(qkCompileOutList* list, uint32_t index, qkCompileOut* out);
// Frees the list with every output it holds.
void qkFreeCompileOutList(qkCompileOutList* list);

int qkGetCompileOutInfo(void* info, const qkCompileOut* out);
int qkGetFuncOutInfo(void* info, const void* functions, uint32_t index);
int qkGetArgOutInfo(void* info, const void* arguments, uint32_t index);
// Size in bytes of a type; 0 for structures (their size is in the argument information).
int32_t qkGetTySize(uint64_t mask);

#ifdef __cplusplus
}
#endif
