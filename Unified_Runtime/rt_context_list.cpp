// The object lists of a context, the implicit-enqueue map and the name checks.
#include <pthread.h>
#include <sched.h>

#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_os.h"

namespace {

enum class ListKind { CmdQ, Program, MemObj, Sampler, Event, Batch, LOMRange, Accelerator, ParamMap };

_rt_obj_list* _rtListOf(_rt_context* c, ListKind kind) {
  switch (kind) {
    case ListKind::CmdQ: return c->cmdq_list;
    case ListKind::Program: return c->program_list;
    case ListKind::MemObj: return c->memobj_list;
    case ListKind::Sampler: return c->sampler_list;
    case ListKind::Event: return c->event_list;
    case ListKind::Batch: return c->batch_list;
    case ListKind::LOMRange: return c->lom_range_list;
    case ListKind::Accelerator: return c->accelerator_list;
    case ListKind::ParamMap: return c->param_map_list;
  }
  return nullptr;
}

_rt_named_obj_list* _rtNamedListOf(_rt_context* c, ListKind kind) {
  if (kind == ListKind::MemObj) return c->memobj_list;
  if (kind == ListKind::Batch) return c->batch_list;
  return nullptr;
}

// The context's mutex, taken with the caller's name in the failure line. False when the context
// has no mutex or the lock failed.
bool _rtLockContext(_rt_context* c, const char* caller, int line) {
  if (!c->mutex) return false;
  return _mutexLock(c->mutex, caller, line) == 0;
}

void _rtUnlockContext(_rt_context* c, const char* caller, int line) { _mutexUnlock(c->mutex, caller, line); }

void _rtUnlinkNode(_rt_obj_list* list, _rt_obj_node* node) {
  (node->prev ? node->prev->next : list->first) = node->next;
  (node->next ? node->next->prev : list->last) = node->prev;
  node->in_list = nullptr;
}

// A node, with room for its copy of the name after it; NULL when out of memory. Not calloc, which
// passes by glibc's per-thread cache and takes the arena lock.
_rt_obj_node* _rtNewNode(void* object, const char* name, size_t len) {
  auto* n = static_cast<_rt_obj_node*>(malloc(sizeof(_rt_obj_node) + (name ? len + 1 : 0)));
  if (!n) return nullptr;
  *n = _rt_obj_node{};
  n->object = object;
  if (name) {
    char* copy = reinterpret_cast<char*>(n + 1);
    memcpy(copy, name, len);
    copy[len] = '\0';
    n->name = copy;
    n->name_len = static_cast<uint32_t>(len);
    n->name_hash = std::hash<std::string_view>()(std::string_view(name, len));
  }
  return n;
}

void _rtFreeNode(_rt_obj_node* n) {
  if (!n->in_object) free(n);
}

// Objects are records a fixed size apart: their addresses are mixed so that every bucket is used.
size_t _rtObjectHash(const void* object) {
  const uint64_t x = reinterpret_cast<uintptr_t>(object) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x ^ (x >> 32));
}

