// The byte layouts the device model reads: the runtime's device command table and its records,
// the DMA descriptors, and the model's own sub-command stream. Each record is a table of
// {name, offset, width}; a compile-time check keeps every table inside its record without
// overlaps. Everything is little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace ozdev {

struct Field {
  const char* name;
  uint32_t offset;
  uint32_t width;
};

template <size_t N>
constexpr bool fieldsFit(const Field (&fields)[N], uint32_t size) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].width == 0 || fields[i].offset + fields[i].width > size) return false;
    for (size_t j = i + 1; j < N; ++j) {
      const Field& a = fields[i];
      const Field& b = fields[j];
      if (a.offset < b.offset + b.width && b.offset < a.offset + a.width) return false;
    }
  }
  return true;
}

// Reads a field of up to 8 bytes, zero-extended.
inline uint64_t get(const uint8_t* rec, const Field& f) {
  uint64_t v = 0;
  memcpy(&v, rec + f.offset, f.width < 8 ? f.width : 8);
  return v;
}
inline uint64_t getAt(const uint8_t* rec, const Field& f, uint32_t index) {
  uint64_t v = 0;
  uint32_t w = f.width;
  memcpy(&v, rec + f.offset + index * w, w < 8 ? w : 8);
  return v;
}
// Writes a field; false (nothing written) when the value does not fit its width.
inline bool put(uint8_t* rec, const Field& f, uint64_t v) {
  if (f.width < 8 && (v >> (8 * f.width)) != 0) return false;
  memcpy(rec + f.offset, &v, f.width < 8 ? f.width : 8);
  return true;
}

// A box of bytes in a descriptor: its address, region[0..3] (dimension 0 in bytes) and the
// pitches of dimensions 1 to 3, read from three fields (size and pitch: arrays of u32).
struct Box {
  uint32_t addr = 0;
  uint32_t size[4] = {0, 0, 0, 0};
  uint32_t pitch[3] = {0, 0, 0};
};
inline Box boxOf(const uint8_t* desc, const Field& addr, const Field& size, const Field& pitch) {
  Box b;
  b.addr = static_cast<uint32_t>(get(desc, addr));
  for (uint32_t i = 0; i < 4; ++i) b.size[i] = static_cast<uint32_t>(getAt(desc, size, i));
  for (uint32_t i = 0; i < 3; ++i) b.pitch[i] = static_cast<uint32_t>(getAt(desc, pitch, i));
  return b;
}
// A 32-byte plane block (address, size x/y/z/w, pitch x/y/z) at offset at.
inline Box blockAt(const uint8_t* desc, uint32_t at) {
  return boxOf(desc, Field{"address", at, 4}, Field{"size", at + 4, 4}, Field{"pitch", at + 20, 4});
}

// A standard vector as the runtime holds it: begin, end, end of capacity.
namespace vec {
constexpr uint32_t kSize = 24;
constexpr Field begin{"begin", 0, 8};
constexpr Field end{"end", 8, 8};
constexpr Field cap{"cap", 16, 8};
constexpr Field all[] = {begin, end, cap};
static_assert(fieldsFit(all, kSize), "vector");
}  // namespace vec

// _Ozel_BatchInfo, the device command table of one batch.
namespace batch {
constexpr uint32_t kSize = 128;
constexpr Field batch_tag{"batch_tag", 0x00, 4};
constexpr Field graph_id{"graph_id", 0x04, 2};
constexpr Field cmd_num{"cmd_num", 0x08, 4};
constexpr Field events{"_events", 0x10, 8};
constexpr Field cmd_type{"cmd_type", 0x18, 8};
constexpr Field cmd_infos{"cmd_infos", 0x20, 8};
constexpr Field name_hash{"name_hash", 0x28, 4};
// buf_dup_info, the batch's _BufDupInfo
constexpr Field dup_flag{"buf_dup_info.flag", 0x30, 1};
constexpr Field arg_tbl_rb_ptr{"buf_dup_info.arg_tbl_rb_ptr", 0x38, 8};
constexpr Field replace_list{"buf_dup_info.replace", 0x40, vec::kSize};
constexpr Field arg_tbl_rb_addr_info{"buf_dup_info.arg_tbl_rb_addr_info", 0x58, 8};
constexpr Field pmem_rb_addr_info{"buf_dup_info.pmem_rb_addr_info", 0x60, 8};
constexpr Field dup_list{"buf_dup_info.dup", 0x68, vec::kSize};
constexpr Field all[] = {batch_tag, graph_id, cmd_num, events, cmd_type, cmd_infos, name_hash, dup_flag,
                         arg_tbl_rb_ptr, replace_list, arg_tbl_rb_addr_info, pmem_rb_addr_info, dup_list};
static_assert(fieldsFit(all, kSize), "_Ozel_BatchInfo");
}  // namespace batch

