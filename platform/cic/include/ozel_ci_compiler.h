// The maker's CI compiler library: compiles CI source into compile outputs, reads and writes
// compile-output lists, links one kernel of a list, and opens linked CI kernel binaries.
//
// Information records are filled into caller memory in the library's layout (offsets below,
// little-endian, 64-bit pointers); every pointer in them is owned by the object described and
// lives until that object is freed.
//
//   link information (ciGetLinkOutInfo, 88 bytes)
//     0 u32 instruction-buffer size     4 u32 CI word 0        8 u32 CI word 1
//    16 u32 private-memory size        20 u32 local-memory size 28 u32 stack size
//    32 u32 CI word 2                  40 u8 flags             48 char* link message or NULL
//    56 u32 source-line count          64 char** source lines
//   compile-output information (ciGetCompileOutInfo, 56 bytes)
//     0 u32 function count   8 function list (NULL without functions)
//    32 char* output text   40 char* message text   48 char* error text   (each may be NULL)
//   function information (ciGetFuncOutInfo, 32 bytes)
//     0 char* name   8 i32[3] compile work-group size   20 u32 argument count
//    24 argument list
//   argument information (ciGetArgOutInfo, 32 bytes)
//     0 char* name   8 char* type name   16 u64 type word   24 u32 structure size
//
// Compiler type word: bits 0-3 scalar kind (1 char, 2 short, 3 int, 4 long, 5 float, 6 half,
// 7 double, 8 bool), bits 4-6 vector width (0..5: 1, 2, 3, 4, 8, 16 elements), bits 9-11 kind
// (0x400 pointer, 0xE00 structure), bit 15 sampler, bits 16-21 image, bits 22-30 address-space
// and access bits, 32-34 and 36-38 qualifier bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ozel_elf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ciCompContext ciCompContext;
typedef struct ciStream ciStream;
typedef struct ciCompileOut ciCompileOut;
typedef struct ciCompileOutList ciCompileOutList;
typedef struct ciLinkOut ciLinkOut;

// A byte range owned by the object it was taken from.
typedef struct ciBuffer {
  const void* data;
  size_t size;
} ciBuffer;

typedef void* (*ciAllocFunc)(uint64_t size);

#define CI_LINK_INFO_SIZE 88
#define CI_COMPILE_OUT_INFO_SIZE 56
#define CI_FUNC_INFO_SIZE 32
#define CI_ARG_INFO_SIZE 32

// 1 and *ctx set on success.
int ciParseOptionAndInitializeCompiler(ciCompContext** ctx);
// Releases a context (also a half-made one); *ctx becomes NULL.
void ciFinalizeCompiler(ciCompContext** ctx);

// A stream reading size bytes at data (not copied: they must outlive the stream); NULL on failure.
ciStream* ciCreateReadStream(const void* data, uint32_t size);
// A stream collecting bytes; its flushed bytes are allocated with alloc.
ciStream* ciCreateWriteStream(ciAllocFunc alloc);
// The bytes written so far, in a buffer from the stream's allocator that the caller owns.
void* ciFlushWriteStream(ciStream* stream, uint32_t* size);
void ciFreeReadWriteStream(ciStream* stream);

// A list of count empty entries; NULL on failure.
ciCompileOutList* ciNewCompileOutList(uint32_t count);
// A read stream: its compile outputs are appended to the list. A write stream: the list is
// written to it. Nonzero on success; on failure *msg (when msg is given) is a malloc'd text.
int ciSerializeCompileOutList(ciStream* stream, ciCompContext* ctx, ciCompileOutList* list,
                              char** msg);
uint32_t ciGetCompileOutCount(const ciCompileOutList* list);
ciCompileOut* ciGetCompileOut(const ciCompileOutList* list, uint32_t index);
// Replaces an entry without freeing the one it held (NULL detaches it). 1 on success.
int ciSetCompileOut(ciCompileOutList* list, uint32_t index, ciCompileOut* out);
// Free the object and everything it owns; the pointer becomes NULL.
void ciFreeCompileOutList(ciCompileOutList** list);
void ciFreeCompileOut(ciCompileOut** out);
void ciFreeLinkOut(ciLinkOut** out);

// Compiles CI source text. 1 on success; *out receives a list of one compile output also on
// failure (its error text says why), NULL only when nothing could be made.
int ciCompile(ciCompContext* ctx, const char* source, uint32_t option_count,
              const char* const* options, uint32_t header_count, const char* const* headers,
              ciCompileOutList** out);
// Links the kernel named kernel_name from the list. 1 on success; *out receives a link output
// also on failure, for its message. reserved and reserved_ptr must be 0 and NULL.
int ciLink(ciCompileOutList** list, const char* kernel_name, uint32_t reserved,
           const void* reserved_ptr, ciLinkOut** out);
// Opens a linked CI kernel binary. 1 and *out on success.
int _ciCreateKernelWithBinary(const void* binary, size_t size, ciLinkOut** out);

int ciGetLinkOutInfo(void* info, const ciLinkOut* out);
ciBuffer ciGetLinkOutInstrBuf(const ciLinkOut* out);
ciBuffer ciGetLinkOutConstPool(const ciLinkOut* out);
ciBuffer ciGetLinkOutLocal(const ciLinkOut* out);
// A new ELF object of the linked kernel, owned by the caller (ozelELFFree); NULL when the
// kernel has none.
OZELELF* ciGetLinkOutELF(const ciLinkOut* out);
// The compile output a binary was opened from; NULL for outputs of ciLink.
ciCompileOut* ciGetBinaryCompileOut(const ciLinkOut* out);

int ciGetCompileOutInfo(void* info, const ciCompileOut* out);
int ciGetFuncOutInfo(void* info, const void* functions, uint32_t index);
int ciGetArgOutInfo(void* info, const void* arguments, uint32_t index);
// Size in bytes of a type; 0 for structures (their size is in the argument information) and
// for words the library does not know.
int32_t ciGetTySize(uint64_t type);

#ifdef __cplusplus
}
#endif