// The buckets of an index that has room for one more node, or false when they cannot grow. At
// most one node for two buckets: a chain visit is a cache miss once many objects are listed.
bool _rtIndexRoom(_rt_named_obj_list* named) {
  if (named->indexed * 2 < named->by_name.size()) return true;
  const size_t n = named->by_name.empty() ? 16 : named->by_name.size() * 2;
  std::vector<_rt_obj_node*> by_name, by_object;
  try {
    by_name.assign(n, nullptr);
    by_object.assign(n, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Every node goes over; a chain keeps its order (each is rebuilt from its head).
  for (size_t b = 0; b < named->by_object.size(); ++b)
    for (_rt_obj_node* x = named->by_object[b]; x;) {
      _rt_obj_node* next = x->object_next;
      _rt_obj_node** at = &by_object[_rtObjectHash(x->object) & (n - 1)];
      while (*at) at = &(*at)->object_next;
      x->object_next = nullptr;
      *at = x;
      x = next;
    }
  for (size_t b = 0; b < named->by_name.size(); ++b)
    for (_rt_obj_node* x = named->by_name[b]; x;) {
      _rt_obj_node* next = x->name_next;
      x->name_next = by_name[x->name_hash & (n - 1)];
      by_name[x->name_hash & (n - 1)] = x;
      x = next;
    }
  named->by_name.swap(by_name);
  named->by_object.swap(by_object);
  return true;
}

void _rtIndexNode(_rt_named_obj_list* named, _rt_obj_node* node) {
  const size_t mask = named->by_object.size() - 1;
  node->order = named->next_order++;
  // Appended at its chain's tail, so an object's nodes stay in list order along the chain.
  _rt_obj_node** at = &named->by_object[_rtObjectHash(node->object) & mask];
  while (*at) at = &(*at)->object_next;
  *at = node;
  if (node->name) {
    node->name_next = named->by_name[node->name_hash & mask];
    named->by_name[node->name_hash & mask] = node;
  }
  ++named->indexed;
}

// Takes the node out of both indexes.
void _rtUnindexNode(_rt_named_obj_list* named, _rt_obj_node* node) {
  if (named->by_object.empty()) return;
  const size_t mask = named->by_object.size() - 1;
  for (_rt_obj_node** at = &named->by_object[_rtObjectHash(node->object) & mask]; *at; at = &(*at)->object_next)
    if (*at == node) {
      *at = node->object_next;
      --named->indexed;
      break;
    }
  if (!node->name) return;
  for (_rt_obj_node** at = &named->by_name[node->name_hash & mask]; *at; at = &(*at)->name_next)
    if (*at == node) {
      *at = node->name_next;
      break;
    }
}

// Whether a node of the list carries exactly these bytes; the mutex held.
bool _rtNameIndexed(const _rt_named_obj_list* named, const char* name, size_t len, size_t hash) {
  if (named->by_name.empty()) return false;
  for (const _rt_obj_node* x = named->by_name[hash & (named->by_name.size() - 1)]; x; x = x->name_next)
    if (x->name_hash == hash && x->name_len == len && memcmp(x->name, name, len) == 0) return true;
  return false;
}

// The first node of the object in list order, or NULL.
_rt_obj_node* _rtFirstNodeOf(_rt_named_obj_list* named, void* object) {
  if (named->by_object.empty()) return nullptr;
  for (_rt_obj_node* x = named->by_object[_rtObjectHash(object) & (named->by_object.size() - 1)]; x;
       x = x->object_next)
    if (x->object == object) return x;
  return nullptr;
}

// retain: the object's context reference is taken in the same hold of the mutex, and a name that
// is listed already is refused there (with the line of rtCheckMemObjNameInContext).
// room: zero-filled room for an unnamed node in the object's own block, used instead of a new one.
cl_int _rtListAdd(const char* caller, cl_context context, ListKind kind, void* object, const char* name,
                  bool retain = false, _rt_obj_node* room = nullptr) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  _rt_named_obj_list* named = _rtNamedListOf(c, kind);
  _rt_obj_node* node = room;
  if (room && !name) {
    room->object = object;
    room->in_object = 1;
  } else {
    // Made before the lock: a named node carries its own copy of the name.
    node = _rtNewNode(object, named ? name : nullptr, name ? strlen(name) : 0);
    if (!node) return CL_OUT_OF_HOST_MEMORY;
  }
  if (!_rtLockContext(c, caller, __LINE__)) {
    _rtFreeNode(node);
    return CL_INVALID_CONTEXT;
  }
  cl_int ret = CL_SUCCESS;
  _rt_obj_list* list = _rtListOf(c, kind);
  if (!list) {
    ret = CL_INVALID_VALUE;
  } else if (retain && named && node->name && _rtNameIndexed(named, node->name, node->name_len, node->name_hash)) {
    RT_ERROR_AS("rtCheckMemObjNameInContext", "The memory object name(%s) is already used! \n", node->name);
    ret = CL_INVALID_VALUE;
  } else if (named && !_rtIndexRoom(named)) {
    ret = CL_OUT_OF_HOST_MEMORY;
  } else {
    if (named) _rtIndexNode(named, node);
    node->in_list = list;
    node->prev = list->last;
    (list->last ? list->last->next : list->first) = node;
    list->last = node;
    ++c->obj_count;
    if (retain) ++c->ref_cnt;
  }
  _rtUnlockContext(c, caller, __LINE__);
  if (ret != CL_SUCCESS) _rtFreeNode(node);
  return ret;
}

// released (when given): the object's context reference is dropped in the same hold of the mutex
// unless it is the last one, which the caller releases in full (*released tells which).
// own: the object's in-object node, which is unlinked only from the list it is in.
cl_int _rtListRemove(const char* caller, cl_context context, ListKind kind, void* object,
                     bool* released = nullptr, _rt_obj_node* own = nullptr) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  if (!_rtLockContext(c, caller, __LINE__)) return CL_INVALID_CONTEXT;
  cl_int ret = CL_INVALID_VALUE;
  _rt_obj_node* found = nullptr;
  _rt_named_obj_list* named = _rtNamedListOf(c, kind);
  if (own) {
    _rt_obj_list* list = _rtListOf(c, kind);
    if (list && own->in_list == list) {
      _rtUnlinkNode(list, own);
      found = own;
    }
  } else if (named) {
    // The first node of the object from the head is the first on its index chain.
    if ((found = _rtFirstNodeOf(named, object))) {
      _rtUnindexNode(named, found);
      _rtUnlinkNode(named, found);
    }
  } else if (_rt_obj_list* list = _rtListOf(c, kind)) {
    for (_rt_obj_node* n = list->first; n; n = n->next) {
      if (n->object != object) continue;
      _rtUnlinkNode(list, n);
      found = n;
      break;
    }
  }
  if (found) {
    --c->obj_count;
    ret = CL_SUCCESS;
  }
  if (released) {
    *released = c->ref_cnt > 1;
    if (*released) --c->ref_cnt;
  }
  _rtUnlockContext(c, caller, __LINE__);
  if (found) _rtFreeNode(found);
  return ret;
}