// Command types of the table.
constexpr uint16_t kCmdKernel = 0x11F0;
constexpr uint16_t kCmdCopy = 0x11F5;
constexpr uint16_t kCmdDummy = 0x213F;

// _Ozel_PldDmaInfo, one descriptor list.
namespace pld {
constexpr uint32_t kSize = 32;
constexpr Field num{"num", 0x00, 4};
constexpr Field task{"dma_task_info[0]", 0x08, 8};
constexpr Field task2{"dma_task_info[1]", 0x10, 8};
constexpr Field names{"names", 0x18, 8};
constexpr Field all[] = {num, task, task2, names};
static_assert(fieldsFit(all, kSize), "_Ozel_PldDmaInfo");
}  // namespace pld

// _edmaTaskInfo_ (packed): pointers to descriptors. _glsuTaskInfo_ (packed): descriptors by value.
namespace edma_task {
constexpr uint32_t kSize = 13;
constexpr Field num{"num", 0, 4};
constexpr Field edma_info{"edma_info", 4, 8};
constexpr Field all[] = {num, edma_info};
static_assert(fieldsFit(all, kSize), "_edmaTaskInfo_");
}  // namespace edma_task
namespace glsu_task {
constexpr uint32_t kSize = 12;
constexpr Field num{"num", 0, 4};
constexpr Field pst_desc_info{"pst_desc_info", 4, 8};
constexpr Field all[] = {num, pst_desc_info};
static_assert(fieldsFit(all, kSize), "_glsuTaskInfo_");
}  // namespace glsu_task

// _Ozel_HseInfo, the HSE ids of a command.
namespace hse {
constexpr uint32_t kSize = 56;
constexpr uint32_t kMaxIds = 4;
constexpr Field num_wait{"num_wait", 0x00, 4};
constexpr Field wait_id{"wait_id", 0x04, 4};  // kMaxIds entries
constexpr Field wait_word{"wait_word", 0x14, 4};
constexpr Field wait_flags{"wait_flags", 0x18, 2};
constexpr Field num_wake{"num_wake", 0x1C, 4};
constexpr Field wake_id{"wake_id", 0x20, 4};  // kMaxIds entries
constexpr Field wake_flag{"wake_flag", 0x30, 1};
constexpr Field wait_ids{"wait_id[]", 0x04, 4 * kMaxIds};
constexpr Field wake_ids{"wake_id[]", 0x20, 4 * kMaxIds};
constexpr Field all[] = {num_wait, wait_ids, wait_word, wait_flags, num_wake, wake_ids, wake_flag};
static_assert(fieldsFit(all, kSize), "_Ozel_HseInfo");
}  // namespace hse

// _Ozel_CmdInfo, a copy or a dummy.
namespace cmd {
constexpr uint32_t kSize = 160;
constexpr Field kernel_num{"kernel_num", 0x00, 4};
constexpr Field instance_id{"instance_id", 0x04, 4};
constexpr Field wait{"wait", 0x08, 1};
constexpr Field faf{"faf", 0x09, 1};
constexpr Field notify_list{"notify_list", 0x10, vec::kSize};
constexpr Field pld_edma{"pld_edma", 0x28, pld::kSize};
constexpr Field pld_glsu{"pld_glsu", 0x48, pld::kSize};
constexpr Field ozel_hse_info{"ozel_hse_info", 0x68, hse::kSize};
constexpr Field all[] = {kernel_num, instance_id, wait, faf, notify_list, pld_edma, pld_glsu, ozel_hse_info};
static_assert(fieldsFit(all, kSize), "_Ozel_CmdInfo");
}  // namespace cmd

