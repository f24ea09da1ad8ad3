// Saving, disabling and restoring the local interrupt flag.
//
// Out of line so that library code built once runs both in the kernel and
// in the hosted test programs, which supply their own versions.
#pragma once

#include <omvek/compiler.h>

unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
bool arch_irqs_disabled(void);

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()
