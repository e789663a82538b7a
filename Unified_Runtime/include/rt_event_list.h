// Lists of command events: doubly linked, appended at the tail, searched from the head. An event
// may be in many lists; queues, events, memory objects, batches and the device's in-flight jobs
// hold lists of this type.
#pragma once

#include <CL/cl.h>

struct _cl_event_node {
  cl_event event;
  _cl_event_node* prev;
  _cl_event_node* next;
};

struct _cl_event_list {
  _cl_event_node* head;
  _cl_event_node* tail;
};