// The kernel work information, 88 bytes inside _Ozel_KnlInfo.
namespace work {
constexpr uint32_t kSize = 88;
constexpr Field work_dim{"work_dim", 0, 4};
constexpr Field offsets{"global_offset", 8, 8};  // pointer to 3 size_t
constexpr Field global{"global_size", 16, 8};    // pointer to 3 size_t
constexpr Field local{"local_size", 24, 8};      // pointer to 3 size_t
constexpr Field inv_local{"1/local", 32, 12};    // 3 f32
constexpr Field groups{"groups", 48, 24};        // 3 u64
constexpr Field local01{"local[0]*local[1]", 72, 8};
constexpr Field inv_local01{"1/(local[0]*local[1])", 80, 4};
constexpr Field all[] = {work_dim, offsets, global, local, inv_local, groups, local01, inv_local01};
static_assert(fieldsFit(all, kSize), "work information");
}  // namespace work

// _Ozel_KnlInfo, a kernel launch.
namespace knl {
constexpr uint32_t kSize = 464;
constexpr uint32_t kSets = 2;
constexpr Field kernel_num{"kernel_num", 0x000, 4};
constexpr Field kernel_name{"kernel_name", 0x008, 8};
constexpr Field instruct_size{"instruct_size", 0x010, 8};
constexpr Field knl_inst_mem{"knl_inst_mem", 0x018, 4};
constexpr Field code_in_dram{"code_in_dram", 0x01C, 1};
constexpr Field toolchain{"toolchain", 0x01E, 2};
constexpr Field instance_id{"instance_id", 0x020, 4};
constexpr Field work_info{"work_info", 0x028, work::kSize};
constexpr Field arg_tbls_mem{"arg_tbls_mem", 0x080, 4 * kSets};
constexpr Field private_mems{"private_mems", 0x088, 4 * kSets};
constexpr Field local_mems{"local_mems", 0x090, 4 * kSets};
constexpr Field cq40_stack_mems{"cq40_stack_mems", 0x098, 4 * kSets};
constexpr Field const_pools_mem{"const_pools_mem", 0x0A0, 4};
constexpr Field wait{"wait", 0x0A4, 1};
constexpr Field faf{"faf", 0x0A5, 1};
constexpr Field notify_list{"notify_list", 0x0A8, vec::kSize};
constexpr Field pld_edma{"pld_edma", 0x0C0, pld::kSize};
constexpr Field pld_glsu{"pld_glsu", 0x0E0, pld::kSize};
constexpr Field async_desc_num{"async_desc_num", 0x100, 4};
constexpr Field ozel_hse_info{"ozel_hse_info", 0x198, hse::kSize};
constexpr Field all[] = {kernel_num,   kernel_name,  instruct_size,   knl_inst_mem, code_in_dram, toolchain,
                         instance_id,  work_info,    arg_tbls_mem,    private_mems, local_mems,
                         cq40_stack_mems, const_pools_mem, wait,      faf,          notify_list,
                         pld_edma,     pld_glsu,     async_desc_num,  ozel_hse_info};
static_assert(fieldsFit(all, kSize), "_Ozel_KnlInfo");
}  // namespace knl

