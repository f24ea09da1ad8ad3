// Requesting and freeing handlers, enabling and disabling lines, waiting
// for handlers, wake-up sources, trigger types and the controller's view of
// a line.
#define pr_fmt(fmt) "genirq: " fmt
#include "internals.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/init.h>
#include <omvek/err.h>
#include <omvek/wait.h>
#include <omvek/sched/task.h>
#include <omvek/sched.h>
#include <omvek/kthread.h>

bool force_threads_switch;

static int __init setup_forced_irqthreads(char *)
{
	force_threads_switch = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// Waiting for handlers.

// Spins until no hard handler of the line runs; with sync_chip also until
// the controller reports no event in flight. Returns whether no threaded
// handler is active.
bool __synchronize_hardirq_spin(irq_desc *desc, bool sync_chip)
{
	for (;;) {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		bool inprogress = irqd_irq_inprogress(&desc->irq_data);
		if (!inprogress && sync_chip) {
			for (irq_data *d = &desc->irq_data; d; d = d->parent_level) {
				if (d->chip && d->chip->get_irqchip_state) {
					bool active = false;
					if (!d->chip->get_irqchip_state(d, IRQCHIP_STATE_ACTIVE, &active))
						inprogress = active;
					break;
				}
			}
		}
		spin_unlock_irqrestore(&desc->lock, flags);
		if (!inprogress)
			return !atomic_read(&desc->active_threads);
	}
}

bool synchronize_hardirq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	return __synchronize_hardirq_spin(desc, false);
}

void synchronize_irq(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq_spin(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));
}

// Nested disable and enable.

void __disable_irq(irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

void __enable_irq(irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
		WARN_ON_ONCE(1);
		break;
	case 1:
		if (desc->core_state & IRQS_ASLEEP)
			goto err_out;
		// An enabled line is no longer probed.
		desc->settings |= IRQ_NOPROBE;
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

int disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
	return 0;
}

void disable_irq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (!desc->irq_data.chip)
		printk(KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq);
	else
		__enable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
}

