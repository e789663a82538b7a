// Device code instances of kernel build records, the registry that shares identical code, and
// the kernel dumps.
#include "oz_kernel_inst.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <CL/cl_ext_zrv.h>
#include <openssl/evp.h>

#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_file.h"
#include "rt_os.h"

namespace {

// Hashed in front of the code, with its terminating NUL (17 bytes).
constexpr char kKnlDigestSalt[] = "qorvel kite prad";
// sizeof counts the terminating NUL, and ozKnlDigest feeds the same sizeof to the hash. Using
// strlen there would give different digests.
static_assert(sizeof kKnlDigestSalt == 17, "16 salt characters and a zero byte");

// Must stay a power of two, because ozDevMemRoundSize rounds with a bit mask.
constexpr uint32_t kKnlCodeBlockAlign = 32;

// Gives the log calls a string they can print with %s even when the record has no name.
const char* knlName(const _kernel_build_info* k) {
  const char* name = k->name();
  return name ? name : "";
}

// "%s/ciSrc_knlId_%u.<ext>" in the dump folder, cut at 511 characters.
bool ciDumpPath(const char* func, uint32_t kernel_id, const char* ext, char (&path)[512]) {
  const char* folder = cfgReadKeyStr(CFG_KEY_DUMP_DIR);
  // snprintf returns a negative value only on an encoding error. A path that was cut returns its
  // full length, so it passes this test and the shortened path is used.
  if (snprintf(path, sizeof path, "%s/ciSrc_knlId_%u.%s", folder ? folder : "", kernel_id, ext) <
      0) {
    RT_ERROR_AS(func, "snprintf fail \n");
    return false;
  }
  return true;
}

// The salt is public, so a digest match alone does not prove the code is the same.
bool knlSameCode(const knl_inst_info& entry, const uint8_t (&digest)[KNL_DIGEST_SIZE],
                 const void* code, uint32_t size) {
  // The digest and size are compared first because they are cheap and rule out nearly all entries;
  // only a match on both pays for the byte comparison.
  if (memcmp(entry.md5, digest, KNL_DIGEST_SIZE) != 0 || entry.code_size != size) return false;
  // Device blocks are mapped into host memory, so the code already placed can be compared
  // directly. An entry whose block has no host address never matches.
  const auto* held = reinterpret_cast<const void*>(static_cast<uintptr_t>(ozDevMemGetVa(entry.inst)));
  return held && (size == 0 || memcmp(held, code, size) == 0);
}

// Returns end() when the instance is not registered. The caller must hold the registry mutex and
// keep holding it while it uses the iterator.
std::vector<knl_inst_info>::iterator knlFindInst(OzDevMem* inst) {
  auto& list = pCLGbl->knl_inst_list;
  auto it = list.begin();
  while (it != list.end() && it->inst != inst) ++it;
  return it;
}

}  // namespace

// Fed piecewise, so no copy of the code is made and the length cannot wrap.
bool ozKnlDigest(const void* code, uint64_t size, uint8_t (&out)[KNL_DIGEST_SIZE]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int len = 0;
  // The chain stops at the first step that fails, and the context is freed on both outcomes. With
  // size 0 the code pointer is not touched, so it may be NULL.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kKnlDigestSalt, sizeof kKnlDigestSalt) == 1 &&
                  (size == 0 || EVP_DigestUpdate(ctx, code, size) == 1) &&
                  EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == KNL_DIGEST_SIZE;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void ozKnlDigestHex(const uint8_t* digest, char (&out)[2 * KNL_DIGEST_SIZE + 1]) {
  static const char kHex[] = "0123456789ABCDEF";
  // The high half of a byte goes first: 0x3F becomes '3' then 'F'. Sixteen bytes fill 32
  // characters, and the terminator takes the last place.
  for (uint32_t i = 0; i < KNL_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  out[2 * KNL_DIGEST_SIZE] = '\0';
}

std::string ozKnlDigestText(const uint8_t* digest) {
  char text[2 * KNL_DIGEST_SIZE + 1];
  ozKnlDigestHex(digest, text);
  return text;
}

// Failed rounding and failed allocation both leave block NULL. ozDevMemSys2Dev refuses a NULL
// block and ozDevMemFree ignores one, so these cases share the error branch below with a failed
// copy.
OzDevMem* _ozDeviceKnlInstCreate(DEV_MEM_TYPE mem_type, const void* code, uint32_t size) {
  uint32_t block_size = 0;
  OzDevMem* block = nullptr;
  // Code of 100 bytes gets a block of 128. Only the 100 bytes are copied; the rest of the block is
  // not written here.
  if (ozDevMemRoundSize(size, kKnlCodeBlockAlign, &block_size)) {
    block = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, block_size, mem_type, DEV_MEM_FLAG_KERNEL_CODE);
    if (!block && mem_type == DEV_MEM_TYPE_TCM)
      block = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, block_size, DEV_MEM_TYPE_NORMAL,
                            DEV_MEM_FLAG_KERNEL_CODE);
  }
  if (!ozDevMemSys2Dev(block, code, 0, 0, size)) {
    RT_ERROR("ozDevMemSys2Dev return ptr fail\n");
    // A block without its code must not be handed out as the kernel's code.
    ozDevMemFree(0, block);
    return nullptr;
  }
  return block;
}

