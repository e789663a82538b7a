// Growable array, linked queue and the thread pools of the worker threads.
#include "threadpool.h"

#include <stdlib.h>
#include <string.h>

#include "rt_config.h"
#include "rt_debug.h"
#include "rt_os.h"

namespace {
constexpr uint32_t kVectorGrowth = 8;
constexpr uint32_t kFlagThreadless = 1u << 8;     // key 0x25: every pool runs tasks inline
constexpr uint32_t kFlagThreadCount = 1u << 9;    // key 0x25: bits 26..31 give every pool's size
constexpr uint32_t kThreadCountShift = 26;

// The stop flag is read outside the pool mutex by ThreadPool_AddTask, so every access is atomic.
uint32_t loadStop(const _ThreadPool* pool) { return __atomic_load_n(&pool->stop, __ATOMIC_ACQUIRE); }
void storeStop(_ThreadPool* pool, uint32_t v) { __atomic_store_n(&pool->stop, v, __ATOMIC_RELEASE); }

// The claim word: a task is popped only by the worker that claimed it, so a spinning worker that
// claimed one finds it queued once it has the mutex, and the others never rush for it.
constexpr uint64_t kSpinner = uint64_t{1} << 32;
constexpr uint64_t kUnclaimedMask = kSpinner - 1;

// Claims a queued task; a spinner leaves the spinners as it claims.
bool tryClaim(_ThreadPool* pool, bool spinner) {
  uint64_t c = __atomic_load_n(&pool->claims, __ATOMIC_ACQUIRE);
  while ((c & kUnclaimedMask) != 0)
    if (__atomic_compare_exchange_n(&pool->claims, &c, c - 1 - (spinner ? kSpinner : 0), true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return true;
  return false;
}

// A worker out of work spins a while for a task before it sleeps, so a task posted soon is taken
// without a wake-up. True when it claimed one; else it has left the spinners, and looks at the
// queue again under the mutex before it sleeps.
bool spinForTask(_ThreadPool* pool) {
  __atomic_add_fetch(&pool->claims, kSpinner, __ATOMIC_ACQ_REL);
  bool claimed = false;
  rtSpinUntil([pool, &claimed] { return loadStop(pool) || (claimed = tryClaim(pool, true)); });
  if (!claimed) __atomic_sub_fetch(&pool->claims, kSpinner, __ATOMIC_ACQ_REL);
  return claimed;
}

uint8_t* nodeElement(_QueueNode* node) { return reinterpret_cast<uint8_t*>(node + 1); }

bool isOwnWorker(_ThreadPool* pool) {
  pthread_t self = pthread_self();
  for (uint32_t i = 0; i < pool->threads.count; ++i)
    if (pthread_equal(*static_cast<pthread_t*>(Vector_Get(&pool->threads, i)), self)) return true;
  return false;
}

void runAndFree(_Task* task) {
  task->function(task->argument);
  free(task);
}
}  // namespace

void Vector_Constructor(_Vector* vector, uint32_t element_size) {
  vector->capacity = 0;
  vector->count = 0;
  vector->element_size = element_size;
  vector->data = nullptr;
}

void Vector_PushBack(_Vector* vector, const void* element) {
  const uint64_t esize = vector->element_size;
  if (vector->count >= vector->capacity) {
    const uint64_t grown = static_cast<uint64_t>(vector->capacity) + kVectorGrowth;
    // A capacity that no longer fits its u32 is a growth that cannot be made.
    uint8_t* new_ptr = grown > UINT32_MAX ? nullptr : static_cast<uint8_t*>(malloc(grown * esize));
    RT_CHECK_NOTNULL_AT(new_ptr, "Unified_Runtime/rt_lib", __LINE__, nullptr);
    if (vector->data) {
      memcpy(new_ptr, vector->data, vector->capacity * esize);
      free(vector->data);
    }
    vector->data = new_ptr;
    vector->capacity = static_cast<uint32_t>(grown);
  }
  memcpy(vector->data + vector->count * esize, element, esize);
  ++vector->count;
}

void* Vector_Get(_Vector* vector, uint32_t index) {
  if (index >= vector->count) return nullptr;
  return vector->data + static_cast<uint64_t>(index) * vector->element_size;
}

void Vector_Clear(_Vector* vector) { vector->count = 0; }

void Vector_Destructor(_Vector* vector) {
  free(vector->data);
  vector->data = nullptr;
  vector->capacity = 0;
  vector->count = 0;
}

void Queue_Constructor(_Queue* queue, uint64_t element_size) {
  queue->element_size = element_size;
  queue->head = nullptr;
  queue->tail = nullptr;
}

bool Queue_PushBack(_Queue* queue, const void* element) {
  _QueueNode* node = nullptr;
  if (queue->element_size <= SIZE_MAX - sizeof(_QueueNode))
    node = static_cast<_QueueNode*>(malloc(sizeof(_QueueNode) + queue->element_size));
  if (!node) {
    RT_ERROR("Queue_PushBack allocation fail!!!\n");
    return false;
  }
  node->next = nullptr;
  memcpy(nodeElement(node), element, queue->element_size);
  if (queue->tail)
    queue->tail->next = node;
  else
    queue->head = node;
  queue->tail = node;
  return true;
}

bool Queue_Empty(const _Queue* queue) { return queue->head == nullptr; }

void* Queue_Front(_Queue* queue) { return queue->head ? nodeElement(queue->head) : nullptr; }

void Queue_PopFront(_Queue* queue) {
  _QueueNode* node = queue->head;
  if (!node) return;
  queue->head = node->next;
  if (!queue->head) queue->tail = nullptr;
  free(node);
}

void Queue_Destructor(_Queue* queue) {
  while (queue->head) Queue_PopFront(queue);
}

void Task_Constructor(_Task* task, _TaskFunc function, void* argument) {
  task->function = function;
  task->argument = argument;
}

int ThreadPool_Constructor(_ThreadPool* pool, uint32_t requested_threads) {
  _mutexInit(&pool->mutex, "ThreadPool_Constructor", __LINE__);
  _condInit(&pool->cond, "ThreadPool_Constructor", __LINE__);
  Vector_Constructor(&pool->threads, sizeof(pthread_t));
  Queue_Constructor(&pool->tasks, sizeof(_Task));

  const uint32_t flags = rtCfgU32(CFG_KEY_RUNTIME_FLAGS);
  uint32_t count = (flags & kFlagThreadless) ? 0 : requested_threads;
  if (flags & kFlagThreadCount) count = flags >> kThreadCountShift;

  _mutexLock(&pool->mutex, "ThreadPool_Constructor", __LINE__);
  pool->thread_count = count;
  storeStop(pool, 0);
  __atomic_store_n(&pool->claims, 0, __ATOMIC_RELAXED);
  RT_THREAD("Constructed ThreadPool of size %d\n", static_cast<int>(count));
  _mutexUnlock(&pool->mutex, "ThreadPool_Constructor", __LINE__);

  for (uint32_t i = 0; i < count; ++i) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, start_thread, pool) != 0) return -1;
    Vector_PushBack(&pool->threads, &tid);
  }
  return 0;
}

