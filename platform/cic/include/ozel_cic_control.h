// Test control surface of the CI compiler stand-in, and the byte formats it reads, so that test
// fixtures can write link inputs and kernel binaries.
//
// All integers little-endian. str: u32 length then the bytes (length 0xFFFFFFFF: absent, read
// as NULL where a text may be missing); blob: u32 length then the bytes.
//   compile-output list  "CICL" u32 version (1) u32 count, count x compile output
//   CI kernel binary     "CIKB" u32 version (1), one compile output; its first function is the
//                        linked kernel
//   compile output       str output, str message, str error, u32 function count, functions
//   function             str name, i32[3] compile work-group size, u32 argument count,
//                        arguments (str name, str type name, u64 type word, u32 structure size),
//                        blob code, blob constant pool, blob local data,
//                        u32 local-memory size, private-memory size, stack size,
//                        CI words 0, 1, 2, flags, ELF (1: the linked kernel has an ELF object),
//                        link failure (1: linking this kernel fails), str link message,
//                        u32 source-line count, that many str
#pragma once

#include <stdint.h>

#define OZCIC_EXPORT __attribute__((visibility("default")))

#define OZCIC_LIST_MAGIC "CICL"
#define OZCIC_BINARY_MAGIC "CIKB"
#define OZCIC_FORMAT_VERSION 1u

// The nth call from now (1: the next one) of the named library function fails as it would
// without memory: ciParseOptionAndInitializeCompiler, ciCreateReadStream, ciNewCompileOutList,
// ciSerializeCompileOutList, ciLink, _ciCreateKernelWithBinary, ciCompile.
OZCIC_EXPORT void ozCicFailCall(const char* function, uint32_t nth);
// Calls of the named function since the start or the last ozCicReset.
OZCIC_EXPORT uint32_t ozCicCallCount(const char* function);
// Contexts, streams, lists, compile outputs and link outputs not yet freed.
OZCIC_EXPORT int ozCicLiveObjects();
// Clears the failure plan and the call counts.
OZCIC_EXPORT void ozCicReset();
