// Flow handlers, the controller primitives they share, start-up, shutdown,
// enable and disable of a line, the chip setters and the operations
// forwarded to the parent hierarchy level.
#define pr_fmt(fmt) "genirq: " fmt
#include "internals.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>

// Controller primitives; the descriptor lock is held.

void mask_irq(irq_desc *desc)
{
	if (irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->mask) {
		desc->irq_data.chip->mask(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQC_MASKED);
	}
}

void unmask_irq(irq_desc *desc)
{
	if (!irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->unmask) {
		desc->irq_data.chip->unmask(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQC_MASKED);
	}
}

void unmask_threaded_irq(irq_desc *desc)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & CHIPF_EOI_AFTER_THREAD)
		chip->eoi(&desc->irq_data);
	unmask_irq(desc);
}

void mask_ack_irq(irq_desc *desc)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (chip->mask_ack) {
		chip->mask_ack(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQC_MASKED);
	} else {
		mask_irq(desc);
		if (chip->ack)
			chip->ack(&desc->irq_data);
	}
}

void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (chip->enable)
		chip->enable(&desc->irq_data);
	else if (chip->unmask)
		chip->unmask(&desc->irq_data);
	set_bit(cpu, &desc->percpu_enabled_mask->bits[0]);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (chip->disable)
		chip->disable(&desc->irq_data);
	else if (chip->mask)
		chip->mask(&desc->irq_data);
	clear_bit(cpu, &desc->percpu_enabled_mask->bits[0]);
}

// Enable and disable.

void irq_enable(irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data)) {
		unmask_irq(desc);
		return;
	}
	irqd_clear(&desc->irq_data, IRQC_DISABLED);
	if (desc->irq_data.chip->enable) {
		desc->irq_data.chip->enable(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQC_MASKED);
	} else {
		unmask_irq(desc);
	}
}

static void __irq_disable(irq_desc *desc, bool mask)
{
	if (irqd_irq_disabled(&desc->irq_data)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	irqd_set(&desc->irq_data, IRQC_DISABLED);
	if (desc->irq_data.chip->disable) {
		desc->irq_data.chip->disable(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQC_MASKED);
	} else if (mask) {
		mask_irq(desc);
	}
}

// Lazy unless the line asks otherwise: without a disable slot the line
// stays unmasked, and the flow handler masks it if it fires meanwhile.
void irq_disable(irq_desc *desc)
{
	__irq_disable(desc, desc->settings & IRQ_NOLAZY_DISABLE);
}

// Activation through the domain hierarchy.
int irq_activate(irq_desc *desc)
{
	if (irqd_affinity_is_managed(&desc->irq_data))
		return 0;
	return irq_domain_activate_irq(&desc->irq_data, false);
}

void irq_domain_deactivate(irq_desc *desc)
{
	irq_domain_deactivate_irq(&desc->irq_data);
}

static int __irq_startup(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	int ret = 0;
	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->startup) {
		ret = d->chip->startup(d);
		irqd_clear(d, IRQC_DISABLED | IRQC_MASKED);
	} else {
		irq_enable(desc);
	}
	irqd_set(d, IRQC_STARTED);
	return ret;
}

int irq_startup(irq_desc *desc, bool resend, bool force)
{
	irq_data *d = &desc->irq_data;
	int ret = 0;

	desc->depth = 0;
	if (d->common->state & IRQC_STARTED) {
		irq_enable(desc);
	} else if (irqd_affinity_is_managed(d)) {
		irqd_clear(d, IRQC_MANAGED_DOWN);
		cpumask online = cpumask_of_bits(d->common->affinity.bits[0] & cpu_online_bits);
		bool usable = cpumask_weight(&online) != 0;
		if (!usable)
			WARN_ON_ONCE(force);
		if (usable) {
			irqd_set(d, IRQC_ACTIVE);
			irq_do_set_affinity(d, &d->common->affinity, false);
			ret = __irq_startup(desc);
		} else {
			// The hot-plug code starts it once a CPU of its mask is online.
			irqd_set(d, IRQC_MANAGED_DOWN);
			return 0;
		}
	} else {
		if (d->chip->flags & CHIPF_AFFINITY_BEFORE_STARTUP) {
			irq_setup_affinity(desc);
			ret = __irq_startup(desc);
		} else {
			ret = __irq_startup(desc);
			irq_setup_affinity(desc);
		}
	}
	if (resend)
		(void)check_irq_resend(desc, false);
	return ret;
}

