// The worker pools.
#include "rt_worker.h"

#include <pthread.h>

#include "rt_debug.h"

_rt_worker_pools g_rtWorkerPools;

namespace {
constexpr uint32_t kDevicePoolThreads = 4;
constexpr uint32_t kSecondPoolThreads = 8;
constexpr uint32_t kSoftwarePoolThreads = 1;
constexpr uint32_t kFourthPoolThreads = 1;

bool _rtIsWorkerOf(_ThreadPool* pool, pthread_t self) {
  for (uint32_t i = 0; i < pool->threads.count; ++i)
    if (pthread_equal(*static_cast<pthread_t*>(Vector_Get(&pool->threads, i)), self)) return true;
  return false;
}
}  // namespace

cl_int rtCreateAllThreads() {
  if (g_rtWorkerPools.running) return CL_SUCCESS;
  struct {
    _ThreadPool* pool;
    uint32_t threads;
  } const pools[] = {{&g_rtWorkerPools.device_pool, kDevicePoolThreads},
                     {&g_rtWorkerPools.second_pool, kSecondPoolThreads},
                     {&g_rtWorkerPools.software_pool, kSoftwarePoolThreads},
                     {&g_rtWorkerPools.fourth_pool, kFourthPoolThreads}};
  for (const auto& p : pools) {
    // The threads a failed construction did start belong to the pool and are joined with it.
    if (ThreadPool_Constructor(p.pool, p.threads) != 0) RT_ERROR("Thread pool initialization fail\n");
  }
  g_rtWorkerPools.running = true;
  return CL_SUCCESS;
}

cl_int DestoryAllThreads() {
  if (!g_rtWorkerPools.running) return CL_SUCCESS;
  ThreadPool_Destructor(&g_rtWorkerPools.second_pool);
  ThreadPool_Destructor(&g_rtWorkerPools.device_pool);
  ThreadPool_Destructor(&g_rtWorkerPools.software_pool);
  ThreadPool_Destructor(&g_rtWorkerPools.fourth_pool);
  g_rtWorkerPools.running = false;
  return CL_SUCCESS;
}

bool rtIsWorkerThread() {
  if (!g_rtWorkerPools.running) return false;
  pthread_t self = pthread_self();
  return _rtIsWorkerOf(&g_rtWorkerPools.device_pool, self) || _rtIsWorkerOf(&g_rtWorkerPools.second_pool, self) ||
         _rtIsWorkerOf(&g_rtWorkerPools.software_pool, self) || _rtIsWorkerOf(&g_rtWorkerPools.fourth_pool, self);
}
