// Device interrupts around system sleep: the suspend accounting of each
// line's actions, suspending and resuming the lines, and arming the lines
// configured as wake-up sources so that their next event aborts the sleep.
//
// stand-in(drivers/base): the early resume step (resume_irqs(true)) is
// registered as a system-core operation with register_syscore_ops, and
// an armed line's event is reported with pm_system_irq_wakeup, once the
// power-management core exists.
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqnr.h>
#include <omvek/bug.h>

#include "internals.h"

void irq_pm_install_action(irq_desc *desc, irq_action *action)
{
	desc->action_count++;
	if (action->flags & IRQR_RESUME_ALWAYS)
		desc->forceresume_count++;
	WARN_ON_ONCE(desc->forceresume_count && desc->forceresume_count != desc->action_count);
	if (action->flags & IRQR_NOSUSPEND)
		desc->nosuspend_count++;
	else if (action->flags & IRQR_COND_SLEEP)
		desc->condsuspend_count++;
	WARN_ON_ONCE(desc->nosuspend_count && desc->nosuspend_count + desc->condsuspend_count != desc->action_count);
}

void irq_pm_remove_action(irq_desc *desc, irq_action *action)
{
	desc->action_count--;
	if (action->flags & IRQR_RESUME_ALWAYS)
		desc->forceresume_count--;
	if (action->flags & IRQR_NOSUSPEND)
		desc->nosuspend_count--;
	else if (action->flags & IRQR_COND_SLEEP)
		desc->condsuspend_count--;
}

bool irq_pm_check_wakeup(irq_desc *desc)
{
	if (!(desc->irq_common.state & IRQC_WAKE_ARMED))
		return false;
	irqd_clear(&desc->irq_data, IRQC_WAKE_ARMED);
	desc->core_state |= IRQS_ASLEEP | IRQS_PENDING;
	desc->depth++;
	irq_disable(desc);
	return true;
}

namespace {

// One line's suspend step; lock held. Whether its handlers must be
// waited for.
bool suspend_device_irq(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	const irq_chip *chip = d->chip;

	if (!desc->action || irq_desc_is_chained(desc) || desc->nosuspend_count)
		return false;
	if (desc->irq_common.state & IRQC_WAKE_SOURCE) {
		irqd_set(d, IRQC_WAKE_ARMED);
		if (chip && (chip->flags & CHIPF_ENABLE_WAKE_ON_SUSPEND) && irqd_irq_disabled(d)) {
			__enable_irq(desc);
			irqd_set(d, IRQC_KEPT_ON_SUSPEND);
		}
		return true;
	}
	desc->core_state |= IRQS_ASLEEP;
	__disable_irq(desc);
	if (chip && (chip->flags & CHIPF_MASK_FOR_SUSPEND))
		mask_irq(desc);
	return true;
}

// One line's resume step; lock held.
void resume_irq(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;

	irqd_clear(d, IRQC_WAKE_ARMED);
	if (d->common->state & IRQC_KEPT_ON_SUSPEND) {
		__disable_irq(desc);
		irqd_clear(d, IRQC_KEPT_ON_SUSPEND);
	}
	if (!(desc->core_state & IRQS_ASLEEP)) {
		if (!desc->forceresume_count)
			return;
		// Pretend the line was disabled so that the enable below
		// leaves the nesting balanced.
		desc->depth++;
		irqd_set(d, IRQC_DISABLED | IRQC_MASKED);
	}
	desc->core_state &= ~IRQS_ASLEEP;
	__enable_irq(desc);
}

} // namespace

void suspend_device_irqs(void)
{
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc || (desc->settings & IRQ_NESTED))
			continue;
		bool sync;
		{
			desc_lock_guard guard(desc);
			sync = suspend_device_irq(desc);
		}
		if (sync)
			synchronize_irq(irq);
	}
}

void resume_irqs(bool want_early)
{
	unsigned int irq;
	for_each_active_irq(irq) {
		irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		bool is_early = desc->action && (desc->action->flags & IRQR_RESUME_EARLY);
		if ((want_early && !is_early) || (desc->settings & IRQ_NESTED))
			continue;
		desc_lock_guard guard(desc);
		resume_irq(desc);
	}
}

void resume_device_irqs(void) { resume_irqs(false); }

void rearm_wake_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if ((desc->core_state & IRQS_ASLEEP) && (desc->irq_common.state & IRQC_WAKE_SOURCE)) {
		desc->core_state &= ~IRQS_ASLEEP;
		irqd_set(&desc->irq_data, IRQC_WAKE_ARMED);
		__enable_irq(desc);
	}
	irq_put_desc_busunlock(desc, flags);
}
