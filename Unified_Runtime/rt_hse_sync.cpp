// HSE at batch-group finalization: snapshots, pruning, pairing, sync ids and their hand-over to
// the device commands.
#include "rt_hse_sync.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "oz_hse.h"
#include "rt_batch.h"
#include "rt_batch_group.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_opted_cmd.h"

namespace {

// Turns the links between commands of a batch group into numeric sync ids and writes them into the
// device commands. An internal link is held twice, in the waiter's wait list and in the waker's
// wake list, each entry naming the other event as its peer; an entry without a peer is external.
// Pruning drops redundant links from both lists, so it saves ids only when it runs before pairing.
// Pairing collects an id and its destinations per matched link, and the ids are stored and handed
// to the device writers once all batches have been paired.
constexpr uint32_t kExternalVid = 31;

bool _rtIsKernel(const _rt_event* ev) { return ev->cmd_type == CL_COMMAND_NDRANGE_KERNEL; }

_rt_hse_one_direction* _rtDirection(_rt_event* ev, bool wait) {
  return wait ? &ev->hse_property.wait : &ev->hse_property.wake;
}

// Where each command event of the group sits: its batch id and its optimized index.
struct OptedPlace {
  uint16_t batch_id;
  uint32_t index;
};

}  // namespace

const char* rtHseSyncTypeName(uint32_t vid) {
  switch (vid) {
    case EDMA0TOEDMA1: return "EDMA0TOEDMA1";
    case EDMA0TOOZEL1: return "EDMA0TOOZEL1";
    case OZEL0TOEDMA1: return "OZEL0TOEDMA1";
    case OZEL0TOOZEL1: return "OZEL0TOOZEL1";
    case EDMA1TOEDMA0: return "EDMA1TOEDMA0";
    case EDMA1TOOZEL0: return "EDMA1TOOZEL0";
    case OZEL1TOEDMA0: return "OZEL1TOEDMA0";
    case OZEL1TOOZEL0: return "OZEL1TOOZEL0";
    case ExternalWithoutVID: return "ExternalWithoutVID";
    default: return "SyncTypeUnknown";
  }
}

// ---- Command events ----------------------------------------------------------------------------
std::vector<rt_opted_event> rtOptedCmdEvents(const _rt_batch* batch) {
  // A null batch, or one without an optimized list, gives an empty vector, so callers loop without
  // a check.
  std::vector<rt_opted_event> out;
  const _rt_batch_opted_cmd_list* list = batch ? batch->scheduler.opted_cmd_list : nullptr;
  for (const _rt_batch_opted_cmd_node* n = list ? list->first : nullptr; n; n = n->next) {
    // Skipped nodes still take up an index, so an event's index may differ from its position in
    // the result.
    if (n->cmd_type == RT_OPTED_CMD_HSE_DUMMY || !n->batch_cmd_node) continue;
    // The optimized node reaches its command event through the batch's command node.
    if (_rt_event* ev = rtGetEventRecord(static_cast<const _rt_batch_cmd_node*>(n->batch_cmd_node)->event))
      out.push_back({ev, n->index});
  }
  return out;
}