// Trigger type; descriptor lock held.
int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (!chip || !chip->set_type)
		return 0;

	bool unmask = false;
	if (chip->flags & CHIPF_MASK_FOR_SET_TYPE) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->set_type(&desc->irq_data, flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		desc->irq_common.state = (desc->irq_common.state & ~IRQC_TRIGGER_MASK) | flags;
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		u32 type = irqd_get_trigger_type(&desc->irq_data);
		desc->settings = (desc->settings & ~IRQ_TYPE_SENSE_MASK) | type;
		desc->settings &= ~IRQ_LEVEL;
		irqd_clear(&desc->irq_data, IRQC_LEVEL);
		if (type & IRQ_TYPE_LEVEL_MASK) {
			desc->settings |= IRQ_LEVEL;
			irqd_set(&desc->irq_data, IRQC_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		printk(KERN_ERR pr_fmt("Setting trigger mode %lu for irq %u failed (%pS)\n"), flags,
		       desc->irq_data.irq, (void *)chip->set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// Wake-up sources.

static int set_irq_wake_real(irq_desc *desc, unsigned int on)
{
	const irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & CHIPF_NO_SET_WAKE)
		return 0;
	if (chip->set_wake)
		return chip->set_wake(&desc->irq_data, on);
	return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	int ret = 0;
	if (!desc)
		return -EINVAL;
	if (desc->core_state & IRQS_NMILINE) {
		ret = -EINVAL;
		goto out;
	}
	if (on) {
		if (desc->wake_nesting++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_nesting = 0;
			else
				irqd_set(&desc->irq_data, IRQC_WAKE_SOURCE);
		}
	} else {
		if (desc->wake_nesting == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_nesting == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_nesting = 1;
			else
				irqd_clear(&desc->irq_data, IRQC_WAKE_SOURCE);
		}
	}
out:
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

// The controller's view of a line.

// Calls the state operation of the first level, from the line up, whose
// chip has it.
template <typename Op, typename Arg>
static int irqchip_state_op(unsigned int irq, Op irq_chip::*op, irqchip_irq_state which, Arg arg)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	for (irq_data *d = &desc->irq_data; d; d = d->parent_level) {
		if (WARN_ON_ONCE(!d->chip)) {
			err = -ENODEV;
			break;
		}
		if (d->chip->*op) {
			err = (d->chip->*op)(d, which, arg);
			break;
		}
	}
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state)
{
	return irqchip_state_op(irq, &irq_chip::get_irqchip_state, which, state);
}

int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val)
{
	return irqchip_state_op(irq, &irq_chip::set_irqchip_state, which, val);
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int ret = -ENOSYS;
	for (irq_data *d = &desc->irq_data; d; d = d->parent_level) {
		if (d->chip && d->chip->set_vcpu_affinity) {
			ret = d->chip->set_vcpu_affinity(d, vcpu_info);
			break;
		}
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}

int irq_set_parent(int irq, int parent_irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	desc->cascade_parent = parent_irq;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

// Per-CPU lines.

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	bool is_enabled = cpumask_test_cpu(smp_processor_id(), desc->percpu_enabled_mask);
	irq_put_desc_unlock(desc, flags);
	return is_enabled;
}

// Handler threads.

// Clears the action's one-shot bit once its thread has run and unmasks the
// line when no other thread of it is pending.
void irq_finalize_oneshot(irq_desc *desc, irq_action *action)
{
	if (!(desc->core_state & IRQS_ONESHOT_MODE) || action->handler == irq_forced_secondary_handler)
		return;
	unsigned long flags;
again:
	chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, flags);
	// The hard handler still runs on another CPU: the bit must not be
	// cleared before it has finished.
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_bits)) {
		desc->oneshot_pending &= ~action->oneshot_bit;
		if (!desc->oneshot_pending && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(irq_desc *desc, irq_action *action)
{
	irqreturn_t ret = action->thread_handler(action->irq, action->dev_id);
	if (ret == IRQ_SERVED)
		atomic_inc(&desc->thread_handled_count);
	irq_finalize_oneshot(desc, action);
	return ret;
}

static irqreturn_t irq_forced_thread_fn(irq_desc *desc, irq_action *action)
{
	local_bh_disable();
	local_irq_disable();
	irqreturn_t ret = irq_thread_fn(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

void wake_threads_waitq(irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->active_threads))
		wake_up(&desc->wait_for_threads);
}

// One run of the action's handler step, its run request already taken.
static void irq_thread_serve(irq_desc *desc, irq_action *action)
{
	irqreturn_t ret;
	if (force_threads_switch && test_bit(IRQTF_FORCED_THREAD, &action->thread_bits))
		ret = irq_forced_thread_fn(desc, action);
	else
		ret = irq_thread_fn(desc, action);
	if (ret == IRQ_WAKE_THREAD) {
		if (WARN_ON_ONCE(!action->secondary)) {
		} else {
			spin_lock_irqsave_guard g(&desc->lock);
			__irq_wake_thread(desc, action->secondary);
		}
	}
	wake_threads_waitq(desc);
}

bool irq_thread_run_once(irq_action *action)
{
	irq_desc *desc = irq_to_desc(action->irq);
	if (!desc || !test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_bits))
		return false;
	irq_thread_serve(desc, action);
	return true;
}

// Moves the thread to the interrupt's CPUs when they changed.
static void irq_thread_check_affinity(irq_desc *desc, irq_action *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_bits))
		return;
	unsigned long mask, flags;
	spin_lock_irqsave(&desc->lock, flags);
	mask = irq_data_get_effective_affinity_mask(&desc->irq_data)->bits[0];
	spin_unlock_irqrestore(&desc->lock, flags);
	// A line with no effective target yet leaves the thread where it is;
	// a mask of processors gone since is refused and changes nothing.
	if (mask)
		(void)set_cpus_allowed_ptr(current, &mask);
}

// Sleeps until the thread has a run request (true) or is asked to stop
// with none pending (false).
static bool irq_wait_for_interrupt(irq_action *action)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_bits);
		}
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_bits)) {
			__set_current_state(TASK_RUNNING);
			return true;
		}
		schedule();
	}
}

static int irq_thread(void *data)
{
	irq_action *action = static_cast<irq_action *>(data);
	irq_desc *desc = irq_to_desc(action->irq);

	set_bit(IRQTF_READY, &action->thread_bits);
	wake_up(&desc->wait_for_threads);
	// stand-in(kernel/sched): the real-time FIFO policy (sched_set_fifo)
	// and the exit hook that accounts a pending run should the thread die
	// (task work); the thread runs in the fair class meanwhile.
	irq_thread_check_affinity(desc, action);
	while (irq_wait_for_interrupt(action)) {
		irq_thread_check_affinity(desc, action);
		irq_thread_serve(desc, action);
		if (kthread_should_stop() && !test_bit(IRQTF_RUNTHREAD, &action->thread_bits))
			break;
	}
	return 0;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread_handler)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

