// The architecture's side of the generic interrupt core.
#pragma once

// The numbers of the two cascaded 8259 controllers.
#define NR_IRQS_LEGACY 16

// Number of descriptors to preallocate at start-up; may raise nr_irqs.
int arch_probe_nr_irqs(void);
// The architecture's interrupt set-up after the preallocation.
int arch_early_irq_init(void);
struct module;
struct irq_vector_affinity;

// Allocates descriptors for cnt consecutive free numbers: exactly irq when
// it is not negative, else the lowest run at or above from and the
// architecture's lowest dynamic number. The first number, or -EINVAL (bad
// arguments or an empty affinity mask), -EEXIST (irq taken) or -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const irq_vector_affinity *affinity);
// The lowest number handed out dynamically, given the caller's lowest.
unsigned int arch_dynirq_lower_bound(unsigned int from);

// Answer to an interrupt that nobody can handle.
void ack_bad_irq(unsigned int irq);
