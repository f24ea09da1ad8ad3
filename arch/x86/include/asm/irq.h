// The architecture's side of the generic interrupt core.
#pragma once

// The numbers of the two cascaded 8259 controllers.
#define NR_IRQS_LEGACY 16

// Number of descriptors to preallocate at start-up; may raise nr_irqs.
int arch_probe_nr_irqs(void);
// The architecture's interrupt set-up after the preallocation.
int arch_early_irq_init(void);
// Answer to an interrupt that nobody can handle.
void ack_bad_irq(unsigned int irq);
