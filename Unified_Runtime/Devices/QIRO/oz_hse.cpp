// HSE id writers: the paired sync ids of a command event, written into the _Ozel_HseInfo of its
// command information (kernels and GLSU copies) or into its EDMA HSE descriptors (layout D).
#include "oz_hse.h"

#include <string.h>

#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_hal.h"
#include "rt_debug.h"
#include "rt_event.h"

_Ozel_HseInfo* ozCmdInfoHseInfo(void* cmd_info, uint32_t cmd_type) {
  if (!cmd_info) return nullptr;
  if (cmd_type == CL_COMMAND_NDRANGE_KERNEL) return static_cast<_Ozel_KnlInfo*>(cmd_info)->hseInfo();
  return static_cast<_Ozel_CmdInfo*>(cmd_info)->hseInfo();
}

namespace {

constexpr uint32_t kUnassignedVid = 0xFFFF;

void _ozNoIdsLine(bool wait) {
  if (wait)
    RT_INFO("HSE RT2ENG: num_wait == 0\n");
  else
    RT_INFO("HSE RT2ENG: num_wake == 0\n");
}

// The ids one writer puts down: the ready entries of the direction from its cursor on. An entry
// without a vid (its peer is outside the group, or it was never paired) would become an id that
// nothing wakes, so it is logged and left out.
struct OzHseIds {
  uint32_t entries = 0;  // from the cursor to the end
  std::vector<uint32_t> ids;
};

OzHseIds _ozReadyIds(const _rt_hse_one_direction* dir, bool wait, const char* name) {
  OzHseIds out;
  if (!dir || dir->cursor >= dir->vids.size()) return out;
  out.entries = static_cast<uint32_t>(dir->vids.size() - dir->cursor);
  for (uint32_t i = 0; i < out.entries; ++i) {
    const rt_vid_info& v = dir->vids[dir->cursor + i];
    if (v.vid_ready && v.vid != kUnassignedVid) {
      out.ids.push_back(v.vid);
      continue;
    }
    RT_WARN("HSE RT2ENG: %s %s entry %u has no vid (peer %p), not written\n", name, wait ? "wait" : "wake",
            dir->cursor + i, static_cast<void*>(v.peer));
  }
  return out;
}

// The checks every writer makes before it writes anything: a record to write into, and room for
// the ids. -30 with its line, else 0.
cl_int _ozCheckHseRoom(const OzHseIds& ids, bool has_target, uint32_t room, bool wait, const char* name,
                       const char* caller) {
  const char* what = wait ? "wait" : "wake";
  if (!has_target)
    return RT_FAIL_AS(caller, CL_INVALID_VALUE, "HSE RT2ENG: %s has %u %s entries but no HSE record to hold them\n",
                      name, ids.entries, what);
  if (ids.ids.size() > room)
    return RT_FAIL_AS(caller, CL_INVALID_VALUE, "HSE RT2ENG: %s has %zu %s ids, more than the %u it holds\n", name,
                      ids.ids.size(), what, room);
  return CL_SUCCESS;
}

void _ozPut32(uint8_t* rec, uint32_t offset, uint32_t v) { memcpy(rec + offset, &v, 4); }

cl_int _ozGenCmdHse(_rt_hse_one_direction* dir, _Ozel_HseInfo* info, const char* name, bool wait, const char* caller) {
  namespace H = oz_tab::hse;
  if (!dir || dir->cursor >= dir->vids.size()) {
    _ozNoIdsLine(wait);
    return CL_SUCCESS;
  }
  const OzHseIds ids = _ozReadyIds(dir, wait, name);
  cl_int err = _ozCheckHseRoom(ids, info != nullptr, H::kMaxIds, wait, name, caller);
  if (err != CL_SUCCESS) return err;
  uint8_t* b = info->bytes;
  const uint32_t n = static_cast<uint32_t>(ids.ids.size());
  if (wait) {
    _ozPut32(b, H::num_wait.offset, n);
    _ozPut32(b, H::wait_word.offset, 0);
    b[H::wait_flag[0].offset] = 1;
    b[H::wait_flag[1].offset] = 1;
  } else {
    _ozPut32(b, H::num_wake.offset, n);
    b[H::wake_flag.offset] = 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    _ozPut32(b, (wait ? H::wait_id[i] : H::wake_id[i]).offset, ids.ids[i]);
    if (wait)
      RT_INFO("HSE RT2ENG: %s.ozel_hse_info->wait_id[%u] = %u\n", name, i, ids.ids[i]);
    else
      RT_INFO("HSE RT2ENG: %s.ozel_hse_info->wake_id[%u] = %u\n", name, i, ids.ids[i]);
  }
  dir->cursor += ids.entries;
  return CL_SUCCESS;
}

cl_int _ozGenEdmaHse(_rt_hse_one_direction* dir, edmaUnifyInfo* desc, bool wait, const char* caller) {
  namespace E = oz_edma;
  if (!dir || dir->cursor >= dir->vids.size()) {
    _ozNoIdsLine(wait);
    return CL_SUCCESS;
  }
  const OzHseIds ids = _ozReadyIds(dir, wait, "EdmaCmdInfo");
  cl_int err = _ozCheckHseRoom(ids, desc != nullptr, E::kHseMaxIds, wait, "EdmaCmdInfo", caller);
  if (err != CL_SUCCESS) return err;
  uint8_t* b = desc->bytes;
  const uint32_t type = wait ? E::kTypeHseWait : E::kTypeHseWake;
  const uint32_t n = static_cast<uint32_t>(ids.ids.size());
  _ozPut32(b, E::desc_type.offset, type);
  b[E::uc_hse_type.offset] = static_cast<uint8_t>(type);
  _ozPut32(b, E::ui_hse_count.offset, n);
  for (uint32_t i = 0; i < n; ++i) {
    _ozPut32(b, E::kHseIds + 4 * i, ids.ids[i]);
    if (wait)
      RT_INFO("HSE RT2ENG: EdmaCmdInfo wait_id[%u] = %u\n", i, ids.ids[i]);
    else
      RT_INFO("HSE RT2ENG: EdmaCmdInfo wake_id[%u] = %u\n", i, ids.ids[i]);
  }
  _ozPut32(b, E::ui_hse_end.offset, 0);
  dir->cursor += ids.entries;
  return CL_SUCCESS;
}

}  // namespace

cl_int ozGenCmdHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info, const char* name) {
  return _ozGenCmdHse(dir, info, name ? name : "(null)", true, __func__);
}
cl_int ozGenCmdHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info, const char* name) {
  return _ozGenCmdHse(dir, info, name ? name : "(null)", false, __func__);
}

cl_int ozGenOzelHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info) {
  return ozGenCmdHSEWait(dir, info, "OzelCmdInfo");
}
cl_int ozGenOzelHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info) {
  return ozGenCmdHSEWake(dir, info, "OzelCmdInfo");
}
cl_int ozGenGlsuHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info) {
  return ozGenCmdHSEWait(dir, info, "GlsuCmdInfo");
}
cl_int ozGenGlsuHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info) {
  return ozGenCmdHSEWake(dir, info, "GlsuCmdInfo");
}
cl_int ozGenEdmaHSEWait(_rt_hse_one_direction* dir, edmaUnifyInfo* desc) {
  return _ozGenEdmaHse(dir, desc, true, __func__);
}
cl_int ozGenEdmaHSEWake(_rt_hse_one_direction* dir, edmaUnifyInfo* desc) {
  return _ozGenEdmaHse(dir, desc, false, __func__);
}
