// Per-run copies of a batch's argument-table and private-memory ring-buffer blocks for one
// instance, and the descriptions of a run's memory that the pattern library captures.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "rt_batch_arg.h"
#include "rt_batch_info.h"

struct _rt_batch;

// What the buffer report sends: 0 the batch's ordinary buffers and its TCM buffers (pattern
// capture only), 1 its debug and print buffers (every run).
enum rt_send_buffer_type : uint32_t {
  RT_SEND_BUFFER_ORDINARY = 0,
  RT_SEND_BUFFER_DEBUG = 1,
};

// Gives the instance (dst) its own copy of every Argument_Tbl and Private_Memory block of the
// batch and moves every recorded address into a copied block to the same place in the copy:
// the device-table fields of the ring modify list, the relocation lists of the batch's device
// table, and dst's copy of the argument list. True when anything was copied. On a ring without
// room error is -510, -511 (or -5) and the blocks taken so far stay in dst.
bool _ozDupRingBuffer(_rt_batch* batch, _rt_batch_buffer_info& dst, int& error);
void _ozSendPatternRingBufferInformation(const _rt_batch_buffer_info& batch_info, const _rt_batch_buffer_info& dst);
void _ozSendPatternBufferInformation(const std::vector<rt_buffer_info>& buffers, const rt_batch_arg_map& args,
                                     const std::vector<rt_tcm_info>& tcm, rt_send_buffer_type type);
void _ozSendPatternArgumentInformation(const std::vector<rt_argument_info>& args);
// Enters the address; an address already there is only logged ("buffer should not exist").
void _ozCheckBufferPAList(std::set<uint64_t>& reported, uint64_t address);
