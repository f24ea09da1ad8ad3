// Interrupt affinity: applying a CPU mask through the chip, the default
// placement at start-up, moves deferred to the next interrupt, the
// driver's hint and the notifier.
#define pr_fmt(fmt) "genirq: " fmt
#include "internals.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/workqueue.h>

static DEFINE_SPINLOCK(tmp_mask_lock);
static cpumask tmp_mask;
static DEFINE_SPINLOCK(setup_mask_lock);
static cpumask setup_mask;

static cpumask online_mask(void)
{
	return cpumask_of_bits(cpu_online_bits);
}

void irq_set_thread_affinity(irq_desc *desc)
{
	for (irq_action *action = desc->action; action; action = action->next) {
		if (action->thread_handler)
			set_bit(IRQTF_AFFINITY, &action->thread_bits);
		if (action->secondary)
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_bits);
	}
}

int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force)
{
	irq_desc *desc = irq_to_desc(data->irq);
	const irq_chip *chip = data->chip;
	if (!chip || !chip->set_affinity)
		return -EINVAL;

	int ret;
	{
		spin_lock_guard g(&tmp_mask_lock);
		if (force) {
			ret = chip->set_affinity(data, mask, force);
		} else {
			tmp_mask = cpumask_of_bits(mask->bits[0] & cpu_online_bits);
			if (!cpumask_weight(&tmp_mask))
				return -EINVAL;
			ret = chip->set_affinity(data, &tmp_mask, force);
		}
	}
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		data->common->affinity = *mask;
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		static bool warned;
		if (!cpumask_weight(&data->common->effective_affinity) && !warned) {
			warned = true;
			printk(KERN_WARNING pr_fmt("irq_chip %s did not update eff. affinity mask of irq %u\n"),
			       chip->name, data->irq);
		}
		if (desc)
			irq_set_thread_affinity(desc);
		ret = 0;
		break;
	}
	default:
		break;
	}
	return ret;
}

int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force)
{
	const irq_chip *chip = data->chip;
	irq_desc *desc = irq_to_desc(data->irq);
	int ret = 0;

	if (!chip || !chip->set_affinity)
		return -EINVAL;

	if (!irqd_is_activated(data) && (data->common->state & IRQC_AFFINITY_AT_ACTIVATE)) {
		data->common->affinity = *mask;
		data->common->effective_affinity = *mask;
		irqd_set(data, IRQC_AFFINITY_GIVEN);
		return 0;
	}

	bool defer = true;
	if ((data->common->state & IRQC_MOVE_ANY_CONTEXT) && !irqd_is_setaffinity_pending(data)) {
		ret = irq_do_set_affinity(data, mask, force);
		if (ret == -EBUSY && !force)
			ret = 0;
		else
			defer = false;
	}
	if (defer) {
		irqd_set(data, IRQC_MOVE_PENDING);
		desc->move_target = *mask;
	}
	// The queued work holds a reference of its own; a notification
	// already queued reads the newest mask when it runs.
	irq_affinity_notify *notify = desc->notifier;
	if (notify) {
		kref_get(&notify->kref);
		if (!queue_work_on(WORK_CPU_UNBOUND, system_wq, &notify->work))
			kref_put(&notify->kref, notify->release);
	}
	irqd_set(data, IRQC_AFFINITY_GIVEN);
	return ret;
}

static int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity(unsigned int irq, const cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}

int irq_force_affinity(unsigned int irq, const cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}

int __irq_apply_affinity_hint(unsigned int irq, const cpumask *m, bool setaffinity)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	if (m && setaffinity)
		(void)__irq_set_affinity(irq, m, false);
	return 0;
}

static bool __irq_can_set_affinity(irq_desc *desc)
{
	return desc && !(desc->irq_common.state & (IRQC_PERCPU | IRQC_NOBALANCE)) && desc->irq_data.chip &&
	       desc->irq_data.chip->set_affinity;
}

