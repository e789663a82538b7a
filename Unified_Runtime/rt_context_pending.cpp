// Interim context calls: a registered handle is a context, and its event and implicit-enqueue
// lists are kept beside it. Replaced by the context work.
#include "rt_context_pending.h"

#include <list>
#include <map>
#include <utility>

#include "rt_handle.h"

namespace {
// The map is a function-local static, built on first use. Indexing it with a context not seen
// before creates an empty list, so even a failed removal leaves an entry behind.
std::map<cl_context, std::list<cl_event>>& eventLists() {
  static std::map<cl_context, std::list<cl_event>> lists;
  return lists;
}
std::map<cl_context, std::list<std::pair<cl_event, uint32_t>>>& implicitLists() {
  static std::map<cl_context, std::list<std::pair<cl_event, uint32_t>>> lists;
  return lists;
}
}  // namespace

// Null is tested first, so rtHandleOf is not called for a null context.
bool rtValidContext(cl_context context) { return context && rtIsHandleValid(rtHandleOf(context)); }

cl_int rtContextAddEvent(cl_context context, cl_event event) {
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  eventLists()[context].push_back(event);
  return CL_SUCCESS;
}

cl_int rtContextRemoveEvent(cl_context context, cl_event event) {
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  auto& l = eventLists()[context];
  // Removes the first match only. An event added twice needs two removals, and a third returns
  // CL_INVALID_VALUE.
  for (auto it = l.begin(); it != l.end(); ++it)
    if (*it == event) {
      l.erase(it);
      return CL_SUCCESS;
    }
  return CL_INVALID_VALUE;
}

cl_int rtContextAddImplicitEnqueueEvent(cl_context context, cl_event event, uint32_t command_type) {
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  implicitLists()[context].emplace_back(event, command_type);
  return CL_SUCCESS;
}

cl_int rtContextRemoveImplicitEnqueueEvent(cl_context context, cl_event event) {
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  auto& l = implicitLists()[context];
  for (auto it = l.begin(); it != l.end(); ++it)
    if (it->first == event) {
      l.erase(it);
      break;
    }
  // An event that was not in the list still gives CL_SUCCESS here, unlike in rtContextRemoveEvent.
  return CL_SUCCESS;
}

cl_int rtContextFindCmdFromImplicitEvent(cl_context context, cl_event event, uint32_t* command_type) {
  // Cleared before the context check, so every failure path leaves 0 behind. command_type may be
  // null when only the presence of the event matters.
  if (command_type) *command_type = 0;
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  // The list is in insertion order, so the oldest entry for the event gives the command type.
  for (auto& e : implicitLists()[context])
    if (e.first == event) {
      if (command_type) *command_type = e.second;
      return CL_SUCCESS;
    }
  return CL_INVALID_VALUE;
}
