// Host executors of the queued image commands.
#pragma once

#include <CL/cl.h>

// Each returns the command's result, which becomes its status.
cl_int rtCmdExecReadImage(cl_event event);
cl_int rtCmdExecWriteImage(cl_event event);
cl_int rtCmdExecCopyImage(cl_event event);
cl_int rtCmdExecCopyImageToBuffer(cl_event event);
cl_int rtCmdExecCopyBufferToImage(cl_event event);
cl_int rtCmdExecMapImage(cl_event event);
cl_int rtCmdExecFillImage(cl_event event);