static int irq_setup_forced_threading(irq_action *n)
{
	if (!force_threads_switch)
		return 0;
	if (n->flags & (IRQR_NOTHREAD | IRQR_PERCPU | IRQR_ONESHOT))
		return 0;
	if (n->handler == irq_default_primary_handler)
		return 0;
	n->flags |= IRQR_ONESHOT;
	if (n->handler && n->thread_handler) {
		n->secondary = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
		if (!n->secondary)
			return -ENOMEM;
		n->secondary->handler = irq_forced_secondary_handler;
		n->secondary->thread_handler = n->thread_handler;
		n->secondary->dev_id = n->dev_id;
		n->secondary->irq = n->irq;
		n->secondary->name = n->name;
	}
	set_bit(IRQTF_FORCED_THREAD, &n->thread_bits);
	n->thread_handler = n->handler;
	n->handler = irq_default_primary_handler;
	return 0;
}

// The handler thread is created stopped; the request wakes it once the
// action is linked.
static int setup_irq_thread(irq_action *action, unsigned int irq, bool secondary)
{
	task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
				   : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// The reference lasts until the free path, even if the thread dies.
	action->thread = get_task_struct(t);
	set_bit(IRQTF_AFFINITY, &action->thread_bits);
	return 0;
}

// Wakes a new handler thread and waits until it is ready to serve.
static void wake_up_and_wait_for_irq_thread_ready(irq_desc *desc, irq_action *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_bits));
}

// Request and free.

static void irq_release_thread(irq_action *action);

