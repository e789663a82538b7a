// HSE at batch-group finalization: the snapshots of each command event's links and properties,
// the pruning of redundant links between batches, the pairing of waits with wakes, the sync ids
// (vids) they get, and the hand-over of the ids to the device commands.
#pragma once

#include <stdint.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event.h"

struct _rt_batch_group;
struct _rt_batch;

// One id assignment made while pairing: the id and the places that receive it.
struct _rt_hse_vid_fill {
  uint8_t vid;
  std::vector<uint32_t*> places;
};

// Sync-id names used in log lines (rt_hse_sync_type): 12 to 19 name the engines and the batch
// order, 31 an external entry without an id; any other id is SyncTypeUnknown.
enum rt_hse_sync_type : uint32_t {
  EDMA0TOEDMA1 = 12,
  EDMA0TOOZEL1 = 13,
  OZEL0TOEDMA1 = 14,
  OZEL0TOOZEL1 = 15,
  EDMA1TOEDMA0 = 16,
  EDMA1TOOZEL0 = 17,
  OZEL1TOEDMA0 = 18,
  OZEL1TOOZEL0 = 19,
  ExternalWithoutVID = 31,
};
const char* rtHseSyncTypeName(uint32_t vid);

// The command events of a batch in optimized order, each with its node's index: nodes without an
// event and HSE dummy nodes are left out.
struct rt_opted_event {
  _rt_event* event;
  uint32_t index;
};
std::vector<rt_opted_event> rtOptedCmdEvents(const _rt_batch* batch);

cl_int rtPruneHSESetting(_rt_batch_group* group);
void rtPruneHSEEvent(_rt_event* event, _rt_hse_one_direction* dir, uint32_t is_wait);
// Pairs, assigns the ids and hands them to the device commands; a writer's refusal is returned.
cl_int rtGenerateHSESetting(_rt_batch_group* group);
void rtPairHSEEvent(_rt_event* event, _rt_hse_one_direction* dir, uint32_t is_wait,
                    std::vector<_rt_hse_vid_fill>& fills, uint8_t self_kernel, uint8_t batch_index);
// Lists every fill's id in fill order; the first argument has no effect.
cl_int rtRequestHSEVID(uint32_t unused, std::vector<uint32_t>& ids, const std::vector<_rt_hse_vid_fill>& fills);
// Writes each command event's ids into its device command; -30 for more ids than an EDMA HSE
// descriptor holds, or a writer's refusal.
cl_int rtHSEFillCmdInfo(_rt_batch_group* group);
// With log-mask bit 4: which command of which batch waits for which.
void rtPrintCmdHSEDependency(cl_batch_group_zrv group);
