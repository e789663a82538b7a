// Untyped containers (a growable array and a linked queue, both copying fixed-size elements by
// value) and the thread pools the worker threads live in.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct _Vector {
  uint32_t capacity;      // elements
  uint32_t count;
  uint32_t element_size;  // bytes
  uint8_t* data;          // capacity * element_size bytes; NULL while the capacity is 0
};

void Vector_Constructor(_Vector* vector, uint32_t element_size);
// Grows by 8 elements when full; a growth that cannot be allocated is fatal.
void Vector_PushBack(_Vector* vector, const void* element);
void* Vector_Get(_Vector* vector, uint32_t index);
void Vector_Clear(_Vector* vector);
void Vector_Destructor(_Vector* vector);

// A node is the link to the next node followed by the element's bytes.
struct _QueueNode {
  _QueueNode* next;
};

struct _Queue {
  uint64_t element_size;
  _QueueNode* head;
  _QueueNode* tail;
};

void Queue_Constructor(_Queue* queue, uint64_t element_size);
// False when the node could not be allocated (logged; the element is not queued).
bool Queue_PushBack(_Queue* queue, const void* element);
bool Queue_Empty(const _Queue* queue);
void* Queue_Front(_Queue* queue);
void Queue_PopFront(_Queue* queue);
void Queue_Destructor(_Queue* queue);

typedef void* (*_TaskFunc)(void*);

struct _Task {
  _TaskFunc function;
  void* argument;
};

void Task_Constructor(_Task* task, _TaskFunc function, void* argument);

struct _ThreadPool {
  uint32_t thread_count;
  pthread_mutex_t mutex;  // guards the task queue and the stop flag
  pthread_cond_t cond;
  _Vector threads;        // pthread_t of every started worker, in start order
  _Queue tasks;           // of _Task
  uint32_t stop;          // 1 once the pool is being destroyed; read atomically
  // Atomic: workers spinning for a task (high half) and queued tasks no worker has claimed (low
  // half), in one word so that a claim and the spinner's leaving are one step.
  uint64_t claims;
};

// 0, or -1 when a worker could not be started (the ones started belong to the pool).
int ThreadPool_Constructor(_ThreadPool* pool, uint32_t requested_threads);
// Takes ownership of the malloc'ed task record, which is freed in every case. 0 when the task was
// queued or has run; -1 when it could not be queued (it then never runs; its argument stays the
// caller's).
int ThreadPool_AddTask(_ThreadPool* pool, _Task* task);
// Stops and joins the workers; tasks still queued are dropped. A second call does nothing.
void ThreadPool_Destructor(_ThreadPool* pool);
// ThreadPool_Destructor that hands the argument of every task it drops to drop (when given), for
// owners whose tasks own their arguments.
void ThreadPool_DestructorDropping(_ThreadPool* pool, void (*drop)(void* argument));

void* start_thread(void* pool);
[[noreturn]] void ThreadPool_Execute(_ThreadPool* pool);