void _rtFreeNodes(_rt_obj_list* list) {
  if (!list) return;
  for (_rt_obj_node* n = list->first; n;) {
    _rt_obj_node* next = n->next;
    _rtFreeNode(n);
    n = next;
  }
  list->first = list->last = nullptr;
}

// A name check: whether a listed node carries exactly these bytes, under the context mutex.
bool _rtNameListed(_rt_context* c, _rt_named_obj_list* named, const char* name, size_t len, const char* caller) {
  if (!named) return false;
  const size_t hash = std::hash<std::string_view>()(std::string_view(name, len));
  bool locked = _rtLockContext(c, caller, __LINE__);
  const bool found = _rtNameIndexed(named, name, len, hash);
  if (locked) _rtUnlockContext(c, caller, __LINE__);
  return found;
}

}  // namespace

bool rtContextAllocLists(_rt_context* c) {
  c->cmdq_list = new (std::nothrow) _rt_obj_list();
  c->program_list = new (std::nothrow) _rt_obj_list();
  c->memobj_list = new (std::nothrow) _rt_named_obj_list();
  c->sampler_list = new (std::nothrow) _rt_obj_list();
  c->event_list = new (std::nothrow) _rt_obj_list();
  c->batch_list = new (std::nothrow) _rt_named_obj_list();
  c->implicit_event_list = new (std::nothrow) _rt_implicit_event_list();
  c->lom_range_list = new (std::nothrow) _rt_obj_list();
  c->accelerator_list = new (std::nothrow) _rt_obj_list();
  c->param_map_list = new (std::nothrow) _rt_obj_list();
  return c->cmdq_list && c->program_list && c->memobj_list && c->sampler_list && c->event_list && c->batch_list &&
         c->implicit_event_list && c->lom_range_list && c->accelerator_list && c->param_map_list;
}

void rtContextFreeLists(_rt_context* c) {
  // Every other object holds a context reference, so by the final release these are empty; any
  // node still there is freed with its head all the same.
  for (_rt_obj_list** list : {&c->cmdq_list, &c->program_list, &c->sampler_list, &c->event_list,
                              &c->lom_range_list, &c->accelerator_list, &c->param_map_list}) {
    _rtFreeNodes(*list);
    delete *list;
    *list = nullptr;
  }
  for (_rt_named_obj_list** list : {&c->memobj_list, &c->batch_list}) {
    _rtFreeNodes(*list);
    delete *list;
    *list = nullptr;
  }
  if (c->implicit_event_list) {
    for (_rt_implicit_event_node* n = c->implicit_event_list->first; n;) {
      _rt_implicit_event_node* next = n->next;
      delete n;
      n = next;
    }
    delete c->implicit_event_list;
    c->implicit_event_list = nullptr;
  }
}

