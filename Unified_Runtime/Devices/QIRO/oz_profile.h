// Profiling texts: the program information and the kernel-argument information.
#pragma once

#include "oz_err_code.h"

OZ_ERR_CODE ozOpenProgramInfoFile();
// Closes the program-information file when it is open; OZ_OK when nothing is open.
OZ_ERR_CODE ozCloseProgramInfoFile();
