// The FPU core's interface to the rest of the kernel.
#pragma once

#include <asm/fpu/api.h>

// A restore of a task's FPU image faulted: puts the registers into their
// initial state, so nothing of the bad image survives.
void fpu_reset_from_exception_fixup(void);
