// Replay of an event that arrived while its line could not handle it: a
// retrigger through the controller or, failing that, a software resend.
#include "internals.h"

#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>

static DEFINE_SPINLOCK(irq_resend_lock);
static LIST_HEAD(irq_resend_list);

// The resend tasklet: runs the flow handler of every line on the resend
// list, interrupts off, the list lock dropped around each handler.
static void resend_irqs(tasklet_struct *)
{
	unsigned long flags;
	spin_lock_irqsave(&irq_resend_lock, flags);
	while (!list_empty(&irq_resend_list)) {
		irq_desc *desc = list_first_entry(&irq_resend_list, irq_desc, resend_link);
		list_del_init(&desc->resend_link);
		spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		spin_lock(&irq_resend_lock);
	}
	spin_unlock_irqrestore(&irq_resend_lock, flags);
}

static constinit tasklet_struct resend_tasklet = {
	.next = nullptr,
	.state = 0,
	.count = ATOMIC_INIT(0),
	.use_callback = true,
	.callback = resend_irqs,
	.data = 0,
};

static int irq_sw_resend(irq_desc *desc)
{
	if (desc->irq_common.state & IRQC_NEED_IRQ_CONTEXT)
		return -EINVAL;
	// A nested line is replayed through its parent.
	if (desc->settings & IRQ_NESTED) {
		if (!desc->cascade_parent)
			return -EINVAL;
		desc = irq_to_desc(desc->cascade_parent);
		if (!desc)
			return -EINVAL;
	}
	spin_lock(&irq_resend_lock);
	if (list_empty(&desc->resend_link))
		list_add(&desc->resend_link, &irq_resend_list);
	spin_unlock(&irq_resend_lock);
	tasklet_schedule(&resend_tasklet);
	return 0;
}

void clear_irq_resend(irq_desc *desc)
{
	spin_lock(&irq_resend_lock);
	list_del_init(&desc->resend_link);
	spin_unlock(&irq_resend_lock);
}

void irq_resend_init(irq_desc *desc)
{
	INIT_LIST_HEAD(&desc->resend_link);
}

static int try_retrigger(irq_desc *desc)
{
	if (desc->irq_data.chip->retrigger)
		return desc->irq_data.chip->retrigger(&desc->irq_data);
	return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

int check_irq_resend(irq_desc *desc, bool inject)
{
	// A level line raises itself again while it is asserted.
	if (desc->settings & IRQ_LEVEL) {
		desc->core_state &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->core_state & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->core_state & IRQS_PENDING) && !inject)
		return 0;
	desc->core_state &= ~IRQS_PENDING;

	int err = 0;
	if (!try_retrigger(desc))
		err = irq_sw_resend(desc);
	if (!err)
		desc->core_state |= IRQS_REPLAY;
	return err;
}
