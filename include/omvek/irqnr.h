// Interrupt numbers: the size of the legacy space and the walk over the
// numbers that have descriptors.
#pragma once

#include <omvek/types.h>

// The legacy interrupt space reported at start-up.
#define NR_IRQS 2304

// One more than the highest number that may be in use; raised by
// allocation, never lowered.
extern int nr_irqs;

// The smallest allocated number that is at least offset and below nr_irqs;
// nr_irqs if there is none.
unsigned int irq_get_next_irq(unsigned int offset);

#define for_each_active_irq(irq) \
	for ((irq) = irq_get_next_irq(0); (irq) < (unsigned int)nr_irqs; (irq) = irq_get_next_irq((irq) + 1))
