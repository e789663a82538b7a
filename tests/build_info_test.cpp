// Build records and argument type words.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
#include <ozel_engine_control.h>

#include "log_capture.h"
#include "oz_kernel_inst.h"
#include "rt_build_info.h"
#include "runtime_env.h"

namespace {

constexpr uint64_t bit(unsigned b) { return 1ull << b; }

struct TypeCase {
  uint64_t co_mask;
  uint64_t word;
};

TEST(ArgTypeWords, CompilerMaskToRuntimeWord) {
  const TypeCase cases[] = {
      {0, 0x80000},                                   // no access bits: "none"
      {bit(15), 0x81000},                             // sampler
      {bit(16) | bit(20), 0x6000},                    // image, read
      {bit(21), 0x2000 | 0x8000},                     // image, write
      {bit(20) | bit(21), 0x2000 | 0x10000},          // image, read-write
      {0xFFF, 0xFFF | 0x80000},                       // bits 0..11 kept
      {bit(22), bit(20) | 0x80000},
      {bit(30), bit(28) | 0x80000},
      {bit(32) | bit(34), bit(29) | bit(31) | 0x80000},
      {bit(36) | bit(38), bit(32) | bit(34) | 0x80000},
      {bit(12) | bit(13) | bit(14) | bit(31) | bit(35) | bit(39) | bit(63), 0x80000},  // dropped
  };
  for (const TypeCase& c : cases) {
    uint64_t word = 0;
    ozTranslateArgType(c.co_mask, &word);
    EXPECT_EQ(word, c.word) << std::hex << "mask 0x" << c.co_mask;
  }
  uint64_t word = 0x1;  // ORs into what is there
  ozTranslateArgType(0, &word);
  EXPECT_EQ(word, 0x80001u);
}

TEST(ArgTypeWords, RuntimeWordToCompilerMask) {
  const TypeCase cases[] = {
      {bit(15), 0x81000},  // the sampler word goes back to bit 15 alone
      {0xABC, 0xABC},
      {bit(20), bit(17)},
      {bit(21), bit(18)},
      {bit(22), bit(20)},
      {bit(30), bit(28)},
      {bit(32) | bit(34), bit(29) | bit(31)},
      {bit(36) | bit(38), bit(32) | bit(34)},
      {0, bit(13) | bit(14) | bit(15) | bit(16) | bit(19) | bit(35) | bit(40)},  // not mapped
  };
  for (const TypeCase& c : cases) {
    uint64_t mask = 0;
    ozTranslateRtArgTypeToCo(c.word, &mask);
    EXPECT_EQ(mask, c.co_mask) << std::hex << "word 0x" << c.word;
  }
}

TEST(ArgTypeWords, RuntimeSizeOfPointersAndSamplers) {
  struct {
    uint64_t size, word, expect;
  } cases[] = {
      {4, 0x81000, 8},     // sampler from compiler bit 15
      {4, 0x2080400, 8},   // global pointer
      {12, 0x80E00, 12},   // structure: kind bits 0xE00 are not a pointer
      {16, 0x80000, 16},   // plain value
      {2, 0x800, 2},       // kind 0x800 is not a pointer either
  };
  for (const auto& c : cases) {
    uint64_t out = 0;
    ozTranslateArgSize(c.size, c.word, &out);
    EXPECT_EQ(out, c.expect) << std::hex << "word 0x" << c.word;
  }
}

// A record image written byte by byte, independent of the accessors.
TEST(KernelRecord, OffsetsAgainstHandMadeImage) {
  uint8_t image[562] = {};
  auto put = [&](size_t off, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) image[off++] = b;
  };
  put(0, {0x05});                                            // name length 5
  put(8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});  // name pointer
  put(20, {0x03, 0x00, 0x00, 0x00});                         // argument count 3
  put(56, {0x00, 0x01});                                     // code size 0x100
  put(72, {0x40});                                           // work-group size 64
  put(88 + 16, {0x07});                                      // compile work-group z
  put(152, {0x10, 0x20});                                    // private memory 0x2010
  put(240, {0x99});                                          // second constant pool size
  put(326, {0x01, 0x02, 0x03, 0x04});                        // argument table, first part
  put(330, {0x05, 0x06, 0x07, 0x08});                        // argument table, second part
  put(334, {0x2A});                                          // kernel log length
  put(350, {0xA1, 0xA2, 0xA3, 0xA4});                        // compiler output word: 4 bytes
  put(354, {0xB1, 0xB2, 0xB3, 0xB4});                        // the next word starts right after
  put(386, {0x2C, 0x01});                                    // kernel id 300
  put(446, {0x01});                                          // tool chain CI
  put(478, {0x80, 0x00, 0x00, 0x00});                        // device code size 128
  put(538, {0xFF, 0xFF, 0xFF, 0xFF});                        // generation status -1
  put(558, {0x24, 0x2C, 0x90, 0x0C});                        // version

  _kernel_build_info k;
  memcpy(k.raw, image, sizeof(image));
  EXPECT_EQ(k.nameLength(), 5u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k.name()), 0x1122334455667788u);
  EXPECT_EQ(k.argCount(), 3u);
  EXPECT_EQ(k.codeSize(), 0x100u);
  EXPECT_EQ(k.u64(KBI_WG_SIZE), 64u);
  EXPECT_EQ(k.u64(KBI_COMPILE_WG_SIZE + 16), 7u);
  EXPECT_EQ(k.u32(KBI_PRIVATE_MEM_SIZE), 0x2010u);
  EXPECT_EQ(k.u64(KBI_CPOOL_SIZE2), 0x99u);
  EXPECT_EQ(k.u32(KBI_ARGTBL_SIZE0), 0x04030201u);
  EXPECT_EQ(k.u32(KBI_ARGTBL_SIZE1), 0x08070605u);
  EXPECT_EQ(k.logLength(), 0x2Au);
  EXPECT_EQ(k.u32(KBI_CO_OUT_WORD), 0xA4A3A2A1u);
  EXPECT_EQ(k.u32(KBI_CO_OUT_WORD2), 0xB4B3B2B1u);
  EXPECT_EQ(k.kernelId(), 300u);
  EXPECT_EQ(k.toolchain(), RT_TOOLCHAIN_CODELINE);
  EXPECT_EQ(k.devCodeSize(), 128u);
  EXPECT_EQ(k.genStatus(), -1);
  EXPECT_EQ(k.version(), KBI_RECORD_VERSION);

  // And back: the setters write exactly these bytes.
  _kernel_build_info w{};
  w.setU64(KBI_NAME_LEN, 5);
  w.setPtr(KBI_NAME, reinterpret_cast<void*>(uintptr_t{0x1122334455667788u}));
  w.setU32(KBI_ARG_COUNT, 3);
  w.setU64(KBI_CODE_SIZE, 0x100);
  w.setU64(KBI_WG_SIZE, 64);
  w.setU64(KBI_COMPILE_WG_SIZE + 16, 7);
  w.setU32(KBI_PRIVATE_MEM_SIZE, 0x2010);
  w.setU64(KBI_CPOOL_SIZE2, 0x99);
  w.setU32(KBI_ARGTBL_SIZE0, 0x04030201);
  w.setU32(KBI_ARGTBL_SIZE1, 0x08070605);
  w.setU64(KBI_LOG_LEN, 0x2A);
  w.setU32(KBI_CO_OUT_WORD, 0xA4A3A2A1);
  w.setU32(KBI_CO_OUT_WORD2, 0xB4B3B2B1);
  w.setKernelId(300);
  w.setToolchain(RT_TOOLCHAIN_CODELINE);
  w.setDevCodeSize(128);
  w.setI32(KBI_GEN_STATUS, -1);
  w.setU32(KBI_VERSION, KBI_RECORD_VERSION);
  EXPECT_EQ(memcmp(w.raw, image, sizeof(image)), 0);
}