static int __setup_irq(unsigned int irq, irq_desc *desc, irq_action *n)
{
	irq_action *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	int ret, nested, shared = 0;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &none_chip)
		return -ENOSYS;
	// stand-in(kernel/modules): the owning module is pinned here once module
	// records exist; descriptors have no owner until then.

	n->irq = irq;
	if (!(n->flags & IRQR_TRIGGER_MASK))
		n->flags |= irqd_get_trigger_type(&desc->irq_data);

	nested = desc->settings & IRQ_NESTED;
	if (nested) {
		if (!n->thread_handler)
			return -EINVAL;
		n->handler = irq_nested_primary_handler;
	} else {
		if (!(desc->settings & IRQ_NOTHREAD)) {
			ret = irq_setup_forced_threading(n);
			if (ret)
				return ret;
		}
	}

	if (n->thread_handler && !nested) {
		ret = setup_irq_thread(n, irq, false);
		if (ret)
			return ret;
		if (n->secondary) {
			ret = setup_irq_thread(n->secondary, irq, true);
			if (ret)
				return ret;
		}
	}

	if (desc->irq_data.chip->flags & CHIPF_NO_ONESHOT_MASK)
		n->flags &= ~IRQR_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);

	if (!desc->action && desc->irq_data.chip->request_resources) {
		ret = desc->irq_data.chip->request_resources(&desc->irq_data);
		if (ret) {
			printk(KERN_ERR pr_fmt("Failed to request resources for %s (irq %d) on irqchip %s\n"), n->name,
			       irq, desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	spin_lock_irqsave(&desc->lock, flags);
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		if (desc->core_state & IRQS_NMILINE) {
			printk(KERN_ERR pr_fmt("Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n"), n->name,
			       irq, desc->irq_data.chip->name);
			ret = -EINVAL;
			goto out_unlock;
		}
		unsigned int oldtype;
		if (desc->irq_common.state & IRQC_TRIGGER_DEFAULTED) {
			oldtype = irqd_get_trigger_type(&desc->irq_data);
		} else {
			oldtype = n->flags & IRQR_TRIGGER_MASK;
			desc->irq_common.state = (desc->irq_common.state & ~IRQC_TRIGGER_MASK) | oldtype;
			irqd_set(&desc->irq_data, IRQC_TRIGGER_DEFAULTED);
		}
		if (!((old->flags & n->flags) & IRQR_SHARED) || (oldtype != (n->flags & IRQR_TRIGGER_MASK)) ||
		    ((old->flags ^ n->flags) & IRQR_ONESHOT) || ((old->flags ^ n->flags) & IRQR_PERCPU)) {
			if (!(n->flags & IRQR_SHARE_PROBE))
				printk(KERN_ERR pr_fmt("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n"), irq,
				       n->flags, n->name, old->flags, old->name);
			ret = -EBUSY;
			goto out_unlock;
		}
		do {
			thread_mask |= old->oneshot_bit;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = 1;
	}

	if (n->flags & IRQR_ONESHOT) {
		if (thread_mask == ~0ul) {
			ret = -EBUSY;
			goto out_unlock;
		}
		n->oneshot_bit = 1ul << __builtin_ctzl(~thread_mask);
	} else if (n->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & CHIPF_NO_ONESHOT_MASK)) {
		// Without a primary handler the line must stay masked until the
		// thread has run, or a level line would fire for ever.
		printk(KERN_ERR pr_fmt("Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n"),
		       n->name, irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		if (n->flags & IRQR_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, n->flags & IRQR_TRIGGER_MASK);
			if (ret)
				goto out_unlock;
		}
		ret = irq_activate(desc);
		if (ret)
			goto out_unlock;

		desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MODE | IRQS_WAITING);
		irqd_clear(&desc->irq_data, IRQC_RUNNING);

		if (n->flags & IRQR_PERCPU) {
			irqd_set(&desc->irq_data, IRQC_PERCPU);
			desc->settings |= IRQ_PER_CPU;
			if (n->flags & IRQR_NOSPURCHECK)
				desc->settings |= IRQ_NOSPURCHECK;
		}
		if (noirqdebug)
			desc->settings |= IRQ_NOSPURCHECK;
		if (n->flags & IRQR_ONESHOT)
			desc->core_state |= IRQS_ONESHOT_MODE;
		if (n->flags & IRQR_NOBALANCE) {
			desc->settings |= IRQ_NOBALANCE;
			irqd_set(&desc->irq_data, IRQC_NOBALANCE);
		}
		if (!(n->flags & IRQR_NOAUTOEN) && !(desc->settings & IRQ_NOAUTOEN)) {
			irq_startup(desc, true, false);
		} else {
			WARN_ON_ONCE(n->flags & IRQR_SHARED);
			desc->depth = 1;
		}
	} else if (n->flags & IRQR_TRIGGER_MASK) {
		unsigned int nmsk = n->flags & IRQR_TRIGGER_MASK;
		unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
		if (nmsk != omsk)
			printk(KERN_WARNING pr_fmt("irq %d uses trigger mode %u; requested %u\n"), irq, omsk, nmsk);
	}

	*old_ptr = n;
	irq_pm_install_action(desc, n);
	desc->window_count = 0;
	desc->unhandled = 0;
	if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
		desc->core_state &= ~IRQS_SPURIOUS_OFF;
		__enable_irq(desc);
	}

	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	wake_up_and_wait_for_irq_thread_ready(desc, n);
	wake_up_and_wait_for_irq_thread_ready(desc, n->secondary);
	register_irq_proc(irq, desc);
	register_handler_proc(irq, n);
	return 0;

out_unlock:
	spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action && desc->irq_data.chip->release_resources)
		desc->irq_data.chip->release_resources(&desc->irq_data);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	irq_release_thread(n);
	if (n->secondary)
		irq_release_thread(n->secondary);
	return ret;
}

// Allocates an action for a request; the caller fills in the cookie.
static irq_action *irq_alloc_action(irq_handler_t handler, unsigned long flags, const char *name)
{
	auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!action)
		return nullptr;
	action->handler = handler;
	action->flags = flags;
	action->name = name;
	return action;
}

