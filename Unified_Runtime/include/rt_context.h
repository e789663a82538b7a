// Contexts: the record, its object lists, the implicit-enqueue map and the name checks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include <CL/cl.h>

#include "rt_handle.h"

// The application's cl_context: a cell holding the handle of the record.
struct _cl_context {
  uint64_t handle;
};

typedef void(CL_CALLBACK* rt_context_notify_fn)(const char* errinfo, const void* private_info, size_t cb,
                                                void* user_data);

// One object of a context list. object is the application's value (a cell holding a handle).
struct _rt_obj_node {
  void* object;
  _rt_obj_node* prev;
  _rt_obj_node* next;
  // Named lists only: the chains of the two indexes, the node's place in its list and its own copy
  // of the object's name (NULL for unnamed objects and unindexed lists).
  _rt_obj_node* object_next;
  _rt_obj_node* name_next;
  uint64_t order;
  size_t name_hash;
  uint32_t name_len;
  // Set for a node that lives in its object's own block (a user event's): the list never frees
  // it, and whoever unlinks it does so before the object can go. in_list: the list it is linked
  // in, NULL when unlinked, so its object unlinks it without a search.
  uint8_t in_object;
  const char* name;
  const void* in_list;
};

struct _rt_obj_list {
  _rt_obj_node* first;
  _rt_obj_node* last;
};

// A list whose objects are named uniquely within the context (batches, memory objects): its
// nodes are indexed by name, so a name check costs the same however many objects live, and by
// object, so a removal finds the object's first node without a walk. Both indexes chain the nodes
// themselves: listing an object allocates its node alone.
struct _rt_named_obj_list : _rt_obj_list {
  std::vector<_rt_obj_node*> by_name;    // bucket heads, a power of two of them
  std::vector<_rt_obj_node*> by_object;  // the same number of bucket heads
  size_t indexed = 0;                    // nodes in the indexes
  uint64_t next_order = 0;
};

// The event of an implicitly batched enqueue and the command type the application asked for.
struct _rt_implicit_event_node {
  cl_event event;
  uint32_t cmd_type;
  _rt_implicit_event_node* prev;
  _rt_implicit_event_node* next;
};

struct _rt_implicit_event_list {
  _rt_implicit_event_node* first;
  _rt_implicit_event_node* last;
};

struct _rt_context {
  uint64_t hdl;
  uint32_t ref_cnt;
  uint32_t num_devices;
  cl_device_id* devices;
  // Copy of the application's (key, value) pairs with the zero key; NULL without properties.
  cl_context_properties* properties;
  rt_context_notify_fn pfn_notify;  // stored, never called
  void* user_data;
  pthread_mutex_t* mutex;  // non-recursive; guards ref_cnt, the lists and obj_count
  uint32_t obj_count;      // nodes in all lists together
  _rt_obj_list* cmdq_list;
  _rt_obj_list* program_list;
  _rt_named_obj_list* memobj_list;
  _rt_obj_list* sampler_list;
  _rt_obj_list* event_list;
  uint32_t auto_name_cnt;       // next automatic memory-object name number
  uint32_t implicit_batch_cnt;  // incremented before use: the first implicit batch is 0
  _rt_named_obj_list* batch_list;
  _rt_implicit_event_list* implicit_event_list;
  _rt_obj_list* lom_range_list;
  void* gopt;  // the context's graph optimizer object
  _rt_obj_list* accelerator_list;
  _rt_obj_list* param_map_list;
};

// ---- Runtime functions behind the exported context calls ---------------------------------------
cl_context rtCreateContextWrapper(const cl_context_properties* properties, cl_uint num_devices,
                                  const cl_device_id* devices, rt_context_notify_fn pfn_notify, void* user_data,
                                  cl_int* errcode_ret);
cl_context rtCreateContextFromTypeWrapper(const cl_context_properties* properties, cl_device_type device_type,
                                          rt_context_notify_fn pfn_notify, void* user_data, cl_int* errcode_ret);
cl_int rtRetainContext(cl_context context);
cl_int rtReleaseContext(cl_context context);
cl_int rtGetContextInfo(cl_context context, cl_context_info param_name, size_t param_value_size, void* param_value,
                        size_t* param_value_size_ret);

// ---- Helpers for the other object kinds ---------------------------------------------------------
// Non-NULL and registered; the handle type is not tested (a kernel's program is checked with it).
inline bool rtValidContext(cl_context context) {
  return context && rtIsHandleValidWithType(rtHandleOf(context), nullptr, nullptr);
}
// The record of a registered context (handle type 1), else NULL.
inline _rt_context* rtGetContextObj(cl_context context) {
  return context ? static_cast<_rt_context*>(rtGetObjOfType(rtHandleOf(context), HDL_TYPE_CONTEXT)) : nullptr;
}
// True when *device is one of the context's devices; its position goes to *index when given.
bool rtCheckDeviceInContext(cl_context context, const cl_device_id* device, uint32_t* index);
// 0 when the context is not registered.
uint32_t rtGetContextDeviceNum(cl_context context);

