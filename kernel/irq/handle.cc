// Handler invocation: the entry points that hand an interrupt to its flow
// handler, the walk over a line's handlers, thread wake-up, the primary
// handlers installed by the request code and the bad-interrupt dump.
#define pr_fmt(fmt) "genirq: " fmt
#include "internals.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/random.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <asm/irq.h>

int handle_irq_desc(irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (WARN_ON_ONCE(!in_hardirq() && (desc->irq_common.state & IRQC_NEED_IRQ_CONTEXT)))
		return -EPERM;
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq)
{
	return handle_irq_desc(irq_to_desc(irq));
}

int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = generic_handle_irq(irq);
	local_irq_restore(flags);
	return ret;
}

void __irq_wake_thread(irq_desc *desc, irq_action *action)
{
	// A thread on its way out no longer serves requests; its exit
	// clean-up accounts for what is pending.
	if (action->thread && (action->thread->flags & PF_EXITING))
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_bits))
		return;
	desc->oneshot_pending |= action->oneshot_bit;
	atomic_inc(&desc->active_threads);
	if (action->thread)
		wake_up_process(action->thread);
}

static void warn_no_thread(unsigned int irq, irq_action *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_bits))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
	       irq, action->name);
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc)
{
	irqreturn_t retval = IRQ_UNHANDLED;
	unsigned int irq = desc->irq_data.irq;

	for (irq_action *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler(irq, action->dev_id);
		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      (void *)action->handler))
			local_irq_disable();
		if (res == IRQ_WAKE_THREAD) {
			if (unlikely(!action->thread_handler))
				warn_no_thread(irq, action);
			else
				__irq_wake_thread(desc, action);
		}
		retval |= res;
	}
	return retval;
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
	irqreturn_t retval = __handle_irq_event_percpu(desc);
	add_interrupt_randomness(desc->irq_data.irq);
	if (!(desc->settings & IRQ_NOSPURCHECK))
		note_interrupt(desc, retval);
	return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc)
{
	desc->core_state &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQC_RUNNING);
	spin_unlock(&desc->lock);
	irqreturn_t ret = handle_irq_event_percpu(desc);
	spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQC_RUNNING);
	return ret;
}

irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	return IRQ_WAKE_THREAD;
}

irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_UNHANDLED;
}

irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_UNHANDLED;
}

irqreturn_t no_action(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	return IRQ_UNHANDLED;
}

irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	(void)dev_id;
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_UNHANDLED;
}

// The action that marks a line carrying a chained flow handler.
irq_action chained_marker = {
	.handler = bad_chained_irq,
};

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
	static const struct {
		u32 bit;
		bool core;
		const char *name;
	} bits[] = {
		{IRQ_LEVEL, false, "IRQ_LEVEL"},
		{IRQ_PER_CPU, false, "IRQ_PER_CPU"},
		{IRQ_NOPROBE, false, "IRQ_NOPROBE"},
		{IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
		{IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},
		{IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
		{IRQS_AUTODETECT, true, "IRQS_AUTODETECT"},
		{IRQS_REPLAY, true, "IRQS_REPLAY"},
		{IRQS_WAITING, true, "IRQS_WAITING"},
		{IRQS_PENDING, true, "IRQS_PENDING"},
	};
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->window_count, desc->unhandled);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", (void *)desc->action->handler,
		       (void *)desc->action->handler);
	for (const auto &b : bits) {
		u32 word = b.core ? desc->core_state : desc->settings;
		if (word & b.bit)
			printk("%14s set\n", b.name);
	}
}

void irq_dump_bad(unsigned int irq, irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 500, 5);
	if (desc && __ratelimit(&ratelimit))
		print_irq_desc(irq, desc);
}

void handle_bad_irq(irq_desc *desc)
{
	unsigned int irq = desc->irq_data.irq;
	irq_dump_bad(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}