int irq_activate_and_startup(irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

void irq_shutdown(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	if (!(d->common->state & IRQC_STARTED))
		return;
	clear_irq_resend(desc);
	desc->depth = 1;
	if (d->chip->shutdown) {
		d->chip->shutdown(d);
		irqd_set(d, IRQC_DISABLED | IRQC_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irqd_clear(d, IRQC_STARTED);
}

void irq_shutdown_and_deactivate(irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate(desc);
}

// Flow handlers.

// Whether a serialised flow handler may run the handlers now; lock held.
bool irq_may_run(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	u32 state = d->common->state;
	if (!(state & (IRQC_RUNNING | IRQC_WAKE_ARMED)))
		return true;
	if (irq_pm_check_wakeup(desc))
		return false;
	// The spurious poller runs the handlers on another CPU: wait for it.
	if (desc->core_state & IRQS_POLLING)
		return irq_wait_for_poll(desc);
	return false;
}

void handle_simple_irq(irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (irq_may_run(desc)) {
		desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
		if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
			desc->core_state |= IRQS_PENDING;
		} else {
			kstat_incr_irqs_this_cpu(desc);
			handle_irq_event(desc);
		}
	}
	spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc)
{
	spin_lock(&desc->lock);
	if (irq_may_run(desc)) {
		desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
		if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
			desc->core_state |= IRQS_PENDING;
		} else {
			desc->core_state &= ~IRQS_PENDING;
			irqd_set(&desc->irq_data, IRQC_RUNNING);
			spin_unlock(&desc->lock);
			__handle_irq_event_percpu(desc);
			spin_lock(&desc->lock);
			irqd_clear(&desc->irq_data, IRQC_RUNNING);
		}
	}
	spin_unlock(&desc->lock);
}

// Unmask after the handlers unless the line is disabled or a one-shot
// thread still has to run.
static void cond_unmask_irq(irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->oneshot_pending)
		unmask_irq(desc);
}

void handle_level_irq(irq_desc *desc)
{
	spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (irq_may_run(desc)) {
		desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
		if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
			desc->core_state |= IRQS_PENDING;
		} else {
			kstat_incr_irqs_this_cpu(desc);
			handle_irq_event(desc);
			cond_unmask_irq(desc);
		}
	}
	spin_unlock(&desc->lock);
}

static void cond_unmask_eoi_irq(irq_desc *desc, const irq_chip *chip)
{
	if (!(desc->core_state & IRQS_ONESHOT_MODE)) {
		chip->eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->oneshot_pending) {
		chip->eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & CHIPF_EOI_AFTER_THREAD)) {
		chip->eoi(&desc->irq_data);
	}
}

void handle_fasteoi_irq(irq_desc *desc)
{
	const irq_chip *chip = desc->irq_data.chip;

	spin_lock(&desc->lock);
	if (!irq_may_run(desc)) {
		if (desc->irq_common.state & IRQC_RESEND_IF_RUNNING)
			desc->core_state |= IRQS_PENDING;
		goto out;
	}
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || irqd_irq_disabled(&desc->irq_data)) {
		desc->core_state |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (desc->core_state & IRQS_ONESHOT_MODE)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	// An event that raced on another CPU while this one ran.
	if (desc->core_state & IRQS_PENDING)
		(void)check_irq_resend(desc, false);
	spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & CHIPF_EOI_HANDLED_ONLY))
		chip->eoi(&desc->irq_data);
	spin_unlock(&desc->lock);
}