// Contexts created and not yet finally released.
uint32_t rtGetLiveContextCount();
// Runs the pool and ring-buffer stop that a worker thread's final context release had to leave
// (a worker cannot join its own pool). Called by the exported-call frame and at tear-down.
void rtRunDeferredWork();
// Tear-down: stops and joins the worker pools and releases the ring buffers while contexts may
// still be alive, before the state the workers use is freed. Queued commands are not run.
void rtStopWorkersForTearDown();
// Non-zero while such a stop is left to do.
extern std::atomic<uint32_t> g_rtDeferredWork;
// Destroys a context mutex with a bounded number of tries, each failure logged; false when it
// stayed busy (the caller then leaves it allocated).
bool rtContextDestroyMutex(pthread_mutex_t* mutex);

// ---- Object lists -------------------------------------------------------------------------------
// Add: -34 invalid context (or its mutex cannot be taken), -6 no node; 0. Remove: -34 invalid
// context, -30 missing list, empty list or object not listed; the first node of the object goes.
cl_int rtContextAddCmdQ(cl_context context, cl_command_queue queue);
cl_int rtContextRemoveCmdQ(cl_context context, cl_command_queue queue);
cl_int rtContextAddProgram(cl_context context, cl_program program);
cl_int rtContextRemoveProgram(cl_context context, cl_program program);
// name: the object's name (owned by its record), for the name check; NULL for unnamed objects
// (images). A migration passes the name again when it adds the object to its new context.
cl_int rtContextAddMemobj(cl_context context, cl_mem memobj, const char* name);
cl_int rtContextRemoveMemobj(cl_context context, cl_mem memobj);
// The same with the object's context reference taken, or dropped, in the same hold of the context
// mutex. A dropped reference that was the last is left to the caller: *released is false then.
cl_int rtContextAddMemobjAndRetain(cl_context context, cl_mem memobj, const char* name);
cl_int rtContextRemoveMemobjAndRelease(cl_context context, cl_mem memobj, bool* released);
cl_int rtContextAddSampler(cl_context context, cl_sampler sampler);
cl_int rtContextRemoveSampler(cl_context context, cl_sampler sampler);
// node: zero-filled room in the event's own block for its list node, or NULL for one of the list's.
cl_int rtContextAddEvent(cl_context context, cl_event event, _rt_obj_node* node = nullptr);
// node: the list node in the event's own block, when the caller has it; otherwise the first node
// of the value is looked for.
cl_int rtContextRemoveEvent(cl_context context, cl_event event, _rt_obj_node* node = nullptr);
// batch: the batch's holder cell; name: the batch's name, as for memory objects.
cl_int rtContextAddBatch(cl_context context, void* batch, const char* name);
cl_int rtContextRemoveBatch(cl_context context, void* batch);
cl_int rtContextAddLOMRange(cl_context context, cl_mem range);
cl_int rtContextRemoveLOMRange(cl_context context, cl_mem range);
// The runtime creates no accelerators or parameter maps: a creator outside it adds them.
cl_int rtContextAddAccelerator(cl_context context, void* accelerator);
cl_int rtContextRemoveAccelerator(cl_context context, void* accelerator);
cl_int rtContextAddParamMap(cl_context context, void* param_map);
cl_int rtContextRemoveParamMap(cl_context context, void* param_map);

cl_int rtContextAddImplicitEnqueueEvent(cl_context context, cl_event event, uint32_t command_type);
// 0 whether or not the event was listed.
cl_int rtContextRemoveImplicitEnqueueEvent(cl_context context, cl_event event);
// *command_type is 0 unless found; -34 invalid context or no list, -30 not listed.
cl_int rtContextFindCmdFromImplicitEvent(cl_context context, cl_event event, uint32_t* command_type);

// False (and logged) when a batch of the context is named exactly the first length bytes of name.
bool rtCheckBatchNameInContext(_rt_context* context, uint32_t length, const char* name);
// False (and logged) when a memory object of the context has exactly this name.
bool rtCheckMemObjNameInContext(_rt_context* context, const char* name);

// Nodes listed in all the context's lists together.
uint32_t rtContextAttachedCount(cl_context context);

// List heads for a new context and their release at its end (the lists' nodes are freed too).
bool rtContextAllocLists(_rt_context* context);
void rtContextFreeLists(_rt_context* context);
// The final release gives up its link to every event it still lists (events and implicit-enqueue
// events): each is marked as having lost its context, which it never uses again, and is left to
// the application that holds it. Called without the context mutex.
void rtContextDetachEvents(_rt_context* context);
