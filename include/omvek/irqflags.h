// Saving, disabling and restoring the local interrupt flag.
//
// Out of line so that library code built once runs both in the kernel and
// in the hosted test programs, which supply their own versions.
#pragma once

#include <omvek/compiler.h>

extern "C" {
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
}

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
