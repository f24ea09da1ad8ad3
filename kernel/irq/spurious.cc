// Spurious-interrupt detection: a line on which nearly every event of a
// window goes unclaimed is disabled and then polled; optionally unclaimed
// events are offered to the handlers of the other shared lines.
#include "internals.h"

#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/moduleparam.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/timer.h>

bool noirqdebug;
int irqfixup;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "spurious."
module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);

static int __init noirqdebug_setup(char *str)
{
	(void)str;
	noirqdebug = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 0;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
	(void)str;
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 0;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
	(void)str;
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 0;
}
__setup("irqpoll", irqpoll_setup);

static atomic_t irq_poll_active;
int irq_poll_cpu = -1;
static unsigned int bad_irq_reports = 100;

bool irq_wait_for_poll(irq_desc *desc)
{
	if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

// Runs the handlers of one line for the poller; lock taken here. Returns
// whether a handler claimed an event.
static bool try_one_irq(irq_desc *desc, bool force)
{
	bool ret = false;
	spin_lock(&desc->lock);
	if (desc->settings & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
		goto out;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		goto out;
	{
		irq_action *action = desc->action;
		if (!action || !(action->flags & IRQR_SHARED) || (action->flags & __IRQR_TIMER))
			goto out;
	}
	if (irqd_irq_inprogress(&desc->irq_data)) {
		// The CPU running the handlers will run them once more.
		desc->core_state |= IRQS_PENDING;
		goto out;
	}
	desc->core_state |= IRQS_POLLING;
	do {
		if (handle_irq_event(desc) == IRQ_SERVED)
			ret = true;
	} while ((desc->core_state & IRQS_PENDING) && desc->action);
	desc->core_state &= ~IRQS_POLLING;
out:
	spin_unlock(&desc->lock);
	return ret;
}

bool misrouted_irq(unsigned int irq)
{
	bool ok = false;
	// A poll is running already (elsewhere, or further up this stack) and
	// owns irq_poll_cpu: leave it alone.
	if (atomic_inc_return(&irq_poll_active) != 1) {
		atomic_dec(&irq_poll_active);
		return false;
	}
	irq_poll_cpu = smp_processor_id();
	for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		if (i == irq)
			continue;
		irq_desc *desc = irq_to_desc(i);
		if (desc && try_one_irq(desc, false))
			ok = true;
	}
	irq_poll_cpu = -1;
	atomic_dec(&irq_poll_active);
	return ok;
}

// The periodic poll: serves the handlers of every spuriously disabled line,
// since the other devices sharing it still raise events nobody sees.
// Re-arms itself for the rest of the boot.
static void poll_spurious_irqs(timer_list *timer)
{
	if (atomic_inc_return(&irq_poll_active) == 1) {
		irq_poll_cpu = smp_processor_id();
		for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
			irq_desc *desc = irq_to_desc(i);
			if (!desc || !(READ_ONCE(desc->core_state) & IRQS_SPURIOUS_OFF))
				continue;
			unsigned long flags;
			local_irq_save(flags);
			try_one_irq(desc, true);
			local_irq_restore(flags);
		}
		irq_poll_cpu = -1;
	}
	atomic_dec(&irq_poll_active);
	mod_timer(timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static constinit timer_list poll_spurious_irq_timer = {
	.entry = {},
	.expires = 0,
	.function = poll_spurious_irqs,
	.flags = 0,
};

static void __report_bad_irq(irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;
	if (action_ret > IRQ_RETVAL_MAX)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action *action = desc->action; action; action = action->next) {
		if (action->thread_handler)
			printk(KERN_ERR "[<%p>] %ps threaded [<%p>] %ps\n", (void *)action->handler,
			       (void *)action->handler, (void *)action->thread_handler,
			       (void *)action->thread_handler);
		else
			printk(KERN_ERR "[<%p>] %ps\n", (void *)action->handler, (void *)action->handler);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

#define SPURIOUS_DEFERRED 0x80000000

void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;

	if ((desc->core_state & IRQS_POLLING) || (desc->settings & IRQ_POLLED))
		return;

	if (action_ret > IRQ_RETVAL_MAX) {
		if (bad_irq_reports) {
			bad_irq_reports--;
			__report_bad_irq(desc, action_ret);
		}
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			// No primary claimed it: judge by whether the threads claimed
			// anything since the previous event.
			if (!(desc->thread_handled_snapshot & SPURIOUS_DEFERRED)) {
				desc->thread_handled_snapshot |= SPURIOUS_DEFERRED;
				return;
			}
			int handled = atomic_read(&desc->thread_handled_count) | SPURIOUS_DEFERRED;
			if (handled != desc->thread_handled_snapshot) {
				desc->thread_handled_snapshot = handled;
				action_ret = IRQ_SERVED;
			} else {
				action_ret = IRQ_UNHANDLED;
			}
		} else {
			desc->thread_handled_snapshot &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_UNHANDLED)) {
		if (time_after(jiffies, desc->last_unhandled + SPURIOUS_AGE_JIFFIES))
			desc->unhandled = 1;
		else
			desc->unhandled++;
		desc->last_unhandled = jiffies;
	}

	if (unlikely(irqfixup)) {
		bool unhandled = action_ret == IRQ_UNHANDLED;
		if (unhandled ||
		    (irqfixup >= 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQR_POLLER))))) {
			if (misrouted_irq(irq) && unhandled)
				desc->unhandled--;
		}
	}

	if (likely(!desc->unhandled))
		return;

	desc->window_count++;
	if (likely(desc->window_count < SPURIOUS_WINDOW))
		return;

	desc->window_count = 0;
	if (unlikely(desc->unhandled > SPURIOUS_THRESHOLD)) {
		__report_bad_irq(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		desc->core_state |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_disable(desc);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->unhandled = 0;
}
