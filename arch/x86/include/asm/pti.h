// Page-table isolation: user code runs on a second, minimal directory.
#pragma once

#include <omvek/types.h>

// Chooses isolation from the boot options and the processor's flaw
// ("pti=", "nopti", "mitigations=off") and logs the choice; true when it
// is to be on. pti_check_boottime_disable applies it to the boot
// command line and sets the isolation feature.
bool pti_choose(const char *cmdline, bool has_meltdown);
void pti_check_boottime_disable(void);
// Start-up with isolation on: the report and the user view's clones.
void pti_init(void);
// After the kernel image became read-only: the late clones.
void pti_finalize(void);