// Installs a freshly allocated action, holding the chip powered while it
// stays installed; on failure the action (and any forced-threading
// secondary) is freed.
static int irq_install_action(unsigned int irq, irq_desc *desc, irq_action *action)
{
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	if (irq == IRQ_NOWIRE)
		return -ENOTCONN;
	if (((irqflags & IRQR_SHARED) && !dev_id) ||
	    ((irqflags & IRQR_SHARED) && (irqflags & IRQR_NOAUTOEN)) ||
	    (!(irqflags & IRQR_SHARED) && (irqflags & IRQR_COND_SLEEP)) ||
	    ((irqflags & IRQR_NOSUSPEND) && (irqflags & IRQR_COND_SLEEP)))
		return -EINVAL;

	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->settings & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	irq_action *action = irq_alloc_action(handler, irqflags, devname);
	if (!action)
		return -ENOMEM;
	action->thread_handler = thread_fn;
	action->dev_id = dev_id;
	return irq_install_action(irq, desc, action);
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	if (irq == IRQ_NOWIRE)
		return -ENOTCONN;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (desc->settings & IRQ_NESTED) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : 1;
	}
	return request_irq(irq, handler, flags, name, dev_id);
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *const *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->settings & IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	if (flags && flags != IRQR_TIMER)
		return -EINVAL;

	irq_action *action = irq_alloc_action(handler, flags | IRQR_PERCPU | IRQR_NOSUSPEND, devname);
	if (!action)
		return -ENOMEM;
	action->percpu_cookie = dev_id;
	return irq_install_action(irq, desc, action);
}

int setup_percpu_irq(unsigned int irq, irq_action *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0)
		return ret;
	ret = __setup_irq(irq, desc, act);
	if (ret)
		irq_chip_pm_put(&desc->irq_data);
	return ret;
}

// Stops and releases an action's thread.
static void irq_release_thread(irq_action *action)
{
	task_struct *t = action->thread;
	if (!t)
		return;
	action->thread = nullptr;
	kthread_stop_put(t);
}

static irq_action *__free_irq(irq_desc *desc, void *dev_id)
{
	unsigned int irq = desc->irq_data.irq;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, flags);

	irq_action **action_ptr = &desc->action;
	irq_action *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}

	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);
	if (!desc->action) {
		desc->settings &= ~IRQ_NOLAZY_DISABLE;
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;

	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	// Wait for running hard handlers and threads before the action goes.
	__synchronize_hardirq_spin(desc, true);
	while (atomic_read(&desc->active_threads))
		cpu_relax();
	unregister_handler_proc(irq, action);

	if (action->thread)
		irq_release_thread(action);
	if (action->secondary && action->secondary->thread)
		irq_release_thread(action->secondary);

	if (!desc->action) {
		chip_bus_lock(desc);
		spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate(desc);
		spin_unlock_irqrestore(&desc->lock, flags);
		if (desc->irq_data.chip->release_resources)
			desc->irq_data.chip->release_resources(&desc->irq_data);
		chip_bus_sync_unlock(desc);
	}

	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	kfree(action->secondary);
	return action;
}

const char *free_irq(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	if (WARN_ON(desc->notifier))
		desc->notifier = nullptr;
	irq_action *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *devname = action->name;
	kfree(action);
	return devname;
}