namespace {

// Marks the event behind a listed value as having lost its context, under the event's mutex: an
// event checks the mark and uses its context under that mutex. The mutex is only tried, as the
// context mutex is held here and an event that unlinks itself holds its own mutex first; false
// when it is busy. unlink takes the value's node out first: a node may live in the event's block,
// which a release that sees the mark frees at once. Values that are not events are passed over.
template <typename Unlink>
bool _rtTryMarkContextGone(void* object, bool force, Unlink&& unlink) {
  auto* ev = static_cast<_rt_event*>(rtGetObjOfType(rtHandleOf(static_cast<cl_event>(object)), HDL_TYPE_EVENT));
  if (!ev) {
    unlink();
    return true;
  }
  const bool locked = ev->mutex && pthread_mutex_trylock(ev->mutex) == 0;
  if (!locked && !force) return false;
  unlink();
  __atomic_store_n(&ev->context_gone, 1, __ATOMIC_RELEASE);
  if (locked) pthread_mutex_unlock(ev->mutex);
  return true;
}

}  // namespace

void rtContextDetachEvents(_rt_context* c) {
  // An event whose mutex stays busy this long is marked without it.
  constexpr int kTries = 10000;
  for (int attempt = 0;; ++attempt) {
    if (!_rtLockContext(c, __func__, __LINE__)) return;
    const bool force = attempt >= kTries;
    bool busy = false;
    for (_rt_obj_list* list = c->event_list; !busy && list && list->first;) {
      _rt_obj_node* n = list->first;
      const bool marked = _rtTryMarkContextGone(n->object, force, [&] {
        _rtUnlinkNode(list, n);
        _rtFreeNode(n);
        --c->obj_count;
      });
      if (!marked) {
        busy = true;
        break;
      }
    }
    for (_rt_implicit_event_list* list = c->implicit_event_list; !busy && list && list->first;) {
      _rt_implicit_event_node* n = list->first;
      const bool marked = _rtTryMarkContextGone(n->event, force, [&] {
        list->first = n->next;
        (n->next ? n->next->prev : list->last) = nullptr;
        delete n;
        --c->obj_count;
      });
      if (!marked) {
        busy = true;
        break;
      }
    }
    _rtUnlockContext(c, __func__, __LINE__);
    // The holder may be an event waiting for the context mutex to unlink itself.
    if (!busy) return;
    sched_yield();
  }
}

cl_int rtContextAddCmdQ(cl_context context, cl_command_queue queue) {
  return _rtListAdd(__func__, context, ListKind::CmdQ, queue, nullptr);
}
cl_int rtContextRemoveCmdQ(cl_context context, cl_command_queue queue) {
  return _rtListRemove(__func__, context, ListKind::CmdQ, queue);
}
cl_int rtContextAddProgram(cl_context context, cl_program program) {
  return _rtListAdd(__func__, context, ListKind::Program, program, nullptr);
}
cl_int rtContextRemoveProgram(cl_context context, cl_program program) {
  return _rtListRemove(__func__, context, ListKind::Program, program);
}
cl_int rtContextAddMemobj(cl_context context, cl_mem memobj, const char* name) {
  return _rtListAdd(__func__, context, ListKind::MemObj, memobj, name);
}
cl_int rtContextRemoveMemobj(cl_context context, cl_mem memobj) {
  return _rtListRemove(__func__, context, ListKind::MemObj, memobj);
}
cl_int rtContextAddMemobjAndRetain(cl_context context, cl_mem memobj, const char* name) {
  return _rtListAdd("rtContextAddMemobj", context, ListKind::MemObj, memobj, name, true);
}
cl_int rtContextRemoveMemobjAndRelease(cl_context context, cl_mem memobj, bool* released) {
  return _rtListRemove("rtContextRemoveMemobj", context, ListKind::MemObj, memobj, released);
}
cl_int rtContextAddSampler(cl_context context, cl_sampler sampler) {
  return _rtListAdd(__func__, context, ListKind::Sampler, sampler, nullptr);
}
cl_int rtContextRemoveSampler(cl_context context, cl_sampler sampler) {
  return _rtListRemove(__func__, context, ListKind::Sampler, sampler);
}
cl_int rtContextAddEvent(cl_context context, cl_event event, _rt_obj_node* node) {
  return _rtListAdd(__func__, context, ListKind::Event, event, nullptr, false, node);
}
cl_int rtContextRemoveEvent(cl_context context, cl_event event, _rt_obj_node* node) {
  return _rtListRemove(__func__, context, ListKind::Event, event, nullptr, node);
}
cl_int rtContextAddBatch(cl_context context, void* batch, const char* name) {
  return _rtListAdd(__func__, context, ListKind::Batch, batch, name);
}
cl_int rtContextRemoveBatch(cl_context context, void* batch) {
  return _rtListRemove(__func__, context, ListKind::Batch, batch);
}
cl_int rtContextAddLOMRange(cl_context context, cl_mem range) {
  return _rtListAdd(__func__, context, ListKind::LOMRange, range, nullptr);
}
cl_int rtContextRemoveLOMRange(cl_context context, cl_mem range) {
  return _rtListRemove(__func__, context, ListKind::LOMRange, range);
}
cl_int rtContextAddAccelerator(cl_context context, void* accelerator) {
  return _rtListAdd(__func__, context, ListKind::Accelerator, accelerator, nullptr);
}
cl_int rtContextRemoveAccelerator(cl_context context, void* accelerator) {
  return _rtListRemove(__func__, context, ListKind::Accelerator, accelerator);
}
cl_int rtContextAddParamMap(cl_context context, void* param_map) {
  return _rtListAdd(__func__, context, ListKind::ParamMap, param_map, nullptr);
}
cl_int rtContextRemoveParamMap(cl_context context, void* param_map) {
  return _rtListRemove(__func__, context, ListKind::ParamMap, param_map);
}