// edmaUnifyInfo, an EDMA descriptor.
namespace edma {
constexpr uint32_t kSize = 298;
constexpr Field type{"type", 0, 4};
constexpr Field main_desc{"main", 297, 1};
// Layout A (type 0: copy and fill).
constexpr Field uc_desc_type{"uc_desc_type", 4, 1};
constexpr Field uc_desc_id{"uc_desc_id", 5, 1};
constexpr Field uc_fmt{"uc_fmt", 6, 1};
constexpr Field src_addr{"ui_src_addr_0", 7, 4};
constexpr Field src_size{"ui_src_size", 11, 4};    // x, y, z, w
constexpr Field src_pitch{"ui_src_pitch", 27, 4};  // x, y, z
constexpr Field dst_addr{"ui_dst_addr_0", 39, 4};
constexpr Field dst_size{"ui_dst_size", 43, 4};
constexpr Field dst_pitch{"ui_dst_pitch", 59, 4};
constexpr Field fix8{"fl_fix8/fp32", 71, 16};
constexpr Field raw_shift{"uc_raw_shift", 87, 1};
constexpr Field fill_value{"ui_fill_value", 88, 4};
constexpr Field op_word{"operation", 92, 4};
constexpr Field src_sizes{"ui_src_size[]", 11, 16};
constexpr Field src_pitches{"ui_src_pitch[]", 27, 12};
constexpr Field dst_sizes{"ui_dst_size[]", 43, 16};
constexpr Field dst_pitches{"ui_dst_pitch[]", 59, 12};
constexpr Field layout_a[] = {type,       uc_desc_type, uc_desc_id, uc_fmt,    src_addr,   src_sizes, src_pitches,
                              dst_addr,   dst_sizes,    dst_pitches, fix8,     raw_shift,  fill_value, op_word,
                              main_desc};
static_assert(fieldsFit(layout_a, kSize), "edmaUnifyInfo layout A");
// Layout D (types 17 wake, 18 wait).
constexpr uint32_t kHseWake = 17;
constexpr uint32_t kHseWait = 18;
constexpr uint32_t kHseMaxIds = 32;
constexpr Field hse_type{"type byte", 4, 1};
constexpr Field hse_count{"count", 6, 4};
constexpr Field hse_id{"id", 10, 4};  // kHseMaxIds entries
constexpr Field hse_ids{"id[]", 10, 4 * kHseMaxIds};
constexpr Field hse_end{"end word", 138, 4};
constexpr Field layout_d[] = {type, hse_type, hse_count, hse_ids, hse_end, main_desc};
static_assert(fieldsFit(layout_d, kSize), "edmaUnifyInfo layout D");
}  // namespace edma

// edmaUnifyInfo colour conversions.
namespace cvt {
// Type 5 (layout B): mode, plane layout and pixel order of each side, four 32-byte plane blocks
// per side (address, size x/y/z/w, pitch x/y/z), the alpha value and the matrix.
constexpr uint32_t kTable = 5;
constexpr Field mode{"uc_fmt (mode)", 6, 1};
constexpr Field src_layout{"source layout", 7, 1};
constexpr Field src_order{"source pixel order", 8, 1};
constexpr uint32_t kSrcBlocks = 9;
constexpr Field dst_layout{"destination layout", 137, 1};
constexpr Field dst_order{"destination pixel order", 138, 1};
constexpr uint32_t kDstBlocks = 139;
constexpr uint32_t kBlock = 32;
constexpr Field src_blocks{"source blocks", kSrcBlocks, 4 * kBlock};
constexpr Field dst_blocks{"destination blocks", kDstBlocks, 4 * kBlock};
constexpr Field alpha{"alpha", 267, 2};
constexpr Field coef{"coefficients", 269, 2};  // 12 entries: c0 c1 c2 o0 c3 c4 c5 o1 c6 c7 c8 o2
constexpr Field coefs{"coefficients[]", 269, 24};
constexpr Field type5[] = {edma::type, edma::uc_desc_type, mode, src_layout, src_order, src_blocks,
                           dst_layout, dst_order, dst_blocks, alpha, coefs, edma::main_desc};
static_assert(fieldsFit(type5, edma::kSize), "edmaUnifyInfo type 5");
// Type 11 (layout A): RGB565 in, uc_fmt 0x69 RGB or 0x6A RGBA out.
constexpr uint32_t k565 = 11;
constexpr Field alpha_first{"alpha placement", 71, 1};
constexpr Field alpha565{"alpha", 72, 2};
constexpr Field type11[] = {edma::type,        edma::uc_desc_type, edma::uc_desc_id,    edma::uc_fmt,
                            edma::src_addr,    edma::src_sizes,    edma::src_pitches,   edma::dst_addr,
                            edma::dst_sizes,   edma::dst_pitches,  alpha_first,         alpha565,
                            edma::main_desc};
static_assert(fieldsFit(type11, edma::kSize), "edmaUnifyInfo type 11");
// Type 20 (layout C): NV12 or NV21 into semi-planar 4:4:4.
constexpr uint32_t k420To444 = 20;
constexpr Field yuv_mode{"mode", 4, 4};  // 502 NV12, 503 NV21
constexpr Field with_y{"with luma", 9, 1};
constexpr Field uv_width{"chroma width", 12, 4};
constexpr Field uv_height{"chroma height", 16, 4};
constexpr Field src_uv_pitch{"source chroma pitch", 20, 4};
constexpr Field dst_uv_pitch{"destination chroma pitch", 24, 4};
constexpr Field yuv_src_y{"source luma address", 28, 4};
constexpr Field yuv_src_uv{"source chroma address", 32, 4};
constexpr Field yuv_dst_y{"destination luma address", 36, 4};
constexpr Field yuv_dst_uv{"destination chroma address", 40, 4};
constexpr Field type20[] = {edma::type,   yuv_mode,  with_y,     uv_width,  uv_height,  src_uv_pitch,
                            dst_uv_pitch, yuv_src_y, yuv_src_uv, yuv_dst_y, yuv_dst_uv, edma::main_desc};
static_assert(fieldsFit(type20, edma::kSize), "edmaUnifyInfo type 20");
}  // namespace cvt