int ThreadPool_AddTask(_ThreadPool* pool, _Task* task) {
  if (!pool || !task || !task->function) {
    RT_ERROR("pool %p or task %p or its function is NULL\n", static_cast<void*>(pool),
             static_cast<void*>(task));
    free(task);
    return -1;
  }
  if (rtCfgU32(CFG_KEY_RUNTIME_FLAGS) & kFlagThreadless) {
    runAndFree(task);
    return 0;
  }
  if (loadStop(pool)) {
    RT_ERROR("thread pool %p is destroyed, task not queued\n", static_cast<void*>(pool));
    free(task);
    return -1;
  }
  // No worker would ever take a queued task: run it here, as a thread-less pool does.
  if (pool->threads.count == 0) {
    runAndFree(task);
    return 0;
  }

  _mutexLock(&pool->mutex, "ThreadPool_AddTask", __LINE__);
  bool queued = false;
  if (!loadStop(pool) && Queue_PushBack(&pool->tasks, task)) {
    queued = true;
    // A spinning worker takes the task without being woken; more unclaimed tasks than spinners
    // wake a sleeping one.
    const uint64_t c = __atomic_add_fetch(&pool->claims, 1, __ATOMIC_ACQ_REL);
    if ((c & kUnclaimedMask) > (c >> 32)) _condSignal(&pool->cond, "ThreadPool_AddTask", __LINE__);
  }
  _mutexUnlock(&pool->mutex, "ThreadPool_AddTask", __LINE__);
  free(task);
  return queued ? 0 : -1;
}