// A compiler record with every owned array filled, as the compiler path makes them.
_oz_kernel* makeCompilerKernel(const char* name, uint32_t args) {
  auto* k = static_cast<_oz_kernel*>(calloc(1, sizeof(_oz_kernel)));
  k->name_len = strlen(name) + 1;
  k->name = strdup(name);
  k->arg_count = args;
  k->arg_sizes = static_cast<uint64_t*>(calloc(args, 8));
  k->co_arg_sizes = static_cast<uint64_t*>(calloc(args, 8));
  k->arg_types = static_cast<uint64_t*>(calloc(args, 8));
  k->arg_type_name_lens = static_cast<uint64_t*>(calloc(args, 8));
  k->arg_name_lens = static_cast<uint64_t*>(calloc(args, 8));
  k->arg_type_names = static_cast<char**>(calloc(args, sizeof(char*)));
  k->arg_names = static_cast<char**>(calloc(args, sizeof(char*)));
  k->arg_values = static_cast<uint32_t*>(calloc(args, 4));
  for (uint32_t i = 0; i < args; ++i) {
    k->arg_sizes[i] = 8;
    k->arg_types[i] = 0x2080400;
    k->arg_names[i] = strdup("arg");
    k->arg_name_lens[i] = 3;
    k->arg_type_names[i] = strdup("int*");
    k->arg_type_name_lens[i] = 4;
  }
  k->code_size = 32;
  k->code = calloc(1, 32);
  k->cpool_size = 4;
  k->cpool = calloc(1, 4);
  k->wg_size = 64;
  k->pref_wg_multiple = 64;
  k->compile_wg_size[0] = 8;
  k->private_mem_size = 16;
  k->co_words_156[2] = 0x156;
  k->co_bytes_168[23] = 0x68;
  k->co_words_256[3] = 0x256;
  k->log = strdup("log");
  k->co_word = 0x354;
  k->co_out_word = 0x350;
  return k;
}