// edmaUnifyInfo transforms of one or more image boxes.
namespace xform {
// Layout A types with a byte at 71: the sample position (9 unpack, 12 pack, both with
// uc_desc_type 9) or the pixel size (6 rotate, 13 flip) or swap unit (10 swap).
constexpr uint32_t kRotate = 6;
constexpr uint32_t kUnpack = 9;
constexpr uint32_t kSwap = 10;
constexpr uint32_t kPack = 12;
constexpr uint32_t kFlip = 13;
constexpr Field byte71{"byte 71", 71, 1};
constexpr Field layout_a[] = {edma::type,     edma::uc_desc_type, edma::uc_desc_id, edma::uc_fmt,
                              edma::src_addr, edma::src_sizes,    edma::src_pitches, edma::dst_addr,
                              edma::dst_sizes, edma::dst_pitches, byte71,           edma::main_desc};
static_assert(fieldsFit(layout_a, edma::kSize), "edmaUnifyInfo layout A transforms");
// Type 8 (merge, layout B): source blocks at 7, 39, 71, 103, the destination block at 135, the
// sample size at 167.
constexpr uint32_t kMerge = 8;
constexpr uint32_t kMergeSrc = 7;
constexpr uint32_t kMergeDst = 135;
constexpr Field merge_sample{"sample size", 167, 1};
constexpr Field merge[] = {edma::type,   edma::uc_desc_type, edma::uc_fmt, Field{"source blocks", 7, 128},
                           Field{"destination block", 135, 32}, merge_sample, edma::main_desc};
static_assert(fieldsFit(merge, edma::kSize), "edmaUnifyInfo type 8");
// Type 7 (split, layout B): the source block at 7, destination slots at 39, 71, 103, 135, the
// channel mask at 167, the source pixel size at 168.
constexpr uint32_t kSplit = 7;
constexpr uint32_t kSplitSrc = 7;
constexpr uint32_t kSplitSlots = 39;
constexpr Field split_mask{"channel mask", 167, 1};
constexpr Field split_pixel{"pixel size", 168, 1};
constexpr Field split[] = {edma::type,   edma::uc_desc_type, edma::uc_fmt, Field{"source block", 7, 32},
                           Field{"destination slots", 39, 128}, split_mask, split_pixel, edma::main_desc};
static_assert(fieldsFit(split, edma::kSize), "edmaUnifyInfo type 7");
// Type 19 (pad, layout C).
constexpr uint32_t kPad = 19;
constexpr Field pad_mode{"mode", 4, 4};  // 500 constant, 501 replicate
constexpr Field pad_pixel{"pixel size", 9, 1};
constexpr Field pad_width{"source width", 12, 4};
constexpr Field pad_height{"source height", 16, 4};
constexpr Field pad_left{"left", 20, 4};
constexpr Field pad_right{"right", 24, 4};
constexpr Field pad_top{"top", 28, 4};
constexpr Field pad_bottom{"bottom", 32, 4};
constexpr Field pad_src_pitch{"source pitch", 36, 4};
constexpr Field pad_src_rows{"source rows per slice", 40, 4};
constexpr Field pad_dst_pitch{"destination pitch", 44, 4};
constexpr Field pad_dst_rows{"destination rows per slice", 48, 4};
constexpr Field pad_constant{"constant", 52, 4};
constexpr Field pad_src_addr{"source address", 56, 4};
constexpr Field pad_dst_addr{"destination address", 60, 4};
constexpr Field pad[] = {edma::type,    pad_mode,      pad_pixel,     pad_width,    pad_height,   pad_left,
                         pad_right,     pad_top,       pad_bottom,    pad_src_pitch, pad_src_rows, pad_dst_pitch,
                         pad_dst_rows,  pad_constant,  pad_src_addr,  pad_dst_addr, edma::main_desc};
static_assert(fieldsFit(pad, edma::kSize), "edmaUnifyInfo type 19");
// Types 30 to 33 (user modes 0 to 3, layout C): u32 words, the type, per source its address and
// pitch, per destination the same, then the parameters.
constexpr uint32_t kUser0 = 30;
struct UserMode {
  uint32_t src, dst, params;
};
constexpr UserMode kUserModes[] = {{5, 3, 3}, {7, 4, 3}, {1, 2, 2}, {1, 3, 2}};
constexpr Field user_word{"word", 0, 4};
static_assert(4 * (1 + 2 * (7 + 4) + 3) <= edma::main_desc.offset, "the largest user mode fits its descriptor");
}  // namespace xform

