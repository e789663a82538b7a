// The device back end's start-up and tear-down, and its global record.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "oz_err_code.h"

struct _cl_event_list;

// The back end's process-wide record; only the leading fields exist so far.
struct _cl_global {
  uint32_t argtbl_set_count;         // argument-table sets that are built
  pthread_mutex_t batch_prep_mutex;  // batch memory setup, preparation and cache flush
  pthread_mutex_t hw_event_mutex;    // guards the in-flight list and count
  _cl_event_list* hw_event_list;     // command events submitted and not yet completed
  uint32_t hw_event_count;
};

extern _cl_global* pCLGbl;

void zrvVpuInit();
OZ_ERR_CODE ozRtInit();
OZ_ERR_CODE ozRtDeInit();