// Looks for a registered block with the same code and adds a reference, or makes a block and
// registers it with a count of one. With the setting off or no registry, the block is private and
// stays unregistered.
OzDevMem* _ozDeviceDuplicateKnlInstCreate(DEV_MEM_TYPE mem_type, const void* code, uint32_t size) {
  if (rtCfgU32(CFG_KEY_KERNEL_INSTANCE_DEDUP) == 0) {
    RT_INFO("Setting not to prevent duplicate kernel, need to create new kernel\n");
    return _ozDeviceKnlInstCreate(mem_type, code, size);
  }
  // Without the back end's record there is no registry to share through.
  if (!pCLGbl) return _ozDeviceKnlInstCreate(mem_type, code, size);
  // Hashed before the lock is taken, so that large code does not keep other uploads waiting.
  uint8_t digest[KNL_DIGEST_SIZE];
  if (!ozKnlDigest(code, size, digest)) {
    RT_ERROR("md5 of kernel code fail\n");
    return nullptr;
  }
  char md5[2 * KNL_DIGEST_SIZE + 1];
  ozKnlDigestHex(digest, md5);

  OzDevMem* inst = nullptr;
  // Held across search, creation and registration. Otherwise two threads uploading the same code
  // could both miss and place it twice. The hardware lock is taken inside this one, here and in
  // the free path, and that order must be kept.
  const bool locked = RT_MUTEX_LOCK(&pCLGbl->knl_inst_mutex) == 0;
  for (knl_inst_info& entry : pCLGbl->knl_inst_list) {
    if (!knlSameCode(entry, digest, code, size)) continue;
    // mem_type plays no part in a match: the caller gets the existing block wherever it was first
    // placed.
    ++entry.ref_cnt;
    inst = entry.inst;
    RT_INFO("Duplicated kernel, skip create(md5=%s, addr=0x%x, size=%u), set reference_count + 1\n",
            md5, ozDevMemGetPa(inst), size);
    break;
  }
  if (!inst) {
    inst = _ozDeviceKnlInstCreate(mem_type, code, size);
    if (inst) {
      knl_inst_info entry{};
      entry.inst = inst;
      memcpy(entry.md5, digest, KNL_DIGEST_SIZE);
      entry.ref_cnt = 1;
      entry.code_size = size;
      // push_back may have to grow the vector and throw; letting the exception out would leave the
      // mutex locked and lose the block.
      try {
        pCLGbl->knl_inst_list.push_back(entry);
        RT_INFO("Create new kernel(md5=%s, addr=0x%x, size=%u), set reference_count = 1\n", md5,
                ozDevMemGetPa(inst), size);
      } catch (const std::bad_alloc&) {
        // Not registered, so not shared: the code block goes back and the upload fails.
        ozDevMemFree(0, inst);
        inst = nullptr;
      }
    }
  }
  if (locked) RT_MUTEX_UNLOCK(&pCLGbl->knl_inst_mutex);
  return inst;
}