// GLSUDesc, a GLSU descriptor.
namespace glsu {
constexpr uint32_t kSize = 124;
constexpr Field src_addr{"srcAddr", 0x08, 4};
constexpr Field dst_addr{"dstAddr", 0x0C, 4};
constexpr Field elem_size{"element size", 0x10, 4};
constexpr Field src_region{"src region", 0x14, 4};  // 4 entries
constexpr Field src_pitch{"src pitch", 0x24, 4};    // 3 entries
constexpr Field src_total{"src pitch[2]*region[3]", 0x30, 4};
constexpr Field dst_region{"dst region", 0x34, 4};
constexpr Field dst_pitch{"dst pitch", 0x44, 4};
constexpr Field dst_total{"dst pitch[2]*region[3]", 0x50, 4};
constexpr Field const_enable{"constant enable", 0x54, 4};
constexpr Field const_value{"constant value", 0x58, 4};
constexpr Field borders{"borders", 0x5C, 4};
constexpr Field word60{"word 0x60", 0x60, 4};
constexpr Field word64{"word 0x64", 0x64, 4};
constexpr Field op{"operation", 0x68, 4};
constexpr Field word6c{"word 0x6C", 0x6C, 4};
constexpr Field op_word{"operation word", 0x74, 4};
constexpr Field main_desc{"main", 0x78, 1};
constexpr Field src_regions{"src region[]", 0x14, 16};
constexpr Field src_pitches{"src pitch[]", 0x24, 12};
constexpr Field dst_regions{"dst region[]", 0x34, 16};
constexpr Field dst_pitches{"dst pitch[]", 0x44, 12};
constexpr Field all[] = {src_addr,   dst_addr,  elem_size,    src_regions, src_pitches, src_total,
                         dst_regions, dst_pitches, dst_total, const_enable, const_value, borders,
                         word60,     word64,    op,           word6c,      op_word,     main_desc};
static_assert(fieldsFit(all, kSize), "GLSUDesc");
}  // namespace glsu