void handle_edge_irq(irq_desc *desc)
{
	spin_lock(&desc->lock);
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);

	if (!irq_may_run(desc) || irqd_irq_disabled(&desc->irq_data) || !desc->action) {
		desc->core_state |= IRQS_PENDING;
		mask_ack_irq(desc);
		spin_unlock(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->ack(&desc->irq_data);

	do {
		if (unlikely(!desc->action)) {
			mask_irq(desc);
			break;
		}
		// Another edge arrived while the handlers ran and masked the line:
		// unmask it now that this CPU runs them once more.
		if (unlikely(desc->core_state & IRQS_PENDING)) {
			if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
				unmask_irq(desc);
		}
		handle_irq_event(desc);
	} while ((desc->core_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));

	spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	irq_action *action = desc->action;
	if (!action || irqd_irq_disabled(&desc->irq_data)) {
		desc->core_state |= IRQS_PENDING;
		spin_unlock_irqrestore(&desc->lock, flags);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	atomic_inc(&desc->active_threads);
	spin_unlock_irqrestore(&desc->lock, flags);

	irqreturn_t ret = IRQ_UNHANDLED;
	for (; action; action = action->next)
		ret |= action->thread_handler(action->irq, action->dev_id);

	if (!(desc->settings & IRQ_NOSPURCHECK))
		note_interrupt(desc, ret);

	wake_threads_waitq(desc);
}

void handle_percpu_irq(irq_desc *desc)
{
	const irq_chip *chip = desc->irq_data.chip;
	__kstat_incr_irqs_this_cpu(desc);
	if (chip->ack)
		chip->ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->eoi)
		chip->eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(irq_desc *desc)
{
	const irq_chip *chip = desc->irq_data.chip;
	irq_action *action = desc->action;
	unsigned int irq = desc->irq_data.irq;
	unsigned int cpu = smp_processor_id();

	__kstat_incr_irqs_this_cpu(desc);
	if (chip->ack)
		chip->ack(&desc->irq_data);
	if (likely(action)) {
		action->handler(irq, action->percpu_cookie[cpu]);
	} else {
		static bool reported;
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled_mask);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		if (!reported) {
			reported = true;
			printk(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq,
			       cpu);
		}
	}
	if (chip->eoi)
		chip->eoi(&desc->irq_data);
}

// An NMI runs its one handler, with the line's cookie or this CPU's, and
// ends with the chip's end-of-interrupt.
static inline void fasteoi_nmi_flow(irq_desc *desc, bool percpu_devid)
{
	const irq_chip *chip = desc->irq_data.chip;
	irq_action *action = desc->action;
	__kstat_incr_irqs_this_cpu(desc);
	if (action)
		action->handler(desc->irq_data.irq,
				percpu_devid ? action->percpu_cookie[smp_processor_id()] : action->dev_id);
	if (chip->eoi)
		chip->eoi(&desc->irq_data);
}

void handle_fasteoi_nmi(irq_desc *desc)
{
	fasteoi_nmi_flow(desc, false);
}

void handle_percpu_devid_fasteoi_nmi(irq_desc *desc)
{
	fasteoi_nmi_flow(desc, true);
}

// Setters.

// Applies set to the line's descriptor under its lock.
template <typename Fn>
static int irq_desc_set_locked(unsigned int irq, unsigned int check, Fn set)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, check);
	if (!desc)
		return -EINVAL;
	set(desc);
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_chip(unsigned int irq, const irq_chip *chip)
{
	return irq_desc_set_locked(irq, 0, [&](irq_desc *desc) { desc->irq_data.chip = chip ? chip : &none_chip; });
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	return irq_desc_set_locked(irq, 0, [&](irq_desc *desc) { desc->irq_common.flow_data = data; });
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	return irq_desc_set_locked(irq, 0, [&](irq_desc *desc) { desc->irq_data.chip_private = data; });
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry)
{
	return irq_desc_set_locked(irq_base + irq_offset, IRQ_GET_DESC_CHECK_GLOBAL, [&](irq_desc *desc) {
		desc->irq_common.msi_desc = entry;
		// stand-in(kernel/irq): MSI descriptors record their base number
		// here once they exist.
	});
}

