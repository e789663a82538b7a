// The shared part of the validity checks of batches, patterns and batch groups: the object is not
// NULL, is registered with its kind's handle type and has a record.
#pragma once

#include "rt_debug.h"
#include "rt_handle.h"

// The record, or NULL: for NULL after "<what> is NULL!!!", for a handle not registered with the
// type without a line, for a registered handle without a record after "cannot get <what> info!!!".
// The lines name fn.
inline void* rtCheckedRecordOfType(const void* obj, _hdl_obj_type_ type, const char* fn, const char* what) {
  if (!obj) {
    RT_ERROR_AS(fn, "%s is NULL!!!\n", what);
    return nullptr;
  }
  _hdl_obj_type_ found = HDL_TYPE_NONE;
  void* rec = nullptr;
  if (!rtIsHandleValidWithType(rtHandleOf(obj), &found, &rec) || found != type) return nullptr;
  if (!rec) RT_ERROR_AS(fn, "cannot get %s info!!!\n", what);
  return rec;
}