TEST(KernelRecord, TranslateMovesCompilerOutputIntoRecords) {
  ozTestEnsureRuntime();
  auto** in = static_cast<_oz_kernel**>(calloc(2, sizeof(_oz_kernel*)));
  in[0] = makeCompilerKernel("first", 2);
  in[1] = makeCompilerKernel("second", 0);
  char* name0 = in[0]->name;
  void* code0 = in[0]->code;
  _kernel_build_info* out[2] = {};
  EXPECT_EQ(_ozTranslateKernelInfo(2, in, out), OZ_OK);  // also frees `in`

  _kernel_build_info* k = out[0];
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->name(), name0);  // moved, not copied
  EXPECT_EQ(k->code(), code0);
  EXPECT_EQ(k->nameLength(), 6u);
  EXPECT_EQ(k->argCount(), 2u);
  EXPECT_EQ(k->argTypes()[1], 0x2080400u);
  EXPECT_STREQ(k->argNames()[0], "arg");
  EXPECT_EQ(k->codeSize(), 32u);
  EXPECT_EQ(k->u64(KBI_WG_SIZE), 64u);
  EXPECT_EQ(k->u64(KBI_COMPILE_WG_SIZE), 8u);
  EXPECT_EQ(k->u32(KBI_PRIVATE_MEM_SIZE), 16u);
  EXPECT_EQ(k->u32(KBI_CO_WORDS_156 + 8), 0x156u);
  EXPECT_EQ(k->raw[KBI_CO_BYTES_168 + 23], 0x68);
  EXPECT_EQ(k->cpoolSize(), 4u);
  EXPECT_EQ(k->u32(KBI_CO_WORDS_256 + 12), 0x256u);
  EXPECT_EQ(k->u32(KBI_CO_OUT_WORD), 0x350u);
  EXPECT_EQ(k->u32(KBI_CO_OUT_WORD2), 0x354u);
  EXPECT_STREQ(k->log(), "log");
  EXPECT_EQ(k->logLength(), 0u);
  EXPECT_NE(k->mutex(), nullptr);  // code upload locks it
  EXPECT_EQ(out[1]->argCount(), 0u);

  auto** arr = static_cast<_kernel_build_info**>(calloc(2, sizeof(void*)));
  arr[0] = out[0];
  arr[1] = out[1];
  rtFreeKernelInfos(0, arr, 2);  // every array is freed once (the sanitizer build checks)
}

TEST(KernelRecord, TranslateWithNoKernelsOnlyFreesTheArray) {
  auto** in = static_cast<_oz_kernel**>(calloc(1, sizeof(_oz_kernel*)));
  EXPECT_EQ(_ozTranslateKernelInfo(0, in, nullptr), OZ_OK);
}

// NULL entries and empty arrays are passed over; a record between them goes with its device
// code (the engine holds no memory for it afterwards).
TEST(KernelRecord, FreeSkipsNullEntriesAndFreesTheDeviceCode) {
  ozTestEnsureRuntime();
  const size_t before = ozEngineLiveMems();
  rtFreeKernelInfos(0, nullptr, 3);
  rtFreeKernelInfos(0, static_cast<_kernel_build_info**>(calloc(1, sizeof(void*))), 0);
  auto** arr = static_cast<_kernel_build_info**>(calloc(3, sizeof(void*)));
  arr[1] = rtAllocKernelInfo();
  arr[1]->setU64(KBI_NAME_LEN, 2);
  arr[1]->setPtr(KBI_NAME, strdup("k"));
  const uint8_t code[64] = {1, 2, 3};
  ASSERT_EQ(ozCopyKernelToDevice(0, arr[1], code, sizeof(code)), CL_SUCCESS);
  ASSERT_NE(arr[1]->devCodeInst(), nullptr);
  EXPECT_GT(ozEngineLiveMems(), before);
  rtFreeKernelInfos(0, arr, 3);
  EXPECT_EQ(ozEngineLiveMems(), before);
}

// A compiler record gives up every array it owns and is left with no pointer to them.
TEST(KernelRecord, CompilerKernelFreeClearsEveryArray) {
  _oz_kernel* k = makeCompilerKernel("a", 3);
  k->toolchain_array = malloc(8);
  k->kernel_mem_free();
  for (const void* p : {static_cast<const void*>(k->name), static_cast<const void*>(k->arg_sizes),
                        static_cast<const void*>(k->co_arg_sizes), static_cast<const void*>(k->arg_types),
                        static_cast<const void*>(k->toolchain_array), static_cast<const void*>(k->code),
                        static_cast<const void*>(k->cpool), static_cast<const void*>(k->arg_type_name_lens),
                        static_cast<const void*>(k->arg_type_names), static_cast<const void*>(k->arg_name_lens),
                        static_cast<const void*>(k->arg_names), static_cast<const void*>(k->arg_values),
                        static_cast<const void*>(k->log)})
    EXPECT_EQ(p, nullptr);
  k->kernel_mem_free();  // nothing left to free twice
  free(k);
}

TEST(BuildRecord, CreatedEmpty) {
  _cl_build_info* info = rtCreateBuildInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->build_status, CL_BUILD_NONE);
  EXPECT_EQ(info->recorded_status, CL_BUILD_NONE);
  EXPECT_EQ(info->build_step, 0u);
  ASSERT_NE(info->parsed_options, nullptr);
  EXPECT_TRUE(info->parsed_options->options.empty());
  EXPECT_EQ(info->kernels, nullptr);
  rtFreeBuildInfo(0, info);
}

}  // namespace
