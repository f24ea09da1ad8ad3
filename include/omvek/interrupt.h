// Interrupt affinity notification.
//
// stand-in(kernel/irq): the generic interrupt core (descriptors,
// handlers, affinity setting); this is the notifier interface drivers register
// through.
#pragma once

#include <omvek/cpumask.h>
#include <omvek/refcount.h>
#include <omvek/workqueue.h>

// Told (from a work item) about every affinity change of one interrupt.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	work_struct work;
	void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
	void (*release)(struct kref *ref);
};

extern "C" {
// Makes notify the interrupt's notifier (initialising its number,
// reference count and work item), replacing and releasing an older one;
// null removes it. 0, or -EINVAL for an interrupt without a descriptor.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);
}