bool irq_can_set_affinity(unsigned int irq)
{
	return __irq_can_set_affinity(irq_to_desc(irq));
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

int irq_setup_affinity(irq_desc *desc)
{
	if (!__irq_can_set_affinity(desc))
		return 0;
	irq_data *d = &desc->irq_data;
	spin_lock_guard g(&setup_mask_lock);
	const cpumask *set = &default_irq_affinity;
	if (irqd_affinity_is_managed(d) || (d->common->state & IRQC_AFFINITY_GIVEN)) {
		if (d->common->affinity.bits[0] & cpu_online_bits)
			set = &d->common->affinity;
		else
			irqd_clear(d, IRQC_AFFINITY_GIVEN);
	}
	setup_mask = cpumask_of_bits(set->bits[0] & cpu_online_bits);
	if (!cpumask_weight(&setup_mask))
		setup_mask = online_mask();
	return irq_do_set_affinity(d, &setup_mask, false);
}

int irq_update_affinity_desc(unsigned int irq, void *affinity)
{
	(void)irq;
	(void)affinity;
	return -EOPNOTSUPP;
}

void irq_move_masked_irq(irq_data *idata)
{
	irq_desc *desc = irq_to_desc(idata->irq);
	irq_data *data = &desc->irq_data;
	if (likely(!irqd_is_setaffinity_pending(data)))
		return;
	irqd_clear(data, IRQC_MOVE_PENDING);
	if (WARN_ON(data->common->state & IRQC_PERCPU))
		return;
	if (!cpumask_weight(&desc->move_target))
		return;
	if (!data->chip->set_affinity)
		return;
	if (desc->move_target.bits[0] & cpu_online_bits) {
		int ret = irq_do_set_affinity(data, &desc->move_target, false);
		// The vector code is still cleaning up: retry on the next event.
		if (ret == -EBUSY) {
			irqd_set(data, IRQC_MOVE_PENDING);
			return;
		}
	}
	cpumask_clear(&desc->move_target);
}

void __irq_move_irq(irq_data *idata)
{
	irq_desc *desc = irq_to_desc(idata->irq);
	irq_data *data = &desc->irq_data;
	if (irqd_irq_disabled(data))
		return;
	bool masked = irqd_irq_masked(data);
	if (!masked)
		data->chip->mask(data);
	irq_move_masked_irq(data);
	if (!masked)
		data->chip->unmask(data);
}

bool irq_fixup_move_pending(irq_desc *desc, bool force_clear)
{
	irq_data *data = &desc->irq_data;
	if (!irqd_is_setaffinity_pending(data))
		return false;
	if (!(desc->move_target.bits[0] & cpu_online_bits)) {
		irqd_clear(data, IRQC_MOVE_PENDING);
		return false;
	}
	if (force_clear)
		irqd_clear(data, IRQC_MOVE_PENDING);
	return true;
}

// The work of a notifier: tells it the mask the interrupt now has (the one
// it moves to when a move is pending), then drops the work's reference.
static void irq_affinity_notify_work(work_struct *work)
{
	irq_affinity_notify *notify = container_of(work, irq_affinity_notify, work);
	irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		cpumask mask;
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		if (irqd_is_setaffinity_pending(&desc->irq_data))
			mask = desc->move_target;
		else
			mask = desc->irq_data.common->affinity;
		spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &mask);
	}
	kref_put(&notify->kref, notify->release);
}

// A replaced notifier's queued work is cancelled with the reference it
// held; then the registration's reference goes.
static void irq_affinity_notify_release_old(irq_affinity_notify *old)
{
	if (!old)
		return;
	if (cancel_work_sync(&old->work))
		kref_put(&old->kref, old->release);
	kref_put(&old->kref, old->release);
}

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->core_state & IRQS_NMILINE))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_affinity_notify *old = desc->notifier;
	desc->notifier = notify;
	spin_unlock_irqrestore(&desc->lock, flags);
	irq_affinity_notify_release_old(old);
	return 0;
}
