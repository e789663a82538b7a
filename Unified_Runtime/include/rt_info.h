// The answer of a clGet*Info query: the size check, the copy and the size out, in one place.
#pragma once

#include <stddef.h>
#include <string.h>

#include <CL/cl.h>

// A given buffer smaller than the answer is refused with CL_INVALID_VALUE and nothing is written.
inline cl_int rtInfoAnswer(const void* value, size_t size, size_t param_value_size, void* param_value,
                           size_t* param_value_size_ret) {
  if (param_value) {
    if (param_value_size < size) return CL_INVALID_VALUE;
    if (size) memcpy(param_value, value, size);
  }
  if (param_value_size_ret) *param_value_size_ret = size;
  return CL_SUCCESS;
}

template <typename T>
inline cl_int rtInfoAnswerValue(const T& value, size_t param_value_size, void* param_value,
                                size_t* param_value_size_ret) {
  return rtInfoAnswer(&value, sizeof(T), param_value_size, param_value, param_value_size_ret);
}

// A text with its terminating NUL.
inline cl_int rtInfoAnswerText(const char* text, size_t param_value_size, void* param_value,
                               size_t* param_value_size_ret) {
  return rtInfoAnswer(text, strlen(text) + 1, param_value_size, param_value, param_value_size_ret);
}