int irq_set_msi_desc(unsigned int irq, msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = __irq_set_trigger(desc, type);
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

irq_data *irq_get_irq_data(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc ? desc->irq_data.chip_private : nullptr;
}

const irq_chip *irq_get_chip(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	return desc ? desc->irq_data.chip : nullptr;
}

static void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		irq_data *d = &desc->irq_data;
		if (WARN_ON(is_chained && d->chip == &none_chip))
			return;
		while (d && d->chip == &none_chip)
			d = d->parent_level;
		if (WARN_ON(!d))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &none_chip)
			mask_ack_irq(desc);
		irqd_set(&desc->irq_data, IRQC_DISABLED);
		if (is_chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_pm_put(&desc->irq_data));
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		if (type != IRQ_TYPE_NONE) {
			(void)__irq_set_trigger(desc, type);
			// A chip's set_type may have installed another flow handler.
			desc->handle_irq = handle;
		}
		desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_marker;
		WARN_ON(irq_chip_pm_get(&desc->irq_data));
		irq_activate_and_startup(desc, true);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	__irq_do_set_handler(desc, handle, is_chained, name);
	irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	desc->irq_common.flow_data = data;
	__irq_do_set_handler(desc, handle, 1, nullptr);
	irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	if (irq_set_chip(irq, chip))
		return;
	__irq_set_handler(irq, handle, 0, name);
}

// Operations forwarded to the parent level.

// Calls an operation of the parent chip; one the parent lacks falls back
// to `instead`, which it must have.
static void irq_chip_parent_op(irq_data *data, void (*irq_chip::*op)(irq_data *),
			       void (*irq_chip::*instead)(irq_data *) = nullptr)
{
	data = data->parent_level;
	if (instead && !(data->chip->*op))
		op = instead;
	(data->chip->*op)(data);
}

// Calls an optional operation of the parent chip; `missing` is the answer
// when the parent lacks it.
template <typename Op, typename... Args>
static int irq_chip_parent_call(irq_data *data, Op irq_chip::*op, int missing, Args... args)
{
	data = data->parent_level;
	if (!(data->chip->*op))
		return missing;
	return (data->chip->*op)(data, args...);
}

void irq_chip_enable_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::enable, &irq_chip::unmask);
}

void irq_chip_disable_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::disable, &irq_chip::mask);
}

void irq_chip_ack_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::ack);
}

void irq_chip_mask_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::mask);
}

void irq_chip_mask_ack_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::mask_ack);
}

void irq_chip_unmask_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::unmask);
}

void irq_chip_eoi_parent(irq_data *data)
{
	irq_chip_parent_op(data, &irq_chip::eoi);
}

int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force)
{
	return irq_chip_parent_call(data, &irq_chip::set_affinity, -ENOSYS, dest, force);
}

int irq_chip_set_type_parent(irq_data *data, unsigned int type)
{
	return irq_chip_parent_call(data, &irq_chip::set_type, -ENOSYS, type);
}

int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info)
{
	return irq_chip_parent_call(data, &irq_chip::set_vcpu_affinity, -ENOSYS, vcpu_info);
}

int irq_chip_set_wake_parent(irq_data *data, unsigned int on)
{
	data = data->parent_level;
	if (data->chip->flags & CHIPF_NO_SET_WAKE)
		return 0;
	if (data->chip->set_wake)
		return data->chip->set_wake(data, on);
	return -ENOSYS;
}

int irq_chip_request_resources_parent(irq_data *data)
{
	return irq_chip_parent_call(data, &irq_chip::request_resources, 0);
}

void irq_chip_release_resources_parent(irq_data *data)
{
	data = data->parent_level;
	if (data->chip->release_resources)
		data->chip->release_resources(data);
}

int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val)
{
	data = data->parent_level;
	if (!data || !data->chip->set_irqchip_state)
		return 0;
	return data->chip->set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state)
{
	data = data->parent_level;
	if (!data || !data->chip->get_irqchip_state)
		return 0;
	return data->chip->get_irqchip_state(data, which, state);
}

int irq_chip_retrigger_hierarchy(irq_data *data)
{
	for (data = data->parent_level; data; data = data->parent_level)
		if (data->chip && data->chip->retrigger)
			return data->chip->retrigger(data);
	return 0;
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg)
{
	for (; data; data = data->parent_level) {
		if (data->chip && data->chip->compose_msi_msg) {
			data->chip->compose_msi_msg(data, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

// stand-in(drivers/base): the domain's power_device is resumed and its
// runtime-usage reference taken and dropped here once the driver core has
// runtime power management; until then the references are free.
int irq_chip_pm_get(irq_data *data)
{
	(void)data;
	return 0;
}

int irq_chip_pm_put(irq_data *data)
{
	(void)data;
	return 0;
}
