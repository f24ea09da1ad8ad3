// Hosted stand-in for the interrupt core's affinity notifiers.
#include "host_irq.h"

#include <omvek/errno.h>
#include <omvek/interrupt.h>

namespace {

constexpr unsigned int nr_irqs = 16;

struct irq_state {
	irq_affinity_notify *notify;
	cpumask affinity;
};
irq_state irqs[nr_irqs];

void notify_work(work_struct *work)
{
	irq_affinity_notify *notify = container_of(work, irq_affinity_notify, work);
	cpumask mask = irqs[notify->irq].affinity;
	notify->notify(notify, &mask);
	kref_put(&notify->kref, notify->release);
}

} // namespace

namespace host {

void set_irq_affinity(unsigned int irq, const cpumask &mask)
{
	irq_state &s = irqs[irq];
	s.affinity = mask;
	if (s.notify && schedule_work(&s.notify->work))
		kref_get(&s.notify->kref);
}

} // namespace host

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
	if (irq >= nr_irqs)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, notify_work);
	}
	irq_affinity_notify *old = irqs[irq].notify;
	irqs[irq].notify = notify;
	if (old) {
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}
