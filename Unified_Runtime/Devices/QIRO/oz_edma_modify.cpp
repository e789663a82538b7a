// The address fields of each EDMA descriptor type, offered to the modify information.
#include <stddef.h>

#include "oz_dma_desc.h"
#include "oz_modify_info.h"
#include "rt_debug.h"

namespace {

// Tells the modify information where each kind of EDMA descriptor keeps its device addresses.
// Constant tables pair a field name with a byte offset, and static assertions pin selected offsets
// to the literal layout. One template walks a table and hands every four-byte field to
// ozUpdateModifyInfo, while a thin function per descriptor kind picks the table and the member
// name for the path. ozEdmaModifyBuilder maps a descriptor type to its function, so a caller needs
// only the type number.
struct OzModifyField {
  const char* name;
  // Counted in bytes from desc->bytes. Offsets such as 7 and 39 are not multiples of four, so the
  // word there must not be accessed through a plain uint32_t pointer.
  uint32_t offset;
};

// Layout A: one source and one destination box.
constexpr OzModifyField kBoxAddrs[] = {{"ui_src_addr_0", oz_edma::ui_src_addr_0.offset},
                                       {"ui_dst_addr_0", oz_edma::ui_dst_addr_0.offset}};
// The two address words lie one 32-byte block apart, 7 + 32 = 39. A layout change that moves
// either stops the build here.
static_assert(oz_edma::ui_src_addr_0.offset == 7 && oz_edma::ui_dst_addr_0.offset == 39, "layout A addresses");

// Type 5: the first word of each 32-byte plane block. Every plane is offered, used or not: a zero
// address matches no region.
constexpr OzModifyField kColorCVTAddrs[] = {
    {"ui_src_addr_0", oz_edma::kCvtSrcPlanes},       {"ui_src_addr_1", oz_edma::kCvtSrcPlanes + 32},
    {"ui_src_addr_2", oz_edma::kCvtSrcPlanes + 64},  {"ui_src_addr_3", oz_edma::kCvtSrcPlanes + 96},
    {"ui_dst_addr_0", oz_edma::kCvtDstPlanes},       {"ui_dst_addr_1", oz_edma::kCvtDstPlanes + 32},
    {"ui_dst_addr_2", oz_edma::kCvtDstPlanes + 64},  {"ui_dst_addr_3", oz_edma::kCvtDstPlanes + 96}};
// With these values the source planes start at 9, 41, 73 and 105 and the destination planes at
// 139, 171, 203 and 235. The table adds 32, 64 and 96 as literals, so the block size has to be
// pinned as well.
static_assert(oz_edma::kCvtSrcPlanes == 9 && oz_edma::kCvtDstPlanes == 139 && oz_edma::kPlaneBlock == 32,
              "type 5 plane blocks");

constexpr OzModifyField kYUV420To444Addrs[] = {{"ui_src_addr_0", oz_edma::ui_yuv_src_addr_0.offset},
                                               {"ui_src_addr_1", oz_edma::ui_yuv_src_addr_1.offset},
                                               {"ui_dst_addr_0", oz_edma::ui_yuv_dst_addr_0.offset},
                                               {"ui_dst_addr_1", oz_edma::ui_yuv_dst_addr_1.offset}};
// Only the first and the last address are pinned; 28 to 40 leaves room for exactly two more words
// between them.
static_assert(oz_edma::ui_yuv_src_addr_0.offset == 28 && oz_edma::ui_yuv_dst_addr_1.offset == 40, "type 20");

// Types 8 and 7: 32-byte blocks from 7.
constexpr OzModifyField kMergeAddrs[] = {
    {"ui_src_addr_0", 7}, {"ui_src_addr_1", 39}, {"ui_src_addr_2", 71}, {"ui_src_addr_3", 103}, {"ui_dst_addr_0", 135}};
// Same five offsets as the merge table with the roles turned round: one source block, then four
// destination blocks.
constexpr OzModifyField kSplitAddrs[] = {
    {"ui_src_addr_0", 7}, {"ui_dst_addr_0", 39}, {"ui_dst_addr_1", 71}, {"ui_dst_addr_2", 103}, {"ui_dst_addr_3", 135}};
// The two tables above hold literals, so one entry of each is tied to the shared layout: 7 + 4 *
// 32 = 135 for the merge destination, 7 + 32 = 39 for the first split destination.
static_assert(oz_edma::kType8[oz_edma::kType8DstBlock].offset == 135 &&
                  oz_edma::kType7[oz_edma::kType7SrcBlock + 8].offset == 39,
              "merge and split blocks");

constexpr OzModifyField kPadAddrs[] = {{"ui_src_addr", oz_edma::ui_pad_src_addr.offset},
                                       {"ui_dst_addr", oz_edma::ui_pad_dst_addr.offset}};
static_assert(oz_edma::ui_pad_src_addr.offset == 56 && oz_edma::ui_pad_dst_addr.offset == 60, "type 19");

// N is deduced from the table, so a table can grow without a count to keep in step.
template <size_t N>
void _ozOfferFields(const char* member, const OzModifyField (&fields)[N], const std::string& name,
                    edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  // The path is put together only while info logging is on; otherwise an empty string is passed,
  // which saves the concatenations for every field. With name "x" and member "info0" the first
  // path reads x.st_info.info0.ui_src_addr_0.
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  for (const OzModifyField& f : fields)
    ozUpdateModifyInfo(paths ? name + ".st_info." + member + "." + f.name : std::string(), desc->bytes + f.offset, 4,
                       info);
}

}  // namespace

void ozUpdateEDMACopyBufferModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("info0", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAColorCVTModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoColorCVT", kColorCVTAddrs, name, desc, info);
}
// Shares the box table, so plane 0 of each side is offered at 7 and 39; the member name in the
// path is the only difference from a plain copy.
void ozUpdateEDMARGB565To888ModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("info565To888", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAYUV420To444ModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoYUV420To444", kYUV420To444Addrs, name, desc, info);
}
void ozUpdateEDMAUnpackModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoUnpack", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAPackModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoPack", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAMergeModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoMergeN", kMergeAddrs, name, desc, info);
}
// All four destination slots are offered, however many the split has enabled.
void ozUpdateEDMASplitModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoSplitN", kSplitAddrs, name, desc, info);
}
void ozUpdateEDMARotateModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoRotate", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAFlipModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoFlip", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMASwapModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoSwap2", kBoxAddrs, name, desc, info);
}
void ozUpdateEDMAPadModifyInfo(const std::string& name, edmaUnifyInfo* desc, _rt_batch_buffer_info& info) {
  _ozOfferFields("infoPad", kPadAddrs, name, desc, info);
}

// Returns nullptr for a type without a case, so the caller must test the result before calling it.
OzEdmaModifyBuilder ozEdmaModifyBuilder(uint32_t desc_type) {
  switch (desc_type) {
    case oz_edma::kTypeCopy: return ozUpdateEDMACopyBufferModifyInfo;
    case oz_edma::kTypeColorCVT: return ozUpdateEDMAColorCVTModifyInfo;
    case oz_edma::kTypeRotate: return ozUpdateEDMARotateModifyInfo;
    case oz_edma::kTypeSplit: return ozUpdateEDMASplitModifyInfo;
    case oz_edma::kTypeMerge: return ozUpdateEDMAMergeModifyInfo;
    case oz_edma::kTypeUnpack: return ozUpdateEDMAUnpackModifyInfo;
    case oz_edma::kTypeSwap: return ozUpdateEDMASwapModifyInfo;
    case oz_edma::kType565To888: return ozUpdateEDMARGB565To888ModifyInfo;
    case oz_edma::kTypePack: return ozUpdateEDMAPackModifyInfo;
    case oz_edma::kTypeFlip: return ozUpdateEDMAFlipModifyInfo;
    case oz_edma::kTypePad: return ozUpdateEDMAPadModifyInfo;
    case oz_edma::kTypeYUV420To444: return ozUpdateEDMAYUV420To444ModifyInfo;
    default: return nullptr;
  }
}