// ---- Pruning -----------------------------------------------------------------------------------
void rtPruneHSEEvent(_rt_event* event, _rt_hse_one_direction* dir, uint32_t is_wait) {
  // For each peer A of the event E, finds the other events B of E's batch that are linked to A in
  // the same direction and removes those links from both lists. If E and B both wait for A, B
  // leaves A's wake list and A leaves B's wait list, and only E still waits for A.
  if (!event || !dir) return;
  for (const rt_vid_info& p : dir->vids) {
    _rt_event* a = p.peer;
    if (!a) continue;
    std::vector<rt_vid_info>& opposite = _rtDirection(a, !is_wait)->vids;
    for (size_t j = 0; j < opposite.size();) {
      _rt_event* b = opposite[j].peer;
      // Skipping E itself keeps its own link, and also keeps the erase below away from the list
      // that the outer loop is walking.
      if (!b || b == event || b->parent_batch != event->parent_batch) {
        ++j;
        continue;
      }
      // B of E's batch is linked to A as well: E's link covers it.
      std::vector<rt_vid_info>& of_b = _rtDirection(b, is_wait)->vids;
      // One entry goes from B's list for each entry dropped from A's, so a link recorded twice is
      // removed pairwise.
      for (auto it = of_b.begin(); it != of_b.end(); ++it)
        if (it->peer == a) {
          of_b.erase(it);
          RT_INFO("HSE RT: Prune %u dep. b/w event %p and %p\n", is_wait, static_cast<void*>(a),
                  static_cast<void*>(b));
          break;
        }
      // The entry that moves into this place is examined too.
      opposite.erase(opposite.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

cl_int rtPruneHSESetting(_rt_batch_group* group) {
  if (!group) return CL_SUCCESS;
  for (_rt_batch* b : group->getBatchList()) {
    const std::vector<rt_opted_event> events = rtOptedCmdEvents(b);
    // Waits go front to back, so the earliest waiter keeps the link: if events 0 and 1 of a batch
    // both wait for A, event 0 is visited first and event 1's wait goes.
    for (const rt_opted_event& o : events)
      if (o.event->hse_en) rtPruneHSEEvent(o.event, &o.event->hse_property.wait, 1);
    // Wakes go back to front, so the latest waker keeps the link: if events 0 and 1 both wake A,
    // event 1 is visited first and event 0's wake goes, leaving A to wait for the later one.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event->hse_en) rtPruneHSEEvent(it->event, &it->event->hse_property.wake, 0);
  }
  return CL_SUCCESS;
}

// ---- Pairing and ids ---------------------------------------------------------------------------
void rtPairHSEEvent(_rt_event* event, _rt_hse_one_direction* dir, uint32_t is_wait,
                    std::vector<_rt_hse_vid_fill>& fills, uint8_t self_kernel, uint8_t batch_index) {
  // Only collects work: each fill holds an id and pointers to the fields that will receive it.
  // Those pointers lead into the vids vectors, which must not grow, shrink or move until
  // rtGenerateHSESetting has stored the ids.
  if (!event || !dir) return;
  // External entries follow the internal ones in the order of the property's elements.
  uint32_t element = 0;
  for (rt_vid_info& p : dir->vids) {
    if (p.peer) {
      // Internal links pair from the waiting side.
      if (!is_wait) continue;
      _rt_event* a = p.peer;
      rt_vid_info* q = nullptr;
      // Takes the first wake entry not yet paired, so two links between the same events match one
      // to one. When none is free, as on a repeated run, the wait entry is left as it is.
      for (rt_vid_info& cand : a->hse_property.wake.vids)
        if (cand.peer == event && !cand.vid_ready) {
          q = &cand;
          break;
        }
      if (!q) continue;
      RT_INFO("HSE RT: query v_id for event %p to event %p\n", static_cast<void*>(a), static_cast<void*>(event));
      // The waiter adds 1 if it is a kernel, the waker 2, and each batch position 4. A kernel in
      // the group's second batch (index 1) waiting for a copy gets 12 + 1 + 0 + 4 = 17; two
      // kernels with the waiter in the first batch get 12 + 1 + 2 + 0 = 15.
      const uint8_t vid = static_cast<uint8_t>(12 + self_kernel + 2 * (_rtIsKernel(a) ? 1 : 0) + 4 * batch_index);
      // Both ends receive the same id, which is what ties the wake to the wait.
      fills.push_back({vid, {&p.vid, &q->vid}});
      p.vid_ready = true;
      q->vid_ready = true;
      continue;
    }
    // Counted before the ready test so that k stays in step with the property's arrays: with ready
    // flags 1 and 0, the first entry is passed over as element 0 and the second still writes to
    // vid[1].
    const uint32_t k = element++;
    if (p.vid_ready) continue;  // the application's id stands
    // The entry gets 31, and so does the element of the property it was taken from; the other
    // elements keep what the application gave.
    _rt_event_hse_property* prop = is_wait ? event->properties.wait_property : event->properties.wake_property;
    RT_INFO("HSE RT: (external) query v_id for event %p\n", static_cast<void*>(event));
    RT_ERROR_AS("rtPairHSEEvent", "HSE RT: external vid assignment is not supported.\n");
    _rt_hse_vid_fill fill{static_cast<uint8_t>(kExternalVid), {&p.vid}};
    // The bound matters because the event may hold more external entries than its property has
    // elements, or no property at all.
    if (prop && prop->prop.vid && prop->prop.vid_ready && k < prop->prop.num_wait) {
      fill.places.insert(fill.places.begin(), &prop->prop.vid[k]);
      prop->prop.vid_ready[k] = 1;
    }
    fills.push_back(std::move(fill));
    p.vid_ready = true;
  }
}

cl_int rtRequestHSEVID(uint32_t unused, std::vector<uint32_t>& ids, const std::vector<_rt_hse_vid_fill>& fills) {
  (void)unused;
  // No pool of ids exists: ids repeat across groups and batches.
  for (const _rt_hse_vid_fill& f : fills) {
    // One id is appended per fill, in order. The caller matches ids[k] to fills[k], so ids has to
    // be empty on entry.
    ids.push_back(f.vid);
    RT_INFO("HSE RT: get vid %u for %s\n", static_cast<uint32_t>(f.vid), rtHseSyncTypeName(f.vid));
  }
  return CL_SUCCESS;
}

cl_int rtGenerateHSESetting(_rt_batch_group* group) {
  if (!group) return CL_SUCCESS;
  std::vector<_rt_hse_vid_fill> fills;
  const std::vector<_rt_batch*> batches = group->getBatchList();
  for (size_t i = 0; i < batches.size(); ++i) {
    for (const rt_opted_event& o : rtOptedCmdEvents(batches[i])) {
      _rt_event* e = o.event;
      // The cursors are rewound even for events with HSE disabled, hence before the hse_en test.
      e->hse_property.wait.cursor = 0;
      e->hse_property.wake.cursor = 0;
      if (!e->hse_en) continue;
      const uint8_t kernel = _rtIsKernel(e) ? 1 : 0;
      rtPairHSEEvent(e, &e->hse_property.wait, 1, fills, kernel, static_cast<uint8_t>(i));
      rtPairHSEEvent(e, &e->hse_property.wake, 0, fills, kernel, static_cast<uint8_t>(i));
    }
  }
  // Storing waits until every batch is paired, since a link's two ends lie in different events and
  // the fills point at both.
  if (!fills.empty()) {
    std::vector<uint32_t> ids;
    rtRequestHSEVID(0, ids, fills);
    for (size_t k = 0; k < fills.size(); ++k)
      for (uint32_t* place : fills[k].places) *place = ids[k];
  }
  return rtHSEFillCmdInfo(group);
}

// ---- Hand-over to the device commands ----------------------------------------------------------
namespace {

cl_int _rtFillOneCmd(_rt_event* ev, cl_event event) {
  // Without device command info there is nothing to write into yet, which counts as success so
  // that the rest of the group is still filled.
  if (!ev->ozel_cmd_info) {
    RT_INFO("HSE RT2ENG: ozelKnlInfo/ozelCpInfo of event %p is not created yet, bypass cmdInfo re-parsing.\n",
            static_cast<void*>(event));
    return CL_SUCCESS;
  }
  if (!ev->hse_en) {
    RT_INFO("HSE RT2ENG: hse_en not enable\n");
    return CL_SUCCESS;
  }
  _rt_hse_one_direction* wake = &ev->hse_property.wake;
  _rt_hse_one_direction* wait = &ev->hse_property.wait;
  // Wake and wait have different targets: the wake goes into the HSE part of the command info, the
  // wait into the event's separate ozel_hse_info.
  auto* wait_info = static_cast<_Ozel_HseInfo*>(ev->ozel_hse_info);
  if (_rtIsKernel(ev)) {
    cl_int err = ozGenOzelHSEWake(wake, ozCmdInfoHseInfo(ev->ozel_cmd_info, ev->cmd_type));
    return err != CL_SUCCESS ? err : ozGenOzelHSEWait(wait, wait_info);
  }
  // Any event that is not a kernel is read as a copy command here, so its args must be null or
  // point to a copy record.
  auto* rec = static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
  if (!rec) return CL_SUCCESS;
  if (rec->dma_type != CL_DMA_EDMA) {
    cl_int err = ozGenGlsuHSEWake(wake, ozCmdInfoHseInfo(ev->ozel_cmd_info, ev->cmd_type));
    return err != CL_SUCCESS ? err : ozGenGlsuHSEWait(wait, wait_info);
  }
  // EDMA copies carry their targets in the copy record, and either one may be absent. Having
  // neither is logged but does not fail the group.
  if (!rec->edma_hse_wake && !rec->edma_hse_wait) {
    RT_ERROR_AS("rtHSEFillCmdInfo", "HSE is enabled but no property is set!\n");
    return CL_SUCCESS;
  }
  // The writers refuse ids that do not fit (-30); the refusal fails the group's finalization.
  if (rec->edma_hse_wake) {
    cl_int err = ozGenEdmaHSEWake(wake, rec->edma_hse_wake);
    if (err != CL_SUCCESS) return err;
  }
  if (rec->edma_hse_wait) return ozGenEdmaHSEWait(wait, rec->edma_hse_wait);
  return CL_SUCCESS;
}

}  // namespace

cl_int rtHSEFillCmdInfo(_rt_batch_group* group) {
  if (!group) return CL_SUCCESS;
  // Walks the batch's own command list rather than the optimized one. The first error ends the
  // walk, and commands filled before it keep what was written.
  for (_rt_batch* b : group->getBatchList()) {
    for (_rt_batch_cmd_node* n = b->cmd_list ? b->cmd_list->first : nullptr; n; n = n->next) {
      _rt_event* ev = rtGetEventRecord(n->event);
      if (!ev) continue;
      cl_int err = _rtFillOneCmd(ev, n->event);
      if (err != CL_SUCCESS) return err;
    }
  }
  return CL_SUCCESS;
}

// ---- Dependency table ----------------------------------------------------------------------------
void rtPrintCmdHSEDependency(cl_batch_group_zrv group) {
  // The table serves the log alone, so none of it is built when info lines are off.
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  _rt_batch_group* g = rtGetBatchGroup(group);
  if (!g) return;
  const std::vector<_rt_batch*> batches = g->getBatchList();
  std::unordered_map<const _rt_event*, OptedPlace> places;
  std::vector<std::vector<rt_opted_event>> rows(batches.size());
  // All batches are indexed before any row is printed, because a wait may name a peer in a later
  // batch.
  for (size_t i = 0; i < batches.size(); ++i) {
    rows[i] = rtOptedCmdEvents(batches[i]);
    for (const rt_opted_event& o : rows[i]) places[o.event] = {batches[i]->batch_id, o.index};
  }
  RT_INFO("HSE dependency (internal format: batch_id:instance_id, external format: vid) \n");
  for (size_t i = 0; i < batches.size(); ++i) {
    for (const rt_opted_event& row : rows[i]) {
      _rt_event* ev = row.event;
      if (!ev->hse_en) continue;
      // A command waiting for the command with index 3 in batch 1 and for external id 5 prints "[
      // 1:3, vid:5 ]".
      std::string text = "[ ";
      for (size_t k = 0; k < ev->hse_property.wait.vids.size(); ++k) {
        const rt_vid_info& v = ev->hse_property.wait.vids[k];
        if (k) text += ", ";
        if (!v.peer) {
          text += "vid:" + std::to_string(v.vid);
          continue;
        }
        // A peer outside the group's optimized lists is shown, not fatal.
        auto it = places.find(v.peer);
        if (it != places.end()) {
          text += std::to_string(it->second.batch_id) + ":" + std::to_string(it->second.index);
        } else {
          // The peer's batch can still be named when its index is unknown, as in "1:?"; if the
          // batch cannot be found either, the text is "?:?".
          _rt_batch* pb = rtGetBatch(static_cast<cl_batch_zrv>(v.peer->parent_batch));
          text += (pb ? std::to_string(pb->batch_id) : std::string("?")) + ":?";
        }
      }
      text += " ]";
      RT_INFO("  %d:%d waits %s\n", static_cast<int>(batches[i]->batch_id), static_cast<int>(row.index),
              text.c_str());
    }
  }
}