cl_int rtContextAddImplicitEnqueueEvent(cl_context context, cl_event event, uint32_t command_type) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  if (!_rtLockContext(c, __func__, __LINE__)) return CL_INVALID_CONTEXT;
  cl_int ret = CL_SUCCESS;
  _rt_implicit_event_list* list = c->implicit_event_list;
  _rt_implicit_event_node* node = list ? new (std::nothrow) _rt_implicit_event_node() : nullptr;
  if (!list) {
    ret = CL_INVALID_VALUE;
  } else if (!node) {
    ret = CL_OUT_OF_HOST_MEMORY;
  } else {
    node->event = event;
    node->cmd_type = command_type;
    node->prev = list->last;
    (list->last ? list->last->next : list->first) = node;
    list->last = node;
    ++c->obj_count;
  }
  _rtUnlockContext(c, __func__, __LINE__);
  return ret;
}

cl_int rtContextRemoveImplicitEnqueueEvent(cl_context context, cl_event event) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  if (!_rtLockContext(c, __func__, __LINE__)) return CL_SUCCESS;
  if (_rt_implicit_event_list* list = c->implicit_event_list) {
    for (_rt_implicit_event_node* n = list->first; n; n = n->next) {
      if (n->event != event) continue;
      (n->prev ? n->prev->next : list->first) = n->next;
      (n->next ? n->next->prev : list->last) = n->prev;
      delete n;
      --c->obj_count;
      break;
    }
  }
  _rtUnlockContext(c, __func__, __LINE__);
  return CL_SUCCESS;
}

cl_int rtContextFindCmdFromImplicitEvent(cl_context context, cl_event event, uint32_t* command_type) {
  if (command_type) *command_type = 0;
  _rt_context* c = rtGetContextObj(context);
  if (!c || !c->implicit_event_list) return CL_INVALID_CONTEXT;
  // Workers remove nodes when batch-group events are released on completion.
  if (!_rtLockContext(c, __func__, __LINE__)) return CL_INVALID_CONTEXT;
  cl_int ret = CL_INVALID_VALUE;
  for (_rt_implicit_event_node* n = c->implicit_event_list->first; n; n = n->next) {
    if (n->event != event) continue;
    if (command_type) *command_type = n->cmd_type;
    ret = CL_SUCCESS;
    break;
  }
  _rtUnlockContext(c, __func__, __LINE__);
  return ret;
}

bool rtCheckBatchNameInContext(_rt_context* context, uint32_t length, const char* name) {
  if (!context || (!name && length)) return true;
  if (!_rtNameListed(context, context->batch_list, name ? name : "", length, __func__)) return true;
  RT_ERROR("The batch name(%.*s) is already used! \n", static_cast<int>(length), name ? name : "");
  return false;
}

bool rtCheckMemObjNameInContext(_rt_context* context, const char* name) {
  if (!context || !name) return true;
  if (!_rtNameListed(context, context->memobj_list, name, strlen(name), __func__)) return true;
  RT_ERROR("The memory object name(%s) is already used! \n", name);
  return false;
}

uint32_t rtContextAttachedCount(cl_context context) {
  _rt_context* c = rtGetContextObj(context);
  if (!c || !_rtLockContext(c, __func__, __LINE__)) return 0;
  uint32_t n = c->obj_count;
  _rtUnlockContext(c, __func__, __LINE__);
  return n;
}
