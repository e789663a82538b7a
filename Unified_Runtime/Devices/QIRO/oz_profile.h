// Profiling texts: the program information "./ozel2_program_info.txt" (one line per batch, kernel
// command and copy command) and the kernel-argument information
// "./runtime_log/ozel2_kernel_arg_info.json" (per batch its kernels and their buffer arguments).
// Written while the dump switch of the back end's record is on.
#pragma once

#include <stdint.h>

#include "oz_err_code.h"

struct _HgcBuildInfo;
struct _kernel_build_info;

// Writes the header lines and opens the kernel-argument text.
OZ_ERR_CODE ozOpenProgramInfoFile();
// Closes the program-information file when it is open; OZ_OK when nothing is open.
OZ_ERR_CODE ozCloseProgramInfoFile();
// Makes sure of the folder, writes the text empty and starts the document afresh.
OZ_ERR_CODE ozOpenKernelArgInfoFile();

// The program-information lines: batch preparation writes the GRAPH line, the device command
// table a KERNEL or COMMAND line per entry.
OZ_ERR_CODE ozDumpBatchInfoToProgramInfoFile(const _HgcBuildInfo* info, const char* batch_name);
OZ_ERR_CODE ozDumpKernelInfoToProgramInfoFile(const _kernel_build_info* build, uint32_t instance_id,
                                              uint32_t kernel_id, uint16_t graph_id, const char* instance_name);
OZ_ERR_CODE ozDumpCommandInfoToProgramInfoFile(uint16_t graph_id, uint32_t instance_id, const char* cmd_name);

// The kernel-argument document, in this order per batch: graph start; per kernel a kernel start,
// an argument start per buffer argument and an argument end; kernel end; graph end (which writes
// the document so far).
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileStart(uint16_t graph_id);
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileStart(const char* kernel_name, uint32_t kernel_id,
                                                     const char* ndr_name, uint32_t instance_id);
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileStart(uint64_t mem_id, const char* arg_name, const char* buf_name,
                                                  uint32_t buf_addr, uint32_t buf_size);
OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileEnd();
OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileEnd();
OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileEnd();
