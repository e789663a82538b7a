// Exported vendor copy enqueue functions: one DMA transform each, recorded in the queue's
// implicit batch under its command type.
#include "api_frame.h"
#include "rt_batch_copy.h"

namespace {

// The runtime call of one command type, with the five arguments the entry line prints.
template <uint32_t CmdType>
cl_int _rtEnqueueCopyOf(cl_command_queue q, const void* desc, cl_uint n, const cl_event* list, cl_event* event) {
  // The command type is bound as a template argument, so the function keeps just the five
  // arguments that the frame both prints and forwards. The descriptor arrives untyped: nothing at
  // this point can tell whether it fits CmdType.
  return rtEnqueueSingleCopyInBatch(q, desc, CmdType, n, list, event);
}

}  // namespace

// The cast to const void* lets one function signature serve all the descriptor types. The format
// holds five conversions in the parameter order of _rtEnqueueCopyOf; a change to either has to be
// made in both. The expansion supplies the function body with its closing brace, so the uses below
// take no semicolon.
#define RT_COPY_ENQUEUE(name, desc_type, cmd_type)                                                               \
  RT_API_EXPORT cl_int CL_API_CALL name(cl_command_queue command_queue, const desc_type* descriptor,             \
                                        cl_uint num_events_in_wait_list, const cl_event* event_wait_list,        \
                                        cl_event* event) {                                                       \
    RT_API_CALL(_rtEnqueueCopyOf<cmd_type>, "%p, %p, %u, %p, %p", command_queue,                                \
                static_cast<const void*>(descriptor), num_events_in_wait_list, event_wait_list, event);          \
  }

// The pairing of descriptor type and command type is fixed in this list alone. Since the cast
// drops the type, a line with a mismatched pair still compiles and hands the runtime one layout
// under another command's number.
RT_COPY_ENQUEUE(clEnqueueCopyBufferColorCVTZRV, cl_copy_buffer_color_cvt_desc_zrv, CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferColorCVTAdvanceZRV, cl_copy_buffer_color_cvt_adv_desc_zrv,
                CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferFlipZRV, cl_copy_buffer_flip_desc_zrv, CL_COMMAND_COPY_BUFFER_FLIP_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferFmtCVTZRV, cl_copy_buffer_fmtcvt_desc_zrv, CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferMergeZRV, cl_copy_buffer_merge_desc_zrv, CL_COMMAND_COPY_BUFFER_MERGE_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferRotateZRV, cl_copy_buffer_rotate_desc_zrv, CL_COMMAND_COPY_BUFFER_ROTATE_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferSplitZRV, cl_copy_buffer_split_desc_zrv, CL_COMMAND_COPY_BUFFER_SPLIT_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferSwapZRV, cl_copy_buffer_swap_desc_zrv, CL_COMMAND_COPY_BUFFER_SWAP_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferPadZRV, cl_copy_buffer_pad_desc_zrv, CL_COMMAND_COPY_BUFFER_PAD_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferTransposeZRV, cl_copy_buffer_transpose_desc_zrv,
                CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV)
RT_COPY_ENQUEUE(clEnqueueCopyBufferUserDefZRV, cl_copy_buffer_userdef_desc_zrv, CL_COMMAND_COPY_BUFFER_USERDEF_ZRV)