void _ozDeviceDuplicateKnlInstFree(uint32_t context_id, OzDevMem* inst) {
  if (!inst) return;
  // Registry membership tells how the instance was made, whatever the setting says now.
  if (pCLGbl) {
    // Lookup, count and release form one step under the lock, so an upload can't pick up a block
    // that is about to be freed.
    const bool locked = RT_MUTEX_LOCK(&pCLGbl->knl_inst_mutex) == 0;
    auto it = knlFindInst(inst);
    const bool shared = it != pCLGbl->knl_inst_list.end();
    if (shared) {
      char md5[2 * KNL_DIGEST_SIZE + 1];
      ozKnlDigestHex(it->md5, md5);
      RT_INFO("Kernel md5=%s, addr=0x%x, reference_count=%u\n", md5, ozDevMemGetPa(inst), it->ref_cnt);
      // Three uploads of the same code give a count of 3. Two releases bring it down to 1, and the
      // third frees the block and removes the entry.
      if (it->ref_cnt != 1) {
        RT_INFO("Kernel reference_count > 1, set reference_count - 1\n");
        --it->ref_cnt;
      } else {
        RT_INFO("Kernel reference_count = 1, OK to free kernel\n");
        ozDevMemFree(context_id, inst);
        pCLGbl->knl_inst_list.erase(it);
      }
    }
    if (locked) RT_MUTEX_UNLOCK(&pCLGbl->knl_inst_mutex);
    if (shared) return;
  }
  // Reached only for blocks the registry does not know. The setting decides just the log line; the
  // block is freed either way.
  if (rtCfgU32(CFG_KEY_KERNEL_INSTANCE_DEDUP) == 0)
    RT_INFO("Setting not to prevent duplicate kernel, OK to free kernel \n");
  ozDevMemFree(context_id, inst);
}

cl_int ozCopyKernelToDevice(uint32_t ctx_id, _kernel_build_info* kernel_info, const void* code,
                            uint32_t code_size) {
  if (!kernel_info) return RT_FAIL(CL_INVALID_VALUE, "[AssignMem] kernel build info is NULL\n");
  // In 64 bits: a large limit must not wrap into a small one.
  const uint64_t limit = uint64_t{rtCfgU32(CFG_KEY_KERNEL_SIZE_LIMIT_KB)} * 1024u;
  if (limit != 0 && limit < code_size) {
    // The limit is below a u32 size here, so it prints as one.
    RT_ERROR("[AssignMem] kernel[%s] size(%u) is bigger then kernel size warning limit(%u)!\n",
             knlName(kernel_info), code_size, static_cast<uint32_t>(limit));
    return CL_KERNEL_SIZE_OVER_LIMIT_ZRV;
  }
  if (code_size != 0 && !code)
    return RT_FAIL(CL_INVALID_VALUE, "[AssignMem] kernel[%s] has no code for size(%u)\n",
                   knlName(kernel_info), code_size);

  // The checks above come before this release, so a rejected upload leaves the record's old
  // instance in place. From here on the old one is gone, and a failed creation leaves the record
  // empty.
  if (OzDevMem* old = kernel_info->devCodeInst()) {
    _ozDeviceDuplicateKnlInstFree(ctx_id, old);
    kernel_info->setDevCodeInst(nullptr);
    kernel_info->setDevCodeSize(0);
  }
  // Nothing to place: the record holds no instance, as a kernel without code.
  if (code_size == 0) return CL_SUCCESS;

  OzDevMem* inst = _ozDeviceDuplicateKnlInstCreate(DEV_MEM_TYPE_NORMAL, code, code_size);
  if (!inst)
    return RT_FAIL(CL_OUT_OF_RESOURCES, "[AssignMem] kernel[%s] no device memory for its code, size(%u)\n",
                   knlName(kernel_info), code_size);
  kernel_info->setDevCodeInst(inst);
  kernel_info->setDevCodeSize(code_size);
  RT_INFO("[AssignMem][instr_base][%s] Dram addr = 0x%x, size = %u\n", knlName(kernel_info),
          ozDevMemGetPa(inst), code_size);
  return CL_SUCCESS;
}