void ThreadPool_Destructor(_ThreadPool* pool) { ThreadPool_DestructorDropping(pool, nullptr); }

void ThreadPool_DestructorDropping(_ThreadPool* pool, void (*drop)(void* argument)) {
  if (!pool || loadStop(pool)) return;
  // Joining from one of the pool's own workers would wait for itself forever.
  if (isOwnWorker(pool)) {
    RT_ERROR_AS("ThreadPool_Destructor", "called from a worker of thread pool %p, refused\n", static_cast<void*>(pool));
    return;
  }

  _mutexLock(&pool->mutex, "ThreadPool_Destructor", __LINE__);
  storeStop(pool, 1);
  _condBroadcast(&pool->cond, "ThreadPool_Destructor", __LINE__);
  _mutexUnlock(&pool->mutex, "ThreadPool_Destructor", __LINE__);

  for (uint32_t i = 0; i < pool->threads.count; ++i)
    pthread_join(*static_cast<pthread_t*>(Vector_Get(&pool->threads, i)), nullptr);

  Vector_Clear(&pool->threads);
  Vector_Destructor(&pool->threads);
  // No worker is left: the queued tasks are dropped without running.
  if (drop)
    for (_QueueNode* n = pool->tasks.head; n; n = n->next) drop(reinterpret_cast<_Task*>(nodeElement(n))->argument);
  Queue_Destructor(&pool->tasks);
  _condDestroy(&pool->cond, "ThreadPool_Destructor", __LINE__);
  _mutexDestroy(&pool->mutex, "ThreadPool_Destructor", __LINE__);
}

void* start_thread(void* pool) {
  ThreadPool_Execute(static_cast<_ThreadPool*>(pool));
}

void ThreadPool_Execute(_ThreadPool* pool) {
  const long self = static_cast<long>(pthread_self());
  RT_THREAD("Starting thread %ld\n", self);
  for (;;) {
    RT_THREAD("Locking: %ld\n", self);
    _mutexLock(&pool->mutex, "ThreadPool_Execute", __LINE__);
    bool claimed = !loadStop(pool) && tryClaim(pool, false);
    if (!claimed && !loadStop(pool)) {
      _mutexUnlock(&pool->mutex, "ThreadPool_Execute", __LINE__);
      claimed = spinForTask(pool);
      _mutexLock(&pool->mutex, "ThreadPool_Execute", __LINE__);
    }
    while (!claimed && !loadStop(pool)) {
      claimed = tryClaim(pool, false);
      if (claimed) break;
      RT_THREAD("Unlocking and waiting: %ld\n", self);
      _condWait(&pool->cond, &pool->mutex, "ThreadPool_Execute", __LINE__);
      RT_THREAD("Signaled and locking: %ld\n", self);
    }
    if (loadStop(pool)) {
      _mutexUnlock(&pool->mutex, "ThreadPool_Execute", __LINE__);
      pthread_exit(nullptr);
    }
    _Task task = *static_cast<_Task*>(Queue_Front(&pool->tasks));
    Queue_PopFront(&pool->tasks);
    _mutexUnlock(&pool->mutex, "ThreadPool_Execute", __LINE__);

    RT_THREAD("Executing thread %ld\n", self);
    task.function(task.argument);
    RT_THREAD("Done executing thread %ld\n", self);
  }
}