// The model's sub-command stream. Memory 0 holds a header and a list of operations, memory 1 the
// bytes the operations read (DMA descriptors as the runtime wrote them, HSE ids, kernel launch
// records); fillDesc writes both, the device reads both.
namespace stream {
constexpr uint32_t kMagic = 0x43535A4F;  // "OZSC"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 32;
constexpr Field magic{"magic", 0, 4};
constexpr Field version{"version", 4, 2};
constexpr Field engine{"engine", 6, 2};  // 1 OZEL, 2 EDMA
constexpr Field op_count{"op count", 8, 4};
constexpr Field data_used{"data bytes", 12, 4};
constexpr Field batch_tag{"batch tag", 16, 4};
constexpr Field graph_id{"graph id", 20, 4};
constexpr Field name_hash{"name hash", 24, 4};
constexpr Field header[] = {magic, version, engine, op_count, data_used, batch_tag, graph_id, name_hash};
static_assert(fieldsFit(header, kHeaderSize), "stream header");

constexpr uint32_t kOpSize = 16;
enum OpKind : uint16_t {
  kWait = 1,    // u32 HSE ids
  kWake = 2,    // u32 HSE ids
  kEdma = 3,    // one edmaUnifyInfo
  kGlsu = 4,    // one GLSUDesc
  kKernel = 5,  // one kernel launch
  // Not executed: where a replay must move addresses and refresh copies (buf_dup_info).
  kSlots = 6,   // u32 device addresses of argument-table words that hold device addresses
  kDups = 7,    // {u32 source, u32 destination, u32 bytes}: argument-table parts broadcast into private memory
};
constexpr Field op_kind{"kind", 0, 2};
constexpr Field op_cmd{"command", 2, 2};  // the table entry the operation comes from
constexpr Field op_data{"data offset", 4, 4};
constexpr Field op_len{"data length", 8, 4};
constexpr Field op_count_field{"count", 12, 4};
constexpr Field op[] = {op_kind, op_cmd, op_data, op_len, op_count_field};
static_assert(fieldsFit(op, kOpSize), "stream operation");

// A kernel launch, resolved from _Ozel_KnlInfo and its work information.
namespace launch {
constexpr uint32_t kSize = 240;
constexpr uint32_t kNameBytes = 64;
constexpr Field kernel_num{"kernel_num", 0, 4};
constexpr Field instance_id{"instance_id", 4, 4};
constexpr Field instruct_size{"instruct_size", 8, 8};
constexpr Field code{"code", 16, 4};
constexpr Field code_in_dram{"code_in_dram", 20, 1};
constexpr Field toolchain{"toolchain", 22, 2};
constexpr Field work_dim{"work_dim", 24, 4};
constexpr Field offset{"offset", 32, 8};  // 3 entries
constexpr Field global{"global", 56, 8};  // 3 entries
constexpr Field local{"local", 80, 8};    // 3 entries
constexpr Field groups{"groups", 104, 8};  // 3 entries
constexpr Field arg_tbl{"arg_tbls_mem", 128, 4};  // kSets entries
constexpr Field private_mem{"private_mems", 136, 4};
constexpr Field local_mem{"local_mems", 144, 4};
constexpr Field stack_mem{"cq40_stack_mems", 152, 4};
constexpr Field const_pool{"const_pools_mem", 160, 4};
constexpr Field name{"kernel_name", 168, kNameBytes};
constexpr Field offsets{"offset[]", 32, 24};
constexpr Field globals{"global[]", 56, 24};
constexpr Field locals{"local[]", 80, 24};
constexpr Field groups3{"groups[]", 104, 24};
constexpr Field arg_tbls{"arg_tbls_mem[]", 128, 8};
constexpr Field private_mems{"private_mems[]", 136, 8};
constexpr Field local_mems{"local_mems[]", 144, 8};
constexpr Field stack_mems{"cq40_stack_mems[]", 152, 8};
constexpr Field all[] = {kernel_num, instance_id, instruct_size, code,       code_in_dram, toolchain,
                         work_dim,   offsets,     globals,       locals,     groups3,      arg_tbls,
                         private_mems, local_mems, stack_mems,   const_pool, name};
static_assert(fieldsFit(all, kSize), "kernel launch");
}  // namespace launch
}  // namespace stream

// Device address bases.
constexpr uint32_t kL1Base = 0x19640000;
constexpr uint32_t kItcmBase = 0x19600000;
constexpr uint32_t kTcmBase = 0x2000000;

}  // namespace ozdev