void ozFreeExecResource(uint32_t context_id, _kernel_build_info* kernel_info) {
  if (!kernel_info) return;
  OzDevMem* inst = kernel_info->devCodeInst();
  if (!inst) return;
  // Drops one use only: if other records share the block, it stays on the device for them.
  _ozDeviceDuplicateKnlInstFree(context_id, inst);
  // Cleared so that a later upload into the record cannot release the block a second time.
  kernel_info->setDevCodeInst(nullptr);
  kernel_info->setDevCodeSize(0);
}

// A NULL record and a record without an instance both give 0.
uint32_t ozKnlInstDeviceAddr(const _kernel_build_info* kernel_info) {
  OzDevMem* inst = kernel_info ? kernel_info->devCodeInst() : nullptr;
  return inst ? ozDevMemGetPa(inst) : 0;
}

void ozPrintCiShaderCodeAsmWithKnlID(_kernel_build_info* kernel_info, uint32_t kernel_id,
                                     const ciLinkOut* link_out) {
  // The size must match the array reference that ciDumpPath takes.
  char path[512];
  if (!ciDumpPath(__func__, kernel_id, "s", path)) return;
  _rt_file* file = rtFOpenInit({path, "w+b", nullptr});
  if (!file) {
    RT_ERROR("fopen failed! \n File Path : %s\n", path);
    return;
  }
  rtFPrintf(file, "Kernel name: %s\n", kernel_info->ptr<char>(KBI_NAME));
  if (link_out)
    rtFPrintf(file, "Instruction buffer size: %d\n",
              static_cast<int>(ciGetLinkOutInstrBuf(link_out).size));
  rtFClose(file);
}

void ozPrintCiShaderCodeStrWithKnlID(_kernel_build_info* kernel_info, uint32_t kernel_id,
                                     const ciLinkOut* link_out) {
  // Trouble with stdout is only logged, and the file dump still follows.
  if (fprintf(stdout, "Dump kernel (kid=%u, addr=0x%x) str\n", kernel_id,
              ozKnlInstDeviceAddr(kernel_info)) < 0)
    RT_ERROR("fprintf fail \n");
  if (fflush(stdout) != 0) RT_ERROR("fflush fail \n");
  char path[512];
  if (!ciDumpPath(__func__, kernel_id, "c", path)) return;
  _rt_file* file = rtFOpenInit({path, "wb", nullptr});
  if (!file) {
    RT_ERROR("fopen failed! \n File Path : %s\n", path);
    return;
  }
  if (link_out) {
    // Zeroed first, so fields that are not filled in read as no lines and the loop below does
    // nothing.
    uint8_t info[CI_LINK_INFO_SIZE] = {};
    ciGetLinkOutInfo(info, link_out);
    uint32_t count;
    const char* const* lines;
    // The record is a plain byte array, so the fields are copied out by offset: a 32-bit line
    // count at 56 and the pointer to the lines at 64. memcpy avoids reading through a misaligned
    // pointer.
    memcpy(&count, info + 56, sizeof count);
    memcpy(&lines, info + 64, sizeof lines);
    // A NULL line prints as an empty string, since %s must not be given NULL.
    for (uint32_t i = 0; lines && i < count; ++i) rtFPrintf(file, "%s", lines[i] ? lines[i] : "");
  }
  rtFClose(file);
}

// With prefix "ciSrc_knlId_", extension ".s" and ids 3 and 7, ciSrc_knlId_3.s is copied to
// ciSrc_knlId_7.s in the same folder. A NULL folder gives a path that starts at the root.
void _ozCopyKernelFile(uint32_t old_kernel_id, uint32_t new_kernel_id, const char* folder,
                       const char* prefix, const char* extension) {
  const std::string dir = folder ? folder : "";
  const std::string from = dir + "/" + prefix + std::to_string(old_kernel_id) + extension;
  const std::string to = dir + "/" + prefix + std::to_string(new_kernel_id) + extension;
  RtIfstream in(from.c_str(), RT_OPEN_IN | RT_OPEN_BINARY);
  // Opened with truncation, so a dump already stored under the new id is replaced.
  RtOfstream out(to.c_str(), RT_OPEN_OUT | RT_OPEN_BINARY | RT_OPEN_TRUNC);
  // Text moves only into an output that holds a buffer.
  out << in.rdbuf();
  out.close();
  in.close();
}