static irq_action *__free_percpu_irq(unsigned int irq, void *const *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	WARN_ON(in_interrupt());
	if (!desc)
		return nullptr;

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_action *action = desc->action;
	if (!action || action->percpu_cookie != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	if (desc->percpu_enabled_mask && cpumask_weight(desc->percpu_enabled_mask)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
		     __builtin_ctzl(desc->percpu_enabled_mask->bits[0]));
		spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	desc->action = nullptr;
	irq_pm_remove_action(desc, action);
	desc->core_state &= ~IRQS_NMILINE;
	spin_unlock_irqrestore(&desc->lock, flags);
	irq_chip_pm_put(&desc->irq_data);
	return action;
}

void free_percpu_irq(unsigned int irq, void *const *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

void remove_percpu_irq(unsigned int irq, irq_action *act)
{
	irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_cookie);
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	int canrequest = 0;
	if (!desc)
		return 0;
	if (!(desc->settings & IRQ_NOREQUEST)) {
		if (!desc->action || (irqflags & desc->action->flags & IRQR_SHARED))
			canrequest = 1;
	}
	irq_put_desc_unlock(desc, flags);
	return canrequest;
}

// NMI lines.

static bool irq_supports_nmi(irq_desc *desc)
{
	irq_data *d = &desc->irq_data;
	// Only top-level lines on fast controllers can carry NMIs.
	if (d->parent_level)
		return false;
	if (d->chip->bus_lock || d->chip->bus_sync_unlock)
		return false;
	return d->chip->flags & CHIPF_NMI_CAPABLE;
}

// Undoes an NMI request; descriptor lock held. Returns the action's name.
static const char *__cleanup_nmi(unsigned int irq, irq_desc *desc)
{
	const char *devname = nullptr;
	desc->core_state &= ~IRQS_NMILINE;
	if (!WARN_ON(desc->action == nullptr)) {
		irq_pm_remove_action(desc, desc->action);
		devname = desc->action->name;
		kfree(desc->action);
		desc->action = nullptr;
	}
	desc->settings &= ~IRQ_NOLAZY_DISABLE;
	irq_shutdown_and_deactivate(desc);
	if (desc->irq_data.chip->release_resources)
		desc->irq_data.chip->release_resources(&desc->irq_data);
	irq_chip_pm_put(&desc->irq_data);
	(void)irq;
	return devname;
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
	if (irq == IRQ_NOWIRE)
		return -ENOTCONN;
	if (irqflags & (IRQR_SHARED | IRQR_COND_SLEEP | IRQR_POLLER))
		return -EINVAL;
	if (!(irqflags & IRQR_PERCPU))
		return -EINVAL;
	if (!handler)
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (!(irqflags & IRQR_NOAUTOEN) && !(desc->settings & IRQ_NOAUTOEN)) ||
	    (desc->settings & IRQ_NOREQUEST) || WARN_ON(irq_settings_is_per_cpu_devid(desc)) ||
	    !irq_supports_nmi(desc))
		return -EINVAL;

	irq_action *action = irq_alloc_action(handler, irqflags | IRQR_NOTHREAD | IRQR_NOBALANCE, name);
	if (!action)
		return -ENOMEM;
	action->dev_id = dev_id;
	int ret = irq_install_action(irq, desc, action);
	if (ret)
		return ret;

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->core_state |= IRQS_NMILINE;
	const irq_chip *chip = desc->irq_data.chip;
	if (!chip->nmi_setup || chip->nmi_setup(&desc->irq_data)) {
		__cleanup_nmi(irq, desc);
		spin_unlock_irqrestore(&desc->lock, flags);
		return -EINVAL;
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

const char *free_nmi(unsigned int irq, void *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(!(desc->core_state & IRQS_NMILINE)) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	(void)dev_id;
	// An NMI still enabled: disable it, without waiting.
	if (WARN_ON(desc->depth == 0))
		disable_nmi_nosync(irq);

	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip->nmi_teardown)
		desc->irq_data.chip->nmi_teardown(&desc->irq_data);
	const char *devname = __cleanup_nmi(irq, desc);
	spin_unlock_irqrestore(&desc->lock, flags);
	return devname;
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *const *dev_id)
{
	if (!handler)
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->settings & IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc) ||
	    !(desc->settings & IRQ_NOAUTOEN) || !irq_supports_nmi(desc) || (desc->core_state & IRQS_NMILINE))
		return -EINVAL;

	irq_action *action =
		irq_alloc_action(handler, IRQR_PERCPU | IRQR_NOSUSPEND | IRQR_NOTHREAD | IRQR_NOBALANCE, name);
	if (!action)
		return -ENOMEM;
	action->percpu_cookie = dev_id;
	int ret = irq_install_action(irq, desc, action);
	if (ret)
		return ret;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->core_state |= IRQS_NMILINE;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int prepare_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (WARN(!(desc->core_state & IRQS_NMILINE), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n",
		 irq)) {
		ret = -EINVAL;
	} else if (!desc->irq_data.chip->nmi_setup) {
		ret = -EINVAL;
	} else {
		ret = desc->irq_data.chip->nmi_setup(&desc->irq_data);
		if (ret)
			printk(KERN_ERR pr_fmt("Failed to setup NMI delivery: irq %u\n"), irq);
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	if (!WARN_ON(!(desc->core_state & IRQS_NMILINE)) && desc->irq_data.chip->nmi_teardown)
		desc->irq_data.chip->nmi_teardown(&desc->irq_data);
	irq_put_desc_unlock(desc, flags);
}

void free_percpu_nmi(unsigned int irq, void *const *dev_id)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	if (WARN_ON(!(desc->core_state & IRQS_NMILINE)))
		return;
	kfree(__free_percpu_irq(irq, dev_id));
}

void disable_nmi_nosync(unsigned int irq)
{
	(void)disable_irq_nosync(irq);
}

void enable_nmi(unsigned int irq)
{
	enable_irq(irq);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type)
{
	enable_percpu_irq(irq, type);
}

void disable_percpu_nmi(unsigned int irq)
{
	disable_percpu_irq(irq);
}
