// Profiling texts: the program information and the kernel-argument information.
#pragma once

#include <stdint.h>

#include "oz_err_code.h"

struct _HgcBuildInfo;
struct _kernel_build_info;

OZ_ERR_CODE ozOpenProgramInfoFile();
// Closes the program-information file when it is open; OZ_OK when nothing is open.
OZ_ERR_CODE ozCloseProgramInfoFile();

// The writers batch preparation calls while the dump switch is on.
OZ_ERR_CODE ozDumpBatchInfoToProgramInfoFile(const _HgcBuildInfo* info, const char* batch_name);
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileStart(uint16_t graph_id);
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileStart(const char* kernel_name, uint32_t kernel_id,
                                                     const char* ndr_name, uint32_t instance_id);
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileStart(uint64_t mem_id, const char* arg_name, const char* buf_name,
                                                  uint32_t buf_addr, uint32_t buf_size);
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileEnd();
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileEnd();
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileEnd();
// The writers of the device command table's entries while the dump switch is on.
OZ_ERR_CODE ozDumpKernelInfoToProgramInfoFile(const _kernel_build_info* build, uint32_t instance_id,
                                              uint32_t kernel_id, uint16_t graph_id, const char* instance_name);
OZ_ERR_CODE ozDumpCommandInfoToProgramInfoFile(uint16_t graph_id, uint32_t instance_id, const char* command_name);
