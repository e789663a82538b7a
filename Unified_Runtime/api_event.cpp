// Exported event functions.
#include "api_frame.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "rt_wait.h"

// Forwards event queries, reference counting, waiting, user events, callbacks and vendor event
// properties to the runtime. Event state lives entirely behind those calls. A user event starts in
// clCreateUserEvent, and commands waiting on it can proceed only once clSetUserEventStatus has
// been called for it.
RT_API_EXPORT cl_int CL_API_CALL clGetEventInfo(cl_event event, cl_event_info param_name, size_t param_value_size,
                                                void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(rtGetEventInfo, "%p, %d, %zu, %p, %p", event, param_name, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_event CL_API_CALL clCreateUserEvent(cl_context context, cl_int* errcode_ret) {
  // The result is a handle, so the error code travels through errcode_ret.
  RT_API_CALL(rtCreateUserEvent, "%p, %p", context, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainEvent(cl_event event) { RT_API_CALL(rtRetainEvent, "%p", event); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseEvent(cl_event event) { RT_API_CALL(rtReleaseEvent, "%p", event); }

// Has no queue argument: the events alone tell what to wait for.
RT_API_EXPORT cl_int CL_API_CALL clWaitForEvents(cl_uint num_events, const cl_event* event_list) {
  RT_API_CALL(rtWaitForEvents, "%u, %p", num_events, event_list);
}

// The status is signed: CL_COMPLETE is 0, and a negative value marks the event as failed. It can
// be set only once per event.
RT_API_EXPORT cl_int CL_API_CALL clSetUserEventStatus(cl_event event, cl_int execution_status) {
  RT_API_CALL(rtSetUserEventStatus, "%p, %d", event, execution_status);
}

RT_API_EXPORT cl_int CL_API_CALL clSetEventCallback(cl_event event, cl_int command_exec_callback_type,
                                                    void(CL_CALLBACK* pfn_notify)(cl_event event,
                                                                                  cl_int event_command_status,
                                                                                  void* user_data),
                                                    void* user_data) {
  // user_data is passed on as a bare pointer, so the caller must keep what it points to alive
  // until the callback has run.
  RT_API_CALL(rtSetEventCallback, "%p, %d, %p, %p", event, command_exec_callback_type, pfn_notify, user_data);
}

// event is a pointer to a handle, not a handle as in the calls above.
RT_API_EXPORT cl_int CL_API_CALL clSetEventPropertyZRV(cl_context context, cl_event* event,
                                                       cl_event_property_type_zrv type, void* property) {
  RT_API_CALL(rtSetEventPropertyZRV, "%p, %p, %u, %p", context, event, type, property);
}

// Differs from clSetEventPropertyZRV by the batch argument and by the event type, which is a batch
// event handle.
RT_API_EXPORT cl_int CL_API_CALL clSetBatchEventPropertyZRV(cl_context context, cl_batch_zrv batch,
                                                            cl_batch_event_zrv* event,
                                                            cl_event_property_type_zrv type, void* property) {
  RT_API_CALL(rtSetBatchEventPropertyZRV, "%p, %p, %p, %u, %p", context, batch, event, type, property);
}
