// The worker pools that execute queued commands.
#pragma once

#include <CL/cl.h>

#include "threadpool.h"

// Made when the first context is created and destroyed when the last one is released.
struct _rt_worker_pools {
  _ThreadPool device_pool;    // 4 threads: drain tasks of the command queues
  _ThreadPool second_pool;    // 8 threads; nothing is posted to it
  _ThreadPool software_pool;  // 1 thread: program messages
  _ThreadPool fourth_pool;    // 1 thread; nothing is posted to it
  bool running;               // the four pools are constructed
};

extern _rt_worker_pools g_rtWorkerPools;

// Always 0; a pool that cannot be made is logged.
cl_int rtCreateAllThreads();
cl_int DestoryAllThreads();

// True when the calling thread is one of the running pools' workers.
bool rtIsWorkerThread();
