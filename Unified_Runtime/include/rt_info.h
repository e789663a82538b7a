// The answer of every clGet*Info query: size check, copy, size out.
#pragma once

#include <stddef.h>
#include <string.h>

#include <CL/cl.h>

// Answers with size bytes at value: CL_INVALID_VALUE when a buffer is given that is too small
// (nothing written then); otherwise the bytes are copied when a buffer is given and the size is
// stored when asked. An empty answer may come without a value.
inline cl_int rtAnswerInfo(const void* value, size_t size, size_t param_value_size, void* param_value,
                           size_t* param_value_size_ret) {
  if (param_value) {
    if (param_value_size < size) return CL_INVALID_VALUE;
    // Most answers are one integer: a fixed-size copy is a move, not a call.
    if (size == 4)
      memcpy(param_value, value, 4);
    else if (size == 8)
      memcpy(param_value, value, 8);
    else if (size)
      memcpy(param_value, value, size);
  }
  if (param_value_size_ret) *param_value_size_ret = size;
  return CL_SUCCESS;
}

// A text answers its length + 1 bytes, the NUL included.
inline cl_int rtAnswerInfoText(const char* text, size_t param_value_size, void* param_value,
                               size_t* param_value_size_ret) {
  return rtAnswerInfo(text, strlen(text) + 1, param_value_size, param_value, param_value_size_ret);
}
